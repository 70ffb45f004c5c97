// Several clients at once doing everything a front end can: include folders (the same ones
// concurrently), queue compressions with different options, restore and remove while workers run,
// subscribe and drop the progress stream mid-event, compress unmanaged files, fetch originals,
// results and thumbnails. Run against the
// sanitizer builds (the harness fails the test on any sanitizer report): no call may hang, the
// service must keep serving, and no image may be lost or torn.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { httpRequest, makeTempDir, sleep, startCore, within } from "./harness.mjs";
import { decodeImage, encodeJpeg, makeGif, makePng, photoPixels, randomSource } from "./fixtures.mjs";

const CLIENTS = 4;
const DURATION_MS = Number(process.env.STRESS_MS ?? 12000);

function makeImages(dir, count, seed) {
  const originals = new Map();
  for (let i = 0; i < count; i++) {
    const kind = (i + seed) % 3;
    const name = `${String(i).padStart(2, "0")}.${["jpg", "png", "gif"][kind]}`;
    const bytes =
      kind === 0
        ? encodeJpeg(96, 64, photoPixels(96, 64, seed + i), { quality: 95 })
        : kind === 1
          ? makePng(64, 48, { seed: seed + i })
          : makeGif(48, 32, { frames: 2, seed: seed + i });
    fs.writeFileSync(path.join(dir, name), bytes);
    originals.set(path.join(dir, name), bytes);
  }
  return originals;
}

/** Waits until every started worker has logged its end, and nothing new started for a while. */
async function quiet(core) {
  const count = () => {
    let started = 0;
    let ended = 0;
    for (const line of core.stdoutLines) {
      if (line.includes("[task] compress ... ")) started++;
      else if (/\[task\] compress (!!!!?|>>>) /.test(line)) ended++;
    }
    return { started, ended };
  };
  let stableSince = Date.now();
  let last = count();
  for (const end = Date.now() + 60000; Date.now() < end; ) {
    await sleep(100);
    const now = count();
    if (now.started !== last.started || now.ended !== last.ended) stableSince = Date.now();
    last = now;
    if (now.started === now.ended && Date.now() - stableSince > 1500) return;
  }
  throw new Error(`workers did not settle: ${JSON.stringify(last)}`);
}

test("concurrent clients doing every operation: no hang, no sanitizer report, nothing lost", async (t) => {
  const seed = Number(process.env.STRESS_SEED ?? Date.now() % 1e9);
  t.diagnostic(`seed ${seed} (set STRESS_SEED to repeat)`);
  const random = randomSource(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];

  const core = await startCore();
  const { client } = core;
  const a = makeTempDir();
  const b = makeTempDir();
  const out = makeTempDir();
  const loose = makeTempDir();
  const originals = new Map([...makeImages(a, 12, 1), ...makeImages(b, 8, 2)]);
  fs.writeFileSync(path.join(loose, "sync.jpg"), encodeJpeg(64, 64, photoPixels(64, 64, 9)));

  const ids = new Set();
  const tally = {};
  const optionsChoices = [
    undefined,
    {},
    { outputDir: out },
    { format: "webp_lossy" },
    { format: "webp_lossless", outputDir: out },
    { targetSize: 2000n },
  ];
  const subset = () => [...ids].filter(() => random() < 0.3);
  const operations = {
    async include() {
      const paths = pick([[a], [b], [a, b], [a, a]]);
      for await (const message of client.include({ paths })) {
        for (const image of message.images) ids.add(image.id);
      }
    },
    async compress() {
      await client.compress({ ids: random() < 0.2 ? [] : subset(), options: pick(optionsChoices) });
    },
    async restore() {
      await client.restore({ ids: subset() });
    },
    async remove() {
      await client.remove({ ids: [...ids].filter(() => random() < 0.1) });
    },
    async subscribe() {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), 20 + random() * 300);
      try {
        for await (const _ of client.compressProgress({}, { signal: controller.signal })) {
          if (random() < 0.2) controller.abort(); // gone in the middle of the events
        }
      } catch {
        // aborted
      } finally {
        clearTimeout(timer);
      }
    },
    async compressSync() {
      try {
        await client.compressSync({ path: path.join(loose, "sync.jpg"), options: { outputDir: out } });
      } catch {
        // a race with itself on the same file may fail cleanly
      }
    },
    async image() {
      // Readers of records that workers, Restore and Remove are changing meanwhile.
      const id = pick([...ids, 999999n]);
      const type = pick(["original", "compressed", "thumbnail"]);
      const res = await httpRequest(core.port, { path: `/image/${id}/${type}` });
      assert.ok([200, 404].includes(res.status), `image ${id} ${type}: ${res.status}`);
    },
    async info() {
      const res = await httpRequest(core.port, { path: "/info" });
      assert.equal(res.status, 200);
    },
  };
  const names = Object.keys(operations);

  const deadline = Date.now() + DURATION_MS;
  await Promise.all(
    Array.from({ length: CLIENTS }, async (_, c) => {
      while (Date.now() < deadline) {
        const name = pick(names);
        tally[name] = (tally[name] ?? 0) + 1;
        await within(30000, operations[name](), `client ${c}: ${name}`);
      }
    }),
  );
  t.diagnostic(`operations: ${JSON.stringify(tally)}; ids seen: ${ids.size}`);
  await quiet(core);

  // Everything restorable goes back; what was removed while compressed stays compressed.
  await client.restore({ ids: [...ids] });
  for (const [file, original] of originals) {
    const type = path.extname(file).slice(1);
    if (fs.existsSync(file)) {
      const now = fs.readFileSync(file);
      if (!now.equals(original)) {
        assert.ok(decodeImage(file, type), `${file}: neither the original nor a valid image`);
      }
    } else {
      // Only a WebP conversion in place that was then removed leaves no file at the path.
      const webp = fs.readFileSync(file + ".webp");
      assert.equal(webp.subarray(8, 12).toString(), "WEBP", `${file}: lost`);
    }
  }
  const res = await httpRequest(core.port, { path: "/info" });
  assert.equal(res.status, 200);
});
