// Fixtures of the compression tests: test images made on the fly, independent checks of what the
// encoders wrote, and folder listings for spotting the service's working files. PNG and GIF files
// are built here byte by byte, JPEG files by the system `cjpeg` from a pixel map (with EXIF and XMP
// segments spliced in); results are checked by a real decoder (zlib inflate of the PNG data,
// `djpeg`, `gifsicle`) and by parsing their metadata. The same call always gives the same bytes.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

// ---------------------------------------------------------------------------------------------
// Pixels.

/** A small deterministic pseudo-random generator (mulberry32); returns numbers in [0, 1). */
export function randomSource(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/**
 * RGB pixels (3 bytes each, row by row) of a photo-like picture: smooth colour gradients, a few
 * discs, and some noise, so that quantisers and JPEG encoders have real work to do.
 */
export function photoPixels(width, height, seed = 1) {
  const random = randomSource(seed);
  const discs = Array.from({ length: 6 }, () => ({
    x: random() * width,
    y: random() * height,
    r: (0.1 + random() * 0.3) * Math.min(width, height),
    c: [random() * 255, random() * 255, random() * 255],
  }));
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      let r = (x / width) * 255;
      let g = (y / height) * 255;
      let b = 128 + 100 * Math.sin((x + y) / 23);
      for (const d of discs) {
        if ((x - d.x) ** 2 + (y - d.y) ** 2 < d.r ** 2) [r, g, b] = d.c;
      }
      const noise = (random() - 0.5) * 24;
      const at = (y * width + x) * 3;
      rgb[at] = Math.max(0, Math.min(255, r + noise));
      rgb[at + 1] = Math.max(0, Math.min(255, g + noise));
      rgb[at + 2] = Math.max(0, Math.min(255, b + noise));
    }
  }
  return rgb;
}

// ---------------------------------------------------------------------------------------------
// PNG.

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

export function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

/**
 * An 8-bit RGB PNG of the photo-like picture. `gamma` adds a gAMA chunk (1/2.2), the kind of
 * colour information that makes the service pick its other lossless recompressor.
 */
export function makePng(width, height, { seed = 1, gamma = false } = {}) {
  const rgb = photoPixels(width, height, seed);
  const raw = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    raw[y * (1 + width * 3)] = 0; // filter: none
    rgb.copy(raw, y * (1 + width * 3) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const chunks = [PNG_SIGNATURE, pngChunk("IHDR", ihdr)];
  if (gamma) {
    const gama = Buffer.alloc(4);
    gama.writeUInt32BE(45455, 0);
    chunks.push(pngChunk("gAMA", gama));
  }
  chunks.push(pngChunk("IDAT", zlib.deflateSync(raw, { level: 6 })));
  chunks.push(pngChunk("IEND", Buffer.alloc(0)));
  return Buffer.concat(chunks);
}

const PNG_CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

/** Bytes of decoded scanline data (filter bytes included) of one non-interlaced pass. */
function passBytes(width, height, bitsPerPixel) {
  if (width === 0 || height === 0) return 0;
  return height * (1 + Math.ceil((width * bitsPerPixel) / 8));
}

/**
 * Decodes a PNG far enough to prove it whole: signature, every chunk's CRC, IHDR, the zlib stream
 * of the IDAT chunks inflated to exactly the size the header calls for, valid filter types, and
 * IEND last. Throws with the reason otherwise. Returns { width, height, colourType, bitDepth,
 * chunkTypes }.
 */
export function decodePng(bytes) {
  if (!bytes.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error("no PNG signature");
  let at = 8;
  const chunkTypes = [];
  const idat = [];
  let header = null;
  while (at < bytes.length) {
    if (bytes.length - at < 12) throw new Error(`chunk header cut off at byte ${at}`);
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    if (at + 12 + length > bytes.length) throw new Error(`${type} chunk cut off`);
    const data = bytes.subarray(at + 8, at + 8 + length);
    const crc = bytes.readUInt32BE(at + 8 + length);
    if ((zlib.crc32(bytes.subarray(at + 4, at + 8 + length)) >>> 0) !== crc) {
      throw new Error(`bad CRC in the ${type} chunk`);
    }
    chunkTypes.push(type);
    if (type === "IHDR") {
      header = {
        width: data.readUInt32BE(0),
        height: data.readUInt32BE(4),
        bitDepth: data[8],
        colourType: data[9],
        interlace: data[12],
      };
    } else if (type === "IDAT") {
      idat.push(data);
    }
    at += 12 + length;
    if (type === "IEND") break;
  }
  if (chunkTypes[0] !== "IHDR" || header === null) throw new Error("IHDR is not the first chunk");
  if (chunkTypes.at(-1) !== "IEND") throw new Error("no IEND chunk");
  if (at !== bytes.length) throw new Error(`${bytes.length - at} bytes after IEND`);
  const channels = PNG_CHANNELS[header.colourType];
  if (channels === undefined) throw new Error(`bad colour type ${header.colourType}`);
  if (header.colourType === 3 && !chunkTypes.includes("PLTE")) throw new Error("palette missing");
  const bpp = channels * header.bitDepth;
  const { width: w, height: h } = header;
  let expected;
  if (header.interlace === 0) {
    expected = passBytes(w, h, bpp);
  } else {
    // Adam7: seven reduced images.
    const passes = [
      [0, 0, 8, 8],
      [4, 0, 8, 8],
      [0, 4, 4, 8],
      [2, 0, 4, 4],
      [0, 2, 2, 4],
      [1, 0, 2, 2],
      [0, 1, 1, 2],
    ];
    expected = passes.reduce(
      (sum, [x0, y0, dx, dy]) =>
        sum + passBytes(Math.ceil((w - x0) / dx), Math.ceil((h - y0) / dy), bpp),
      0,
    );
  }
  const raw = zlib.inflateSync(Buffer.concat(idat)); // throws on a broken stream
  if (raw.length !== expected) {
    throw new Error(`image data inflates to ${raw.length} bytes, the header needs ${expected}`);
  }
  if (header.interlace === 0) {
    const stride = 1 + Math.ceil((w * bpp) / 8);
    for (let y = 0; y < h; y++) {
      if (raw[y * stride] > 4) throw new Error(`bad filter type on row ${y}`);
    }
  }
  return { ...header, chunkTypes };
}

// ---------------------------------------------------------------------------------------------
// GIF.

/** A fixed 256-colour palette: 6×6×6 colour cube plus a grey ramp. */
function gifPalette() {
  const palette = Buffer.alloc(256 * 3);
  let i = 0;
  for (let r = 0; r < 6; r++)
    for (let g = 0; g < 6; g++)
      for (let b = 0; b < 6; b++, i++) palette.set([r * 51, g * 51, b * 51], i * 3);
  for (; i < 256; i++) palette.fill(((i - 216) * 255) / 39, i * 3, i * 3 + 3);
  return palette;
}

/**
 * LZW data of 8-bit indexes without compression: every code is a literal and a clear code
 * comes before the table would grow past 9-bit codes. Valid for every decoder.
 */
function lzwLiterals(indexes) {
  const CLEAR = 256;
  const END = 257;
  const out = [];
  let bits = 0;
  let nbits = 0;
  const put = (code) => {
    bits |= code << nbits;
    nbits += 9;
    while (nbits >= 8) {
      out.push(bits & 0xff);
      bits >>>= 8;
      nbits -= 8;
    }
  };
  put(CLEAR);
  let sinceClear = 0;
  for (const index of indexes) {
    if (sinceClear === 254) {
      put(CLEAR);
      sinceClear = 0;
    }
    put(index);
    sinceClear++;
  }
  put(END);
  if (nbits > 0) out.push(bits & 0xff);
  const data = Buffer.from(out);
  const blocks = [Buffer.from([8])]; // minimum code size
  for (let i = 0; i < data.length; i += 255) {
    const piece = data.subarray(i, i + 255);
    blocks.push(Buffer.from([piece.length]), piece);
  }
  blocks.push(Buffer.from([0]));
  return Buffer.concat(blocks);
}

/** Palette index nearest to an RGB colour in gifPalette's cube. */
function cubeIndex(r, g, b) {
  const q = (v) => Math.round(v / 51);
  return q(r) * 36 + q(g) * 6 + q(b);
}

/**
 * A GIF of the photo-like picture; with `frames` > 1 an endlessly looping animation whose frames
 * differ (each shifts the picture and moves a block), 10 centiseconds apart.
 */
export function makeGif(width, height, { frames = 1, seed = 1 } = {}) {
  const rgb = photoPixels(width, height, seed);
  const screen = Buffer.alloc(7);
  screen.writeUInt16LE(width, 0);
  screen.writeUInt16LE(height, 2);
  screen[4] = 0xf7; // global colour table of 256 entries
  const parts = [Buffer.from("GIF89a", "latin1"), screen, gifPalette()];
  if (frames > 1) {
    parts.push(Buffer.from([0x21, 0xff, 11]), Buffer.from("NETSCAPE2.0", "latin1"));
    parts.push(Buffer.from([3, 1, 0, 0, 0]));
  }
  for (let f = 0; f < frames; f++) {
    const indexes = new Uint8Array(width * height);
    const block = { x: (f * 7) % width, y: (f * 5) % height, size: Math.max(4, width >> 3) };
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const sx = (x + f * 3) % width;
        const at = (y * width + sx) * 3;
        const inBlock =
          x >= block.x && x < block.x + block.size && y >= block.y && y < block.y + block.size;
        indexes[y * width + x] = inBlock ? 255 : cubeIndex(rgb[at], rgb[at + 1], rgb[at + 2]);
      }
    }
    if (frames > 1) parts.push(Buffer.from([0x21, 0xf9, 4, 0x04, 10, 0, 0, 0]));
    const descriptor = Buffer.alloc(10);
    descriptor[0] = 0x2c;
    descriptor.writeUInt16LE(width, 5);
    descriptor.writeUInt16LE(height, 7);
    parts.push(descriptor, lzwLiterals(indexes));
  }
  parts.push(Buffer.from([0x3b]));
  return Buffer.concat(parts);
}

/**
 * Reads a GIF with `gifsicle --info`, which decodes it; throws when gifsicle complains.
 * Returns { width, height, frames }.
 */
export function decodeGif(file) {
  const run = spawnSync("gifsicle", ["--info", file], { encoding: "utf8" });
  if (run.error) throw new Error(`gifsicle --info could not run: ${run.error.message}`);
  if (run.status !== 0 || run.stderr.trim() !== "") {
    throw new Error(`gifsicle --info ${file}: status ${run.status}: ${run.stderr}`);
  }
  const frames = /(\d+) images?/.exec(run.stdout);
  const screen = /logical screen (\d+)x(\d+)/.exec(run.stdout);
  if (!frames || !screen) throw new Error(`unexpected gifsicle --info output:\n${run.stdout}`);
  // --info walks the frames; unoptimising composes every frame, so all image data is decoded.
  const decode = spawnSync("gifsicle", ["--unoptimize", file, "-o", "/dev/null"], {
    encoding: "utf8",
  });
  if (decode.status !== 0 || decode.stderr.trim() !== "") {
    throw new Error(`gifsicle could not decode ${file}: status ${decode.status}: ${decode.stderr}`);
  }
  return { width: Number(screen[1]), height: Number(screen[2]), frames: Number(frames[1]) };
}

// ---------------------------------------------------------------------------------------------
// JPEG.

/** Encodes RGB pixels with the system's `cjpeg` (libjpeg-turbo), baseline, at `quality`. */
export function encodeJpeg(width, height, rgb, { quality = 92 } = {}) {
  const ppm = Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`, "latin1"), rgb]);
  const run = spawnSync("cjpeg", ["-quality", String(quality)], {
    input: ppm,
    maxBuffer: 1 << 28,
  });
  if (run.error) throw new Error(`cjpeg could not run: ${run.error.message}`);
  // At low qualities cjpeg cautions about coarse tables on stderr; only the status counts.
  if (run.status !== 0) throw new Error(`cjpeg: status ${run.status}: ${run.stderr}`);
  return run.stdout;
}

/** The marker segments of a JPEG up to and including SOS: [{ marker, start, end, data }]. */
export function jpegSegments(bytes) {
  if (bytes[0] !== 0xff || bytes[1] !== 0xd8) throw new Error("no SOI marker");
  const segments = [];
  let at = 2;
  for (;;) {
    if (at + 4 > bytes.length || bytes[at] !== 0xff) {
      throw new Error(`no marker at byte ${at}`);
    }
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    const segment = {
      marker,
      start: at,
      end: at + 2 + length,
      data: bytes.subarray(at + 4, at + 2 + length),
    };
    segments.push(segment);
    if (marker === 0xda) return segments;
    at = segment.end;
  }
}

const EXIF_HEADER = Buffer.from("Exif\0\0", "latin1");
const XMP_HEADER = Buffer.from("http://ns.adobe.com/xap/1.0/\0", "latin1");

/** True for an APP1 segment that holds EXIF data. */
export const isExifSegment = (s) => s.marker === 0xe1 && s.data.subarray(0, 6).equals(EXIF_HEADER);
/** True for an APP1 segment that holds an XMP packet. */
export const isXmpSegment = (s) =>
  s.marker === 0xe1 && s.data.subarray(0, XMP_HEADER.length).equals(XMP_HEADER);

function segment(marker, payload) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(payload.length + 2, 2);
  return Buffer.concat([head, payload]);
}

/**
 * An EXIF block (big-endian TIFF) with IFD0 = Make, Model, Orientation, and an IFD1 that
 * describes `thumbnail` (a JPEG) stored after it.
 */
export function exifWithThumbnail(thumbnail) {
  const strings = { make: Buffer.from("TestCam\0", "latin1"), model: Buffer.from("Model-7\0") };
  // Layout: header 8 | IFD0 (2 + 3*12 + 4) | strings | IFD1 (2 + 3*12 + 4) | thumbnail
  const ifd0At = 8;
  const ifd0Size = 2 + 3 * 12 + 4;
  const makeAt = ifd0At + ifd0Size;
  const modelAt = makeAt + strings.make.length;
  const ifd1At = modelAt + strings.model.length;
  const ifd1Size = 2 + 3 * 12 + 4;
  const thumbAt = ifd1At + ifd1Size;
  const tiff = Buffer.alloc(thumbAt + thumbnail.length);
  tiff.write("MM", 0, "latin1");
  tiff.writeUInt16BE(42, 2);
  tiff.writeUInt32BE(ifd0At, 4);
  const entry = (at, tag, type, count, value, inline16 = false) => {
    tiff.writeUInt16BE(tag, at);
    tiff.writeUInt16BE(type, at + 2);
    tiff.writeUInt32BE(count, at + 4);
    if (inline16) tiff.writeUInt16BE(value, at + 8);
    else tiff.writeUInt32BE(value, at + 8);
  };
  tiff.writeUInt16BE(3, ifd0At);
  entry(ifd0At + 2, 0x010f, 2, strings.make.length, makeAt); // Make
  entry(ifd0At + 14, 0x0110, 2, strings.model.length, modelAt); // Model
  entry(ifd0At + 26, 0x0112, 3, 1, 1, true); // Orientation
  tiff.writeUInt32BE(ifd1At, ifd0At + 38); // next IFD: the thumbnail's
  strings.make.copy(tiff, makeAt);
  strings.model.copy(tiff, modelAt);
  tiff.writeUInt16BE(3, ifd1At);
  entry(ifd1At + 2, 0x0103, 3, 1, 6, true); // Compression: JPEG
  entry(ifd1At + 14, 0x0201, 4, 1, thumbAt); // JPEGInterchangeFormat
  entry(ifd1At + 26, 0x0202, 4, 1, thumbnail.length); // JPEGInterchangeFormatLength
  tiff.writeUInt32BE(0, ifd1At + 38);
  thumbnail.copy(tiff, thumbAt);
  return Buffer.concat([EXIF_HEADER, tiff]);
}

/** An XMP packet as it sits in an APP1 segment. */
export function xmpPayload() {
  const packet =
    '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>' +
    '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF ' +
    'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description ' +
    'xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:CreatorTool="e2e fixture"/></rdf:RDF>' +
    '</x:xmpmeta><?xpacket end="w"?>';
  return Buffer.concat([XMP_HEADER, Buffer.from(packet, "utf8")]);
}

/**
 * A JPEG of the photo-like picture with an EXIF segment (IFD0 plus a thumbnail in IFD1) and an
 * XMP segment after the JFIF header.
 */
export function makeJpegWithMetadata(width, height, { seed = 1 } = {}) {
  const main = encodeJpeg(width, height, photoPixels(width, height, seed));
  const thumb = encodeJpeg(16, 12, photoPixels(16, 12, seed + 1), { quality: 80 });
  const segments = jpegSegments(main);
  const afterApp0 = segments[0].marker === 0xe0 ? segments[0].end : 2;
  return Buffer.concat([
    main.subarray(0, afterApp0),
    segment(0xe1, exifWithThumbnail(thumb)),
    segment(0xe1, xmpPayload()),
    main.subarray(afterApp0),
  ]);
}

/**
 * Parses the EXIF payload of an APP1 segment (after "Exif\0\0"): the tags of IFD0 and the offset
 * of the next IFD (0 when there is none, i.e. no thumbnail directory).
 */
export function parseExif(payload) {
  const tiff = payload.subarray(6);
  const order = tiff.toString("latin1", 0, 2);
  if (order !== "MM" && order !== "II") throw new Error(`bad TIFF byte order ${order}`);
  const u16 = (at) => (order === "MM" ? tiff.readUInt16BE(at) : tiff.readUInt16LE(at));
  const u32 = (at) => (order === "MM" ? tiff.readUInt32BE(at) : tiff.readUInt32LE(at));
  if (u16(2) !== 42) throw new Error("bad TIFF magic");
  const ifd0 = u32(4);
  const count = u16(ifd0);
  const tags = [];
  for (let i = 0; i < count; i++) tags.push(u16(ifd0 + 2 + i * 12));
  const nextIfd = u32(ifd0 + 2 + count * 12);
  const result = { tags, nextIfd, ifd1Tags: [] };
  if (nextIfd !== 0 && nextIfd + 2 <= tiff.length) {
    const n = u16(nextIfd);
    for (let i = 0; i < n; i++) result.ifd1Tags.push(u16(nextIfd + 2 + i * 12));
  }
  return result;
}

/**
 * Decodes a JPEG file completely with `djpeg`; throws on any complaint (also on warnings such as
 * a premature end of data). Returns { width, height }.
 */
export function decodeJpeg(file) {
  const run = spawnSync("djpeg", ["-pnm", file], { maxBuffer: 1 << 28 });
  if (run.error) throw new Error(`djpeg could not run: ${run.error.message}`);
  const stderr = run.stderr.toString();
  if (run.status !== 0 || stderr.trim() !== "") {
    throw new Error(`djpeg ${file}: status ${run.status}: ${stderr}`);
  }
  const m = /^P[56]\s+(\d+)\s+(\d+)\s/.exec(run.stdout.toString("latin1", 0, 40));
  if (!m) throw new Error(`djpeg wrote no pixel map for ${file}`);
  return { width: Number(m[1]), height: Number(m[2]) };
}

// ---------------------------------------------------------------------------------------------
// Other files.

/** A 24-bit BMP of the given size. */
export function makeBmp(width, height) {
  const stride = Math.ceil((width * 3) / 4) * 4;
  const size = 54 + stride * height;
  const bmp = Buffer.alloc(size);
  bmp.write("BM", 0, "latin1");
  bmp.writeUInt32LE(size, 2);
  bmp.writeUInt32LE(54, 10);
  bmp.writeUInt32LE(40, 14);
  bmp.writeInt32LE(width, 18);
  bmp.writeInt32LE(height, 22);
  bmp.writeUInt16LE(1, 26);
  bmp.writeUInt16LE(24, 28);
  bmp.writeUInt32LE(stride * height, 34);
  const rgb = photoPixels(width, height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const from = ((height - 1 - y) * width + x) * 3;
      const to = 54 + y * stride + x * 3;
      bmp[to] = rgb[from + 2];
      bmp[to + 1] = rgb[from + 1];
      bmp[to + 2] = rgb[from];
    }
  }
  return bmp;
}

/** Decodes an image file by its content with the matching checker; returns its pixel size. */
export function decodeImage(file, type) {
  switch (type) {
    case "jpg":
      return decodeJpeg(file);
    case "png":
      return decodePng(fs.readFileSync(file));
    case "gif":
      return decodeGif(file);
    default:
      throw new Error(`no decoder for ${type}`);
  }
}

// ---------------------------------------------------------------------------------------------
// Folders and working files.

/**
 * A working file of a compression: the second name of a source (UUID v4 plus the source's
 * extension), the result being written ("<that>.out"), or an encoder's own temporary beside it
 * (the quantiser's ".out.tmp", the recompressors' ".out.tmp<number>").
 */
/** The name of an image's backup (and thumbnail) in the cache: padded URL-safe Base64 of the path. */
export const backupName = (p) =>
  Buffer.from(p).toString("base64url") + "=".repeat((3 - (Buffer.byteLength(p) % 3)) % 3);

export const UUID_V4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
export const WORKING_NAME = new RegExp(`^${UUID_V4}(\\.[^./]*)?(\\.out(\\.tmp\\d*)?)?$`);

/**
 * The entries of a folder as latin1 strings (one character per byte, so names that are not
 * UTF-8 survive), sorted.
 */
export function listNames(dir) {
  return fs
    .readdirSync(dir, { encoding: "buffer" })
    .map((name) => name.toString("latin1"))
    .sort();
}

/** A file name (text or raw bytes) in the form listNames uses. */
export const nameKey = (name) => Buffer.from(name).toString("latin1");

/** A protobuf length-delimited field: tag, varint length, bytes. */
export function protoField(number, bytes) {
  const body = Buffer.from(bytes);
  const varint = [];
  let n = body.length;
  do {
    varint.push((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    n >>>= 7;
  } while (n > 0);
  return Buffer.concat([Buffer.from([(number << 3) | 2, ...varint]), body]);
}
