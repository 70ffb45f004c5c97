// Managed images end to end with the real encoders: include files and folders with progress,
// compress in the background while a subscriber follows the events, restore and remove, in
// place (with a backup), into another folder, to WebP, with a larger result, and the hand-over
// of the single subscriber slot.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { fromBinary } from "@bufbuild/protobuf";

import { CompressProgressResponseSchema, CompressProgressResponse_Status as Status } from "./gen/rpc_pb.js";
import { GrpcWebStream, makeTempDir, sleep, startCore, waitFor } from "./harness.mjs";
import { backupName, decodeImage, encodeJpeg, makeGif, makePng, photoPixels } from "./fixtures.mjs";


/** Follows CompressProgress; `events` fills as they come, `stop()` ends the call. */
function subscribe(client) {
  const controller = new AbortController();
  const events = [];
  const done = (async () => {
    try {
      for await (const event of client.compressProgress({}, { signal: controller.signal })) {
        events.push(event);
      }
    } catch {
      // ended by stop()
    }
  })();
  return {
    events,
    async stop() {
      controller.abort();
      await done;
    },
  };
}

/** Every message of one Include call. */
async function include(client, paths) {
  const messages = [];
  for await (const message of client.include({ paths })) messages.push(message);
  return messages;
}

/** The events of one image, as [status, detail] pairs. */
const eventsOf = (events, id) =>
  events
    .filter((e) => e.id === id)
    .map((e) => [e.status, e.status === Status.FAILED ? e.error : e.status === Status.SUCCESS ? Number(e.compressedSize) : 0]);

function sourceImages(dir) {
  const files = {
    "a.jpg": encodeJpeg(320, 240, photoPixels(320, 240), { quality: 95 }),
    "b.png": makePng(160, 120),
    "c.gif": makeGif(80, 50, { frames: 3 }),
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
  return files;
}

test("include, compress in place, restore and remove: the whole road", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  const files = sourceImages(dir);
  fs.writeFileSync(path.join(dir, "notes.txt"), "not an image");

  const sub = subscribe(client);
  await sleep(1000); // the subscription takes the slot (nothing tells the client when)

  const messages = await include(client, [dir]);
  const last = messages.at(-1);
  assert.equal(last.done, true);
  assert.ok(messages.slice(0, -1).every((m) => !m.done && m.images.length === 0));
  assert.equal(last.included, 3n);
  assert.equal(last.sampleName, "c.gif");
  assert.deepEqual(
    last.images.map((i) => [path.basename(i.path), Number(i.originalSize), Number(i.compressedSize)]),
    Object.entries(files).map(([name, bytes]) => [name, bytes.length, 0]),
  );
  const ids = last.images.map((i) => i.id);

  assert.equal((await client.compress({ ids: [] })).success, true);
  await core.waitForStdoutLine((l) => l.startsWith("Compress ") && l.includes("options"));
  await waitFor(() => sub.events.filter((e) => e.status !== Status.START).length === 3, "3 results");

  for (const [i, [name, original]] of Object.entries(files).entries()) {
    const id = ids[i];
    const file = path.join(dir, name);
    const now = fs.readFileSync(file);
    assert.deepEqual(eventsOf(sub.events, id), [[Status.START, 0], [Status.SUCCESS, now.length]], name);
    assert.ok(now.length < original.length, `${name}: ${now.length} >= ${original.length}`);
    assert.ok(decodeImage(file, path.extname(name).slice(1).replace("jpeg", "jpg")), `${name} decodes`);
    const backup = path.join(core.cacheDir, "backup", backupName(file));
    assert.deepEqual(fs.readFileSync(backup), original, `${name}: backup holds the original`);
  }
  assert.ok(core.stdoutText.includes(`ti.OutputPath()) ${path.join(dir, "a.jpg")}`));

  // Compressed already: queued again, the run fails with ALREADY_COMPRESSED.
  await client.compress({ ids: [ids[0]] });
  await waitFor(() => eventsOf(sub.events, ids[0]).length === 4, "second run");
  assert.deepEqual(eventsOf(sub.events, ids[0]).slice(2), [[Status.START, 0], [Status.FAILED, "ALREADY_COMPRESSED"]]);

  // Restore the first two (plus an id that names nothing): originals back, backups gone.
  assert.equal((await client.restore({ ids: [ids[0], 999n, ids[1]] })).success, true);
  for (const name of ["a.jpg", "b.png"]) {
    assert.deepEqual(fs.readFileSync(path.join(dir, name)), files[name], `${name} restored`);
    assert.ok(!fs.existsSync(path.join(core.cacheDir, "backup", backupName(path.join(dir, name)))));
  }
  assert.ok(core.stdoutText.includes("Restore ids:"));

  // Remove the compressed GIF: its backup goes, the compressed file stays, the id is gone.
  const gif = path.join(dir, "c.gif");
  const compressedGif = fs.readFileSync(gif);
  await client.remove({ ids: [ids[2]] });
  await core.waitForStdoutLine((l) => l.startsWith("remove ") && l.includes(gif));
  assert.ok(!fs.existsSync(path.join(core.cacheDir, "backup", backupName(gif))));
  assert.deepEqual(fs.readFileSync(gif), compressedGif);

  // Including the folder again registers only the removed path, under a new id.
  const again = (await include(client, [dir])).at(-1);
  assert.deepEqual(again.images.map((i) => path.basename(i.path)), ["c.gif"]);
  assert.ok(again.images[0].id > ids[2]);
  await sub.stop();
  assert.deepEqual(fs.readdirSync(dir).sort(), ["a.jpg", "b.png", "c.gif", "notes.txt"]);
});

test("into another folder, to WebP in place, and a larger result", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  const out = makeTempDir();
  const files = sourceImages(dir);
  // One pixel in a minimal PNG: the encoders' result (palette and all) is larger.
  const tiny = makePng(1, 1);
  fs.writeFileSync(path.join(dir, "tiny.png"), tiny);
  const sub = subscribe(client);
  await sleep(1000);
  const images = (await include(client, [dir])).at(-1).images;
  const id = (name) => images.find((i) => path.basename(i.path) === name).id;

  await client.compress({ ids: [id("a.jpg")], options: { outputDir: out } });
  await client.compress({ ids: [id("b.png")], options: { format: "webp_lossless" } });
  await client.compress({ ids: [id("tiny.png")] });
  await waitFor(() => sub.events.filter((e) => e.status !== Status.START).length === 3, "3 results");

  // Another folder: the source untouched, the result there, no backup.
  assert.deepEqual(fs.readFileSync(path.join(dir, "a.jpg")), files["a.jpg"]);
  const result = fs.readFileSync(path.join(out, "a.jpg"));
  assert.deepEqual(eventsOf(sub.events, id("a.jpg")).at(-1), [Status.SUCCESS, result.length]);
  // WebP in place: the PNG is gone (kept in the backup), the WebP beside it.
  const png = path.join(dir, "b.png");
  assert.ok(!fs.existsSync(png));
  assert.equal(fs.readFileSync(png + ".webp").subarray(8, 12).toString(), "WEBP");
  assert.deepEqual(fs.readFileSync(path.join(core.cacheDir, "backup", backupName(png))), files["b.png"]);
  // Larger: the failure event, the original back, no backup left.
  assert.deepEqual(eventsOf(sub.events, id("tiny.png")).at(-1), [Status.FAILED, "COMPRESS_LARGER"]);
  assert.deepEqual(fs.readFileSync(path.join(dir, "tiny.png")), tiny);
  assert.ok(!fs.existsSync(path.join(core.cacheDir, "backup", backupName(path.join(dir, "tiny.png")))));

  // Restore undoes both successful modes.
  await client.restore({ ids: [id("a.jpg"), id("b.png"), id("tiny.png")] });
  assert.ok(!fs.existsSync(path.join(out, "a.jpg")));
  assert.deepEqual(fs.readFileSync(png), files["b.png"]);
  assert.ok(!fs.existsSync(png + ".webp"));
  await sub.stop();
});

test("a newer subscription takes the slot and keeps it when an older one ends", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  for (let i = 0; i < 4; i++) fs.writeFileSync(path.join(dir, `${i}.png`), makePng(64, 48, { seed: i + 1 }));
  const images = (await include(client, [dir])).at(-1).images;

  const compressAndWait = async (image) => {
    const from = core.stdoutLines.length;
    await client.compress({ ids: [image.id] });
    await core.waitForStdoutLine((l) => l.includes(`[task] compress >>> ${image.path}`), { from, timeoutMs: 20000 });
    await sleep(100);
  };

  // Nobody subscribed: the events are dropped.
  await compressAndWait(images[0]);
  const a = subscribe(client);
  await sleep(1000);
  const b = subscribe(client);
  await sleep(1000);
  await compressAndWait(images[1]);
  assert.equal(a.events.length, 0);
  assert.deepEqual(b.events.map((e) => [e.id, e.status]), [[images[1].id, Status.START], [images[1].id, Status.SUCCESS]]);

  // A ends while B is open: B keeps the slot and hears the next compression.
  await a.stop();
  await sleep(1000);
  await compressAndWait(images[2]);
  assert.deepEqual(b.events.slice(2).map((e) => [e.id, e.status]), [[images[2].id, Status.START], [images[2].id, Status.SUCCESS]]);
  assert.equal(a.events.length, 0);

  // When B ends, the slot is empty: nobody hears the next one.
  await b.stop();
  await sleep(1000);
  const c = subscribe(client);
  await sleep(1000);
  await c.stop();
  await sleep(1000);
  await compressAndWait(images[3]);
  assert.equal(b.events.length, 4);
  assert.equal(c.events.length, 0);
});

test("a stream whose slot is taken over ends with OK after its events; the newer gets the rest", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  const count = 12;
  for (let i = 0; i < count; i++) {
    fs.writeFileSync(path.join(dir, `${String(i).padStart(2, "0")}.png`), makePng(160, 120, { seed: i + 1 }));
  }
  const images = (await include(client, [dir])).at(-1).images;
  const ids = images.map((i) => i.id);
  const decode = (stream) =>
    stream.messages.map((m) => fromBinary(CompressProgressResponseSchema, m.payload)).map((e) => [e.id, e.status]);

  const older = new GrpcWebStream(core.port, "/Service/CompressProgress");
  await sleep(1000); // the subscription takes the slot (nothing tells the client when)
  await client.compress({ ids });
  // The newer one subscribes while the events flow.
  await older.waitForMessages(1, 20000);
  const newer = new GrpcWebStream(core.port, "/Service/CompressProgress");
  await waitFor(() => older.ended, "the older stream to end", 5000);
  assert.deepEqual(older.trailers, { "grpc-status": "0", "grpc-message": "" });
  assert.ok(older.frames.at(-1).flag & 0x80, "the trailer is the last frame");
  assert.equal(older.frames.length, older.messages.length + 1);

  // Every event reached exactly one of the two, the older's first: each image's START and
  // SUCCESS, in that order, across the two streams.
  await waitFor(() => older.messages.length + newer.messages.length === 2 * count, "every event", 60000);
  const both = [...decode(older), ...decode(newer)];
  for (const id of ids) {
    assert.deepEqual(both.filter(([of]) => of === id).map(([, status]) => status), [Status.START, Status.SUCCESS], `events of ${id}`);
  }

  // Later events go to the newer stream only.
  const before = newer.messages.length;
  await client.restore({ ids: [ids[0]] });
  await client.compress({ ids: [ids[0]] });
  await newer.waitForMessages(before + 2, 20000);
  assert.deepEqual(decode(newer).slice(before), [[ids[0], Status.START], [ids[0], Status.SUCCESS]]);
  assert.equal(older.frames.length, older.messages.length + 1);
  assert.equal(newer.ended, false);
  newer.close();
});

test("include: progress messages, a scan with no image, names already registered", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  const big = path.join(dir, "big");
  fs.mkdirSync(big);
  for (let i = 0; i < 20000; i++) fs.writeFileSync(path.join(big, `img${String(i).padStart(5, "0")}.jpg`), "");
  fs.mkdirSync(path.join(dir, "empty"));
  // A name that is not UTF-8 reaches the front end with "?" in place of the stray byte.
  const odd = path.join(dir, "odd");
  fs.mkdirSync(odd);
  fs.writeFileSync(Buffer.concat([Buffer.from(odd + "/caf"), Buffer.from([0xe9]), Buffer.from(".png")]), "");
  fs.writeFileSync(path.join(odd, "фото.png"), "");
  fs.writeFileSync(path.join(dir, "empty", "x.txt"), "");

  const first = await include(client, [big]);
  const final = first.at(-1);
  assert.equal(final.done, true);
  assert.equal(final.included, 20000n);
  assert.equal(final.images.length, 20000);
  assert.equal(final.sampleName, "img19999.jpg");
  let previous = 0n;
  for (const m of first.slice(0, -1)) {
    assert.equal(m.done, false);
    assert.ok(m.included >= previous && m.included <= 20000n);
    previous = m.included;
  }

  const oddFinal = (await include(client, [odd])).at(-1);
  assert.deepEqual(oddFinal.images.map((i) => path.basename(i.path)), ["caf?.png", "фото.png"]);
  assert.equal(oddFinal.sampleName, "фото.png");

  const none = await include(client, [path.join(dir, "empty"), path.join(dir, "missing")]);
  assert.equal(none.length, 1);
  assert.deepEqual([none[0].done, none[0].included, none[0].sampleName, none[0].images.length], [true, 0n, "", 0]);

  // Two calls at once over the registered folder: both count every name, neither adds a record.
  const [x, y] = await Promise.all([include(client, [big]), include(client, [big])]);
  for (const messages of [x, y]) {
    const last = messages.at(-1);
    assert.deepEqual([last.included, last.images.length, last.sampleName], [0n, 0, "img19999.jpg"]);
    for (const m of messages.slice(0, -1)) assert.ok(m.included <= 20000n);
  }
});
