// An encoder that exits 0 but writes nothing (no file, an empty one, nothing on standard output)
// fails that image's compression with a text naming the encoder and the image, never one of the
// service's working names; the image stays as it was and nothing is left beside it. Shown with
// the real gifsicle on a truncated GIF, and with stand-ins for every encoder and for a step of
// the target-size search.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import { CompressProgressResponse_Status as Status } from "./gen/rpc_pb.js";
import { ENCODERS_DIR, makeTempDir, sleep, startCore, subscribe, waitFor } from "./harness.mjs";
import { encodeJpeg, makeGif, makePng, photoPixels } from "./fixtures.mjs";

const ENCODERS = ["pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"];

async function includeOne(client, file) {
  let last;
  for await (const message of client.include({ paths: [file] })) last = message;
  assert.equal(last.images.length, 1, `include ${file}`);
  return last.images[0].id;
}

/** Compresses the registered image `id` and resolves with its last event (after its START). */
async function compressOne(client, sub, id, options = {}) {
  const from = sub.events.length;
  await client.compress({ ids: [id], options });
  await waitFor(
    () => sub.events.slice(from).some((e) => e.id === id && e.status !== Status.START),
    `the result of record ${id}`,
  );
  return sub.events.slice(from).filter((e) => e.id === id);
}

/** A GIF cut inside its colour table: gifsicle exits 0 and writes nothing for it. */
function truncatedGif() {
  return makeGif(80, 50).subarray(0, 400);
}

test("the real gifsicle on a truncated GIF: no output is a failure naming gifsicle and the image", async () => {
  const dir = makeTempDir();
  const cut = truncatedGif();
  const names = ["in-place.gif", "target.gif", "sync.gif"];
  for (const name of names) fs.writeFileSync(path.join(dir, name), cut);
  const core = await startCore();
  const { client } = core;
  const sub = subscribe(client);
  await sleep(1000); // the subscription takes the slot (nothing tells the client when)

  // Managed, in place and with a target size (whose first step reads gifsicle's standard
  // output): the failure event, the image untouched.
  const cases = [
    { name: "in-place.gif", options: {} },
    { name: "target.gif", options: { targetSize: 100n } },
  ];
  for (const c of cases) {
    const file = path.join(dir, c.name);
    const id = await includeOne(client, file);
    const events = await compressOne(client, sub, id, c.options);
    assert.deepEqual(
      events.map((e) => [e.status, e.error]),
      [
        [Status.START, ""],
        [Status.FAILED, `gifsicle wrote no output for ${c.name}`],
      ],
      c.name,
    );
    assert.ok(fs.readFileSync(file).equals(cut), `${c.name} changed`);
  }

  // Unmanaged: status UNKNOWN with the same text, and no file in the output folder.
  const out = makeTempDir();
  await assert.rejects(
    client.compressSync({ path: path.join(dir, "sync.gif"), options: { outputDir: out } }),
    (err) => {
      assert.ok(err instanceof ConnectError, String(err));
      assert.equal(err.code, Code.Unknown);
      assert.equal(err.rawMessage, "gifsicle wrote no output for sync.gif");
      return true;
    },
  );
  assert.deepEqual(fs.readdirSync(out), []);
  assert.deepEqual(fs.readdirSync(dir).sort(), names.sort());
  for (const name of names) assert.ok(fs.readFileSync(path.join(dir, name)).equals(cut), name);
  await sub.stop();
});

test("every encoder, and a step of the target-size search, that writes nothing fails naming itself and the image", async () => {
  // A copy of the encoders folder: each tool a wrapper that runs the real one, until a case puts
  // its stand-in in its place. (Without an encoders folder the tools come from PATH.)
  const bin = makeTempDir("core-no-output-bin-");
  const real = (tool) => (ENCODERS_DIR ? path.join(path.resolve(ENCODERS_DIR), tool) : tool);
  const install = (tool, body) =>
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  const restoreAll = () => {
    for (const tool of ENCODERS) install(tool, `exec '${real(tool)}' "$@"`);
  };
  restoreAll();

  const dir = makeTempDir();
  const sources = {
    png: makePng(160, 120),
    gammaPng: makePng(160, 120, { gamma: true }),
    jpg: encodeJpeg(320, 240, photoPixels(320, 240), { quality: 95 }),
    gif: makeGif(80, 50, { frames: 2 }),
  };
  const runs = path.join(bin, "runs");
  // The first run is the real encoder's (the normal compression, too large for the target), every
  // later one writes nothing.
  const firstRunOnly = (tool) =>
    `n=$(cat '${runs}' 2>/dev/null || echo 0)\necho $((n + 1)) > '${runs}'\n` +
    `[ "$n" = 0 ] && exec '${real(tool)}' "$@"\nexit 0`;
  const cases = [
    { encoder: "pngquant-mod", source: "png", body: "exit 0" },
    // The recompressors rewrite the quantised file in place: emptied, or gone.
    { encoder: "advpng", source: "png", body: ': > "$3"' },
    { encoder: "advdef", source: "gammaPng", body: 'rm -f "$3"' },
    { encoder: "cjpeg-mod", source: "jpg", body: "exit 0" },
    { encoder: "gifsicle", source: "gif", body: "exit 0" },
    { encoder: "cwebp", source: "jpg", body: "exit 0", options: { format: "webp_lossy" } },
    { encoder: "gif2webp", source: "gif", body: "exit 0", options: { format: "webp_lossless" } },
    {
      encoder: "cjpeg-mod",
      what: "a search step",
      source: "jpg",
      body: firstRunOnly("cjpeg-mod"),
      options: { targetSize: 2000n },
    },
  ];
  const core = await startCore({
    args: ({ port, cacheDir }) => [`-port=${port}`, `-cacheDir=${cacheDir}`, `-binDir=${bin}`],
  });
  const { client } = core;
  const sub = subscribe(client);
  await sleep(1000); // the subscription takes the slot (nothing tells the client when)
  const ext = { png: "png", gammaPng: "png", jpg: "jpg", gif: "gif" };
  for (const [i, c] of cases.entries()) {
    const what = `${c.encoder}${c.what ? ` in ${c.what}` : ""}`;
    const name = `${i}-${c.encoder}.${ext[c.source]}`;
    const file = path.join(dir, name);
    fs.writeFileSync(file, sources[c.source]);
    const id = await includeOne(client, file);
    fs.rmSync(runs, { force: true });
    install(c.encoder, c.body);
    const events = await compressOne(client, sub, id, c.options);
    restoreAll();
    assert.deepEqual(
      events.map((e) => [e.status, e.error]),
      [
        [Status.START, ""],
        [Status.FAILED, `${c.encoder} wrote no output for ${name}`],
      ],
      what,
    );
    assert.ok(fs.readFileSync(file).equals(sources[c.source]), `${what}: the image changed`);
    assert.ok(!fs.existsSync(`${file}.webp`), `${what}: a WebP was left`);
    if (c.what) assert.equal(fs.readFileSync(runs, "utf8"), "2\n", `${what}: runs`);
  }
  // Nothing but the images in their folder.
  assert.deepEqual(
    fs.readdirSync(dir).sort(),
    cases.map((c, i) => `${i}-${c.encoder}.${ext[c.source]}`).sort(),
  );
  await sub.stop();
});
