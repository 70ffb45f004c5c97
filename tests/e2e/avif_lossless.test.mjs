// AVIF output and the lossless mode end to end with the real encoders: AVIF of a JPEG, a PNG with
// alpha and a one-frame GIF, in place with a backup, restored, and into another folder, each read
// back by avifdec at its source's pixel size, an animated GIF refused; lossless JPEG, PNG and GIF
// that show exactly their sources' pixels, EXIF kept; the choices that contradict each other
// refused before anything runs.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import { CompressProgressResponse_Status as Status } from "./gen/rpc_pb.js";
import { makeTempDir, sleep, startCore, subscribe, waitFor } from "./harness.mjs";
import {
  backupName,
  decodeAvif,
  decodeGif,
  decodeJpeg,
  decodePng,
  encodeJpeg,
  gifFrames,
  isExifSegment,
  isXmpSegment,
  jpegPixels,
  jpegSegments,
  listNames,
  makeGif,
  makeJpegWithMetadata,
  makePng,
  parseExif,
  photoPixels,
  pngPixels,
} from "./fixtures.mjs";

async function include(client, paths) {
  let last;
  for await (const message of client.include({ paths })) last = message;
  return last.images;
}

/** The first result event of image `id` from event `since` on: [status, error or size]. */
async function resultOf(events, id, since = 0) {
  const find = () => events.slice(since).find((e) => e.id === id && e.status !== Status.START);
  await waitFor(() => find() !== undefined, `result of ${id}`);
  const e = find();
  return [e.status, e.status === Status.FAILED ? e.error : Number(e.compressedSize)];
}

/** Pixel size of an image file of any of the source formats. */
function sizeOf(file) {
  const bytes = fs.readFileSync(file);
  if (bytes[0] === 0xff) return decodeJpeg(file);
  if (bytes[0] === 0x89) return decodePng(bytes);
  return decodeGif(file);
}

const avifSources = () => ({
  "photo.jpg": encodeJpeg(320, 240, photoPixels(320, 240), { quality: 92 }),
  "alpha.png": makePng(160, 120, { alpha: true }),
  "still.gif": makeGif(96, 64),
});

test("AVIF of a JPEG, a PNG with alpha and a GIF: in place with a backup, restored, into a folder", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  const out = makeTempDir();
  const files = avifSources();
  files["animated.gif"] = makeGif(96, 64, { frames: 3 });
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
  const sizes = Object.fromEntries(Object.keys(files).map((n) => [n, sizeOf(path.join(dir, n))]));
  const sub = subscribe(client);
  await sleep(1000);
  const images = await include(client, [dir]);
  const id = (name) => images.find((i) => path.basename(i.path) === name).id;
  const converted = ["photo.jpg", "alpha.png", "still.gif"];

  // In place: NAME.avif beside, the source kept only in the backup.
  assert.equal((await client.compress({ ids: images.map((i) => i.id), options: { format: "avif" } })).success, true);
  for (const name of converted) {
    const avif = path.join(dir, `${name}.avif`);
    assert.deepEqual(await resultOf(sub.events, id(name)), [Status.SUCCESS, fs.statSync(avif).size], name);
    assert.equal(fs.readFileSync(avif).toString("latin1", 4, 12), "ftypavif", name);
    const decoded = decodeAvif(avif);
    assert.deepEqual([decoded.width, decoded.height], [sizes[name].width, sizes[name].height], name);
    assert.equal(decoded.alpha, name === "alpha.png", `${name}: alpha`);
    const backup = path.join(core.cacheDir, "backup", backupName(path.join(dir, name)));
    assert.deepEqual(fs.readFileSync(backup), files[name], `${name}: backup`);
  }
  // An animated GIF has no AVIF here: refused before its backup, the file as it was.
  assert.deepEqual(await resultOf(sub.events, id("animated.gif")), [Status.FAILED, "FORMAT_NOT_SUPPORTED"]);
  assert.deepEqual(fs.readFileSync(path.join(dir, "animated.gif")), files["animated.gif"]);
  assert.ok(!fs.existsSync(path.join(core.cacheDir, "backup", backupName(path.join(dir, "animated.gif")))));
  assert.deepEqual(listNames(dir), ["alpha.png.avif", "animated.gif", "photo.jpg.avif", "still.gif.avif"]);

  // Restore: the sources back, the AVIF files and the backups gone.
  assert.equal((await client.restore({ ids: converted.map(id) })).success, true);
  assert.deepEqual(listNames(dir), Object.keys(files).sort());
  for (const name of converted) assert.deepEqual(fs.readFileSync(path.join(dir, name)), files[name], name);
  assert.deepEqual(fs.readdirSync(path.join(core.cacheDir, "backup")), []);

  // Into another folder: the sources untouched, no backup; a restore removes the results.
  const before = sub.events.length;
  await client.compress({ ids: converted.map(id), options: { format: "avif", outputDir: out } });
  for (const name of converted) {
    const result = await resultOf(sub.events, id(name), before);
    assert.deepEqual(result, [Status.SUCCESS, fs.statSync(path.join(out, `${name}.avif`)).size], name);
    const decoded = decodeAvif(path.join(out, `${name}.avif`));
    assert.deepEqual([decoded.width, decoded.height], [sizes[name].width, sizes[name].height], name);
  }
  assert.deepEqual(listNames(dir), Object.keys(files).sort());
  assert.deepEqual(fs.readdirSync(path.join(core.cacheDir, "backup")), []);
  await client.restore({ ids: converted.map(id) });
  assert.deepEqual(listNames(out), []);
  await sub.stop();
});

test("CompressSync keeps ignoring the format: \"avif\" writes the source's own format", async () => {
  const core = await startCore();
  const dir = makeTempDir();
  const out = makeTempDir();
  const source = path.join(dir, "anim.gif");
  fs.writeFileSync(source, makeGif(64, 48, { frames: 2 }));
  const res = await core.client.compressSync({ path: source, options: { format: "avif", outputDir: out } });
  assert.equal(res.compressedPath, path.join(out, "anim.gif"));
  assert.equal(res.type, "gif");
  assert.equal(decodeGif(res.compressedPath).frames, 2);
});

test("lossless JPEG, PNG and GIF show exactly their sources' pixels; EXIF kept, XMP and thumbnail trimmed", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  const out = makeTempDir();
  const keep = makeTempDir(); // the sources, to compare with
  const files = {
    "photo.jpg": makeJpegWithMetadata(320, 240),
    "picture.png": makePng(200, 150),
    "alpha.png": makePng(120, 90, { alpha: true, gamma: true }),
    "animated.gif": makeGif(120, 90, { frames: 3, dither: true }),
  };
  for (const [name, bytes] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, name), bytes);
    fs.writeFileSync(path.join(keep, name), bytes);
  }
  const assertSamePixels = (name, result) => {
    const source = path.join(keep, name);
    if (name.endsWith(".jpg")) {
      assert.ok(jpegPixels(result).equals(jpegPixels(source)), `${name}: pixels differ`);
    } else if (name.endsWith(".png")) {
      assert.ok(pngPixels(fs.readFileSync(result)).rgba.equals(pngPixels(files[name]).rgba), `${name}: pixels differ`);
    } else {
      const [a, b] = [gifFrames(fs.readFileSync(result)), gifFrames(files[name])];
      assert.equal(a.frames.length, b.frames.length, `${name}: frames`);
      a.frames.forEach((frame, i) => assert.ok(frame.equals(b.frames[i]), `${name}: frame ${i} differs`));
    }
  };
  const sub = subscribe(client);
  await sleep(1000);
  const images = await include(client, [dir]);
  const id = (name) => images.find((i) => path.basename(i.path) === name).id;

  // In place, with a backup.
  await client.compress({ ids: images.map((i) => i.id), options: { lossless: true } });
  for (const name of Object.keys(files)) {
    const file = path.join(dir, name);
    const result = await resultOf(sub.events, id(name));
    const size = fs.statSync(file).size;
    assert.deepEqual(result, [Status.SUCCESS, size], name);
    assert.ok(size < files[name].length, `${name}: ${size} >= ${files[name].length}`);
    assertSamePixels(name, file);
    assert.deepEqual(fs.readFileSync(path.join(core.cacheDir, "backup", backupName(file))), files[name], `${name}: backup`);
  }
  const segments = jpegSegments(fs.readFileSync(path.join(dir, "photo.jpg")));
  const exif = segments.filter(isExifSegment);
  assert.equal(exif.length, 1, "EXIF kept");
  const tags = parseExif(exif[0].data);
  assert.ok(tags.tags.includes(0x010f) && tags.tags.includes(0x0112), "Make and Orientation kept");
  assert.equal(tags.nextIfd, 0, "the thumbnail's directory is gone");
  assert.equal(segments.filter(isXmpSegment).length, 0, "XMP trimmed");
  assert.equal(segments.find((s) => s.marker >= 0xc0 && s.marker <= 0xc2).marker, 0xc2, "progressive");

  // A result no smaller than its source is COMPRESS_LARGER, and the source comes back: the
  // lossless results, included again under new names, cannot shrink further.
  const again = makeTempDir();
  for (const name of ["picture.png", "animated.gif"]) fs.copyFileSync(path.join(dir, name), path.join(again, name));
  const second = await include(client, [again]);
  await client.compress({ ids: second.map((i) => i.id), options: { lossless: true } });
  for (const image of second) {
    assert.deepEqual(await resultOf(sub.events, image.id), [Status.FAILED, "COMPRESS_LARGER"], image.path);
    assert.deepEqual(fs.readFileSync(image.path), fs.readFileSync(path.join(dir, path.basename(image.path))));
  }

  // Restore puts the sources back byte for byte.
  await client.restore({ ids: images.map((i) => i.id) });
  for (const [name, bytes] of Object.entries(files)) assert.deepEqual(fs.readFileSync(path.join(dir, name)), bytes, name);

  // Into another folder, and one by one with CompressSync: the same pixels.
  const before = sub.events.length;
  await client.compress({ ids: [id("animated.gif"), id("photo.jpg")], options: { lossless: true, outputDir: out } });
  for (const name of ["animated.gif", "photo.jpg"]) {
    const result = await resultOf(sub.events, id(name), before);
    assert.deepEqual(result, [Status.SUCCESS, fs.statSync(path.join(out, name)).size], name);
    assertSamePixels(name, path.join(out, name));
  }
  const sync = await client.compressSync({ path: path.join(dir, "alpha.png"), options: { lossless: true, outputDir: out } });
  assert.equal(sync.compressedPath, path.join(out, "alpha.png"));
  assertSamePixels("alpha.png", sync.compressedPath);
  for (const [name, bytes] of Object.entries(files)) assert.deepEqual(fs.readFileSync(path.join(dir, name)), bytes, name);
  await sub.stop();
});

test("lossless with AVIF, lossy WebP or a target size, and AVIF with a target size, are refused before anything runs", async () => {
  const core = await startCore();
  const { client } = core;
  const dir = makeTempDir();
  const out = makeTempDir();
  const source = path.join(dir, "photo.jpg");
  const bytes = encodeJpeg(64, 48, photoPixels(64, 48));
  fs.writeFileSync(source, bytes);
  const sub = subscribe(client);
  await sleep(1000);
  const [image] = await include(client, [source]);
  const cases = [
    [{ lossless: true, format: "avif" }, "lossless cannot be combined with format avif"],
    [{ lossless: true, format: "webp_lossy" }, "lossless cannot be combined with format webp_lossy"],
    [{ lossless: true, targetSize: 20000n }, "lossless cannot be combined with a target size"],
    [{ format: "avif", targetSize: 20000n }, "a target size cannot be combined with format avif"],
  ];
  for (const [options, message] of cases) {
    for (const call of [
      () => client.compress({ ids: [image.id], options }),
      () => client.compressSync({ path: source, options: { ...options, outputDir: out } }),
    ]) {
      await assert.rejects(call(), (error) => {
        assert.ok(error instanceof ConnectError, String(error));
        assert.equal(error.code, Code.InvalidArgument);
        assert.equal(error.rawMessage, message);
        return true;
      });
    }
  }
  await sleep(500);
  assert.deepEqual(sub.events, [], "nothing was queued");
  assert.deepEqual(fs.readFileSync(source), bytes);
  assert.deepEqual(listNames(dir), ["photo.jpg"]);
  assert.deepEqual(listNames(out), []);
  await sub.stop();
});
