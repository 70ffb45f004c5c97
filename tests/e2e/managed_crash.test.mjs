// Crash safety of managed images: the service is SIGKILLed at random moments while it compresses
// images in place (same format, a result larger than the image, a WebP conversion) and while it
// restores them. Whatever the moment, every image must afterwards be its untouched original at
// its path, or the complete result at its path (beside it for WebP) with the original in the
// backup folder. The next start on the same cache folder removes whatever working files the kill
// left beside the images, changes no image and no backup, and an Include of the folder finds only
// the images.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { CompressProgressResponse_Status as Status } from "./gen/rpc_pb.js";
import { makeTempDir, restartCore, sleep, startCore, within } from "./harness.mjs";
import {
  WORKING_NAME,
  backupName,
  listNames,
  makeGif,
  makeJpegWithMetadata,
  makePng,
  randomSource,
} from "./fixtures.mjs";

const RUNS = 30;
const MAX_KILL_DELAY_MS = 400;

// name, bytes, options of its Compress call, and where the result goes.
const FIXTURES = [
  { name: "photo.jpg", make: () => makeJpegWithMetadata(640, 480) },
  { name: "plain.png", make: () => makePng(150, 110) },
  { name: "anim.gif", make: () => makeGif(96, 72, { frames: 4 }) },
  { name: "tiny.png", make: () => makePng(1, 1), larger: true },
  { name: "convert.png", make: () => makePng(150, 110, { seed: 4 }), webp: true },
];


/** Includes `dir`, subscribes, and queues every fixture with its options. */
async function startCompressions(core, dir) {
  const events = [];
  const controller = new AbortController();
  const following = (async () => {
    try {
      for await (const e of core.client.compressProgress({}, { signal: controller.signal })) {
        events.push(e);
      }
    } catch {
      // the service was killed or the test stopped following
    }
  })();
  await sleep(500); // the subscription takes the slot (nothing tells the client when)
  let images = [];
  for await (const m of core.client.include({ paths: [dir] })) images = m.images;
  const id = (name) => images.find((i) => path.basename(i.path) === name).id;
  const plain = FIXTURES.filter((f) => !f.webp).map((f) => id(f.name));
  const webp = FIXTURES.filter((f) => f.webp).map((f) => id(f.name));
  await core.client.compress({ ids: plain });
  await core.client.compress({ ids: webp, options: { format: "webp_lossy" } });
  const results = () => events.filter((e) => e.status !== Status.START);
  return { events, results, id, ids: images.map((i) => i.id), stop: () => controller.abort() };
}

test("SIGKILL during managed compressions and restores loses no image", async (t) => {
  const seed = Number(process.env.CRASH_SEED ?? Date.now() % 1e9);
  const random = randomSource(seed);
  t.diagnostic(`seed ${seed} (set CRASH_SEED to repeat the kill moments)`);
  const originals = FIXTURES.map((f) => f.make());

  // Reference results from one uninterrupted run (the encoders are deterministic).
  const references = [];
  {
    const core = await startCore();
    const dir = makeTempDir();
    FIXTURES.forEach((f, i) => fs.writeFileSync(path.join(dir, f.name), originals[i]));
    const run = await startCompressions(core, dir);
    await within(30000, (async () => { while (run.results().length < FIXTURES.length) await sleep(20); })(), "reference run");
    for (const [i, f] of FIXTURES.entries()) {
      const file = path.join(dir, f.name);
      const result = run.results().find((e) => e.id === run.id(f.name));
      if (f.larger) {
        assert.equal(result.error, "COMPRESS_LARGER", f.name);
        // The larger result itself, as CompressSync makes it, is what may stand at the path.
        const out = makeTempDir();
        const copy = path.join(out, "copy.png");
        fs.writeFileSync(copy, originals[i]);
        await core.client.compressSync({ path: copy, options: { outputDir: out } });
        references.push(fs.readFileSync(copy));
      } else {
        assert.equal(result.status, Status.SUCCESS, `${f.name}: ${result.error}`);
        references.push(fs.readFileSync(f.webp ? file + ".webp" : file));
      }
    }
    run.stop();
    await core.stop();
  }

  const tally = { duringCompress: 0, duringRestore: 0, original: 0, result: 0, withBackup: 0, workingFilesLeft: 0 };
  for (let run = 0; run < RUNS; run++) {
    const dir = makeTempDir(`core-mcrash-${run}-`);
    FIXTURES.forEach((f, i) => fs.writeFileSync(path.join(dir, f.name), originals[i]));
    const core = await startCore();
    const compressions = await startCompressions(core, dir);
    const mode = run % 3;
    if (mode === 0) {
      await sleep(random() * MAX_KILL_DELAY_MS);
    } else if (mode === 1) {
      const n = 1 + Math.floor(random() * (FIXTURES.length - 1));
      await within(30000, (async () => { while (compressions.results().length < n) await sleep(2); })(), `run ${run}: ${n} results`);
      await sleep(random() * 10);
    } else {
      await within(30000, (async () => { while (compressions.results().length < FIXTURES.length) await sleep(10); })(), `run ${run}: all results`);
      core.client.restore({ ids: compressions.ids }).catch(() => {});
      await sleep(random() * 15);
    }
    if (mode === 2) tally.duringRestore++;
    else tally.duringCompress++;
    core.expectExit = true;
    core.killServiceOnly();
    await core.waitForExit(5000);
    compressions.stop();
    // Every file as the kill left it, to compare after the restart.
    const snapshot = new Map();
    const backups = path.join(core.cacheDir, "backup");
    for (const folder of [dir, backups]) {
      if (!fs.existsSync(folder)) continue;
      for (const name of listNames(folder)) {
        if (WORKING_NAME.test(name) || name.includes(".tmp-")) continue;
        snapshot.set(path.join(folder, name), fs.readFileSync(path.join(folder, name)));
      }
    }
    if (listNames(dir).some((n) => WORKING_NAME.test(n))) tally.workingFilesLeft++;

    for (const [i, f] of FIXTURES.entries()) {
      const file = path.join(dir, f.name);
      const what = `run ${run} (mode ${mode}), ${f.name}`;
      const backup = path.join(core.cacheDir, "backup", backupName(file));
      const hasBackup = fs.existsSync(backup) && fs.readFileSync(backup).equals(originals[i]);
      const atPath = fs.existsSync(file) ? fs.readFileSync(file) : null;
      if (atPath !== null && atPath.equals(originals[i])) {
        tally.original++;
        if (f.webp && fs.existsSync(file + ".webp")) {
          assert.ok(fs.readFileSync(file + ".webp").equals(references[i]), `${what}: torn WebP beside the original`);
        }
        continue;
      }
      // Not the original at its path: then the complete result stands there, and the backup holds
      // the original.
      assert.ok(hasBackup, `${what}: the original is neither at its path nor in the backup`);
      tally.withBackup++;
      if (f.webp) {
        assert.equal(atPath, null, `${what}: the path holds ${atPath?.length} bytes of something else`);
        assert.ok(fs.readFileSync(file + ".webp").equals(references[i]), `${what}: the WebP is not complete`);
      } else {
        assert.ok(atPath !== null && atPath.equals(references[i]), `${what}: the path holds ${atPath?.length} bytes, not the result`);
      }
      tally.result++;
    }

    const next = await restartCore(core.cacheDir);
    const after = [dir, ...(fs.existsSync(backups) ? [backups] : [])].flatMap((folder) =>
      listNames(folder).map((name) => path.join(folder, name)),
    );
    assert.deepEqual(after.sort(), [...snapshot.keys()].sort(), `run ${run}: files after the restart`);
    for (const [file, bytes] of snapshot) {
      assert.ok(fs.readFileSync(file).equals(bytes), `run ${run}: ${file} changed by the restart`);
    }
    let included = [];
    for await (const m of next.client.include({ paths: [dir] })) included = m.images;
    const expected = FIXTURES.filter((f) => fs.existsSync(path.join(dir, f.name))).map((f) => f.name);
    assert.deepEqual(
      included.map((i) => path.basename(i.path)).sort(),
      expected.sort(),
      `run ${run}: what an Include finds after the restart`,
    );
    await next.stop();
  }
  t.diagnostic(`${tally.duringCompress} kills while compressing, ${tally.duringRestore} while restoring; ` +
    `${tally.original} images found as originals, ${tally.result} as results with their backup; ` +
    `${tally.workingFilesLeft} kills left working files, all removed at the next start`);
  assert.ok(tally.result > 0 && tally.original > 0, "the kills never landed between the two states");
});
