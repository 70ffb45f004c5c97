// The history of in-place compressions across runs of the real service with the real encoders:
// a later process lists, restores (bytes, mode and dates back; a file changed since refused and
// left untouched) and forgets; two runs on one file bring back the first original; a SIGKILL in
// the middle of a run loses nothing; results, backups and restored files keep the image's dates;
// one service per cache folder.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { Code } from "@connectrpc/connect";

import {
  CompressProgressResponse_Status as Status,
  HistoryEntry_State as State,
  HistoryOutcome_Verdict as Verdict,
} from "./gen/rpc_pb.js";
import {
  makeTempDir,
  parseLogLine,
  restartCore,
  runCore,
  startCore,
  subscribeAndSettle,
  waitFor,
} from "./harness.mjs";
import {
  WORKING_NAME,
  backupName,
  encodeJpeg,
  listNames,
  makeGif,
  makeJpegWithMetadata,
  makePng,
  photoPixels,
} from "./fixtures.mjs";

const bytes = (text) => Buffer.from(text);
const text = (field) => Buffer.from(field).toString();

// 2020-01-02 03:04:05.123456789 UTC (modified) and a day later (accessed): no run makes these.
const MODIFIED = "2020-01-02 03:04:05.123456789";
const ACCESSED = "2020-01-03 03:04:05.987654321";

/** Sets both dates to the nanosecond (node's utimes goes through a double). */
function setOldDates(file) {
  execFileSync("touch", ["-m", "-d", `${MODIFIED} UTC`, file]);
  execFileSync("touch", ["-a", "-d", `${ACCESSED} UTC`, file]);
}

/** The dates and mode of a file, to the nanosecond, without reading it. */
function facts(file) {
  const s = fs.statSync(file, { bigint: true });
  return { mtime: s.mtimeNs, atime: s.atimeNs, mode: Number(s.mode & 0o7777n) };
}

const OLD = (() => {
  const dir = makeTempDir("history-dates-");
  const probe = path.join(dir, "probe");
  fs.writeFileSync(probe, "");
  setOldDates(probe);
  const { mtime, atime } = facts(probe);
  fs.rmSync(dir, { recursive: true });
  return { mtime, atime };
})();

/** A folder of images of every kind, each with its own mode and the old dates. */
function imageFolder(dir = makeTempDir("history-src-")) {
  const files = {
    "photo.jpg": makeJpegWithMetadata(640, 480),
    "shot.png": makePng(160, 120),
    "anim.gif": makeGif(80, 50, { frames: 3 }),
  };
  const modes = { "photo.jpg": 0o640, "shot.png": 0o600, "anim.gif": 0o644 };
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, content);
    fs.chmodSync(file, modes[name]);
    setOldDates(file);
  }
  return { dir, files, modes };
}

/** Includes `dir` (new images only) and compresses them with `options`; resolves with the final
 * events by file name, and the ids under `ids`. */
async function compressAll(core, dir, options = {}) {
  const progress = await subscribeAndSettle(core.client);
  let images = [];
  for await (const m of core.client.include({ paths: [dir] })) images = m.images;
  assert.ok(images.length > 0, `nothing new to compress in ${dir}`);
  await core.client.compress({ ids: images.map((i) => i.id), options });
  await waitFor(() => progress.results().length === images.length, "every result", 60000);
  progress.stop();
  const byName = {};
  for (const image of images) {
    byName[path.basename(image.path)] = progress.results().find((e) => e.id === image.id);
  }
  Object.defineProperty(byName, "ids", { value: images.map((i) => i.id) });
  return byName;
}

const history = async (core, paths = []) =>
  (await core.client.history({ paths: paths.map(bytes) })).entries;
const restore = async (core, paths) =>
  (await core.client.restoreHistory({ paths: paths.map(bytes) })).outcomes;

test("a later run restores every original: bytes, mode and dates back, nothing left beside", async () => {
  const { dir, files, modes } = imageFolder();
  const first = await startCore();
  const results = await compressAll(first, dir);
  for (const [name, event] of Object.entries(results)) {
    assert.equal(event.status, Status.SUCCESS, `${name}: ${event.error}`);
    const file = path.join(dir, name);
    assert.ok(!fs.readFileSync(file).equals(files[name]), `${name} was compressed`);
  }
  const cache = first.cacheDir;
  await first.stop();

  const second = await restartCore(cache);
  const entries = await history(second, [dir]);
  assert.deepEqual(entries.map((e) => path.basename(text(e.path))).sort(), Object.keys(files).sort());
  for (const entry of entries) {
    const name = path.basename(text(entry.path));
    assert.equal(entry.state, State.REPLACED, name);
    assert.equal(entry.before, BigInt(files[name].length), `${name}: size before`);
    assert.equal(entry.after, BigInt(fs.statSync(text(entry.path)).size), `${name}: size after`);
    assert.ok(fs.readFileSync(text(entry.kept)).equals(files[name]), `${name}: the kept original`);
  }

  const outcomes = await restore(second, [dir]);
  assert.deepEqual(
    outcomes.map((o) => [path.basename(text(o.path)), o.verdict, o.text]).sort(),
    Object.keys(files).sort().map((name) => [name, Verdict.RESTORED, ""]),
  );
  for (const [name, original] of Object.entries(files)) {
    const file = path.join(dir, name);
    const now = facts(file); // before reading it: a read moves the access time
    assert.deepEqual(now, { ...OLD, mode: modes[name] }, `${name}: mode and dates`);
    assert.ok(fs.readFileSync(file).equals(original), `${name}: the original's bytes`);
  }
  assert.deepEqual(listNames(dir), Object.keys(files).sort(), "nothing beside the images");
  assert.deepEqual(listNames(path.join(cache, "originals")), [], "kept originals left");
  assert.ok((await history(second, [dir])).every((e) => e.state === State.RESTORED));
  // Asked again: nothing left to put back.
  assert.deepEqual(await restore(second, [dir]), []);
});

test("results, backups and restored files keep the image's dates; results elsewhere too", async () => {
  const core = await startCore();

  // Into another folder: the sources stay, the results carry their modification time.
  const elsewhere = imageFolder();
  const out = makeTempDir("history-out-");
  for (const event of Object.values(await compressAll(core, elsewhere.dir, { outputDir: out }))) {
    assert.equal(event.status, Status.SUCCESS, event.error);
  }
  for (const name of Object.keys(elsewhere.files)) {
    assert.equal(facts(path.join(out, name)).mtime, OLD.mtime, `${name} in the output folder`);
  }

  // In place: the result and the backup keep the image's mode and both dates.
  const { dir, files, modes } = imageFolder();
  const results = await compressAll(core, dir);
  for (const [name, event] of Object.entries(results)) {
    assert.equal(event.status, Status.SUCCESS, `${name}: ${event.error}`);
    const file = path.join(dir, name);
    assert.deepEqual(facts(file), { ...OLD, mode: modes[name] }, `${name}: the result`);
    const backup = path.join(core.cacheDir, "backup", backupName(file));
    assert.deepEqual(facts(backup), { ...OLD, mode: modes[name] }, `${name}: the backup`);
  }
  // The in-run Restore gives them back too, and marks the history's entries restored.
  assert.equal((await core.client.restore({ ids: results.ids })).success, true);
  for (const [name, original] of Object.entries(files)) {
    const file = path.join(dir, name);
    assert.deepEqual(facts(file), { ...OLD, mode: modes[name] }, `${name}: restored in the run`);
    assert.ok(fs.readFileSync(file).equals(original));
  }
  const entries = await history(core, [dir]);
  assert.equal(entries.length, 3);
  assert.ok(entries.every((e) => e.state === State.RESTORED), "entries not marked restored");

  // Converted to WebP in place: NAME.webp keeps the dates; a later run puts the PNG back.
  const webpDir = makeTempDir("history-webp-");
  fs.copyFileSync(path.join(dir, "shot.png"), path.join(webpDir, "shot.png"));
  fs.chmodSync(path.join(webpDir, "shot.png"), 0o644);
  setOldDates(path.join(webpDir, "shot.png"));
  const webp = await compressAll(core, webpDir, { format: "webp_lossy" });
  assert.equal(webp["shot.png"].status, Status.SUCCESS, webp["shot.png"].error);
  assert.deepEqual(listNames(webpDir), ["shot.png.webp"]);
  assert.equal(facts(path.join(webpDir, "shot.png.webp")).mtime, OLD.mtime);
  const cache = core.cacheDir;
  await core.stop();
  const next = await restartCore(cache);
  const outcomes = await restore(next, [webpDir]);
  assert.deepEqual(outcomes.map((o) => o.verdict), [Verdict.RESTORED], outcomes[0]?.text);
  assert.deepEqual(listNames(webpDir), ["shot.png"]);
  assert.deepEqual(facts(path.join(webpDir, "shot.png")), { ...OLD, mode: 0o644 });
  assert.ok(fs.readFileSync(path.join(webpDir, "shot.png")).equals(files["shot.png"]));
});

test("a file changed between the runs is refused, left untouched, and its original stays kept", async () => {
  const { dir, files } = imageFolder();
  const first = await startCore();
  await compressAll(first, dir);
  const cache = first.cacheDir;
  await first.stop();
  const edited = Buffer.concat([fs.readFileSync(path.join(dir, "photo.jpg")), Buffer.from("edit")]);
  fs.writeFileSync(path.join(dir, "photo.jpg"), edited);

  const second = await restartCore(cache);
  const outcomes = await restore(second, [dir]);
  const byName = Object.fromEntries(outcomes.map((o) => [path.basename(text(o.path)), o]));
  const refused = byName["photo.jpg"];
  assert.equal(refused.verdict, Verdict.REFUSED);
  const kept = text(refused.kept);
  assert.ok(refused.text.includes(kept) && kept.startsWith(path.join(cache, "originals")), refused.text);
  assert.ok(fs.readFileSync(path.join(dir, "photo.jpg")).equals(edited), "the changed file was touched");
  assert.ok(fs.readFileSync(kept).equals(files["photo.jpg"]), "the original is not kept");
  for (const name of ["shot.png", "anim.gif"]) {
    assert.equal(byName[name].verdict, Verdict.RESTORED, name);
    assert.ok(fs.readFileSync(path.join(dir, name)).equals(files[name]));
  }
  assert.deepEqual(listNames(dir), Object.keys(files).sort());
});

test("two runs compressing the same file: a restore brings back the first original", async () => {
  const dir = makeTempDir("history-twice-");
  const file = path.join(dir, "photo.jpg");
  const original = encodeJpeg(800, 600, photoPixels(800, 600, 3), { quality: 95 });
  fs.writeFileSync(file, original);

  const first = await startCore();
  assert.equal((await compressAll(first, dir))["photo.jpg"].status, Status.SUCCESS);
  const firstResult = fs.readFileSync(file);
  const cache = first.cacheDir;
  await first.stop();
  const second = await restartCore(cache);
  const smaller = BigInt(Math.floor(firstResult.length / 2));
  const event = (await compressAll(second, dir, { targetSize: smaller }))["photo.jpg"];
  assert.equal(event.status, Status.SUCCESS, event.error);
  assert.ok(fs.statSync(file).size < firstResult.length, "the second run replaced the first result");
  await second.stop();

  const third = await restartCore(cache);
  const entries = await history(third, [file]);
  assert.equal(entries.length, 1, "one entry for the image");
  assert.equal(entries[0].before, BigInt(original.length));
  assert.deepEqual((await restore(third, [dir])).map((o) => o.verdict), [Verdict.RESTORED]);
  assert.ok(fs.readFileSync(file).equals(original), "not the camera's original");
});

test("a SIGKILL during a run, then a restore: every image its original, nothing beside them", async (t) => {
  const dir = makeTempDir("history-kill-");
  const originals = {};
  for (let i = 0; i < 12; i++) {
    const name = i % 2 ? `p${i}.png` : `j${i}.jpg`;
    originals[name] = i % 2 ? makePng(300, 220, { seed: 40 + i }) : encodeJpeg(480, 360, photoPixels(480, 360, 40 + i), { quality: 95 });
    fs.writeFileSync(path.join(dir, name), originals[name]);
  }
  const core = await startCore();
  const progress = await subscribeAndSettle(core.client);
  let images = [];
  for await (const m of core.client.include({ paths: [dir] })) images = m.images;
  await core.client.compress({ ids: images.map((i) => i.id) });
  // Some finished, others under way.
  await waitFor(() => progress.results().length >= 2, "the first results", 60000);
  core.expectExit = true;
  core.killServiceOnly();
  await core.waitForExit();
  const finished = progress.results().filter((e) => e.status === Status.SUCCESS).length;
  t.diagnostic(`${finished} of ${images.length} compressions had finished at the kill`);

  const next = await restartCore(core.cacheDir);
  const outcomes = await restore(next, [dir]);
  assert.ok(outcomes.length >= finished, `${outcomes.length} entries for ${finished} results`);
  for (const outcome of outcomes) {
    assert.equal(outcome.verdict, Verdict.RESTORED, `${text(outcome.path)}: ${outcome.text}`);
  }
  for (const [name, original] of Object.entries(originals)) {
    assert.ok(fs.readFileSync(path.join(dir, name)).equals(original), `${name} is not its original`);
  }
  assert.deepEqual(listNames(dir), Object.keys(originals).sort(), "files left beside the images");
  assert.deepEqual(listNames(path.join(core.cacheDir, "originals")), []);
});

test("forget deletes the kept originals and says what it freed; the files stay", async () => {
  const { dir, files } = imageFolder();
  const first = await startCore();
  await compressAll(first, dir);
  const cache = first.cacheDir;
  await first.stop();
  const results = Object.fromEntries(Object.keys(files).map((n) => [n, fs.readFileSync(path.join(dir, n))]));

  const second = await restartCore(cache);
  const answer = await second.client.forgetHistory({ paths: [bytes(dir)] });
  assert.deepEqual(answer.paths.map((p) => path.basename(text(p))).sort(), Object.keys(files).sort());
  const total = Object.values(files).reduce((sum, b) => sum + b.length, 0);
  assert.equal(answer.freedBytes, BigInt(total), "the originals' bytes");
  assert.deepEqual(listNames(path.join(cache, "originals")), []);
  assert.deepEqual(listNames(path.join(cache, "backup")), []);
  for (const [name, result] of Object.entries(results)) {
    assert.ok(fs.readFileSync(path.join(dir, name)).equals(result), `${name} changed`);
  }
  assert.deepEqual(await history(second, [dir]), []);
  assert.deepEqual(await restore(second, [dir]), []);
});

test("paths are matched at separators and must be absolute", async () => {
  const base = makeTempDir("history-paths-");
  for (const sub of ["a", "ab"]) {
    fs.mkdirSync(path.join(base, sub));
    fs.writeFileSync(path.join(base, sub, "x.png"), makePng(160, 120));
  }
  const core = await startCore();
  await compressAll(core, base);
  assert.deepEqual((await history(core, [path.join(base, "a")])).map((e) => text(e.path)), [path.join(base, "a", "x.png")]);
  assert.equal((await history(core, [path.join(base, "a", "..", "ab", ".")])).length, 1, "cleaned");
  assert.equal((await history(core)).length, 2);
  await assert.rejects(core.client.history({ paths: [bytes("relative/x.png")] }), (err) => {
    assert.match(err.message, /not an absolute path/);
    return true;
  });
  // Restoring or forgetting without paths is refused, not taken as every entry.
  for (const [call, what] of [
    [() => core.client.restoreHistory({ paths: [] }), "restore"],
    [() => core.client.forgetHistory({ paths: [] }), "forget"],
  ]) {
    await assert.rejects(call(), (err) => {
      assert.equal(err.code, Code.InvalidArgument);
      assert.match(err.message, new RegExp(`no paths given to ${what}`));
      return true;
    });
  }
  assert.equal((await history(core)).length, 2, "nothing was restored or forgotten");
  assert.equal(fs.readdirSync(path.join(core.cacheDir, "originals")).length, 2);
});

test("a second service on the same cache folder stops at once with a clear failure", async () => {
  const core = await startCore();
  const run = await runCore([`-port=0`, `-cacheDir=${core.cacheDir}`]);
  assert.equal(run.code, 1, run.stdout);
  const fatal = run.stdoutLines.map(parseLogLine).filter((e) => e?.level === "FATAL");
  assert.equal(fatal.length, 1, run.stdout);
  assert.match(fatal[0].rest, new RegExp(`in use by another service \\(pid ${core.pid}\\)`));
  // The first one goes on.
  assert.deepEqual(await history(core), []);
  assert.deepEqual(listNames(core.cacheDir).filter((n) => WORKING_NAME.test(n)), []);
});
