// CompressSync end to end with the real encoders: results on disk for every accepted format (a
// valid image of the same size, the JPEG's metadata trimmed), into another folder and in place,
// the failure texts, the service's working directory as the default output folder, unusual file
// names, and the exact command line each encoder receives. After every call the folders hold no
// working file of the service.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";
import { fromBinary } from "@bufbuild/protobuf";

import { CompressSyncResponseSchema, CompressSyncResponse_Status } from "./gen/rpc_pb.js";
import { ENCODERS_DIR, grpcWebPost, makeTempDir, startCore } from "./harness.mjs";
import {
  UUID_V4,
  WORKING_NAME,
  decodeImage,
  decodePng,
  encodeJpeg,
  isExifSegment,
  isXmpSegment,
  jpegSegments,
  listNames,
  makeBmp,
  makeGif,
  makeJpegWithMetadata,
  makePng,
  nameKey,
  parseExif,
  photoPixels,
  protoField,
} from "./fixtures.mjs";

const TIFF_MAKE = 0x010f;
const TIFF_MODEL = 0x0110;
const TIFF_ORIENTATION = 0x0112;

/** Source images, each with its detected type and pixel size. */
function sources() {
  const jpeg = makeJpegWithMetadata(320, 240);
  return {
    photo: { bytes: jpeg, type: "jpg", width: 320, height: 240 },
    gammaPng: { bytes: makePng(97, 61, { gamma: true }), type: "png", width: 97, height: 61 },
    plainPng: { bytes: makePng(97, 61, { seed: 2 }), type: "png", width: 97, height: 61 },
    stillGif: { bytes: makeGif(80, 50), type: "gif", width: 80, height: 50, frames: 1 },
    animGif: {
      bytes: makeGif(80, 50, { frames: 5 }),
      type: "gif",
      width: 80,
      height: 50,
      frames: 5,
    },
  };
}

/** The source JPEG really carries what the service must trim (guards the fixture itself). */
function assertJpegFixtureHasMetadata(bytes) {
  const segments = jpegSegments(bytes);
  assert.equal(segments.filter(isXmpSegment).length, 1, "fixture: XMP segment");
  const exif = segments.filter(isExifSegment);
  assert.equal(exif.length, 1, "fixture: EXIF segment");
  const parsed = parseExif(exif[0].data);
  assert.notEqual(parsed.nextIfd, 0, "fixture: IFD1");
  assert.ok(parsed.ifd1Tags.includes(0x0201), "fixture: thumbnail offset tag in IFD1");
}

/** The result JPEG: XMP gone, one EXIF segment with IFD0 intact and no IFD1 or thumbnail. */
function assertJpegMetadataTrimmed(bytes, what) {
  const segments = jpegSegments(bytes);
  assert.equal(segments.filter(isXmpSegment).length, 0, `${what}: an XMP segment is left`);
  const exif = segments.filter(isExifSegment);
  assert.equal(exif.length, 1, `${what}: EXIF segments`);
  const parsed = parseExif(exif[0].data);
  assert.deepEqual(parsed.tags, [TIFF_MAKE, TIFF_MODEL, TIFF_ORIENTATION], `${what}: IFD0 tags`);
  assert.equal(parsed.nextIfd, 0, `${what}: IFD0 still links to an IFD1`);
  assert.ok(exif[0].data.includes("TestCam"), `${what}: the Make value is gone`);
  assert.ok(
    !exif[0].data.includes(Buffer.from([0xff, 0xd8, 0xff])),
    `${what}: the EXIF segment still holds a JPEG thumbnail`,
  );
}

/** Decodes a result file and compares it with its source's pixel size (and frame count). */
function assertValidResult(file, source, what) {
  const decoded = decodeImage(file, source.type);
  assert.equal(decoded.width, source.width, `${what}: width`);
  assert.equal(decoded.height, source.height, `${what}: height`);
  if (source.frames !== undefined) assert.equal(decoded.frames, source.frames, `${what}: frames`);
}

/** Asserts a successful answer for a result at `expectedPath` (as the service names it). */
function assertSuccess(res, { expectedPath, onDisk = expectedPath, type }, what) {
  assert.equal(res.status, CompressSyncResponse_Status.SUCCESS, `${what}: status`);
  assert.equal(res.compressedPath, expectedPath, `${what}: compressed_path`);
  assert.equal(res.type, type, `${what}: type`);
  assert.equal(res.error, "", `${what}: error field`);
  assert.equal(res.compressedSize, BigInt(fs.statSync(onDisk).size), `${what}: compressed_size`);
}

/** Asserts a folder holds exactly `names` (texts or byte names) and so no working file. */
function assertFolder(dir, names, what) {
  const listed = listNames(dir);
  assert.deepEqual(
    listed.filter((n) => WORKING_NAME.test(n)),
    [],
    `${what}: working files left in ${dir}`,
  );
  assert.deepEqual(listed, names.map(nameKey).sort(), `${what}: entries of ${dir}`);
}

/** Asserts a CompressSync call fails with code Unknown and a message matching `message`. */
async function assertUnknown(promise, message, what) {
  await assert.rejects(
    promise,
    (err) => {
      assert.ok(err instanceof ConnectError, `${what}: ${err}`);
      assert.equal(err.code, Code.Unknown, `${what}: code (message ${err.rawMessage})`);
      if (message instanceof RegExp) assert.match(err.rawMessage, message, what);
      else assert.equal(err.rawMessage, message, what);
      return true;
    },
    what,
  );
}

test("JPEG, PNG and GIF files are compressed into another folder, source untouched", async () => {
  const src = makeTempDir();
  const out = makeTempDir();
  const s = sources();
  assertJpegFixtureHasMetadata(s.photo.bytes);
  const cases = [
    { name: "photo.jpg", source: s.photo },
    { name: "gamma.png", source: s.gammaPng },
    { name: "plain.png", source: s.plainPng },
    { name: "still.gif", source: s.stillGif },
    { name: "animated.gif", source: s.animGif },
    // The content decides, not the name: JPEG data under a .gif name is compressed as a JPEG.
    {
      name: "really-a-jpeg.gif",
      source: {
        bytes: encodeJpeg(64, 48, photoPixels(64, 48)),
        type: "jpg",
        width: 64,
        height: 48,
      },
    },
  ];
  for (const c of cases) fs.writeFileSync(path.join(src, c.name), c.source.bytes);

  const core = await startCore();
  const done = [];
  for (const c of cases) {
    const what = c.name;
    const from = path.join(src, c.name);
    const to = path.join(out, c.name);
    const res = await core.client.compressSync({ path: from, options: { outputDir: out } });
    done.push(c.name);
    assertSuccess(res, { expectedPath: to, type: c.source.type }, what);
    assertValidResult(to, c.source, what);
    const result = fs.readFileSync(to);
    assert.ok(result.length < c.source.bytes.length, `${what}: ${result.length} bytes, no gain`);
    assert.ok(fs.readFileSync(from).equals(c.source.bytes), `${what}: the source changed`);
    assertFolder(src, cases.map((x) => x.name), what);
    assertFolder(out, done, what);
    if (c.source.type === "png") {
      // Quantised to a palette, and no colour chunk of the source survives the quantiser.
      assert.equal(decodePng(result).colourType, 3, `${what}: colour type`);
    }
    if (c.name === "photo.jpg") assertJpegMetadataTrimmed(result, what);
  }
});

test("output_dir equal to the file's own folder replaces the file with the result", async () => {
  const dir = makeTempDir();
  const ref = makeTempDir();
  const s = sources();
  // A JPEG saved at a low quality grows when re-encoded at 67: still a success, and it replaces
  // the file all the same (no size comparison here).
  const low = {
    bytes: encodeJpeg(320, 240, photoPixels(320, 240, 5), { quality: 20 }),
    type: "jpg",
    width: 320,
    height: 240,
  };
  const cases = [
    { name: "photo.jpg", source: s.photo, outputDir: dir },
    { name: "gamma.png", source: s.gammaPng, outputDir: `${dir}/` },
    { name: "animated.gif", source: s.animGif, outputDir: dir, format: "webp_lossy" },
    { name: "low.jpg", source: low, outputDir: dir, larger: true },
  ];
  const names = cases.map((c) => c.name);
  const core = await startCore();
  for (const c of cases) {
    const what = c.name;
    const file = path.join(dir, c.name);
    // The reference: the same bytes compressed into another folder.
    fs.writeFileSync(file, c.source.bytes);
    await core.client.compressSync({ path: file, options: { outputDir: ref } });
    const reference = fs.readFileSync(path.join(ref, c.name));

    const res = await core.client.compressSync({
      path: file,
      options: { outputDir: c.outputDir, format: c.format ?? "" },
    });
    assertSuccess(res, { expectedPath: file, type: c.source.type }, what);
    const result = fs.readFileSync(file);
    assert.ok(result.equals(reference), `${what}: the file is not the compressed result`);
    assertValidResult(file, c.source, what);
    if (c.larger) {
      assert.ok(result.length > c.source.bytes.length, `${what}: expected a larger result`);
    } else {
      assert.ok(result.length < c.source.bytes.length, `${what}: expected a smaller result`);
    }
    assertFolder(dir, names.slice(0, names.indexOf(c.name) + 1), what);
  }
  // The format option is not read: the GIF stayed a GIF under its own name.
  assertValidResult(path.join(dir, "animated.gif"), s.animGif, "animated.gif after webp_lossy");
});

test("failures answer UNKNOWN with their text and leave both folders as they were", async () => {
  const src = makeTempDir();
  const out = makeTempDir();
  const missingDir = path.join(out, "no-such-folder");
  const png = makePng(97, 61);
  const jpeg = encodeJpeg(64, 48, photoPixels(64, 48));
  const scanStart = jpegSegments(jpeg).at(-1).end;
  const files = {
    "picture.bmp": makeBmp(30, 20),
    "text.png": Buffer.from("this is a text file with a .png name\n"),
    "tiny.gif": Buffer.from("GI"),
    "empty.jpg": Buffer.alloc(0),
    "cut.png": png.subarray(0, 300),
    "cut.gif": makeGif(80, 50).subarray(0, 900),
    "cut-header.jpg": jpeg.subarray(0, scanStart - 20),
    "cut-scan.jpg": jpeg.subarray(0, (scanStart + jpeg.length) >> 1),
    "good.png": png,
    "good.jpg": makeJpegWithMetadata(64, 48),
    "good.gif": makeGif(40, 30),
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(src, name), bytes);
  const p = (name) => path.join(src, name);
  const uuid = UUID_V4;
  const esc = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
  const cases = [
    { what: "BMP", path: p("picture.bmp"), message: "FORMAT_NOT_SUPPORTED" },
    { what: "text named .png", path: p("text.png"), message: "FORMAT_NOT_SUPPORTED" },
    { what: "two-byte file", path: p("tiny.gif"), message: "FORMAT_NOT_SUPPORTED" },
    { what: "empty file", path: p("empty.jpg"), message: "FORMAT_NOT_SUPPORTED" },
    { what: "a folder", path: src, message: "FORMAT_NOT_SUPPORTED" },
    {
      what: "target size of 1 byte",
      path: p("good.png"),
      options: { outputDir: out, targetSize: 1n },
      message: "TARGET_SIZE_REQUIRED",
    },
    { what: "truncated PNG", path: p("cut.png"), message: /^exit status [1-9]\d*\|.+/s },
    {
      what: "truncated GIF",
      path: p("cut.gif"),
      message: new RegExp(`^exit status 1\\|gifsicle:${esc(src)}/${uuid}\\.gif: .+`, "s"),
    },
    {
      what: "JPEG cut before its scan",
      path: p("cut-header.jpg"),
      message: /^exit status [1-9]\d*\|.*Premature end of JPEG file/s,
    },
    // The encoder exits with 0 but complains on stderr: that text alone is the failure.
    {
      what: "JPEG cut inside its scan",
      path: p("cut-scan.jpg"),
      message: /^Premature end of JPEG file\n$/,
    },
    {
      what: "JPEG into a missing folder",
      path: p("good.jpg"),
      options: { outputDir: missingDir },
      message: new RegExp(
        `^open ${esc(missingDir)}/${uuid}\\.jpg\\.out: no such file or directory$`,
      ),
    },
    {
      what: "PNG into a missing folder",
      path: p("good.png"),
      options: { outputDir: missingDir },
      message: /^exit status [1-9]\d*\|.+/s,
    },
    {
      what: "GIF into a missing folder",
      path: p("good.gif"),
      options: { outputDir: missingDir },
      message: /^exit status 1\|.+/s,
    },
    {
      what: "missing file",
      path: p("missing.png"),
      message: `open ${p("missing.png")}: no such file or directory`,
    },
  ];
  const core = await startCore();
  for (const c of cases) {
    await assertUnknown(
      core.client.compressSync({ path: c.path, options: c.options ?? { outputDir: out } }),
      c.message,
      c.what,
    );
    for (const [name, bytes] of Object.entries(files)) {
      assert.ok(fs.readFileSync(p(name)).equals(bytes), `${c.what}: ${name} changed`);
    }
    assertFolder(src, Object.keys(files), c.what);
    assertFolder(out, [], c.what);
  }
  // Still serving after all of that.
  const res = await core.client.compressSync({ path: p("good.gif"), options: { outputDir: out } });
  assertSuccess(res, { expectedPath: path.join(out, "good.gif"), type: "gif" }, "afterwards");
});

test("without options or with a relative output_dir, results go to the service's cwd", async () => {
  const cwd = makeTempDir();
  const src = makeTempDir();
  const s = sources();
  fs.writeFileSync(path.join(src, "gamma.png"), s.gammaPng.bytes);
  fs.mkdirSync(path.join(cwd, "sub"));
  // A relative source whose name starts with a dash: in place, since its base name relative to
  // the working directory is the file itself.
  fs.writeFileSync(path.join(cwd, "-dash.gif"), s.stillGif.bytes);
  fs.writeFileSync(path.join(cwd, "photo.jpg"), s.photo.bytes);

  // The harness starts `core` in this process's working directory.
  const before = process.cwd();
  process.chdir(cwd);
  let core;
  try {
    core = await startCore();
  } finally {
    process.chdir(before);
  }

  const noOptions = await core.client.compressSync({ path: path.join(src, "gamma.png") });
  assertSuccess(
    noOptions,
    { expectedPath: "gamma.png", onDisk: path.join(cwd, "gamma.png"), type: "png" },
    "request without options",
  );
  assertValidResult(path.join(cwd, "gamma.png"), s.gammaPng, "request without options");
  assert.ok(fs.readFileSync(path.join(src, "gamma.png")).equals(s.gammaPng.bytes));

  const dash = await core.client.compressSync({ path: "-dash.gif", options: {} });
  assertSuccess(
    dash,
    { expectedPath: "-dash.gif", onDisk: path.join(cwd, "-dash.gif"), type: "gif" },
    "relative -dash.gif",
  );
  assertValidResult(path.join(cwd, "-dash.gif"), s.stillGif, "relative -dash.gif");
  assert.ok(fs.statSync(path.join(cwd, "-dash.gif")).size < s.stillGif.bytes.length);

  const relative = await core.client.compressSync({
    path: "photo.jpg",
    options: { outputDir: "sub" },
  });
  assertSuccess(
    relative,
    { expectedPath: "sub/photo.jpg", onDisk: path.join(cwd, "sub", "photo.jpg"), type: "jpg" },
    "relative output_dir",
  );
  assertValidResult(path.join(cwd, "sub", "photo.jpg"), s.photo, "relative output_dir");
  assertJpegMetadataTrimmed(fs.readFileSync(path.join(cwd, "sub", "photo.jpg")), "relative");
  assert.ok(fs.readFileSync(path.join(cwd, "photo.jpg")).equals(s.photo.bytes));

  assertFolder(cwd, ["-dash.gif", "gamma.png", "photo.jpg", "sub"], "cwd");
  assertFolder(path.join(cwd, "sub"), ["photo.jpg"], "cwd/sub");
  assertFolder(src, ["gamma.png"], "source folder");
});

test("file and folder names with spaces, quotes, dashes and non-ASCII letters", async () => {
  const root = makeTempDir();
  const s = sources();
  const cases = [
    { dir: "with space", name: "a b  c.png", source: s.plainPng },
    { dir: `quo"te's`, name: `"it's".jpg`, source: s.photo },
    { dir: "-rf", name: "-o.gif", source: s.animGif },
    { dir: "--output=x", name: "--quality=1.png", source: s.gammaPng },
    { dir: "фото", name: "снимок 1.jpg", source: s.photo },
    { dir: "$(touch pwned)", name: "`id` ;|&.gif", source: s.stillGif },
  ];
  const core = await startCore();
  for (const c of cases) {
    const dir = path.join(root, c.dir);
    const out = path.join(root, `${c.dir} out`);
    fs.mkdirSync(dir);
    fs.mkdirSync(out);
    const file = path.join(dir, c.name);
    fs.writeFileSync(file, c.source.bytes);

    const what = `${c.dir}/${c.name} into another folder`;
    const res = await core.client.compressSync({ path: file, options: { outputDir: out } });
    assertSuccess(res, { expectedPath: path.join(out, c.name), type: c.source.type }, what);
    assertValidResult(path.join(out, c.name), c.source, what);
    assertFolder(out, [c.name], what);
    assert.ok(fs.readFileSync(file).equals(c.source.bytes), `${what}: source changed`);

    const inPlace = `${c.dir}/${c.name} in place`;
    const res2 = await core.client.compressSync({ path: file, options: { outputDir: dir } });
    assertSuccess(res2, { expectedPath: file, type: c.source.type }, inPlace);
    assert.ok(
      fs.readFileSync(file).equals(fs.readFileSync(path.join(out, c.name))),
      `${inPlace}: not the same result as into the other folder`,
    );
    assertFolder(dir, [c.name], inPlace);
  }
  assert.ok(!fs.existsSync(path.join(root, "pwned")), "a file name was run by a shell");
  assert.ok(!fs.existsSync(path.join(ENCODERS_DIR || ".", "pwned")), "a file name was run");
});

test("a path that is not UTF-8 is refused as a malformed request, the file untouched", async () => {
  // The path field is a protobuf string, which must be UTF-8: such a request cannot be parsed.
  // A client library refuses to build it, so it is sent by hand.
  const dir = makeTempDir();
  const name = Buffer.concat([
    Buffer.from("bad-"),
    Buffer.from([0xff, 0xfe, 0xe9]),
    Buffer.from(".png"),
  ]);
  const file = Buffer.concat([Buffer.from(`${dir}/`), name]);
  const png = makePng(97, 61);
  fs.writeFileSync(file, png);
  const message = Buffer.concat([
    protoField(1, file),
    protoField(2, protoField(1, Buffer.from(dir))), // options { output_dir: dir }
  ]);
  const core = await startCore();
  const res = await grpcWebPost(core.port, "/Service/CompressSync", { message });
  assert.equal(res.status, 200);
  assert.notEqual(res.grpcStatus, null, "no grpc-status in a trailer frame");
  assert.notEqual(res.grpcStatus, 0, `trailers ${JSON.stringify(res.trailers)}`);
  assert.equal(res.messages.length, 0);
  assert.ok(fs.readFileSync(file).equals(png), "the file changed");
  assertFolder(dir, [name], "non-UTF-8 name");

  // The same request with a valid name goes through the same hand-made encoding.
  fs.writeFileSync(path.join(dir, "ok.png"), png);
  const ok = await grpcWebPost(core.port, "/Service/CompressSync", {
    message: Buffer.concat([
      protoField(1, Buffer.from(path.join(dir, "ok.png"))),
      protoField(2, protoField(1, Buffer.from(dir))),
    ]),
  });
  assert.equal(ok.grpcStatus, 0, `trailers ${JSON.stringify(ok.trailers)}`);
  const answer = fromBinary(CompressSyncResponseSchema, ok.messages[0]);
  assert.equal(answer.compressedPath, path.join(dir, "ok.png"));
  assertFolder(dir, [name, "ok.png"], "after the valid request");
});

test("each encoder gets its fixed command line on the working names", async () => {
  // A folder of wrappers that log their name, their arguments and the source folder's entries,
  // then run the real encoder. The colour chunks of a PNG pick its lossless recompressor.
  const spyDir = makeTempDir();
  const log = path.join(makeTempDir(), "runs.log");
  const src = makeTempDir();
  const out = makeTempDir();
  for (const tool of ["pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle"]) {
    // Without an encoders folder the service finds the tools through PATH, and so does the spy.
    const real = ENCODERS_DIR ? path.join(path.resolve(ENCODERS_DIR), tool) : tool;
    const script =
      "#!/bin/sh\n" +
      `{ printf '%s' ${tool}; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; ` +
      `printf 'ls'; for f in $(ls -1 '${src}'); do printf '\\t%s' "$f"; done; printf '\\n'; } ` +
      `>> '${log}'\n` +
      `exec '${real}' "$@"\n`;
    fs.writeFileSync(path.join(spyDir, tool), script, { mode: 0o755 });
  }
  const s = sources();
  const files = {
    "gamma.png": s.gammaPng.bytes,
    "plain.png": s.plainPng.bytes,
    "photo.jpg": s.photo.bytes,
    "animated.gif": s.animGif.bytes,
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(src, name), bytes);
  const core = await startCore({
    args: ({ port, cacheDir }) => [`-port=${port}`, `-cacheDir=${cacheDir}`, `-binDir=${spyDir}`],
  });

  const uuid = UUID_V4;
  const expected = {
    "gamma.png": [
      (i, o) => ["pngquant-mod", i, `--output=${o}`, "--quality=10-98", "-f"],
      (i, o) => ["advdef", "-z", "-3", o],
    ],
    "plain.png": [
      (i, o) => ["pngquant-mod", i, `--output=${o}`, "--quality=10-98", "-f"],
      (i, o) => ["advpng", "-z", "-3", o],
    ],
    "photo.jpg": [
      (i) => [
        "cjpeg-mod",
        "-optimize",
        "-quant-baseline",
        "-quality",
        "67",
        "-sample",
        "1x1",
        "-quant-table",
        "3",
        i,
      ],
    ],
    "animated.gif": [(i, o) => ["gifsicle", "-O5", "--lossy=30", "-o", o, i]],
  };
  for (const [name, steps] of Object.entries(expected)) {
    fs.rmSync(log, { force: true });
    await core.client.compressSync({ path: path.join(src, name), options: { outputDir: out } });
    const lines = fs.readFileSync(log, "utf8").trimEnd().split("\n");
    assert.equal(lines.length, steps.length * 2, `${name}: encoder runs:\n${lines.join("\n")}`);
    // The working names, taken from the first run: <uuid><ext> beside the source, and
    // <uuid><ext>.out in the output folder.
    const ext = path.extname(name);
    const first = lines[0].split("\t");
    const input = first.find((a) => a.startsWith(`${src}/`));
    assert.match(input ?? "", new RegExp(`^${src}/${uuid}\\${ext}$`), `${name}: working input`);
    const workingName = path.basename(input);
    const output = path.join(out, `${workingName}.out`);
    steps.forEach((step, k) => {
      assert.deepEqual(lines[2 * k].split("\t"), step(input, output), `${name}: run ${k + 1}`);
      // While an encoder runs, the source is still at its own name beside its second name.
      const listing = lines[2 * k + 1].split("\t").slice(1).sort();
      assert.deepEqual(
        listing,
        [...Object.keys(files), workingName].sort(),
        `${name}: source folder during run ${k + 1}`,
      );
    });
    assertFolder(src, Object.keys(files), name);
  }
});
