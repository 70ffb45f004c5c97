// Restore asked while a batch of compressions runs: the records still waiting are taken off the
// queue and never compressed, the compressions already running end as they would (their events
// unchanged), every image is put back, and the call answers as soon as the running ones are done,
// not at the end of the batch.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { CompressProgressResponse_Status as Status } from "./gen/rpc_pb.js";
import { makeTempDir, startCore, subscribe, subscribed, waitFor, workerSlots } from "./harness.mjs";
import { encodeJpeg, photoPixels } from "./fixtures.mjs";

async function includeFolder(client, dir) {
  let last;
  for await (const message of client.include({ paths: [dir] })) last = message;
  return last.images;
}

test("restore of every id during a batch takes the waiting ones off the queue and answers after the running ones", async () => {
  // Debug logging: the service says how many compressions it runs at once.
  const core = await startCore({ env: { zub_debug: "1" } });
  const { client } = core;
  const slots = await workerSlots(core);
  // Six rounds of work for the slots; each compression takes a few hundred milliseconds, so the
  // run as a whole takes several times as long as any one of its compressions.
  const count = 6 * slots;
  const dir = makeTempDir();
  const original = encodeJpeg(1600, 1200, photoPixels(1600, 1200), { quality: 95 });
  const files = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(dir, `${String(i).padStart(3, "0")}.jpg`);
    fs.writeFileSync(file, original);
    files.push(file);
  }
  const sub = subscribe(client);
  await subscribed(core);
  const images = await includeFolder(client, dir);
  assert.equal(images.length, count);
  const ids = images.map((image) => image.id);
  const starts = () => sub.events.filter((e) => e.status === Status.START);

  await client.compress({ ids });
  await waitFor(() => starts().length >= slots, "the first round to start", 60000);
  const askedAt = performance.now();
  const answer = await client.restore({ ids });
  const answeredAt = performance.now();
  assert.equal(answer.success, true);

  // Every compression that started has ended (its events may still be on their way).
  await waitFor(
    () => sub.events.length === 2 * starts().length,
    "the final event of every started compression",
  );
  const started = new Set(starts().map((e) => e.id));
  assert.ok(started.size < count, `all ${count} were compressed`);
  // The events of each record: none for one that never ran, START then SUCCESS for one that did.
  const durations = [];
  for (const id of ids) {
    const own = sub.events.filter((e) => e.id === id);
    if (!started.has(id)) {
      assert.deepEqual(own, [], `record ${id} never ran but sent events`);
      continue;
    }
    assert.deepEqual(
      own.map((e) => e.status),
      [Status.START, Status.SUCCESS],
      `events of record ${id}`,
    );
    const at = (status) =>
      sub.arrivals[sub.events.findIndex((e) => e.id === id && e.status === status)];
    durations.push(at(Status.SUCCESS) - at(Status.START));
  }
  // The restore waited for the compressions running when it came, not for the batch: the last of
  // the compressions it waited for ended within the round under way, where the batch had five more
  // rounds to go. (After them it puts back one image per compression that ran, which takes longer
  // the more slots there are: that part is not bounded here.) Rounds, not a fixed time: on a loaded
  // machine every compression is slower alike.
  durations.sort((a, b) => a - b);
  const median = durations[Math.floor(durations.length / 2)];
  const lastEnd = Math.max(
    ...sub.events.map((e, i) => (e.status === Status.START ? -Infinity : sub.arrivals[i])),
  );
  const waitedForRunning = lastEnd - askedAt;
  assert.ok(
    waitedForRunning < (count / slots - 1) * median,
    `the compressions running at the restore ended ${waitedForRunning.toFixed(0)} ms after it was ` +
      `asked; a compression took ${median.toFixed(0)} ms (median), the batch had ` +
      `${count / slots - 1} rounds to go; ${started.size} of ${count} started; the restore ` +
      `answered after ${(answeredAt - askedAt).toFixed(0)} ms`,
  );

  // No compression started after the manager took the records: the service logs each start, and
  // the restore's taking of the records, in the order they happened.
  const lines = core.stdoutLines;
  const taken = lines.findIndex((line) => line.includes("[task] restore: "));
  assert.ok(taken >= 0, `no restore line in:\n${core.stdoutText}`);
  assert.match(lines[taken], new RegExp(`\\[task\\] restore: ${count} asked, \\d+ off the queue`));
  const startLines = lines.filter((line) => line.includes("[task] compress ... "));
  assert.equal(startLines.length, started.size);
  assert.ok(
    lines.slice(taken).every((line) => !line.includes("[task] compress ... ")),
    `a compression started after the restore took its records:\n${lines.slice(taken).join("\n")}`,
  );

  // Every image is its original again, nothing else is in the folder and no backup is left.
  for (const file of files) assert.ok(fs.readFileSync(file).equals(original), `${file} restored`);
  assert.deepEqual(fs.readdirSync(dir).sort(), files.map((f) => path.basename(f)));
  const backups = path.join(core.cacheDir, "backup");
  assert.deepEqual(fs.existsSync(backups) ? fs.readdirSync(backups) : [], []);

  // A record that was taken off the queue is compressed when it is asked for again.
  const never = ids.find((id) => !started.has(id));
  const before = sub.events.length;
  await client.compress({ ids: [never] });
  await waitFor(() => sub.events.length === before + 2, "the new compression");
  assert.deepEqual(
    sub.events.slice(before).map((e) => [e.id, e.status]),
    [
      [never, Status.START],
      [never, Status.SUCCESS],
    ],
  );
  await sub.stop();
});
