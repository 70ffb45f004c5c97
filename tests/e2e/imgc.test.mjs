// The command-line client end to end: `imgc` starts the real service with the real encoders (or
// uses one that runs), compresses folders in place, into another folder, to WebP, to AVIF,
// losslessly, to a target size and one by one, reports in a table or as JSON, exits with the documented statuses, stops
// cleanly on Ctrl-C, and puts originals back when asked through a terminal.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  ENCODERS_DIR,
  alive,
  childPids,
  makeTempDir,
  sleep,
  startCore,
  waitFor,
} from "./harness.mjs";
import {
  WORKING_NAME,
  backupName,
  decodeAvif,
  decodeImage,
  encodeJpeg,
  gifFrames,
  jpegPixels,
  listNames,
  makeGif,
  makePng,
  photoPixels,
  pngPixels,
} from "./fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const IMGC_BIN = process.env.IMGC_BIN || path.resolve(here, "../../build-test/imgc");
const CORE_BIN = process.env.CORE_BIN || path.resolve(here, "../../build-test/core");

const typeOf = (name) => path.extname(name).slice(1);

/** Writes the mixed folder: a JPEG, a PNG, an animated GIF and a PNG no encoder can shrink. */
function mixedFolder(dir = makeTempDir("imgc-src-")) {
  const files = {
    "a.jpg": encodeJpeg(320, 240, photoPixels(320, 240), { quality: 95 }),
    "b.png": makePng(160, 120),
    "c.gif": makeGif(80, 50, { frames: 3 }),
    "tiny.png": makePng(1, 1),
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
  return { dir, files };
}

/** A JPEG whose header promises an image that is not there. */
const CORRUPT_JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(100, 7)]);

/** The arguments that make imgc start the service under test with a cache folder of the test. */
function serviceArgs(cacheDir) {
  return ["--core", CORE_BIN, "--bin-dir", ENCODERS_DIR, "--cache-dir", cacheDir];
}

/** Starts imgc; `done` resolves with { code, signal, stdout, stderr }. */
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

/** Table rows by file name: { row, before, after, saving, note }. */
function tableRows(stdout) {
  const rows = {};
  for (const line of stdout.split("\n")) {
    const m = /^\s*(\d+)\s{2}(\S+)\s{2}\s*(\S+ \S+|-)\s{2}\s*(\S+ \S+|-)\s{2}\s*(\S+)(?:\s{2}(.*))?$/.exec(line);
    if (m) rows[path.basename(m[2])] = { row: Number(m[1]), before: m[3], after: m[4], saving: m[5], note: m[6] ?? "" };
  }
  return rows;
}

/** Sizes the way the table shows them (binary units, three significant digits). */
function shownSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KiB", "MiB", "GiB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1000 && unit + 1 < units.length) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(value < 10 ? 2 : value < 100 ? 1 : 0)} ${units[unit]}`;
}

function assertNoWorkingFiles(dir) {
  const left = listNames(dir).filter((name) => WORKING_NAME.test(name) || name.includes(".imgc-"));
  assert.deepEqual(left, [], `working files left in ${dir}`);
}

test("in place: the table shows the sizes on disk, backups hold the originals, tiny stays", async () => {
  const { dir, files } = mixedFolder();
  const cache = makeTempDir("imgc-cache-");
  const { code, stdout, stderr } = await imgc([...serviceArgs(cache), dir]);
  assert.equal(code, 0, stderr);
  assert.equal(stderr, "");
  const rows = tableRows(stdout);
  assert.deepEqual(Object.keys(rows).sort(), Object.keys(files).sort(), stdout);
  for (const [name, original] of Object.entries(files)) {
    const file = path.join(dir, name);
    const now = fs.readFileSync(file);
    assert.equal(rows[name].before, shownSize(original.length), `${name} before`);
    assert.equal(rows[name].after, shownSize(now.length), `${name} after`);
    if (name === "tiny.png") {
      assert.deepEqual(now, original, "a larger result leaves the original");
      assert.equal(rows[name].note, "result would be larger; kept the original");
      continue;
    }
    assert.ok(now.length < original.length, `${name} is smaller`);
    decodeImage(file, typeOf(name));
    assert.deepEqual(fs.readFileSync(path.join(cache, "backup", backupName(file))), original);
  }
  assert.match(stdout, /total \(4 files\).*3 compressed, 1 unchanged/);
  assertNoWorkingFiles(dir);
});

test("into another folder, to WebP, and to a target size", async () => {
  const cache = makeTempDir("imgc-cache-");
  const { dir, files } = mixedFolder();
  const out = path.join(makeTempDir("imgc-out-"), "new", "folder");

  // -o: the sources stay as they are, the results land in the new folder, nothing is backed up.
  let run = await imgc([...serviceArgs(cache), "-o", out, dir]);
  assert.equal(run.code, 0, run.stderr);
  for (const [name, original] of Object.entries(files)) {
    assert.deepEqual(fs.readFileSync(path.join(dir, name)), original, `${name} untouched`);
  }
  for (const name of ["a.jpg", "b.png", "c.gif"]) {
    const result = path.join(out, name);
    assert.ok(fs.statSync(result).size < files[name].length, name);
    decodeImage(result, typeOf(name));
  }
  assert.ok(!fs.existsSync(path.join(cache, "backup")) || fs.readdirSync(path.join(cache, "backup")).length === 0);

  // --webp in place: NAME.webp beside, the source gone into the backup.
  const webpDir = makeTempDir("imgc-webp-");
  fs.writeFileSync(path.join(webpDir, "b.png"), files["b.png"]);
  run = await imgc([...serviceArgs(cache), "--webp", webpDir]);
  assert.equal(run.code, 0, run.stderr);
  const webp = fs.readFileSync(path.join(webpDir, "b.png.webp"));
  assert.equal(webp.toString("latin1", 0, 4), "RIFF");
  assert.equal(webp.toString("latin1", 8, 12), "WEBP");
  assert.deepEqual(listNames(webpDir), ["b.png.webp"]);
  assert.deepEqual(fs.readFileSync(path.join(cache, "backup", backupName(path.join(webpDir, "b.png")))), files["b.png"]);

  // --target-size with --size: the JPEG comes out no larger than asked for.
  const big = makeTempDir("imgc-target-");
  const photo = encodeJpeg(1200, 900, photoPixels(1200, 900, 5), { quality: 95 });
  fs.writeFileSync(path.join(big, "photo.jpg"), photo);
  run = await imgc([...serviceArgs(cache), "--target-size", "40k", "--size", "800x600", big]);
  assert.equal(run.code, 0, run.stderr);
  const sized = fs.statSync(path.join(big, "photo.jpg")).size;
  assert.ok(sized <= 40 * 1024, `${sized} bytes for a 40k target`);
  assert.ok(sized < photo.length);
});

test("--avif in place with backups, --lossless into a folder with every pixel kept", async () => {
  const cache = makeTempDir("imgc-cache-");
  const { dir, files } = mixedFolder();

  // --avif: NAME.avif beside, read back at the source's size; the animated GIF is refused.
  const avifDir = makeTempDir("imgc-avif-");
  for (const name of ["a.jpg", "b.png", "c.gif"]) fs.writeFileSync(path.join(avifDir, name), files[name]);
  let run = await imgc([...serviceArgs(cache), "--avif", avifDir]);
  assert.equal(run.code, 1, run.stderr);
  assert.deepEqual(listNames(avifDir), ["a.jpg.avif", "b.png.avif", "c.gif"]);
  assert.deepEqual(fs.readFileSync(path.join(avifDir, "c.gif")), files["c.gif"]);
  assert.match(run.stdout, /c\.gif/);
  for (const [name, size] of [["a.jpg", [320, 240]], ["b.png", [160, 120]]]) {
    const decoded = decodeAvif(path.join(avifDir, `${name}.avif`));
    assert.deepEqual([decoded.width, decoded.height], size, name);
    assert.deepEqual(fs.readFileSync(path.join(cache, "backup", backupName(path.join(avifDir, name)))), files[name]);
  }

  // --lossless -o: the sources untouched, the results show the same pixels.
  const out = makeTempDir("imgc-lossless-");
  run = await imgc([...serviceArgs(cache), "--lossless", "-o", out, dir]);
  assert.equal(run.code, 0, run.stderr);
  for (const [name, original] of Object.entries(files)) {
    assert.deepEqual(fs.readFileSync(path.join(dir, name)), original, `${name} untouched`);
  }
  const source = makeTempDir("imgc-lossless-src-");
  fs.writeFileSync(path.join(source, "a.jpg"), files["a.jpg"]);
  assert.ok(jpegPixels(path.join(out, "a.jpg")).equals(jpegPixels(path.join(source, "a.jpg"))), "a.jpg pixels");
  assert.ok(pngPixels(fs.readFileSync(path.join(out, "b.png"))).rgba.equals(pngPixels(files["b.png"]).rgba), "b.png pixels");
  const [gif, original] = [gifFrames(fs.readFileSync(path.join(out, "c.gif"))), gifFrames(files["c.gif"])];
  assert.equal(gif.frames.length, original.frames.length);
  gif.frames.forEach((frame, i) => assert.ok(frame.equals(original.frames[i]), `c.gif frame ${i}`));
  for (const name of ["a.jpg", "b.png", "c.gif"]) {
    assert.ok(fs.statSync(path.join(out, name)).size < files[name].length, `${name} is smaller`);
  }
});

test("--json: one document on stdout that matches the files; a corrupt JPEG fails the run", async () => {
  const { dir, files } = mixedFolder();
  fs.writeFileSync(path.join(dir, "broken.jpg"), CORRUPT_JPEG);
  const cache = makeTempDir("imgc-cache-");
  const { code, stdout, stderr } = await imgc([...serviceArgs(cache), "--json", dir]);
  assert.equal(code, 1, stderr);
  const doc = JSON.parse(stdout); // nothing else on stdout
  const byName = Object.fromEntries(doc.files.map((f) => [path.basename(f.path), f]));
  assert.deepEqual(Object.keys(byName).sort(), [...Object.keys(files), "broken.jpg"].sort());
  for (const [name, original] of Object.entries(files)) {
    const entry = byName[name];
    const size = fs.statSync(path.join(dir, name)).size;
    assert.equal(entry.path, path.join(dir, name));
    assert.equal(entry.before, original.length, name);
    assert.equal(entry.after, size, `${name}: after is the size on disk`);
    assert.equal(entry.status, name === "tiny.png" ? "unchanged" : "compressed", name);
    assert.equal(entry.error, name === "tiny.png" ? "COMPRESS_LARGER" : null, name);
  }
  assert.equal(byName["broken.jpg"].status, "failed");
  assert.equal(byName["broken.jpg"].after, null);
  assert.ok(byName["broken.jpg"].error.length > 0);
  assert.deepEqual(fs.readFileSync(path.join(dir, "broken.jpg")), CORRUPT_JPEG);
  const compressed = doc.files.filter((f) => f.status === "compressed");
  const unchanged = doc.files.filter((f) => f.status === "unchanged");
  assert.deepEqual(
    [doc.totals.files, doc.totals.compressed, doc.totals.unchanged, doc.totals.failed],
    [5, 3, 1, 1],
  );
  const before = [...compressed, ...unchanged].reduce((s, f) => s + f.before, 0);
  const after = [...compressed, ...unchanged].reduce((s, f) => s + f.after, 0);
  assert.deepEqual([doc.totals.before, doc.totals.after, doc.totals.saved], [before, after, before - after]);
  assert.equal(doc.interrupted, false);
});

test("--sync: one image at a time in place, no backup, a larger result never replaces", async () => {
  const { dir, files } = mixedFolder();
  const cache = makeTempDir("imgc-cache-");
  const { code, stdout, stderr } = await imgc([...serviceArgs(cache), "--sync", "--json", dir]);
  assert.equal(code, 0, stderr);
  const doc = JSON.parse(stdout);
  for (const entry of doc.files) {
    const name = path.basename(entry.path);
    const now = fs.readFileSync(entry.path);
    assert.equal(entry.after, now.length, name);
    if (name === "tiny.png") {
      assert.equal(entry.status, "unchanged");
      assert.deepEqual(now, files[name]);
    } else {
      assert.equal(entry.status, "compressed", name);
      assert.ok(now.length < files[name].length, name);
      decodeImage(entry.path, typeOf(name));
    }
  }
  const backups = path.join(cache, "backup");
  assert.ok(!fs.existsSync(backups) || fs.readdirSync(backups).length === 0, "no backups");
  assert.deepEqual(listNames(dir), Object.keys(files).sort());
  assert.deepEqual(fs.readdirSync(cache).filter((n) => n.startsWith("imgc-sync-")), []);
});

test("exit statuses: bad usage is 2 with one line on stderr, a missing path is 1", async () => {
  const dir = makeTempDir("imgc-usage-");
  const cases = [
    { args: ["--fast", dir], error: /unknown option --fast/ },
    { args: [], error: /no files or folders given/ },
    { args: ["--target-size", "lots", dir], error: /--target-size takes a size/ },
    { args: ["--target-size", "1.5", dir], error: /--target-size takes a size/ },
    { args: ["--size", "800x600", dir], error: /--size works only together with --target-size/ },
    { args: ["--target-size", "200k", "--size", "800", dir], error: /--size takes WxH/ },
    { args: ["--sync", "--webp", dir], error: /--sync/ },
    { args: ["--lossless", "--avif", dir], error: /--lossless cannot be combined with --avif/ },
    { args: ["--avif", "--target-size", "20k", dir], error: /--avif cannot be combined with --target-size/ },
    { args: ["--connect", "70000", dir], error: /--connect takes a port/ },
  ];
  for (const { args, error } of cases) {
    const { code, stdout, stderr } = await imgc(args);
    assert.equal(code, 2, `${args.join(" ")}: ${stderr}`);
    assert.equal(stdout, "");
    assert.match(stderr, error);
    assert.equal(stderr.trim().split("\n").length, 1, stderr);
  }
  const help = await imgc(["--help"]);
  assert.equal(help.code, 0);
  assert.match(help.stdout, /^Usage: imgc \[options\] PATH/);

  const missing = await imgc(["--cache-dir", dir, path.join(dir, "nothing-here")]);
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /nothing-here: no such file or directory/i);
});

test("Ctrl-C while compressing: the service stops, no working files, every image whole", async () => {
  const dir = makeTempDir("imgc-stop-");
  const cache = makeTempDir("imgc-cache-");
  const originals = {};
  for (let i = 0; i < 4; i++) {
    const name = `big${i}.png`;
    originals[name] = makePng(1400, 1000, { seed: 10 + i });
    fs.writeFileSync(path.join(dir, name), originals[name]);
  }
  const run = startImgc([...serviceArgs(cache), dir]);
  await waitFor(() => run.stdout.includes("4 images to compress"), "the scan", 30000);
  const [service] = childPids(run.child.pid);
  assert.ok(service, "imgc runs the service as its child");
  await sleep(400); // compressions under way
  run.child.kill("SIGINT");
  const timer = setTimeout(() => run.child.kill("SIGKILL"), 15000);
  const { code, signal, stdout, stderr } = await run.done;
  clearTimeout(timer);
  assert.equal(signal, null, "imgc ended by itself");
  assert.equal(code, 130, stderr);
  assert.ok(!alive(service), "the service is gone");
  assertNoWorkingFiles(dir);
  const rows = tableRows(stdout);
  assert.deepEqual(Object.keys(rows).sort(), Object.keys(originals).sort(), stdout);
  assert.ok(Object.values(rows).some((r) => r.note === "unfinished"), `stopped mid-way:\n${stdout}`);
  for (const [name, original] of Object.entries(originals)) {
    const file = path.join(dir, name);
    const now = fs.readFileSync(file);
    if (!now.equals(original)) {
      decodeImage(file, "png");
      assert.equal(rows[name].after, shownSize(now.length), `${name} is reported compressed`);
    } else {
      assert.match(rows[name].note, /unfinished|result would be larger/, name);
    }
  }
});

test("--connect uses a running service and leaves it running", async () => {
  const core = await startCore();
  const { dir, files } = mixedFolder();
  const { code, stdout, stderr } = await imgc(["--connect", String(core.port), "--json", dir]);
  assert.equal(code, 0, stderr);
  const doc = JSON.parse(stdout);
  assert.equal(doc.totals.compressed, 3);
  for (const name of ["a.jpg", "b.png", "c.gif"]) {
    const file = path.join(dir, name);
    assert.ok(fs.statSync(file).size < files[name].length, name);
    // The running service made the backups, in its own cache folder.
    assert.deepEqual(fs.readFileSync(path.join(core.cacheDir, "backup", backupName(file))), files[name]);
  }
  assert.ok(alive(core.pid), "the service still runs");
  assert.ok(core.stdoutText.includes("Compress ids:"), "the calls went to this service");

  const refused = await imgc(["--connect", String(core.port + 1 === 65536 ? 1 : core.port + 1), dir]);
  assert.equal(refused.code, 1);
  assert.match(refused.stderr, /no service on 127\.0\.0\.1/);
});

test("the service dying under imgc is noticed and reported", async () => {
  const dir = makeTempDir("imgc-death-");
  const cache = makeTempDir("imgc-cache-");
  for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(dir, `big${i}.png`), makePng(1400, 1000, { seed: 20 + i }));
  const run = startImgc([...serviceArgs(cache), dir]);
  await waitFor(() => run.stdout.includes("3 images to compress"), "the scan", 30000);
  const [service] = childPids(run.child.pid);
  process.kill(service, "SIGKILL");
  const timer = setTimeout(() => run.child.kill("SIGKILL"), 15000);
  const { code, signal, stderr, stdout } = await run.done;
  clearTimeout(timer);
  assert.equal(signal, null);
  assert.equal(code, 1, stdout);
  assert.match(stderr, /the service stopped unexpectedly \(killed by SIGKILL\)/);
});

test("the restore prompt on a terminal puts back the chosen original", async (t) => {
  if (spawnSync("script", ["--version"]).status !== 0) {
    t.skip("no `script` to give imgc a terminal");
    return;
  }
  const { dir, files } = mixedFolder();
  const cache = makeTempDir("imgc-cache-");
  const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;
  const command = [IMGC_BIN, ...serviceArgs(cache), dir].map(quote).join(" ");
  const child = spawn("script", ["-q", "-e", "-c", command, "/dev/null"], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.setEncoding("utf8").on("data", (c) => (output += c));
  child.stderr.setEncoding("utf8").on("data", (c) => (output += c));
  const done = new Promise((resolve) => child.on("close", (code) => resolve(code)));
  const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
  await waitFor(() => output.includes("Restore originals? [a]ll, [n]one, or numbers"), "the prompt", 50000);
  const rows = tableRows(output.replace(/\r/g, "\n"));
  const first = Object.entries(rows).find(([, r]) => r.row === 1)[0];
  // Row 1 must be a compressed image for the answer to mean something.
  assert.notEqual(first, "tiny.png", output);
  assert.ok(!fs.readFileSync(path.join(dir, first)).equals(files[first]), "row 1 was compressed");
  child.stdin.write("1\n");
  const code = await done;
  clearTimeout(timer);
  assert.equal(code, 0, output);
  assert.match(output, /Restored 1 original/);
  assert.deepEqual(fs.readFileSync(path.join(dir, first)), files[first], `${first} is back`);
  for (const name of ["a.jpg", "b.png", "c.gif"].filter((n) => n !== first)) {
    assert.ok(fs.statSync(path.join(dir, name)).size < files[name].length, `${name} stays compressed`);
  }
  // The redrawn progress line is drawn on a terminal only.
  assert.match(output, /\[[#.]{20}\] \d+\/4/);
});

test("without a terminal there is no prompt and the lines are plain", async () => {
  const { dir } = mixedFolder();
  const cache = makeTempDir("imgc-cache-");
  const { code, stdout } = await imgc([...serviceArgs(cache), dir]);
  assert.equal(code, 0);
  assert.ok(!stdout.includes("Restore originals?"));
  assert.ok(!stdout.includes("\r") && !stdout.includes("\x1b["), "no redrawn line");
  assert.match(stdout, /^\[\d\/4\] .*a\.jpg: .* -> .* \(\d+\.\d%\)$/m);
});
