// node busy_load.mjs BASE_URL E2E_DIR WORK_DIR TREE
// The work a front end gives the service at once, for busy_latency.sh. WORK_DIR holds `big/`
// (images to compress) and `thumbs/` (images whose thumbnails are asked for) and gets `out/`
// (where the compressions write); TREE is a large folder to include.
//  1. Set-up: subscribes to CompressProgress, includes big/ and thumbs/, prints `ready`.
//  2. On a `go` line on stdin, at once: Compress of the big images (output to out/), Include of
//     TREE (a server stream, read to its last message), and one first GET /image/:id/thumbnail
//     per image of thumbs/ (THUMB_PARALLEL at a time, 6 by default, as a browser would).
//  3. When all of it has ended, one `result {json}` line: each activity's start and end (Unix ms),
//     the Include's final count, each thumbnail's time, status and PNG size, each compression's
//     outcome.
// Uses the e2e suite's generated client (E2E_DIR: tests/e2e with node_modules and gen/).
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

const [base, e2e, work, tree] = process.argv.slice(2);
const THUMB_PARALLEL = Number(process.env.THUMB_PARALLEL ?? 6);
const COMPRESS_TIMEOUT_MS = Number(process.env.COMPRESS_TIMEOUT_MS ?? 180000);
const { createClient } = await import(path.join(e2e, "node_modules/@connectrpc/connect/dist/esm/index.js"));
const { createGrpcWebTransport } = await import(
  path.join(e2e, "node_modules/@connectrpc/connect-node/dist/esm/index.js")
);
const { Service } = await import(path.join(e2e, "gen/rpc_pb.js"));

const client = createClient(Service, createGrpcWebTransport({ baseUrl: base, httpVersion: "1.1" }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- set-up
const events = [];
const progress = new AbortController();
const subscribed = (async () => {
  try {
    for await (const e of client.compressProgress({}, { signal: progress.signal })) {
      events.push({ id: e.id, status: e.status, size: Number(e.compressedSize), error: e.error, at: Date.now() });
    }
  } catch {}
})();
async function include(dir) {
  let last = null;
  let messages = 0;
  for await (const m of client.include({ paths: [dir] })) {
    messages++;
    last = m;
  }
  return { last, messages };
}
await sleep(100); // let the subscription reach the service first
const big = (await include(path.join(work, "big"))).last.images;
const thumbs = (await include(path.join(work, "thumbs"))).last.images;
console.log(`ready big=${big.length} thumbs=${thumbs.length}`);

// ---- the busy part
const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) if (line.trim() === "go") break;
const result = { go: Date.now() };

const outDir = path.join(work, "out");
fs.mkdirSync(outDir, { recursive: true });
const compressIds = big.map((i) => i.id);
result.compressCall = { start: Date.now() };
await client.compress({ ids: compressIds, options: { outputDir: outDir } });
result.compressCall.end = Date.now();

const includeTree = (async () => {
  const r = { start: Date.now() };
  const { last, messages } = await include(tree);
  r.end = Date.now();
  r.messages = messages;
  r.included = Number(last.included);
  r.done = last.done;
  r.images = last.images.length;
  return r;
})();

// PNG size from the IHDR chunk, or null.
function pngSize(bytes) {
  if (bytes.length < 24 || bytes.readUInt32BE(0) !== 0x89504e47) return null;
  return `${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`;
}
const thumbnails = (async () => {
  const r = { start: Date.now(), each: [] };
  let next = 0;
  const lane = async () => {
    while (next < thumbs.length) {
      const image = thumbs[next++];
      const t = performance.now();
      const res = await fetch(`${base}/image/${image.id}/thumbnail`);
      const body = Buffer.from(await res.arrayBuffer());
      r.each.push({ id: Number(image.id), ms: performance.now() - t, status: res.status, png: pngSize(body) });
    }
  };
  await Promise.all(Array.from({ length: Math.min(THUMB_PARALLEL, thumbs.length) }, lane));
  r.end = Date.now();
  return r;
})();
console.log("busy");

const compressions = (async () => {
  const ended = (id) => events.find((e) => e.id === id && e.status !== 0);
  const deadline = Date.now() + COMPRESS_TIMEOUT_MS;
  while (!compressIds.every(ended) && Date.now() < deadline) await sleep(20);
  return compressIds.map((id) => {
    const start = events.find((e) => e.id === id && e.status === 0);
    const end = ended(id);
    return {
      id: Number(id),
      start: start?.at ?? null,
      end: end?.at ?? null,
      outcome: end ? (end.status === 1 ? "SUCCESS" : `FAILED ${end.error}`) : "no end event",
      size: end?.size ?? null,
    };
  });
})();

[result.include, result.thumbnails, result.compress] = await Promise.all([includeTree, thumbnails, compressions]);
console.log(`result ${JSON.stringify(result)}`);
progress.abort();
await subscribed;
process.exit(0);
