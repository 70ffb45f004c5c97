// Fixtures of the compression tests: test images made on the fly, independent checks of what the
// encoders wrote, and folder listings for spotting the service's working files. PNG and GIF files
// are built here byte by byte, JPEG files by the system `cjpeg` from a pixel map (with EXIF and XMP
// segments spliced in); results are checked by a real decoder (zlib inflate of the PNG data,
// `djpeg`, `gifsicle`) and by parsing their metadata. The same call always gives the same bytes.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

// CRC-32 as PNG chunks carry it (zlib.crc32 only exists from Node.js 20.15 on; Debian 12 has 18).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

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
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

/**
 * An 8-bit RGB PNG of the photo-like picture. `gamma` adds a gAMA chunk (1/2.2), the kind of
 * colour information that makes the service pick its other lossless recompressor; `alpha` makes
 * it RGBA with a transparency ramp.
 */
export function makePng(width, height, { seed = 1, gamma = false, alpha = false } = {}) {
  const rgb = photoPixels(width, height, seed);
  // With `alpha`: RGBA, opaque at the left edge fading to clear at the right, one clear corner.
  const channels = alpha ? 4 : 3;
  const stride = 1 + width * channels;
  const raw = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    raw[y * stride] = 0; // filter: none
    for (let x = 0; x < width; x++) {
      const to = y * stride + 1 + x * channels;
      rgb.copy(raw, to, (y * width + x) * 3, (y * width + x) * 3 + 3);
      if (alpha) raw[to + 3] = x < 4 && y < 4 ? 0 : 255 - Math.floor((x * 255) / width);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = alpha ? 6 : 2; // truecolour (with alpha)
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
    if ((crc32(bytes.subarray(at + 4, at + 8 + length)) >>> 0) !== crc) {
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
 * differ (each shifts the picture and moves a block), 10 centiseconds apart. Its image data is
 * stored without compression (lzwLiterals), so any optimiser makes it smaller.
 */
export function makeGif(width, height, { frames = 1, seed = 1, dither = false } = {}) {
  const rgb = photoPixels(width, height, seed);
  // With `dither` the picture is in grey, each pixel one of the ramp's close shades picked with
  // some noise, as a dithered photo's pixels are: neighbours differ slightly, which a lossy
  // optimiser smooths over.
  const jitter = randomSource(seed + 1);
  const index = (r, g, b) => {
    if (!dither) return cubeIndex(r, g, b);
    const shade = Math.round(((r + g + b) / 3 / 255) * 39 + (jitter() - 0.5) * 5);
    return 216 + Math.max(0, Math.min(39, shade));
  };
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
        indexes[y * width + x] = inBlock ? 255 : index(rgb[at], rgb[at + 1], rgb[at + 2]);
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
// Pixels, to tell whether a result shows exactly what its source showed.

function pngChunks(bytes) {
  const chunks = [];
  for (let at = 8; at + 12 <= bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    chunks.push({ type: bytes.toString("latin1", at + 4, at + 8), data: bytes.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return chunks;
}

/**
 * The pixels of a non-interlaced PNG of bit depth 8 (or a palette or grey PNG of 1, 2 or 4 bits)
 * as RGBA, tRNS applied: { width, height, rgba }. Throws for what it does not read.
 */
export function pngPixels(bytes) {
  const header = decodePng(bytes);
  const { width: w, height: h, bitDepth: depth, colourType: type } = header;
  if (header.interlace !== 0) throw new Error("pngPixels reads no interlaced PNG");
  if (depth > 8 || (depth < 8 && type !== 0 && type !== 3)) {
    throw new Error(`pngPixels reads no ${depth}-bit PNG of colour type ${type}`);
  }
  const chunks = pngChunks(bytes);
  const plte = chunks.find((c) => c.type === "PLTE")?.data;
  const trns = chunks.find((c) => c.type === "tRNS")?.data;
  const raw = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === "IDAT").map((c) => c.data)));
  const channels = PNG_CHANNELS[type];
  const bpp = Math.max(1, (channels * depth) / 8);
  const stride = Math.ceil((w * channels * depth) / 8);
  const rows = Buffer.alloc(h * stride);
  for (let y = 0; y < h; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? out[i - bpp] : 0;
      const b = up[i];
      const c = i >= bpp ? up[i - bpp] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = (line[i] + predicted) & 0xff;
    }
  }
  const sample = (y, i) => {
    // The i-th sample of row y, for bit depths below 8 too.
    if (depth === 8) return rows[y * stride + i];
    const bit = i * depth;
    return (rows[y * stride + (bit >> 3)] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
  };
  const rgba = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const o = (y * w + x) * 4;
      if (type === 3) {
        const index = sample(y, x);
        plte.copy(rgba, o, index * 3, index * 3 + 3);
        rgba[o + 3] = trns && index < trns.length ? trns[index] : 255;
      } else if (type === 0 || type === 4) {
        const grey = sample(y, x * channels) * (255 / ((1 << depth) - 1));
        rgba.fill(grey, o, o + 3);
        rgba[o + 3] = type === 4 ? sample(y, x * 2 + 1) : trns && trns.readUInt16BE(0) === sample(y, x) ? 0 : 255;
      } else {
        for (let k = 0; k < 3; k++) rgba[o + k] = sample(y, x * channels + k);
        const keyed = type === 2 && trns && [0, 1, 2].every((k) => trns.readUInt16BE(2 * k) === rgba[o + k]);
        rgba[o + 3] = type === 6 ? sample(y, x * 4 + 3) : keyed ? 0 : 255;
      }
    }
  }
  return { width: w, height: h, rgba };
}

/** The pixel map (P6 or P5 with its header) `djpeg` decodes a JPEG file to. */
export function jpegPixels(file) {
  const run = spawnSync("djpeg", ["-pnm", file], { maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error(`djpeg ${file}: status ${run.status}: ${run.stderr}`);
  return run.stdout;
}

/** The codes of one GIF frame's LZW data, decoded into `count` palette indexes. */
function lzwDecode(data, minCodeSize, count) {
  const clear = 1 << minCodeSize;
  const end = clear + 1;
  const prefix = new Int32Array(4096).fill(-1);
  const suffix = new Uint8Array(4096);
  const length = new Int32Array(4096);
  for (let i = 0; i < clear; i++) {
    suffix[i] = i;
    length[i] = 1;
  }
  const out = new Uint8Array(count);
  let n = 0;
  let size = minCodeSize + 1;
  let next = end + 1;
  let prev = -1;
  let bits = 0;
  let nbits = 0;
  let pos = 0;
  const first = (code) => {
    while (prefix[code] !== -1) code = prefix[code];
    return suffix[code];
  };
  const emit = (code) => {
    for (let k = length[code] - 1, c = code; k >= 0; k--, c = prefix[c]) {
      if (n + k < count) out[n + k] = suffix[c];
    }
    n += length[code];
  };
  while (n < count) {
    while (nbits < size) {
      if (pos >= data.length) throw new Error("GIF frame data ends early");
      bits |= data[pos++] << nbits;
      nbits += 8;
    }
    const code = bits & ((1 << size) - 1);
    bits >>>= size;
    nbits -= size;
    if (code === clear) {
      size = minCodeSize + 1;
      next = end + 1;
      prev = -1;
      continue;
    }
    if (code === end) break;
    if (prev === -1) {
      if (code >= clear) throw new Error(`GIF code ${code} before any string`);
      emit(code);
      prev = code;
      continue;
    }
    if (code > next) throw new Error(`GIF code ${code} past the table's ${next}`);
    if (next < 4096) {
      prefix[next] = prev;
      suffix[next] = first(code === next ? prev : code);
      length[next] = length[prev] + 1;
      next++;
      if (next === 1 << size && size < 12) size++;
    }
    emit(code);
    prev = code;
  }
  if (n < count) throw new Error(`GIF frame has ${n} of its ${count} pixels`);
  return out;
}

/**
 * Every frame of a GIF as it is shown: RGBA of the logical screen after each frame is drawn,
 * transparent where nothing was ever drawn, disposal methods 1 to 3 followed. { width, height,
 * frames: [Buffer] }.
 */
export function gifFrames(bytes) {
  const version = bytes.toString("latin1", 0, 6);
  if (version !== "GIF87a" && version !== "GIF89a") throw new Error("no GIF header");
  const width = bytes.readUInt16LE(6);
  const height = bytes.readUInt16LE(8);
  let at = 13;
  let global = null;
  if (bytes[10] & 0x80) {
    global = bytes.subarray(at, at + 3 * (2 << (bytes[10] & 7)));
    at += global.length;
  }
  const subBlocks = () => {
    const parts = [];
    while (bytes[at] !== 0) {
      parts.push(bytes.subarray(at + 1, at + 1 + bytes[at]));
      at += 1 + bytes[at];
    }
    at++;
    return parts;
  };
  let canvas = Buffer.alloc(width * height * 4);
  const frames = [];
  let control = { disposal: 0, transparent: -1 };
  for (;;) {
    if (at >= bytes.length) throw new Error("GIF ends without its trailer");
    const block = bytes[at++];
    if (block === 0x3b) break;
    if (block === 0x21) {
      const label = bytes[at++];
      const parts = subBlocks();
      if (label === 0xf9 && parts[0]?.length >= 4) {
        const packed = parts[0][0];
        control = { disposal: (packed >> 2) & 7, transparent: packed & 1 ? parts[0][3] : -1 };
      }
      continue;
    }
    if (block !== 0x2c) throw new Error(`bad GIF block 0x${block.toString(16)}`);
    const [left, top, w, h] = [0, 2, 4, 6].map((k) => bytes.readUInt16LE(at + k));
    const packed = bytes[at + 8];
    at += 9;
    let table = global;
    if (packed & 0x80) {
      table = bytes.subarray(at, at + 3 * (2 << (packed & 7)));
      at += table.length;
    }
    const minCodeSize = bytes[at++];
    const indexes = lzwDecode(Buffer.concat(subBlocks()), minCodeSize, w * h);
    const rows = [];
    if (packed & 0x40) {
      for (const [start, step] of [[0, 8], [4, 8], [2, 4], [1, 2]]) {
        for (let y = start; y < h; y += step) rows.push(y);
      }
    } else {
      for (let y = 0; y < h; y++) rows.push(y);
    }
    const before = control.disposal === 3 ? Buffer.from(canvas) : null;
    rows.forEach((y, i) => {
      for (let x = 0; x < w; x++) {
        const index = indexes[i * w + x];
        const cx = left + x;
        const cy = top + y;
        if (index === control.transparent || cx >= width || cy >= height) continue;
        const o = (cy * width + cx) * 4;
        table.copy(canvas, o, index * 3, index * 3 + 3);
        canvas[o + 3] = 255;
      }
    });
    frames.push(Buffer.from(canvas));
    if (control.disposal === 2) {
      for (let y = top; y < Math.min(top + h, height); y++) {
        canvas.fill(0, (y * width + left) * 4, (y * width + Math.min(left + w, width)) * 4);
      }
    } else if (before) {
      canvas = before;
    }
    control = { disposal: 0, transparent: -1 };
  }
  return { width, height, frames };
}

/**
 * Decodes an AVIF file with `avifdec` into a PNG beside it (removed again); throws when avifdec
 * fails. Returns { width, height, alpha }.
 */
export function decodeAvif(file) {
  const png = `${file}.decoded.png`;
  const run = spawnSync("avifdec", [file, png], { encoding: "utf8" });
  try {
    if (run.error) throw new Error(`avifdec could not run: ${run.error.message}`);
    if (run.status !== 0) throw new Error(`avifdec ${file}: status ${run.status}: ${run.stderr}`);
    const header = decodePng(fs.readFileSync(png));
    return { width: header.width, height: header.height, alpha: header.colourType === 6 };
  } finally {
    fs.rmSync(png, { force: true });
  }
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
