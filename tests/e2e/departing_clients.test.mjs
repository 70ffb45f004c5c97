// Clients that leave in the middle of an answer, as a front end that scrolls past a large picture
// or a user who cancels a download does: after each way of leaving, the service still answers
// /info and serves the same file whole, byte for byte.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { test } from "node:test";

import { RawConnection, assertAnswersQuickly, httpRequest, makeTempDir, startCore } from "./harness.mjs";
import { makePng, pngChunk } from "./fixtures.mjs";

/** A PNG of `side` x `side` noise pixels, stored without compression: about 3 * side^2 bytes. */
function largeNoisePng(side) {
  const rows = [];
  for (let y = 0; y < side; y++) rows.push(Buffer.from([0]), crypto.randomBytes(side * 3));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", zlib.deflateSync(Buffer.concat(rows), { level: 0 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

/** A GET on a raw connection that reads `bytes` of the answer (or less, if it ends) and leaves. */
async function leaveAfter(core, target, bytes, { reset = true, headers = "", pipelined = "" } = {}) {
  const conn = new RawConnection(core.port);
  await conn.write(
    `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${headers}\r\n${pipelined}`,
  );
  await conn.waitFor((received, ended) => received.length >= bytes || ended, 10000);
  if (reset) conn.socket.resetAndDestroy();
  else conn.socket.destroy();
  return conn.received.length;
}

/** The service is still there: /info answers, and the whole file comes back byte for byte. */
async function assertStillServes(core, target, expected, what) {
  await assertAnswersQuickly(core, what, 1000);
  const res = await httpRequest(core.port, { path: target, timeoutMs: 30000 });
  assert.equal(res.status, 200, `${what}: status of the full download`);
  assert.equal(res.body.length, expected.length, `${what}: length of the full download`);
  assert.ok(res.body.equals(expected), `${what}: every byte of the full download`);
}

async function includeOne(core, file) {
  let images = [];
  for await (const m of core.client.include({ paths: [file] })) images = m.images;
  assert.equal(images.length, 1, `include ${file}`);
  return images[0].id;
}

/** A service with one large original included; `target` is its GET path, `bytes` its content. */
async function serviceWithLargeOriginal() {
  const core = await startCore();
  const file = path.join(makeTempDir(), "large.png");
  const bytes = largeNoisePng(4096); // ~48 MiB: far more than the socket buffers hold
  fs.writeFileSync(file, bytes);
  return { core, bytes, target: `/image/${await includeOne(core, file)}/original` };
}

test("downloads of a large original dropped one after another, by reset and by close", async () => {
  const { core, bytes, target } = await serviceWithLargeOriginal();
  for (const reset of [true, false, true, false]) {
    const got = await leaveAfter(core, target, 1000, { reset });
    assert.ok(got >= 1000, `the answer had begun (${got} bytes)`);
  }
  await assertStillServes(core, target, bytes, "after four dropped downloads");
});

test("sixteen downloads of a large original dropped at once", async () => {
  const { core, bytes, target } = await serviceWithLargeOriginal();
  const sizes = [1000, 64 << 10, 1 << 20, 4 << 20];
  await Promise.all(
    Array.from({ length: 16 }, (_, i) =>
      leaveAfter(core, target, sizes[i % 4], { reset: i % 2 === 0 }),
    ),
  );
  await assertStillServes(core, target, bytes, "after sixteen dropped downloads at once");
});

test("range requests of a large original dropped part-way, one range and several", async () => {
  const { core, bytes, target } = await serviceWithLargeOriginal();
  const ranges = ["bytes=1000-40000000", "bytes=0-99,5000000-30000000,-1000", "bytes=20000000-"];
  for (const range of ranges) {
    await leaveAfter(core, target, 2000, { headers: `Range: ${range}\r\n` });
  }
  await assertStillServes(core, target, bytes, "after dropped range requests");
});

test("a keep-alive connection with a second request queued, dropped in the first body", async () => {
  const { core, bytes, target } = await serviceWithLargeOriginal();
  const second = `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`;
  await leaveAfter(core, target, 1000, { pipelined: second });
  await leaveAfter(core, target, 2 << 20, { pipelined: second, reset: false });
  await assertStillServes(core, target, bytes, "after dropped pipelined requests");
});

test("a first thumbnail abandoned before its answer is still made and served", async () => {
  const core = await startCore();
  const dir = makeTempDir();
  const file = path.join(dir, "photo.png");
  fs.writeFileSync(file, makePng(3000, 2000));
  const id = await includeOne(core, file);
  // Asked and left at once: the service may be making it still.
  await leaveAfter(core, `/image/${id}/thumbnail`, 0);
  await assertAnswersQuickly(core, "after an abandoned thumbnail", 1000);
  const thumbnail = await httpRequest(core.port, { path: `/image/${id}/thumbnail`, timeoutMs: 30000 });
  assert.equal(thumbnail.status, 200);
  assert.equal(thumbnail.headers["content-type"], "image/png");
  assert.ok(thumbnail.body.subarray(1, 4).equals(Buffer.from("PNG")), "a PNG thumbnail");
  const original = await httpRequest(core.port, { path: `/image/${id}/original`, timeoutMs: 30000 });
  assert.ok(original.body.equals(fs.readFileSync(file)), "the original whole");
});

test("a service whose standard output was closed drops its log lines and goes on serving", async () => {
  const core = await startCore();
  // The reader of the log goes away (as when the front end's pipe breaks): every further line
  // meets a closed pipe.
  core.child.stdout.destroy();
  const file = path.join(makeTempDir(), "photo.png");
  fs.writeFileSync(file, makePng(64, 48));
  const id = await includeOne(core, file);
  for (let i = 0; i < 20; i++) {
    const res = await httpRequest(core.port, { path: `/image/${id}/original` });
    assert.equal(res.status, 200, `request ${i} after the log's reader left`);
  }
  await assertAnswersQuickly(core, "after twenty request-log lines into a closed pipe", 1000);
});
