// Compression to a requested file size, end to end with the real encoders: the pixel-size search
// (JPEG and PNG land inside the band around 95 % of the request, aspect ratio kept), the quality
// search at a fixed pixel size (one printed line per step), PNG and GIF that cannot change their
// quality, a request above the normal result, and a request too small to aim at. After every call
// the folders hold no working, ".out" or "try.jpg" file.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import { CompressSyncResponse_Status } from "./gen/rpc_pb.js";
import { makeTempDir, sleep, startCore } from "./harness.mjs";
import {
  decodeImage,
  encodeJpeg,
  listNames,
  makeGif,
  makeJpegWithMetadata,
  makePng,
  photoPixels,
} from "./fixtures.mjs";

/** The band the service aims at for a request of `requested` bytes. */
function band(requested) {
  const target = Math.trunc(requested * 0.95);
  const tolerant = Math.trunc(target * 0.052631578947368425);
  return { target, tolerant, low: target - tolerant, high: target + tolerant };
}

/** Asserts `dir` holds exactly `names`: no working name, ".out" or "try.jpg" file is left. */
function assertFolder(dir, names, what) {
  assert.deepEqual(listNames(dir), [...names].sort(), `${what}: entries of ${dir}`);
}

/** Compresses `file` into `out` with `options`; returns the answer and the lines printed. */
async function compress(core, file, out, options) {
  const before = core.stdoutText.length;
  const res = await core.client.compressSync({
    path: file,
    options: { outputDir: out, ...options },
  });
  await sleep(100); // the printed lines travel on their own pipe
  const printed = core.stdoutText
    .slice(before)
    .split("\n")
    .filter((line) => line.startsWith("n: "));
  return { res, printed };
}

async function assertFails(core, file, out, options, message, what) {
  await assert.rejects(
    core.client.compressSync({ path: file, options: { outputDir: out, ...options } }),
    (err) => {
      assert.ok(err instanceof ConnectError, `${what}: ${err}`);
      assert.equal(err.code, Code.Unknown, `${what}: code (message ${err.rawMessage})`);
      assert.equal(err.rawMessage, message, `${what}: message`);
      return true;
    },
    what,
  );
}

const PIXEL_LINE =
  /^n: (\d+) targetSize: (\d+) tolerantSize: (\d+) mid,min,max: (\S+) (\S+) (\S+) rs: (\d+)$/;
const QUALITY_LINE =
  /^n: (\d+) targetSize: (\d+) tolerantSize: (\d+) mid,min,max: (\S+) (\S+) (\S+)$/;

test("JPEG, PNG and GIF are searched by pixel size into the band, aspect ratio kept", async () => {
  const src = makeTempDir();
  const out = makeTempDir();
  const ref = makeTempDir();
  const sources = [
    { name: "photo.jpg", bytes: makeJpegWithMetadata(640, 480), type: "jpg", w: 640, h: 480 },
    { name: "plain.png", bytes: makePng(300, 200, { seed: 3 }), type: "png", w: 300, h: 200 },
    { name: "anim.gif", bytes: makeGif(240, 160, { frames: 3 }), type: "gif", w: 240, h: 160 },
  ];
  const core = await startCore();
  for (const s of sources) {
    const file = path.join(src, s.name);
    fs.writeFileSync(file, s.bytes);
    const normal = await core.client.compressSync({ path: file, options: { outputDir: ref } });
    const requested = Math.trunc(Number(normal.compressedSize) * 0.4);
    const b = band(requested);

    const { res, printed } = await compress(core, file, out, { targetSize: BigInt(requested) });

    assert.equal(res.status, CompressSyncResponse_Status.SUCCESS, `${s.name}: status`);
    const result = path.join(out, s.name);
    const size = fs.statSync(result).size;
    assert.ok(size >= b.low && size <= b.high, `${s.name}: ${size} outside ${b.low}..${b.high}`);
    assert.equal(BigInt(size), res.compressedSize, `${s.name}: reported size`);
    const decoded = decodeImage(result, s.type);
    assert.ok(decoded.width < s.w, `${s.name}: width ${decoded.width} not reduced`);
    const expectedHeight = (decoded.width * s.h) / s.w;
    assert.ok(
      Math.abs(decoded.height - expectedHeight) <= 1,
      `${s.name}: ${decoded.width}x${decoded.height} does not keep ${s.w}:${s.h}`,
    );
    // One line per trial after the first, the last one the accepted result.
    assert.ok(printed.length >= 1, `${s.name}: no search line printed`);
    for (const line of printed) {
      const m = PIXEL_LINE.exec(line);
      assert.ok(m, `${s.name}: unexpected line ${line}`);
      assert.equal(Number(m[2]), b.target, `${s.name}: targetSize in ${line}`);
      assert.equal(Number(m[3]), b.tolerant, `${s.name}: tolerantSize in ${line}`);
    }
    assert.equal(Number(PIXEL_LINE.exec(printed.at(-1))[7]), size, `${s.name}: last rs`);
    assertFolder(src, sources.slice(0, sources.indexOf(s) + 1).map((x) => x.name), s.name);
  }
  assertFolder(out, sources.map((s) => s.name), "output");
});

test("JPEG at a fixed width and height is searched by quality, one line per step", async () => {
  const src = makeTempDir();
  const out = makeTempDir();
  const file = path.join(src, "photo.jpg");
  fs.writeFileSync(file, encodeJpeg(640, 480, photoPixels(640, 480, 4), { quality: 95 }));
  const core = await startCore();
  const sized = { targetWidth: 320n, targetHeight: 240n };

  // A request far above the result: the resized image at the plain quality, written as it is.
  const { res: normal, printed: none } = await compress(core, file, out, {
    ...sized,
    targetSize: 100_000_000n,
  });
  assert.deepEqual(none, [], "no search for a request above the result");
  assert.deepEqual(decodeImage(path.join(out, "photo.jpg"), "jpg"), { width: 320, height: 240 });

  const requested = Math.trunc(Number(normal.compressedSize) * 0.7);
  const b = band(requested);
  const { res, printed } = await compress(core, file, out, {
    ...sized,
    targetSize: BigInt(requested),
  });

  assert.equal(res.status, CompressSyncResponse_Status.SUCCESS);
  const result = path.join(out, "photo.jpg");
  const size = fs.statSync(result).size;
  assert.ok(size <= b.high && size <= requested, `${size} above the band top ${b.high}`);
  assert.deepEqual(decodeImage(result, "jpg"), { width: 320, height: 240 });
  // The range 20..100 is halved: 60 first, each midpoint the middle of the range it prints.
  assert.ok(printed.length >= 1 && printed.length <= 5, `steps: ${printed.join(" | ")}`);
  const steps = printed.map((line) => {
    const m = QUALITY_LINE.exec(line);
    assert.ok(m, `unexpected line ${line}`);
    assert.equal(Number(m[2]), b.target, `targetSize in ${line}`);
    assert.equal(Number(m[3]), b.tolerant, `tolerantSize in ${line}`);
    return { n: Number(m[1]), mid: Number(m[4]), min: Number(m[5]), max: Number(m[6]) };
  });
  assert.deepEqual([steps[0].mid, steps[0].min, steps[0].max], [60, 20, 100]);
  for (const s of steps) assert.equal(s.mid, (s.min + s.max) / 2);
  // The file written is one of the printed results, the last at or below the band top.
  const kept = steps.filter((s) => s.n <= b.high).at(-1);
  assert.ok(kept, "no step at or below the band top");
  assert.equal(size, kept.n);
  assertFolder(src, ["photo.jpg"], "source folder");
  assertFolder(out, ["photo.jpg"], "output folder");
});

test("a request above the normal result writes that result unchanged", async () => {
  const src = makeTempDir();
  const out = makeTempDir();
  const ref = makeTempDir();
  const files = { "photo.jpg": makeJpegWithMetadata(320, 240), "plain.png": makePng(97, 61) };
  const core = await startCore();
  for (const [name, bytes] of Object.entries(files)) {
    const file = path.join(src, name);
    fs.writeFileSync(file, bytes);
    await core.client.compressSync({ path: file, options: { outputDir: ref } });
    const { res, printed } = await compress(core, file, out, { targetSize: 50_000_000n });
    assert.equal(res.status, CompressSyncResponse_Status.SUCCESS, name);
    assert.deepEqual(printed, [], `${name}: a search ran`);
    assert.ok(
      fs.readFileSync(path.join(out, name)).equals(fs.readFileSync(path.join(ref, name))),
      `${name}: differs from the plain compression`,
    );
  }
  assertFolder(src, Object.keys(files), "source folder");
  assertFolder(out, Object.keys(files), "output folder");
});

test("targets no search can reach and a 1-byte request fail cleanly", async () => {
  const src = makeTempDir();
  const out = makeTempDir();
  const files = {
    "plain.png": makePng(200, 150, { seed: 5 }),
    "still.gif": makeGif(200, 150),
    "photo.jpg": makeJpegWithMetadata(320, 240),
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(src, name), bytes);
  const core = await startCore();
  const sized = { targetWidth: 100n, targetHeight: 75n };
  const noQuality = "can't change quality to target size";
  const cases = [
    { name: "plain.png", options: { ...sized, targetSize: 200n }, message: noQuality },
    { name: "still.gif", options: { ...sized, targetSize: 200n }, message: noQuality },
    { name: "photo.jpg", options: { ...sized, targetSize: 1n }, message: "TARGET_SIZE_REQUIRED" },
    { name: "plain.png", options: { targetSize: 1n }, message: "TARGET_SIZE_REQUIRED" },
    // Smaller than any pixel size can make: the size search gives up.
    { name: "photo.jpg", options: { targetSize: 100n }, message: "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND" },
    { name: "still.gif", options: { targetSize: 100n }, message: "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND" },
    // At its own pixel size, below what the lowest quality makes: the quality search gives up.
    {
      name: "photo.jpg",
      options: { targetWidth: 320n, targetHeight: 240n, targetSize: 1500n },
      message: "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND",
    },
  ];
  for (const c of cases) {
    await assertFails(core, path.join(src, c.name), out, c.options, c.message, c.name);
    assertFolder(src, Object.keys(files), `${c.name}: source folder`);
    assertFolder(out, [], `${c.name}: output folder`);
    assert.ok(fs.readFileSync(path.join(src, c.name)).equals(files[c.name]), `${c.name}: source`);
  }
});
