// First thumbnails against the real service and encoders: they are answered while their own image
// and others are being compressed (an encoder held at a gate keeps the compressions running), each
// of the untouched image; and thumbnails asked for while their records are restored and removed
// are each the untouched image or the placeholder, with nothing left in the cache for a removed
// record.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import {
  ENCODERS_DIR,
  httpRequest,
  makeTempDir,
  startCore,
  waitFor,
  within,
  workerSlots,
} from "./harness.mjs";
import { backupName, decodePng, makePng } from "./fixtures.mjs";

/**
 * A copy of the encoders folder in which `name` waits at a gate before it runs the real tool:
 * `started()` counts the runs waiting or past the gate, `open()` lets them all go on.
 */
function gatedEncoders(name) {
  const dir = makeTempDir("core-encoders-");
  for (const tool of fs.readdirSync(ENCODERS_DIR)) {
    if (!tool.startsWith(".")) fs.symlinkSync(path.join(ENCODERS_DIR, tool), path.join(dir, tool));
  }
  const gate = path.join(dir, "gate");
  fs.rmSync(path.join(dir, name));
  fs.writeFileSync(
    path.join(dir, name),
    `#!/bin/sh\ntouch "${dir}/started-$$"\nwhile [ ! -e "${gate}" ]; do sleep 0.02; done\n` +
      `exec "${path.join(ENCODERS_DIR, name)}" "$@"\n`,
    { mode: 0o755 },
  );
  return {
    dir,
    started: () => fs.readdirSync(dir).filter((n) => n.startsWith("started-")).length,
    open: () => fs.writeFileSync(gate, ""),
  };
}

async function includeAll(client, dir) {
  let images = [];
  for await (const m of client.include({ paths: [dir] })) images = m.images;
  return Object.fromEntries(images.map((i) => [path.basename(i.path), i.id]));
}

const thumbnailOf = (core, id) => httpRequest(core.port, { path: `/image/${id}/thumbnail`, timeoutMs: 30000 });

const ends = (core) => core.stdoutLines.filter((l) => /\[task\] compress (!!!!?|>>>) /.test(l)).length;

/** The same images in `dir` and in a twin folder that is never compressed. */
function imagesWithTwins(sizes) {
  const dir = makeTempDir();
  const twins = makeTempDir();
  sizes.forEach(([name, w, h], i) => {
    const bytes = makePng(w, h, { seed: 10 + i });
    fs.writeFileSync(path.join(dir, name), bytes);
    fs.writeFileSync(path.join(twins, name), bytes);
  });
  return { dir, twins };
}

test("first thumbnails come while their own image and others compress, each of the untouched image", async () => {
  const encoders = gatedEncoders("pngquant-mod");
  // Debug logging: the service says how many compressions it runs at once.
  const core = await startCore({
    args: ({ port, cacheDir }) => [`-port=${port}`, `-cacheDir=${cacheDir}`, `-binDir=${encoders.dir}`],
    env: { zub_debug: "1" },
  });
  const slots = await workerSlots(core);
  const sizes = [
    ["a.png", 300, 200, [120, 80]],
    ["b.png", 200, 300, [80, 120]],
    ["c.png", 150, 150, [120, 120]],
    ["d.png", 240, 120, [120, 60]],
    // Large enough to be resampled on a thread of its own while it is decoded.
    ["e.png", 800, 400, [120, 60]],
  ];
  const { dir, twins } = imagesWithTwins(sizes);
  const ids = await includeAll(core.client, dir);
  const twinIds = await includeAll(core.client, twins);
  const twinThumbnails = {};
  for (const [name] of sizes) twinThumbnails[name] = (await thumbnailOf(core, twinIds[name])).body;

  // a, b and c compress in place; as many as there are slots run at once, held in the quantiser.
  await core.client.compress({ ids: [ids["a.png"], ids["b.png"], ids["c.png"]] });
  const running = Math.min(slots, 3);
  await waitFor(() => encoders.started() === running, `${running} quantisers at the gate`);

  for (const [name, , , [w, h]] of sizes.slice(0, 3)) {
    const res = await within(20000, thumbnailOf(core, ids[name]), `thumbnail of ${name}`);
    assert.equal(res.status, 200, name);
    const png = decodePng(res.body);
    assert.deepEqual([png.width, png.height], [w, h], `${name}: a thumbnail, not the placeholder`);
    assert.deepEqual(res.body, twinThumbnails[name], `${name}: the thumbnail of the untouched image`);
  }
  assert.equal(ends(core), 0, "every compression was still running when its thumbnail came");
  assert.equal(encoders.started(), running);

  encoders.open();
  await waitFor(() => ends(core) === 3, "the three compressions to end", 120000);
  for (const name of ["a.png", "b.png", "c.png"]) {
    assert.ok(core.stdoutLines.some((l) => l.includes(`[task] compress >>> ${path.join(dir, name)}`)), name);
    assert.deepEqual((await thumbnailOf(core, ids[name])).body, twinThumbnails[name], `${name}: made once`);
  }

  // Converted to WebP in place, d's source is gone from its folder: its first thumbnail comes
  // from the backup.
  await core.client.compress({ ids: [ids["d.png"]], options: { format: "webp_lossy" } });
  await waitFor(() => ends(core) === 4, "the WebP conversion to end", 60000);
  assert.ok(!fs.existsSync(path.join(dir, "d.png")), "the source was converted away");
  assert.deepEqual((await thumbnailOf(core, ids["d.png"])).body, twinThumbnails["d.png"]);

  const large = await thumbnailOf(core, ids["e.png"]);
  assert.equal(large.status, 200);
  const png = decodePng(large.body);
  assert.deepEqual([png.width, png.height], [120, 60], "e.png: a thumbnail, not the placeholder");
  assert.deepEqual(large.body, twinThumbnails["e.png"], "e.png: the same thumbnail made twice");
});

test("thumbnails asked for while their records are restored and removed: the untouched image or the placeholder, nothing left behind", async () => {
  const core = await startCore();
  const sizes = Array.from({ length: 8 }, (_, i) => [`${i}.png`, 360 + 8 * i, 240]);
  const { dir, twins } = imagesWithTwins(sizes);
  const originals = Object.fromEntries(sizes.map(([name]) => [name, fs.readFileSync(path.join(dir, name))]));
  const ids = await includeAll(core.client, dir);
  const twinIds = await includeAll(core.client, twins);
  await core.client.compress({ ids: Object.values(ids) });
  await waitFor(() => ends(core) === sizes.length, "every compression to end", 120000);

  const names = sizes.map(([name]) => name);
  const restored = names.filter((_, i) => i % 2 === 0);
  const removed = names.filter((_, i) => i % 4 === 1 || i % 4 === 2);
  const answers = names.map((name) => thumbnailOf(core, ids[name]));
  await Promise.all([
    core.client.restore({ ids: restored.map((n) => ids[n]) }),
    core.client.remove({ ids: removed.map((n) => ids[n]) }),
  ]);
  const results = await within(60000, Promise.all(answers), "the thumbnails");

  for (const [i, res] of results.entries()) {
    const name = names[i];
    if (res.status === 404) {
      assert.ok(removed.includes(name), `${name}: not found although it was never removed`);
      continue;
    }
    assert.equal(res.status, 200, name);
    const twin = await thumbnailOf(core, twinIds[name]);
    const png = decodePng(res.body);
    const isPlaceholder = png.width === 205 && png.height === 205;
    if (!isPlaceholder || !removed.includes(name)) {
      assert.deepEqual(res.body, twin.body, `${name}: the thumbnail of the untouched image`);
    }
  }

  const cache = path.join(core.cacheDir, "thumbnail");
  const left = fs.existsSync(cache) ? fs.readdirSync(cache) : [];
  for (const name of removed) {
    assert.ok(!left.includes(backupName(path.join(dir, name))), `${name}: its thumbnail went with it`);
  }
  for (const name of names.filter((n) => !removed.includes(n))) {
    assert.ok(left.includes(backupName(path.join(dir, name))), `${name}: its thumbnail is kept`);
    const again = await thumbnailOf(core, ids[name]);
    assert.deepEqual(again.body, (await thumbnailOf(core, twinIds[name])).body, `${name}: served again`);
  }
  for (const name of restored.filter((n) => !removed.includes(n))) {
    assert.deepEqual(fs.readFileSync(path.join(dir, name)), originals[name], `${name}: restored`);
  }
});
