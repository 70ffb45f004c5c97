// GET /image/:id/:type end to end: ids and types that name nothing, the original (the backup after
// an in-place compression), the compressed result, thumbnails of every kind of source with the
// placeholder when none can be made, and the file serving around them (content type, ranges,
// conditional requests, a file deleted behind the service's back).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { httpRequest, makeTempDir, startCore } from "./harness.mjs";
import {
  decodePng,
  encodeJpeg,
  exifWithThumbnail,
  jpegSegments,
  makeBmp,
  makeGif,
  makePng,
  photoPixels,
} from "./fixtures.mjs";

/** A JPEG whose EXIF block carries a thumbnail of `tw` x `th` pixels. */
function jpegWithExifThumbnail(width, height, tw, th) {
  const main = encodeJpeg(width, height, photoPixels(width, height, 5));
  const payload = exifWithThumbnail(encodeJpeg(tw, th, photoPixels(tw, th, 6)));
  const app1 = Buffer.alloc(4);
  app1.writeUInt16BE(0xffe1, 0);
  app1.writeUInt16BE(payload.length + 2, 2);
  const afterApp0 = jpegSegments(main)[0].end;
  return Buffer.concat([main.subarray(0, afterApp0), app1, payload, main.subarray(afterApp0)]);
}

/** A PNG whose header claims `width` x `height` and whose data is garbage. */
function pngHeaderOnly(width, height) {
  const png = makePng(2, 2);
  png.writeUInt32BE(width, 16);
  png.writeUInt32BE(height, 20);
  return png; // the header's CRC no longer matches, as in a hostile file
}

async function includeAll(client, dir) {
  let images = [];
  for await (const m of client.include({ paths: [dir] })) images = m.images;
  return Object.fromEntries(images.map((i) => [path.basename(i.path), i.id]));
}

const get = (core, target, headers = {}) => httpRequest(core.port, { path: target, headers });

/** The "Error #01: ..." line written under the request-log line of `target`, if any. */
async function loggedError(core, target) {
  const line = await core.waitForStdoutLine((l) => l.includes(`GET      ${target}`));
  const i = core.stdoutLines.indexOf(line);
  const next = core.stdoutLines[i + 1] ?? "";
  return next.startsWith("Error #") ? next : null;
}

test("ids and types that name nothing get 404 with the reason in the request log", async () => {
  const core = await startCore();
  const dir = makeTempDir();
  fs.writeFileSync(path.join(dir, "a.png"), makePng(20, 10));
  const ids = await includeAll(core.client, dir);
  const id = ids["a.png"];
  const cases = [
    [`/image/abc/original`, "image not found", false],
    [`/image/-1/original`, "image not found", false],
    [`/image/+5/thumbnail`, "image not found", false],
    [`/image/0x5/compressed`, "image not found", false],
    [`/image/18446744073709551616/original`, "image not found", false],
    [`/image/99999/original`, "image not found", true],
    [`/image/${id}/Original`, "unknown image type", true],
    [`/image/${id}/thumb`, "unknown image type", true],
    [`/image/${id}/compressed`, "image not compressed", true],
  ];
  for (const [target, reason, looked] of cases) {
    const res = await get(core, target);
    assert.equal(res.status, 404, target);
    assert.equal(res.body.length, 0, `${target}: body`);
    assert.equal(await loggedError(core, target), `Error #01: ${reason}`, target);
    const idText = target.split("/")[2];
    const entry = core.stdoutLines.some((l) => l.includes(`image: ${target.split("/")[3]} ${idText}`));
    assert.equal(entry, looked, `${target}: "image:" entry`);
  }
  // Leading zeros name the same record.
  const padded = await get(core, `/image/000${id}/original`);
  assert.equal(padded.status, 200);
  assert.deepEqual(padded.body, fs.readFileSync(path.join(dir, "a.png")));
});

test("thumbnails of every kind of source, made once, with the placeholder when none can be made", async () => {
  const core = await startCore();
  const dir = makeTempDir();
  const files = {
    "exif.jpg": jpegWithExifThumbnail(640, 480, 160, 120),
    "wide.jpg": encodeJpeg(1200, 675, photoPixels(1200, 675, 2)),
    "tall.jpg": encodeJpeg(300, 400, photoPixels(300, 400, 3)),
    "small.png": makePng(100, 80),
    "square.png": makePng(121, 121),
    "strip.gif": makeGif(130, 50),
    "bitmap.png": makeBmp(40, 30),
    "huge.png": pngHeaderOnly(5121, 5120),
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
  const ids = await includeAll(core.client, dir);
  const expected = {
    "exif.jpg": [160, 120],
    "wide.jpg": [120, 67],
    "tall.jpg": [90, 120],
    "small.png": [100, 80],
    "square.png": [120, 120],
    "strip.gif": [120, 46],
  };
  const placeholder = await get(core, `/image/${ids["bitmap.png"]}/thumbnail`);
  assert.equal(placeholder.status, 200);
  assert.equal(placeholder.headers["content-type"], "image/png");
  const p = decodePng(placeholder.body);
  assert.deepEqual([p.width, p.height], [205, 205]);
  await core.waitForStdoutLine((l) => l.includes("thumbnail " + path.join(dir, "bitmap.png")));
  const huge = await get(core, `/image/${ids["huge.png"]}/thumbnail`);
  assert.deepEqual(huge.body, placeholder.body, "a 5121 x 5120 image gets the placeholder");

  for (const [name, [w, h]] of Object.entries(expected)) {
    const target = `/image/${ids[name]}/thumbnail`;
    const res = await get(core, target);
    assert.equal(res.status, 200, name);
    assert.equal(res.headers["content-type"], "image/png", `${name}: served by its content`);
    const png = decodePng(res.body);
    assert.deepEqual([png.width, png.height], [w, h], name);
    // Made once: the file in the cache, served again as it is.
    const again = await get(core, target);
    assert.deepEqual(again.body, res.body, `${name}: second answer`);
  }
  assert.equal(fs.readdirSync(path.join(core.cacheDir, "thumbnail")).length, Object.keys(expected).length);
});

test("after an in-place compression: original is the backup, compressed the result, thumbnail the original", async () => {
  const core = await startCore();
  const dir = makeTempDir();
  const twin = makeTempDir();
  const original = encodeJpeg(800, 600, photoPixels(800, 600, 7), { quality: 95 });
  fs.writeFileSync(path.join(dir, "photo.jpg"), original);
  fs.writeFileSync(path.join(twin, "photo.jpg"), original);
  const id = (await includeAll(core.client, dir))["photo.jpg"];
  const twinId = (await includeAll(core.client, twin))["photo.jpg"];

  await core.client.compress({ ids: [id] });
  await core.waitForStdoutLine((l) => l.includes(`[task] compress >>> ${path.join(dir, "photo.jpg")}`), {
    timeoutMs: 30000,
  });

  const compressed = fs.readFileSync(path.join(dir, "photo.jpg"));
  assert.ok(compressed.length < original.length);
  const orig = await get(core, `/image/${id}/original`);
  assert.equal(orig.status, 200);
  assert.equal(orig.headers["content-type"], "image/jpeg");
  assert.deepEqual(orig.body, original, "original is the backup's bytes");
  assert.deepEqual((await get(core, `/image/${id}/compressed`)).body, compressed);
  // The thumbnail shows the untouched image: the same PNG as the twin's, made from the same bytes.
  const thumb = await get(core, `/image/${id}/thumbnail`);
  const twinThumb = await get(core, `/image/${twinId}/thumbnail`);
  assert.deepEqual(thumb.body, twinThumb.body);

  // Ranges and conditional requests on the original.
  const part = await get(core, `/image/${id}/original`, { Range: "bytes=10-19" });
  assert.equal(part.status, 206);
  assert.equal(part.headers["content-range"], `bytes 10-19/${original.length}`);
  assert.deepEqual(part.body, original.subarray(10, 20));
  const lastModified = orig.headers["last-modified"];
  assert.ok(lastModified, "Last-Modified");
  const notModified = await get(core, `/image/${id}/original`, { "If-Modified-Since": lastModified });
  assert.equal(notModified.status, 304);
  assert.equal(notModified.body.length, 0);
  const outside = await get(core, `/image/${id}/original`, { Range: `bytes=${original.length + 5}-` });
  assert.equal(outside.status, 416);

  // Restored: no compressed file any more; the original is the image at its path again.
  await core.client.restore({ ids: [id] });
  assert.equal((await get(core, `/image/${id}/compressed`)).status, 404);
  assert.deepEqual((await get(core, `/image/${id}/original`)).body, original);

  // Deleted behind the service's back: the file server's own 404.
  fs.rmSync(path.join(twin, "photo.jpg"));
  const gone = await get(core, `/image/${twinId}/original`);
  assert.equal(gone.status, 404);
  assert.equal(gone.body.toString(), "404 page not found\n");
  assert.equal((await get(core, "/info")).status, 200);
});
