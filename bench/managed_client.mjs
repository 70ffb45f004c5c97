// node managed_client.mjs CORE_BIN ENCODERS_DIR WORK_DIR
// Benchmarks of the managed-image path against a running service started here:
//  1. compress: 100 mixed images (JPEG, PNG, animated GIF) included and queued in one Compress,
//     followed on CompressProgress until all have ended. Wall time against the ideal: the
//     encoders' own CPU time (user + system of the service's reaped children, from
//     /proc/PID/stat) divided by the worker count. ROUNDS rounds on fresh copies.
//  2. event delay: for every start and success event, the time from the worker's log line
//     (written just before the hook) reaching this process to the event reaching it.
//  3. include: a tree of 100,000 files (100 folders x 1,000; 9 of 10 with image names) through
//     Include against `find` over the same tree with the same name test, alternating rounds;
//     the service's RSS after registering the 90,000 records.
// Prints one summary line per measure.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, "../tests/e2e");
const { createClient } = await import(path.join(e2e, "node_modules/@connectrpc/connect/dist/esm/index.js"));
const { createGrpcWebTransport } = await import(
  path.join(e2e, "node_modules/@connectrpc/connect-node/dist/esm/index.js")
);
const { Service, IncludeProgressResponseSchema } = await import(path.join(e2e, "gen/rpc_pb.js"));
const { fromBinary } = await import(path.join(e2e, "node_modules/@bufbuild/protobuf/dist/esm/index.js"));
const { encodeJpeg, makeGif, makePng, photoPixels } = await import(path.join(e2e, "fixtures.mjs"));

const [coreBin, encodersDir, work] = process.argv.slice(2);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const INCLUDE_ROUNDS = Number(process.env.INCLUDE_ROUNDS ?? 5);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Starts the service; `lines` collects stdout lines with their arrival time. */
async function startCore() {
  const port = await freePort();
  const cache = fs.mkdtempSync(path.join(work, "cache-"));
  const proc = spawn(coreBin, [`-port=${port}`, `-binDir=${encodersDir}`, `-cacheDir=${cache}`], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = [];
  let partial = "";
  proc.stdout.on("data", (chunk) => {
    const at = performance.now();
    const parts = (partial + chunk.toString()).split("\n");
    partial = parts.pop();
    for (const text of parts) lines.push({ text, at });
  });
  const transport = createGrpcWebTransport({ baseUrl: `http://127.0.0.1:${port}`, httpVersion: "1.1" });
  const client = createClient(Service, transport);
  for (let i = 0; i < 500; i++) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/info`);
      if (res.ok) break;
    } catch {
      await sleep(10);
    }
  }
  return { proc, client, lines, base: `http://127.0.0.1:${port}`, stop: () => proc.kill("SIGKILL") };
}

const CLK_TCK = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString().trim());
// [own CPU, reaped children's CPU] of a process in seconds (user + system): utime, stime, cutime
// and cstime are fields 14 to 17 of /proc/PID/stat (12 to 15 after the state).
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "latin1");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return [
    (Number(fields[11]) + Number(fields[12])) / CLK_TCK,
    (Number(fields[13]) + Number(fields[14])) / CLK_TCK,
  ];
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "latin1");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// ---- 1 and 2: compressing 100 images. ----------------------------------------------------------
const corpus = [];
for (let i = 0; i < 100; i++) {
  const kind = i % 5; // 2 JPEG : 2 PNG : 1 GIF
  if (kind < 2) {
    const w = 800 + 40 * (i % 7);
    const h = 600 + 30 * (i % 5);
    corpus.push([`${i}.jpg`, encodeJpeg(w, h, photoPixels(w, h, i), { quality: 92 })]);
  } else if (kind < 4) {
    corpus.push([`${i}.png`, makePng(300 + 10 * (i % 9), 220 + 10 * (i % 4), { seed: i })]);
  } else {
    corpus.push([`${i}.gif`, makeGif(160, 120, { frames: 4, seed: i })]);
  }
}
const slots = Math.max(os.availableParallelism() - 1, 1);
const ratios = [];
const delays = [];
for (let round = 0; round < ROUNDS; round++) {
  const dir = fs.mkdtempSync(path.join(work, "images-"));
  for (const [name, bytes] of corpus) fs.writeFileSync(path.join(dir, name), bytes);
  const core = await startCore();
  const events = [];
  const controller = new AbortController();
  (async () => {
    try {
      for await (const e of core.client.compressProgress({}, { signal: controller.signal })) {
        events.push({ e, at: performance.now() });
      }
    } catch {}
  })();
  await sleep(200);
  let images = [];
  for await (const m of core.client.include({ paths: [dir] })) images = m.images;
  const byId = new Map(images.map((i) => [i.id, i.path]));
  const [ownBefore, cpuBefore] = cpuSeconds(core.proc.pid);
  const started = performance.now();
  await core.client.compress({ ids: [] });
  while (events.filter((x) => x.e.status !== 0).length < corpus.length) await sleep(1);
  const wall = (performance.now() - started) / 1000;
  const [ownAfter, cpuAfter] = cpuSeconds(core.proc.pid);
  const cpu = cpuAfter - cpuBefore;
  const own = ownAfter - ownBefore;
  const failed = events.filter((x) => x.e.status === 2);
  ratios.push(wall / (cpu / slots));
  console.log(
    `round ${round + 1}: wall ${wall.toFixed(2)} s, encoder CPU ${cpu.toFixed(2)} s, ${slots} slot(s), ` +
      `ideal ${(cpu / slots).toFixed(2)} s, ratio ${(wall / (cpu / slots)).toFixed(3)}, service's own CPU ` +
      `${own.toFixed(2)} s, load ${fs.readFileSync("/proc/loadavg", "latin1").split(" ")[0]}, failed ${failed.length}` +
      (failed.length ? ` (${[...new Set(failed.map((x) => x.e.error))].join(", ")})` : ""),
  );
  // Event delay: the log line written just before each hook, to the event.
  for (const { e, at } of events) {
    const p = byId.get(e.id);
    const marker = e.status === 0 ? `[task] compress ... ${p}` : `[task] compress >>> ${p}`;
    const line = core.lines.find((l) => l.text.endsWith(marker) || l.text.includes(marker + " "));
    if (line && e.status !== 2) delays.push(at - line.at);
  }
  controller.abort();
  core.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
if (ROUNDS > 0) console.log(`compress: wall / ideal, median of ${ROUNDS}: ${median(ratios).toFixed(3)} (goal <= 1.05)`);
if (ROUNDS > 0) console.log(
  `event delay (log line -> event at the client), ${delays.length} events: median ${median(delays).toFixed(2)} ms, ` +
    `p99 ${pct(delays, 0.99).toFixed(2)} ms, max ${Math.max(...delays).toFixed(2)} ms (goal <= 5 ms)`,
);

// ---- 3: including 100,000 files. ---------------------------------------------------------------
const tree = path.join(work, "tree");
for (let d = 0; d < 100; d++) {
  const folder = path.join(tree, `folder${String(d).padStart(3, "0")}`);
  fs.mkdirSync(folder, { recursive: true });
  for (let f = 0; f < 1000; f++) {
    const ext = f % 10 === 9 ? ".txt" : [".jpg", ".png", ".gif", ".JPEG"][f % 4];
    fs.writeFileSync(path.join(folder, `file${String(f).padStart(4, "0")}${ext}`), "");
  }
}
const includeTimes = [];
const findTimes = [];
const findSizeTimes = [];
let rss = 0;
let registered = 0;
const findArgs = [tree, "(", "-iname", "*.jpg", "-o", "-iname", "*.jpeg", "-o", "-iname", "*.png", "-o", "-iname", "*.gif", ")"];
for (let round = 0; round < INCLUDE_ROUNDS; round++) {
  const core = await startCore();
  const rssBefore = rssKiB(core.proc.pid);
  // A raw gRPC-Web request, timed to the last byte of the answer: the client library's decoding
  // of the 90,000 records would otherwise be part of the time.
  const p = Buffer.from(tree);
  const message = Buffer.concat([Buffer.from([0x0a, p.length]), p]);
  const head = Buffer.alloc(5);
  head.writeUInt32BE(message.length, 1);
  let t = performance.now();
  const res = await fetch(`${core.base}/Service/Include`, {
    method: "POST",
    headers: { "Content-Type": "application/grpc-web+proto" },
    body: Buffer.concat([head, message]),
  });
  const answer = Buffer.from(await res.arrayBuffer());
  includeTimes.push(performance.now() - t);
  if (round === 0) console.log(`include answer: ${answer.length} bytes`);
  // The last data frame is the final message with the new records.
  let at = 0;
  let final = null;
  while (at + 5 <= answer.length) {
    const length = answer.readUInt32BE(at + 1);
    if (answer[at] === 0) final = answer.subarray(at + 5, at + 5 + length);
    at += 5 + length;
  }
  registered = fromBinary(IncludeProgressResponseSchema, final).images.length;
  rss = rssKiB(core.proc.pid);
  if (round === 0) console.log(`RSS before include ${rssBefore} KiB`);
  core.stop();
  t = performance.now();
  const found = spawnSync("find", findArgs, { maxBuffer: 1 << 26 });
  findTimes.push(performance.now() - t);
  if (round === 0) console.log(`find lists ${found.stdout.toString().split("\n").length - 1} files`);
  // find telling each file's size, as Include must (it examines every image file).
  t = performance.now();
  spawnSync("find", [...findArgs, "-printf", "%s %p\n"], { maxBuffer: 1 << 26 });
  findSizeTimes.push(performance.now() - t);
}
console.log(
  `include of 100,000 files (${registered} images): median ${median(includeTimes).toFixed(0)} ms; ` +
    `find: median ${median(findTimes).toFixed(0)} ms, ratio ${(median(includeTimes) / median(findTimes)).toFixed(2)} ` +
    `(goal <= 2); find -printf "%s %p": median ${median(findSizeTimes).toFixed(0)} ms, ratio ` +
    `${(median(includeTimes) / median(findSizeTimes)).toFixed(2)}`,
);
console.log(`RSS with ${registered} records: ${(rss / 1024).toFixed(1)} MiB (goal <= 80 MB)`);
process.exit(0);
