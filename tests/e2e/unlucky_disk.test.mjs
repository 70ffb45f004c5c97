// A user's machine as it really is: a disk that fills up, private photos, paths as long as the
// file system takes, and folders the service may read but not write. Each time the image stays
// whole, the failure is reported as one, and nothing is left beside it.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { CompressProgressResponse_Status as Status } from "./gen/rpc_pb.js";
import {
  fillUp,
  httpRequest,
  makeReadOnly,
  makeSmallFileSystem,
  makeTempDir,
  restartCore,
  startCore,
  subscribeAndSettle,
  waitFor,
} from "./harness.mjs";
import { backupName, decodePng, listNames, makeJpegWithMetadata, makePng } from "./fixtures.mjs";

async function includeOne(client, file) {
  let images = [];
  for await (const m of client.include({ paths: [file] })) images = m.images;
  assert.equal(images.length, 1, `include ${file}`);
  return images[0].id;
}

/** Compresses the image `id` with `options` and returns its one result event. */
async function compressOne(core, progress, id, options = {}) {
  const before = progress.results().length;
  await core.client.compress({ ids: [id], options });
  await waitFor(() => progress.results().length > before, `the result of ${id}`);
  return progress.results()[before];
}

test("a full disk: clear failures, images whole, no partial backup or working file", async (t) => {
  const original = makeJpegWithMetadata(640, 480);

  await t.test("the cache is full when the backup is taken", async (st) => {
    const cache = makeSmallFileSystem(256 * 1024, st.skip.bind(st));
    if (!cache) return;
    fillUp(cache);
    const dir = makeTempDir();
    const file = path.join(dir, "photo.jpg");
    fs.writeFileSync(file, original);
    const core = await restartCore(cache); // an empty cache folder of this test's choosing
    const progress = await subscribeAndSettle(core.client);
    const result = await compressOne(core, progress, await includeOne(core.client, file));
    assert.equal(result.status, Status.FAILED);
    assert.match(result.error, /no space left on device/i);
    assert.ok(fs.readFileSync(file).equals(original));
    assert.deepEqual(listNames(dir), ["photo.jpg"]);
    const backups = path.join(cache, "backup");
    assert.deepEqual(fs.existsSync(backups) ? listNames(backups) : [], [], "partial backup left");
    progress.stop();
  });

  await t.test("the image's own disk is full when the result is written", async (st) => {
    const dir = makeSmallFileSystem(1024 * 1024, st.skip.bind(st));
    if (!dir) return;
    const file = path.join(dir, "photo.jpg");
    fs.writeFileSync(file, original);
    const filler = fillUp(dir);
    const core = await startCore();
    const progress = await subscribeAndSettle(core.client);
    const result = await compressOne(core, progress, await includeOne(core.client, file));
    assert.equal(result.status, Status.FAILED);
    assert.notEqual(result.error, "");
    assert.ok(fs.readFileSync(file).equals(original));
    assert.deepEqual(listNames(dir).sort(), [path.basename(filler), "photo.jpg"]);
    progress.stop();
  });

  await t.test("Restore onto a full disk fails, and succeeds once there is room", async (st) => {
    const dir = makeSmallFileSystem(1024 * 1024, st.skip.bind(st));
    if (!dir) return;
    const file = path.join(dir, "photo.jpg");
    fs.writeFileSync(file, original);
    const core = await startCore();
    const progress = await subscribeAndSettle(core.client);
    const id = await includeOne(core.client, file);
    const result = await compressOne(core, progress, id);
    assert.equal(result.status, Status.SUCCESS, result.error);
    const compressed = fs.readFileSync(file);

    const filler = fillUp(dir);
    assert.equal((await core.client.restore({ ids: [id] })).success, false);
    assert.ok(fs.readFileSync(file).equals(compressed), "the image changed");
    assert.deepEqual(listNames(dir).sort(), ["filler", "photo.jpg"], "a partial copy was left");
    await core.waitForStdoutLine((l) => l.includes(`restore ${file}: `));
    const backup = path.join(core.cacheDir, "backup", listNames(path.join(core.cacheDir, "backup"))[0]);
    assert.ok(fs.readFileSync(backup).equals(original), "the backup changed");

    fs.rmSync(filler);
    assert.equal((await core.client.restore({ ids: [id] })).success, true);
    assert.ok(fs.readFileSync(file).equals(original));
    assert.deepEqual(listNames(dir), ["photo.jpg"]);
    progress.stop();
  });
});

test("a private image stays private: result and backup keep its mode", async () => {
  const dir = makeTempDir();
  const core = await startCore();
  const progress = await subscribeAndSettle(core.client);
  const cases = [
    { name: "private.jpg", mode: 0o600, options: {}, result: "private.jpg" },
    { name: "group.png", mode: 0o640, options: {}, result: "group.png" },
    { name: "convert.png", mode: 0o600, options: { format: "webp_lossy" }, result: "convert.png.webp" },
  ];
  for (const c of cases) {
    const file = path.join(dir, c.name);
    fs.writeFileSync(file, c.name.endsWith(".jpg") ? makeJpegWithMetadata(320, 240) : makePng(150, 110));
    fs.chmodSync(file, c.mode);
    const result = await compressOne(core, progress, await includeOne(core.client, file), c.options);
    assert.equal(result.status, Status.SUCCESS, `${c.name}: ${result.error}`);
    const modeOf = (p) => fs.statSync(p).mode & 0o7777;
    assert.equal(modeOf(path.join(dir, c.result)).toString(8), c.mode.toString(8), `${c.name}: result`);
    const backup = path.join(core.cacheDir, "backup", backupName(file));
    assert.equal(modeOf(backup).toString(8), c.mode.toString(8), `${c.name}: backup`);
  }
  progress.stop();
});

test("a path as long as names go is compressed in place, shown as a thumbnail and restored", async () => {
  const dir = path.join(makeTempDir(), "a folder with a long name ".repeat(4).trim());
  fs.mkdirSync(dir);
  const file = path.join(dir, `${"n".repeat(240)}.png`);
  const original = makePng(150, 110);
  fs.writeFileSync(file, original);
  const core = await startCore();
  const progress = await subscribeAndSettle(core.client);
  const id = await includeOne(core.client, file);

  const thumbnail = await httpRequest(core.port, { path: `/image/${id}/thumbnail` });
  assert.equal(thumbnail.status, 200);
  const png = decodePng(thumbnail.body);
  assert.deepEqual([png.width, png.height], [120, 88], "a thumbnail, not the placeholder");
  assert.ok(listNames(path.join(core.cacheDir, "thumbnail")).some((n) => /^h-[0-9a-f]{64}$/.test(n)));

  const result = await compressOne(core, progress, id);
  assert.equal(result.status, Status.SUCCESS, result.error);
  assert.ok(!fs.readFileSync(file).equals(original));
  assert.equal((await core.client.restore({ ids: [id] })).success, true);
  assert.ok(fs.readFileSync(file).equals(original));
  assert.deepEqual(listNames(dir), [path.basename(file)]);
  progress.stop();
});

test("a read-only source folder compresses into a writable output folder", async (t) => {
  const src = makeTempDir();
  const out = makeTempDir();
  const original = makeJpegWithMetadata(320, 240);
  for (const name of ["managed.jpg", "sync.jpg"]) fs.writeFileSync(path.join(src, name), original);
  if (!makeReadOnly(src, t.skip.bind(t))) return;
  const core = await startCore();
  const progress = await subscribeAndSettle(core.client);

  const id = await includeOne(core.client, path.join(src, "managed.jpg"));
  const managed = await compressOne(core, progress, id, { outputDir: out });
  assert.equal(managed.status, Status.SUCCESS, managed.error);
  const sync = await core.client.compressSync({
    path: path.join(src, "sync.jpg"),
    options: { outputDir: out },
  });
  assert.equal(sync.status, 0, "CompressSync status");
  assert.ok(sync.compressedSize > 0n);

  assert.deepEqual(listNames(src).sort(), ["managed.jpg", "sync.jpg"]);
  assert.deepEqual(listNames(out).sort(), ["managed.jpg", "sync.jpg"]);
  for (const name of ["managed.jpg", "sync.jpg"]) {
    assert.ok(fs.readFileSync(path.join(src, name)).equals(original), `${name} changed`);
    assert.ok(fs.statSync(path.join(out, name)).size < original.length, `${name}: no result`);
  }
  progress.stop();
});

test("a result that cannot be placed is a failure that names the output, never a success", async () => {
  const src = makeTempDir();
  const out = makeTempDir();
  const original = makeJpegWithMetadata(320, 240);
  for (const name of ["managed.jpg", "sync.jpg"]) {
    fs.writeFileSync(path.join(src, name), original);
    fs.mkdirSync(path.join(out, name, "taken"), { recursive: true }); // a folder at the output name
  }
  const core = await startCore();
  const progress = await subscribeAndSettle(core.client);

  const id = await includeOne(core.client, path.join(src, "managed.jpg"));
  const managed = await compressOne(core, progress, id, { outputDir: out });
  assert.equal(managed.status, Status.FAILED);
  assert.ok(managed.error.includes(path.join(out, "managed.jpg")), managed.error);

  await assert.rejects(
    core.client.compressSync({ path: path.join(src, "sync.jpg"), options: { outputDir: out } }),
    (err) => err.message.includes(path.join(out, "sync.jpg")),
  );
  for (const name of ["managed.jpg", "sync.jpg"]) {
    assert.ok(fs.readFileSync(path.join(src, name)).equals(original), `${name} changed`);
  }
  assert.deepEqual(listNames(src).sort(), ["managed.jpg", "sync.jpg"]);
  assert.deepEqual(listNames(out).sort(), ["managed.jpg", "sync.jpg"]);
  progress.stop();
});
