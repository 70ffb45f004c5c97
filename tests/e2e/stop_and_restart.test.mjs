// The service's life across stops and restarts: SIGTERM and SIGINT end it cleanly (encoders
// killed, working files removed, streams ended, exit status 0 within two seconds), and a backup
// left by an earlier run, which may be the only copy of an original, survives a later run.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { CompressProgressResponse_Status as Status } from "./gen/rpc_pb.js";
import {
  alive,
  makeTempDir,
  parseLogLine,
  restartCore,
  sleep,
  startCore,
  waitFor,
  within,
} from "./harness.mjs";
import { WORKING_NAME, listNames, makeJpegWithMetadata } from "./fixtures.mjs";

/** Follows CompressProgress until the call ends; `ended` resolves with how it ended. */
function subscribe(client) {
  const events = [];
  const ended = (async () => {
    try {
      for await (const event of client.compressProgress({})) events.push(event);
      return "ended";
    } catch (err) {
      return `failed: ${err.message}`;
    }
  })();
  return { events, ended };
}

/** An encoders folder whose JPEG encoder writes its pid into `pids` and then sleeps a minute. */
function slowEncoders() {
  const bin = makeTempDir("core-slow-bin-");
  const script = `#!/bin/sh\necho $$ >> '${path.join(bin, "pids")}'\nexec sleep 60\n`;
  fs.writeFileSync(path.join(bin, "cjpeg-mod"), script, { mode: 0o755 });
  return bin;
}

const pidsOf = (bin) =>
  fs.existsSync(path.join(bin, "pids"))
    ? fs.readFileSync(path.join(bin, "pids"), "utf8").trim().split("\n").filter(Boolean).map(Number)
    : [];

for (const signal of ["SIGTERM", "SIGINT"]) {
  test(`${signal} stops encoders, streams and calls, removes working files, exits 0`, async () => {
    const bin = slowEncoders();
    const dir = makeTempDir();
    const original = makeJpegWithMetadata(320, 240);
    for (const name of ["managed.jpg", "sync.jpg"]) fs.writeFileSync(path.join(dir, name), original);
    const core = await startCore({
      args: ({ port, cacheDir }) => [`-port=${port}`, `-cacheDir=${cacheDir}`, `-binDir=${bin}`],
    });
    const progress = subscribe(core.client);
    await sleep(500); // the subscription takes the slot (nothing tells the client when)
    let images = [];
    for await (const m of core.client.include({ paths: [path.join(dir, "managed.jpg")] })) images = m.images;
    await core.client.compress({ ids: images.map((i) => i.id) });
    const sync = core.client
      .compressSync({ path: path.join(dir, "sync.jpg"), options: { outputDir: dir } })
      .then(
        (res) => `answered ${JSON.stringify(res)}`,
        (err) => `failed: ${err.message}`,
      );
    await waitFor(() => pidsOf(bin).length === 2, "both encoders to start");
    assert.equal(listNames(dir).filter((n) => WORKING_NAME.test(n)).length, 2, "working inputs");

    // The service alone gets the signal, as from a front end that stops its child.
    const sent = performance.now();
    core.stopRequested = true;
    process.kill(core.pid, signal);
    const { code, signal: endedBy } = await core.waitForExit(5000);
    const ms = performance.now() - sent;
    assert.equal(code, 0, `exit status (ended by ${endedBy}); stdout:\n${core.stdoutText}`);
    assert.ok(ms < 2000, `took ${ms.toFixed(0)} ms to stop`);

    for (const pid of pidsOf(bin)) {
      for (let waited = 0; alive(pid) && waited < 1000; waited += 20) await sleep(20);
      assert.ok(!alive(pid), `encoder ${pid} outlived the service`);
    }
    assert.deepEqual(listNames(dir).sort(), ["managed.jpg", "sync.jpg"]);
    for (const name of ["managed.jpg", "sync.jpg"]) {
      assert.ok(fs.readFileSync(path.join(dir, name)).equals(original), `${name} changed`);
    }
    assert.deepEqual(listNames(path.join(core.cacheDir, "journal")), [], "journal entries left");
    // Every call came to an end: the stream, and the synchronous call with a failure.
    assert.equal(await within(2000, progress.ended, "the progress stream"), "ended");
    assert.match(await within(2000, sync, "the CompressSync call"), /^failed: /);
    assert.ok(!progress.events.some((e) => e.status === Status.SUCCESS), "a success was reported");

    const line = core.stdoutLines.map(parseLogLine).find((l) => l?.rest.startsWith("stopped on"));
    assert.ok(line, `no stop line in:\n${core.stdoutText}`);
    const plain = line.rest.replace(/\x1b\[\d+m/g, "");
    assert.match(plain, new RegExp(`^stopped on ${signal} +recovered=\\d+ workers_done=true$`));
  });
}

test("an idle service stops on SIGTERM at once", async () => {
  const core = await startCore();
  const sent = performance.now();
  core.stopRequested = true;
  process.kill(core.pid, "SIGTERM");
  const { code } = await core.waitForExit(5000);
  assert.equal(code, 0);
  assert.ok(performance.now() - sent < 1000, "an idle stop took a second or more");
});

// Run 1 compresses in place (its backup holds the original) and quits; run 2 includes the
// compressed image and compresses it in place again. The original must survive run 2's backup,
// and run 2's Restore puts back what run 2 backed up.
test("a backup left by an earlier run is kept, never overwritten", async () => {
  const dir = makeTempDir();
  const file = path.join(dir, "photo.jpg");
  const original = makeJpegWithMetadata(640, 480);
  fs.writeFileSync(file, original);

  async function compressInPlace(core, options = {}) {
    const progress = subscribe(core.client);
    await sleep(500);
    let images = [];
    for await (const m of core.client.include({ paths: [dir] })) images = m.images;
    await core.client.compress({ ids: images.map((i) => i.id), options });
    await waitFor(() => progress.events.some((e) => e.status !== Status.START), "the result");
    const result = progress.events.find((e) => e.status !== Status.START);
    assert.equal(result.status, Status.SUCCESS, result.error);
    return images[0].id;
  }

  const first = await startCore();
  await compressInPlace(first);
  const firstResult = fs.readFileSync(file);
  assert.ok(!firstResult.equals(original));
  await first.stop();

  const second = await restartCore(first.cacheDir);
  // A smaller target, so that the second run's result replaces the image again.
  const id = await compressInPlace(second, { targetSize: BigInt(Math.floor(firstResult.length / 2)) });
  const backups = path.join(first.cacheDir, "backup");
  const names = listNames(backups);
  const older = names.find((n) => /\.older-1$/.test(n));
  assert.ok(older, `no older backup among ${names.join(", ")}`);
  assert.ok(fs.readFileSync(path.join(backups, older)).equals(original), "the original is lost");
  await second.waitForStdoutLine((l) => l.includes(`kept as ${path.join(backups, older)}`));

  const { success } = await second.client.restore({ ids: [id] });
  assert.equal(success, true);
  assert.ok(fs.readFileSync(file).equals(firstResult), "Restore did not put back run 2's input");
  assert.ok(fs.readFileSync(path.join(backups, older)).equals(original), "the older backup went");
});
