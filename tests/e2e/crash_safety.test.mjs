// Crash safety of CompressSync: the service alone is SIGKILLed at random moments while several
// compressions run at once, in place and into another folder; its encoders must die with it.
// Whatever the moment, each source path must hold either its untouched original or the complete
// result, and each output path in the other folder either nothing or the complete result. Working
// files (the sources' second names, ".out" files) may stay behind after the kill, nothing else
// may, and the next start on the same cache folder removes them without touching anything else.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { alive, makeTempDir, restartCore, sleep, startCore, within } from "./harness.mjs";
import {
  WORKING_NAME,
  decodeImage,
  listNames,
  makeGif,
  makeJpegWithMetadata,
  makePng,
  randomSource,
} from "./fixtures.mjs";

const RUNS = 40;
// Even runs kill after a random delay of up to this many milliseconds, odd runs just after a
// random number of the calls were answered.
const MAX_KILL_DELAY_MS = 400;

// Large enough that one encoder run takes a good part of the kill window.
const FIXTURES = [
  { ext: ".png", type: "png", width: 150, height: 110, make: () => makePng(150, 110) },
  {
    ext: ".jpg",
    type: "jpg",
    width: 640,
    height: 480,
    make: () => makeJpegWithMetadata(640, 480),
  },
  { ext: ".gif", type: "gif", width: 96, height: 72, make: () => makeGif(96, 72, { frames: 4 }) },
];

/** Processes whose parent is `pid` (the encoders a service is running right now). */
function childrenOf(pid) {
  const children = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "latin1");
      // pid (comm) state ppid ...: comm may hold spaces, so read after the last ")".
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) children.push(Number(entry));
    } catch {
      // ended while we looked
    }
  }
  return children;
}

test("SIGKILL at any moment leaves sources whole and outputs absent or complete", async (t) => {
  const seed = Number(process.env.CRASH_SEED ?? Date.now() % 1e9);
  const random = randomSource(seed);
  t.diagnostic(`seed ${seed} (set CRASH_SEED to repeat the kill delays)`);

  const originals = FIXTURES.map((f) => f.make());

  // Reference results from uninterrupted runs. The check below compares bytes, so the encoders
  // must be deterministic: two runs on two copies under different names must agree.
  const refDir = makeTempDir();
  const twinDir = makeTempDir();
  const references = [];
  {
    const core = await startCore();
    for (const [i, f] of FIXTURES.entries()) {
      const a = path.join(refDir, `reference${f.ext}`);
      const b = path.join(twinDir, `twin${f.ext}`);
      fs.writeFileSync(a, originals[i]);
      fs.writeFileSync(b, originals[i]);
      const started = performance.now();
      await core.client.compressSync({ path: a, options: { outputDir: refDir } });
      const ms = performance.now() - started;
      await core.client.compressSync({ path: b, options: { outputDir: twinDir } });
      const reference = fs.readFileSync(a);
      assert.ok(
        reference.equals(fs.readFileSync(b)),
        `the ${f.type} encoders are not deterministic: two uninterrupted runs on the same ` +
          "bytes gave different results, so a result cannot be told from a torn file here",
      );
      assert.ok(!reference.equals(originals[i]), `${f.type}: the result equals the original`);
      const decoded = decodeImage(a, f.type);
      assert.deepEqual([decoded.width, decoded.height], [f.width, f.height], `${f.type} reference`);
      references.push(reference);
      t.diagnostic(
        `${f.type}: ${originals[i].length} -> ${reference.length} bytes, ${ms.toFixed(0)} ms alone`,
      );
    }
    await core.stop();
  }

  const tally = {
    encoderRunningAtKill: 0,
    workingNameLeft: 0,
    inPlaceOriginal: 0,
    inPlaceResult: 0,
    outputAbsent: 0,
    outputComplete: 0,
    answeredBeforeKill: 0,
    leftovers: 0,
  };
  for (let run = 0; run < RUNS; run++) {
    const root = makeTempDir(`core-crash-${run}-`);
    const src = path.join(root, "photos");
    const out = path.join(root, "compressed");
    fs.mkdirSync(src);
    fs.mkdirSync(out);
    // Per fixture: one copy compressed in place, one into the other folder.
    const jobs = [];
    for (const [i, f] of FIXTURES.entries()) {
      jobs.push({ i, file: path.join(src, `in place${f.ext}`), outputDir: src, inPlace: true });
      jobs.push({ i, file: path.join(src, `-other${f.ext}`), outputDir: out, inPlace: false });
    }
    for (const job of jobs) fs.writeFileSync(job.file, originals[job.i]);
    const names = jobs.map((j) => path.basename(j.file));

    const core = await startCore();
    let killed = false;
    let settled = 0;
    let onSettled = () => {};
    const calls = jobs.map((job) =>
      core.client
        .compressSync({ path: job.file, options: { outputDir: job.outputDir } })
        .then(
          (res) => {
            job.answered = res;
          },
          (err) => {
            // After the kill, a call fails for want of a connection; before it, for a fault.
            if (!killed) job.failedBeforeKill = err;
          },
        )
        .finally(() => {
          settled++;
          onSettled();
        }),
    );
    if (run % 2 === 0) {
      // A moment anywhere in the first few hundred milliseconds.
      await sleep(random() * MAX_KILL_DELAY_MS);
    } else {
      // Just after the n-th answer: one or more results were put in place while the other
      // compressions are still at work.
      const n = 1 + Math.floor(random() * (jobs.length - 1));
      await within(
        20000,
        new Promise((resolve) => {
          onSettled = () => settled >= n && resolve();
          onSettled();
        }),
        `run ${run}: ${n} answers`,
      );
      await sleep(random() * 20);
    }
    const encoders = childrenOf(core.pid);
    core.expectExit = true;
    killed = true;
    core.killServiceOnly();
    await core.waitForExit(5000);
    await within(5000, Promise.all(calls), `run ${run}: calls settling after the kill`);
    for (const pid of encoders) {
      for (let waited = 0; alive(pid) && waited < 3000; waited += 20) await sleep(20);
      assert.ok(!alive(pid), `run ${run}: encoder ${pid} outlived the killed service`);
    }
    if (encoders.length > 0) tally.encoderRunningAtKill++;

    const what = (job) => `run ${run}, ${path.basename(job.file)} -> ${job.outputDir}`;
    for (const job of jobs) {
      const original = originals[job.i];
      const reference = references[job.i];
      if (job.failedBeforeKill) assert.fail(`${what(job)}: failed: ${job.failedBeforeKill}`);
      if (job.answered) tally.answeredBeforeKill++;
      const atSource = fs.readFileSync(job.file); // throws if the source was lost
      job.seen = atSource;
      if (job.inPlace) {
        const isOriginal = atSource.equals(original);
        const isResult = atSource.equals(reference);
        assert.ok(
          isOriginal || isResult,
          `${what(job)}: the source holds ${atSource.length} bytes, neither the original ` +
            `(${original.length}) nor the result (${reference.length})`,
        );
        if (job.answered) assert.ok(isResult, `${what(job)}: answered, but not replaced`);
        if (isResult) tally.inPlaceResult++;
        else tally.inPlaceOriginal++;
      } else {
        assert.ok(atSource.equals(original), `${what(job)}: the source changed`);
        const output = path.join(out, path.basename(job.file));
        if (fs.existsSync(output)) {
          const atOutput = fs.readFileSync(output);
          assert.ok(
            atOutput.equals(reference),
            `${what(job)}: the output holds ${atOutput.length} bytes, not the result ` +
              `(${reference.length})`,
          );
          tally.outputComplete++;
        } else {
          assert.ok(!job.answered, `${what(job)}: answered, but no output`);
          tally.outputAbsent++;
        }
      }
    }
    // Beside the files themselves, only working files may be left.
    const outNames = jobs.filter((j) => !j.inPlace).map((j) => path.basename(j.file));
    const extra = [
      ...listNames(src).filter((n) => !names.includes(n)),
      ...listNames(out).filter((n) => !outNames.includes(n)),
    ];
    const unexpected = extra.filter((n) => !WORKING_NAME.test(n));
    assert.deepEqual(unexpected, [], `run ${run}: files neither sources nor working files`);
    if (listNames(src).some((n) => WORKING_NAME.test(n))) tally.workingNameLeft++;
    tally.leftovers += extra.length;

    // The next start on the same cache folder leaves exactly the images and results, unchanged.
    const next = await restartCore(core.cacheDir);
    assert.deepEqual(listNames(src).sort(), [...names].sort(), `run ${run}: after the restart`);
    assert.deepEqual(
      listNames(out).filter((n) => !outNames.includes(n)),
      [],
      `run ${run}: output folder after the restart`,
    );
    for (const job of jobs) {
      assert.ok(fs.readFileSync(job.file).equals(job.seen), `${what(job)}: changed by the restart`);
    }
    await next.stop();
  }

  t.diagnostic(
    `${RUNS} kills: ${tally.encoderRunningAtKill} with an encoder running, ` +
      `${tally.workingNameLeft} with a source's second name left behind (mid-run); ` +
      `${tally.answeredBeforeKill} of ${RUNS * FIXTURES.length * 2} calls answered before the kill`,
  );
  t.diagnostic(
    `in place: ${tally.inPlaceOriginal} originals kept, ${tally.inPlaceResult} results; ` +
      `other folder: ${tally.outputAbsent} absent, ${tally.outputComplete} complete; ` +
      `${tally.leftovers} working files left by the kills, all removed at the next start`,
  );
  // The check only means something if kills landed while encoders were at work, and after some
  // results were put in place.
  assert.ok(
    tally.inPlaceResult > 0 && tally.outputComplete > 0,
    "no kill landed after a result was in place",
  );
  assert.ok(tally.leftovers > 0, "no kill left a working file: the restart had nothing to do");
  assert.ok(
    tally.encoderRunningAtKill >= RUNS / 4,
    `only ${tally.encoderRunningAtKill} of ${RUNS} kills landed during an encoder run`,
  );
});
