// Work that would tie the service up if it trusted its input: a FIFO named like an image in an
// included folder, target pixel sizes no resize may produce, a synchronous compression whose
// client walks away while the encoder runs, and a removal while a long folder scan is under way.
// Each attack gets its clear answer (or is served around), and after each one the service is
// alive and answers GET /info within 100 ms.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import {
  alive,
  assertAnswersQuickly,
  childPids,
  httpRequest,
  makeTempDir,
  startCore,
  waitFor,
  within,
} from "./harness.mjs";
import { WORKING_NAME, encodeJpeg, listNames, makeGif, makePng, photoPixels } from "./fixtures.mjs";

/** Includes `paths` and returns the final message's images by base name. */
async function include(client, paths) {
  let images = [];
  for await (const m of client.include({ paths })) images = m.images;
  return Object.fromEntries(images.map((i) => [path.basename(i.path), i.id]));
}

/** Asserts that CompressSync of `file` with `options` fails within `ms` with exactly `message`. */
async function assertRefusedQuickly(core, file, options, message, ms) {
  const started = Date.now();
  await assert.rejects(
    within(ms, core.client.compressSync({ path: file, options }), `CompressSync ${file}`),
    (err) => {
      assert.ok(err instanceof ConnectError, `${file}: ${err}`);
      assert.equal(err.rawMessage, message);
      return true;
    },
  );
  return Date.now() - started;
}

/** A PNG of noise large enough that its encoders take a good while (over a second here). */
function slowPng() {
  return makePng(1600, 1600, { seed: 7 });
}

const attacks = [
  {
    name: "a FIFO named fifo.jpg in an included folder",
    async run(core) {
      const dir = makeTempDir();
      fs.writeFileSync(path.join(dir, "a.jpg"), encodeJpeg(160, 120, photoPixels(160, 120, 1)));
      fs.writeFileSync(path.join(dir, "b.png"), makePng(90, 60));
      fs.writeFileSync(path.join(dir, "c.gif"), makeGif(80, 50));
      execFileSync("mkfifo", [path.join(dir, "fifo.jpg")]);

      const ids = await within(5000, include(core.client, [dir]), "Include");
      assert.deepEqual(Object.keys(ids).sort(), ["a.jpg", "b.png", "c.gif"], "the FIFO is no image");
      for (const name of ["a.jpg", "b.png", "c.gif"]) {
        const res = await httpRequest(core.port, { path: `/image/${ids[name]}/thumbnail` });
        assert.equal(res.status, 200, `thumbnail of ${name}`);
        assert.equal(res.headers["content-type"], "image/png", `thumbnail of ${name}`);
      }
      // Asked for by path, and a registered image that became a FIFO: refused at once.
      const fifo = path.join(dir, "fifo.jpg");
      await assertRefusedQuickly(core, fifo, {}, `open ${fifo}: not a regular file`, 2000);
      fs.rmSync(path.join(dir, "b.png"));
      execFileSync("mkfifo", [path.join(dir, "b.png")]);
      const late = await within(
        2000,
        httpRequest(core.port, { path: `/image/${ids["b.png"]}/thumbnail` }),
        "thumbnail of an image that became a FIFO",
      );
      assert.equal(late.status, 200, "the placeholder");
    },
  },
  {
    name: "CompressSync with target 268435456 x 1",
    async run(core) {
      const dir = makeTempDir();
      const file = path.join(dir, "small.png");
      const bytes = makePng(96, 96);
      fs.writeFileSync(file, bytes);
      const options = { outputDir: dir, targetSize: 1000n, targetWidth: 268435456n, targetHeight: 1n };
      const took = await assertRefusedQuickly(
        core,
        file,
        options,
        "target size 268435456x1 is too large",
        1000,
      );
      assert.ok(took < 1000, `answered in ${took} ms`);
      assert.deepEqual(fs.readFileSync(file), bytes);
      assert.deepEqual(listNames(dir), ["small.png"]);
    },
  },
  {
    name: "CompressSync of a GIF with target 20000 x 20000",
    async run(core) {
      const dir = makeTempDir();
      const out = makeTempDir();
      const file = path.join(dir, "anim.gif");
      const bytes = makeGif(120, 80, { frames: 3 });
      fs.writeFileSync(file, bytes);
      const options = { outputDir: out, targetSize: 500n, targetWidth: 20000n, targetHeight: 20000n };
      await assertRefusedQuickly(core, file, options, "target size 20000x20000 is too large", 1000);
      assert.deepEqual(fs.readFileSync(file), bytes);
      assert.deepEqual(listNames(dir), ["anim.gif"]);
      assert.deepEqual(listNames(out), []);
    },
  },
  {
    name: "CompressSync abandoned by its client while the encoder runs",
    async run(core) {
      const dir = makeTempDir();
      const file = path.join(dir, "big.png");
      const bytes = slowPng();
      fs.writeFileSync(file, bytes);
      const controller = new AbortController();
      const call = core.client.compressSync(
        { path: file, options: { outputDir: dir } },
        { signal: controller.signal },
      );
      call.catch(() => {}); // rejected by the abort below
      await waitFor(() => childPids(core.pid).length > 0, "the encoder to start", 10000);
      const encoders = childPids(core.pid);
      controller.abort();
      await assert.rejects(call, (err) => {
        assert.ok(err instanceof ConnectError, String(err));
        assert.equal(err.code, Code.Canceled);
        return true;
      });
      // The encoder is killed and reaped, and the run's working files go, within a couple of
      // seconds; the source keeps its bytes.
      await waitFor(
        () => encoders.every((pid) => !alive(pid)) && childPids(core.pid).length === 0,
        "the encoder to end",
        2500,
      );
      await waitFor(
        () => listNames(dir).every((name) => !WORKING_NAME.test(name)),
        "the working files to go",
        2500,
      );
      assert.deepEqual(listNames(dir), ["big.png"]);
      assert.deepEqual(fs.readFileSync(file), bytes, "the source is untouched");
      await core.waitForStdoutLine((l) => l.includes(": cancelled"), { timeoutMs: 2000 });
    },
  },
  {
    name: "Remove while a long Include scan runs",
    async run(core) {
      const dir = makeTempDir();
      fs.writeFileSync(path.join(dir, "one.jpg"), encodeJpeg(32, 32, photoPixels(32, 32, 2)));
      const { "one.jpg": id } = await include(core.client, [dir]);
      // Many folders make the walk long; the few images keep the registration short.
      const big = makeTempDir();
      for (let i = 0; i < 400; i++) {
        const group = path.join(big, `g${String(i).padStart(3, "0")}`);
        fs.mkdirSync(group);
        for (let j = 0; j < 100; j++) fs.mkdirSync(path.join(group, `f${j}`));
        fs.writeFileSync(path.join(group, "x.png"), "not really a png");
      }
      // The scan has begun once its first progress message came (it reports every 50 ms).
      let began;
      const scanBegan = new Promise((resolve) => (began = resolve));
      let scanDone = false;
      const scan = (async () => {
        let images = [];
        for await (const m of core.client.include({ paths: [big] })) {
          began();
          images = m.images;
          if (m.done) scanDone = true;
        }
        return images;
      })();
      await within(10000, scanBegan, "the scan's first message");
      const started = Date.now();
      const removed = await within(400, core.client.remove({ ids: [id] }), "Remove during the scan");
      assert.equal(removed.success, true);
      assert.ok(!scanDone, `the scan was over before Remove answered (${Date.now() - started} ms)`);
      const found = await within(60000, scan, "the scan");
      assert.equal(found.length, 400);
    },
  },
];

test("hostile work gets clear answers and leaves the service answering at once", async () => {
  const core = await startCore();
  for (const attack of attacks) {
    await attack.run(core);
    assert.ok(alive(core.pid), `${attack.name}: the service is alive`);
    await assertAnswersQuickly(core, attack.name);
  }
});
