// imgc and the history of in-place compressions, end to end with the real service and encoders:
// the hint after an in-place run, --history, --restore and --forget from later runs (tables, JSON,
// exit statuses), sizes such as 0.1M and .5M, and a Ctrl-C that lands while a compression is
// finishing: its outcome still reaches the table, because the service sends every outcome before
// it ends the progress stream.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { ENCODERS_DIR, makeTempDir, sleep, waitFor } from "./harness.mjs";
import { encodeJpeg, listNames, makePng, photoPixels } from "./fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const IMGC_BIN = process.env.IMGC_BIN || path.resolve(here, "../../build-test/imgc");
const CORE_BIN = process.env.CORE_BIN || path.resolve(here, "../../build-test/core");

function serviceArgs(cacheDir, binDir = ENCODERS_DIR) {
  return ["--core", CORE_BIN, "--bin-dir", binDir, "--cache-dir", cacheDir];
}

function startImgc(args, { cwd } = {}) {
  const child = spawn(IMGC_BIN, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, stdout: "", stderr: "" };
  child.stdout.setEncoding("utf8").on("data", (c) => (run.stdout += c));
  child.stderr.setEncoding("utf8").on("data", (c) => (run.stderr += c));
  run.done = new Promise((resolve) =>
    child.on("close", (code, signal) => resolve({ code, signal, stdout: run.stdout, stderr: run.stderr })),
  );
  return run;
}

async function imgc(args, { cwd, timeoutMs = 60000 } = {}) {
  const run = startImgc(args, { cwd });
  const timer = setTimeout(() => run.child.kill("SIGKILL"), timeoutMs);
  const result = await run.done;
  clearTimeout(timer);
  assert.notEqual(result.signal, "SIGKILL", `imgc ${args.join(" ")} did not end in time`);
  return result;
}

/** The summary table's rows by file name: { before, after, saving, note }. */
function tableRows(stdout) {
  const rows = {};
  for (const line of stdout.split("\n")) {
    const m = /^\s*(\d+)\s{2}(\S+)\s{2}\s*(\S+ \S+|-)\s{2}\s*(\S+ \S+|-)\s{2}\s*(\S+)(?:\s{2}(.*))?$/.exec(line);
    if (m) rows[path.basename(m[2])] = { before: m[3], after: m[4], saving: m[5], note: m[6] ?? "" };
  }
  return rows;
}

test("later runs list, restore and forget what an in-place run replaced", async () => {
  const dir = makeTempDir("imgc-history-");
  const cache = makeTempDir("imgc-cache-");
  const originals = {
    "a.jpg": encodeJpeg(320, 240, photoPixels(320, 240), { quality: 95 }),
    "b.png": makePng(160, 120),
  };
  for (const [name, bytes] of Object.entries(originals)) fs.writeFileSync(path.join(dir, name), bytes);
  const service = serviceArgs(cache);

  let run = await imgc([...service, dir]);
  assert.equal(run.code, 0, run.stderr);
  assert.ok(run.stdout.includes(`The originals are kept in ${path.join(cache, "originals")}.`), run.stdout);
  assert.ok(run.stdout.includes(`imgc --cache-dir ${cache} --restore ${dir}\n`), run.stdout);

  run = await imgc([...service, "--history", "--json", dir]);
  assert.equal(run.code, 0, run.stderr);
  const listed = JSON.parse(run.stdout).entries;
  assert.deepEqual(listed.map((e) => [path.basename(e.path), e.state]).sort(), [["a.jpg", "replaced"], ["b.png", "replaced"]]);
  for (const entry of listed) {
    assert.equal(entry.before, originals[path.basename(entry.path)].length, entry.path);
    assert.equal(entry.after, fs.statSync(entry.path).size, entry.path);
  }
  run = await imgc([...service, "--history"], { cwd: dir });
  assert.equal(run.code, 0, run.stderr);
  assert.match(run.stdout, /^date +file +before +after +state$/m);
  assert.match(run.stdout, /^\d{4}-\d\d-\d\d \d\d:\d\d  a\.jpg  .* replaced$/m);
  assert.match(run.stdout, /^2 entries; 2 originals kept \(/m);

  // A file changed since is refused and left as it is; the others come back.
  const edited = Buffer.concat([fs.readFileSync(path.join(dir, "b.png")), Buffer.from("edited")]);
  fs.writeFileSync(path.join(dir, "b.png"), edited);
  run = await imgc([...service, "--restore", dir], { cwd: dir });
  assert.equal(run.code, 1, run.stdout + run.stderr);
  assert.match(run.stdout, /^restored  a\.jpg$/m);
  assert.match(run.stdout, new RegExp(`^refused   b\\.png: .*its original is kept at ${path.join(cache, "originals")}/`, "m"));
  assert.ok(fs.readFileSync(path.join(dir, "a.jpg")).equals(originals["a.jpg"]));
  assert.ok(fs.readFileSync(path.join(dir, "b.png")).equals(edited));
  run = await imgc([...service, "--restore", "--json", dir]);
  assert.equal(run.code, 1);
  const doc = JSON.parse(run.stdout);
  assert.deepEqual(doc.files.map((f) => [path.basename(f.path), f.status]), [["b.png", "refused"]]);
  assert.ok(fs.readFileSync(doc.files[0].kept).equals(originals["b.png"]));
  assert.deepEqual([doc.restored, doc.refused], [0, 1]);

  run = await imgc(["--restore"]);
  assert.equal(run.code, 2);
  assert.match(run.stderr, /--restore needs the files or folders/);

  // Forget: the kept originals go, the files stay as they are.
  run = await imgc([...service, "--forget", dir]);
  assert.equal(run.code, 0, run.stderr);
  assert.match(run.stdout, /^Forgot the originals of 2 images; freed \d/m);
  run = await imgc([...service, "--forget", "--json", dir]);
  assert.deepEqual(JSON.parse(run.stdout), { files: [], freed: 0 });
  assert.deepEqual(listNames(path.join(cache, "originals")), []);
  assert.ok(fs.readFileSync(path.join(dir, "b.png")).equals(edited));
  run = await imgc([...service, "--history", "--json", dir]);
  assert.deepEqual(JSON.parse(run.stdout).entries, []);
  run = await imgc([...service, "--restore", dir]);
  assert.equal(run.code, 0);
  assert.match(run.stdout, /^Nothing to restore/);
});

test("--target-size takes 0.1M and .5M", async () => {
  const dir = makeTempDir("imgc-sizes-");
  const cache = makeTempDir("imgc-cache-");
  const file = path.join(dir, "photo.jpg");
  fs.writeFileSync(file, encodeJpeg(1200, 900, photoPixels(1200, 900, 7), { quality: 95 }));
  assert.ok(fs.statSync(file).size > 0.1 * 1024 * 1024);
  let run = await imgc([...serviceArgs(cache), "--target-size", "0.1M", dir]);
  assert.equal(run.code, 0, run.stderr);
  assert.ok(fs.statSync(file).size <= Math.floor(0.1 * 1024 * 1024), `${fs.statSync(file).size} bytes`);
  const other = makeTempDir("imgc-sizes-");
  fs.writeFileSync(path.join(other, "photo.jpg"), encodeJpeg(1200, 900, photoPixels(1200, 900, 8), { quality: 95 }));
  run = await imgc([...serviceArgs(cache), "--target-size=.5M", "--json", other]);
  assert.equal(run.code, 0, run.stderr);
  assert.ok(fs.statSync(path.join(other, "photo.jpg")).size <= 512 * 1024);
  assert.match(JSON.parse(run.stdout).files[0].status, /^(compressed|unchanged)$/);
});

// The compression's last step is held at the history's database (another process holds it busy)
// while imgc is stopped: the service stops with it under way, and its outcome must still arrive.
test("Ctrl-C while a compression finishes: it is reported as finished", async () => {
  const dir = makeTempDir("imgc-finish-");
  const cache = makeTempDir("imgc-cache-");
  const bin = makeTempDir("imgc-bin-");
  const marks = makeTempDir("imgc-marks-");
  for (const name of fs.readdirSync(ENCODERS_DIR)) fs.copyFileSync(path.join(ENCODERS_DIR, name), path.join(bin, name));
  fs.copyFileSync(path.join(ENCODERS_DIR, "cjpeg-mod"), path.join(bin, "cjpeg-real"));
  fs.chmodSync(path.join(bin, "cjpeg-real"), 0o755);
  fs.writeFileSync(
    path.join(bin, "cjpeg-mod"),
    `#!/bin/sh\ntouch '${marks}/started'\nwhile [ ! -e '${marks}/go' ]; do sleep 0.02; done\n` +
      `'${bin}/cjpeg-real' "$@"\nstatus=$?\ntouch '${marks}/done'\nexit $status\n`,
    { mode: 0o755 },
  );
  const original = encodeJpeg(480, 360, photoPixels(480, 360, 9), { quality: 95 });
  fs.writeFileSync(path.join(dir, "photo.jpg"), original);

  const run = startImgc([...serviceArgs(cache, bin), dir]);
  await waitFor(() => fs.existsSync(path.join(marks, "started")), "the encoder to start", 30000);
  // The history's database held busy by another process, as a tool reading it would.
  const holder = spawn("sqlite3", [path.join(cache, "history.db")], { stdio: ["pipe", "pipe", "pipe"] });
  let holderOut = "";
  holder.stdout.setEncoding("utf8").on("data", (c) => (holderOut += c));
  holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
  await waitFor(() => holderOut.includes("locked"), "the database lock");
  fs.writeFileSync(path.join(marks, "go"), "");
  await waitFor(() => fs.existsSync(path.join(marks, "done")), "the encoder to finish", 30000);
  await sleep(100);
  run.child.kill("SIGINT");
  await sleep(400); // the service is stopping; the compression waits for the database
  holder.stdin.end("COMMIT;\n.quit\n");
  const timer = setTimeout(() => run.child.kill("SIGKILL"), 15000);
  const { code, stdout, stderr } = await run.done;
  clearTimeout(timer);
  assert.equal(code, 130, stderr);
  const now = fs.readFileSync(path.join(dir, "photo.jpg"));
  assert.ok(!now.equals(original), "the compression did not finish on disk");
  const row = tableRows(stdout)["photo.jpg"];
  assert.ok(row, stdout);
  assert.notEqual(row.note, "unfinished", `reported unfinished although it finished:\n${stdout}`);
  assert.match(row.saving, /%$/, stdout);
});
