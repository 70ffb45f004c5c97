// node cores_client.mjs MODE BASE_URL E2E_DIR ARGS...: the front end's side of the many-cores
// benchmarks, with the e2e suite's generated client (E2E_DIR: tests/e2e with node_modules and
// gen/). Every mode prints one `result {json}` line.
//   thumbs DIR PARALLEL   Include DIR, then the first GET /image/:id/thumbnail of every record,
//                         PARALLEL requests in flight at a time. Result: ms (first request to last
//                         answer), each answer's ms, and the answers' PNG sizes ("WxH") counted.
//   batch DIR OUT         Subscribe to CompressProgress, Include DIR, Compress every record into
//                         OUT. Result: ms from the Compress call to the last end event, successes,
//                         failures with their texts.
//   during BIG TARGET QUIET BUSY OUT
//                         Subscribe; Include BIG (an image file) and the folders QUIET and BUSY
//                         (one image in BUSY). The first thumbnails of QUIET's images in name
//                         order, the last one timed, on the quiet service; then Compress BIG into OUT with targetSize TARGET, and once its
//                         start event came and WAIT_MS (1500) passed, the first thumbnail of BUSY's
//                         image, timed. Result: both times, whether the compression had ended when
//                         the busy thumbnail came, and the compression's own time and outcome.
import path from "node:path";

const [mode, base, e2e, ...args] = process.argv.slice(2);
const { createClient } = await import(path.join(e2e, "node_modules/@connectrpc/connect/dist/esm/index.js"));
const { createGrpcWebTransport } = await import(
  path.join(e2e, "node_modules/@connectrpc/connect-node/dist/esm/index.js")
);
const { Service } = await import(path.join(e2e, "gen/rpc_pb.js"));
const client = createClient(Service, createGrpcWebTransport({ baseUrl: base, httpVersion: "1.1" }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TIMEOUT_MS = Number(process.env.TIMEOUT_MS ?? 600000);

async function include(paths) {
  let images = [];
  for await (const m of client.include({ paths })) images = m.images;
  return images;
}

// The events of the progress stream, from now on.
function subscribe() {
  const events = [];
  const controller = new AbortController();
  const done = (async () => {
    try {
      for await (const e of client.compressProgress({}, { signal: controller.signal })) {
        events.push({ id: e.id, status: e.status, error: e.error, at: performance.now() });
      }
    } catch {}
  })();
  return { events, stop: () => (controller.abort(), done) };
}

function pngSize(bytes) {
  if (bytes.length < 24 || bytes.readUInt32BE(0) !== 0x89504e47) return "not PNG";
  return `${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`;
}

async function thumbnail(id) {
  const t = performance.now();
  const res = await fetch(`${base}/image/${id}/thumbnail`);
  const body = Buffer.from(await res.arrayBuffer());
  return { ms: performance.now() - t, status: res.status, png: pngSize(body) };
}

async function waitFor(predicate, what) {
  const end = performance.now() + TIMEOUT_MS;
  while (!predicate()) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

const ended = (events, id) => events.find((e) => e.id === id && e.status !== 0);

let result;
if (mode === "thumbs") {
  const [dir, parallel] = args;
  const images = await include([dir]);
  const each = [];
  let next = 0;
  const start = performance.now();
  const lane = async () => {
    while (next < images.length) each.push(await thumbnail(images[next++].id));
  };
  await Promise.all(Array.from({ length: Math.min(Number(parallel), images.length) }, lane));
  const ms = performance.now() - start;
  const png = {};
  for (const e of each) {
    const key = e.status === 200 ? e.png : `status ${e.status}`;
    png[key] = (png[key] ?? 0) + 1;
  }
  result = { ms, images: images.length, each: each.map((e) => Math.round(e.ms)), png };
} else if (mode === "batch") {
  const [dir, out] = args;
  const progress = subscribe();
  await sleep(100); // the subscription reaches the service first
  const ids = (await include([dir])).map((i) => i.id);
  const start = performance.now();
  await client.compress({ ids, options: { outputDir: out } });
  await waitFor(() => ids.every((id) => ended(progress.events, id)), "every end event");
  const last = Math.max(...ids.map((id) => ended(progress.events, id).at));
  const ends = ids.map((id) => ended(progress.events, id));
  result = {
    ms: last - start,
    images: ids.length,
    success: ends.filter((e) => e.status === 1).length,
    failed: ends.filter((e) => e.status !== 1).map((e) => e.error),
  };
  await progress.stop();
} else if (mode === "during") {
  const [big, target, quietDir, busyDir, out] = args;
  const waitMs = Number(process.env.WAIT_MS ?? 1500);
  const progress = subscribe();
  await sleep(100);
  const [bigImage] = await include([big]);
  // The quiet folder's images in name order: the first ones warm the service up (its pool
  // threads start), the last one is timed.
  const quietImages = (await include([quietDir])).sort((a, b) => (a.path < b.path ? -1 : 1));
  const [busyImage] = await include([busyDir]);
  let quiet;
  for (const image of quietImages) quiet = await thumbnail(image.id);
  const start = performance.now();
  await client.compress({ ids: [bigImage.id], options: { outputDir: out, targetSize: BigInt(target) } });
  await waitFor(() => progress.events.some((e) => e.id === bigImage.id && e.status === 0), "the start event");
  await sleep(waitMs);
  const endedBefore = Boolean(ended(progress.events, bigImage.id));
  const busy = await thumbnail(busyImage.id);
  const endedAfter = Boolean(ended(progress.events, bigImage.id));
  await waitFor(() => ended(progress.events, bigImage.id), "the compression's end");
  const end = ended(progress.events, bigImage.id);
  result = {
    quiet,
    busy,
    compressionRunningWhenAsked: !endedBefore,
    compressionRunningWhenAnswered: !endedAfter,
    compressionMs: end.at - start,
    outcome: end.status === 1 ? "SUCCESS" : `FAILED ${end.error}`,
  };
  await progress.stop();
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
console.log(`result ${JSON.stringify(result)}`);
process.exit(0);
