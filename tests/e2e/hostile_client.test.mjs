// The front door against hostile local clients: each attack in turn, and after each one the
// service is still alive and GET /info answers within 100 ms (a sanitizer report fails the test
// in the harness).

import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { test } from "node:test";

import {
  GRPC_WEB,
  GrpcWebStream,
  assertAnswersQuickly,
  servingThreads,
  grpcFrame,
  grpcWebPost,
  httpRequest,
  makeTempDir,
  rawExchange,
  sleep,
  startCore,
  within,
} from "./harness.mjs";
import { makeJpegWithMetadata } from "./fixtures.mjs";

const DEADLINE_EXCEEDED = 4;
const INTERNAL = 13;

/** Opens a raw connection; resolves once it is connected. */
function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port }, () => resolve(socket));
    socket.on("error", reject);
  });
}

/** Threads of a process, from /proc. */
function threadCount(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
}

test("oversized headers and bodies are refused and the service stays up", async () => {
  const core = await startCore();
  const cases = [
    {
      name: "a 70 KB header line",
      bytes: `GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ${"a".repeat(70000)}\r\n\r\n`,
      status: "HTTP/1.1 431 ",
    },
    {
      name: "a 20 KB body on a plain route",
      bytes: `POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20000\r\n\r\n${"b".repeat(20000)}`,
      status: "HTTP/1.1 413 ",
    },
  ];
  for (const c of cases) {
    const { data, closed } = await rawExchange(core.port, c.bytes, { timeoutMs: 5000 });
    assert.ok(closed, `${c.name}: the server closes the connection`);
    const answer = data.toString("latin1");
    assert.ok(answer.startsWith(c.status), `${c.name}: ${answer.slice(0, 80)}`);
    await assertAnswersQuickly(core, c.name);
  }

  // 64 MiB of empty frames after the message: refused at the second frame, in moments.
  const started = performance.now();
  const flood = await within(
    10000,
    (async () => {
      const socket = await connect(core.port);
      socket.on("error", () => {});
      const chunks = [];
      socket.on("data", (c) => chunks.push(c));
      const total = 64 * 1024 * 1024;
      socket.write(
        `POST /Service/SubscribeTick HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ${GRPC_WEB}\r\n` +
          `Content-Length: ${total + 5}\r\n\r\n`,
      );
      socket.write(grpcFrame(Buffer.alloc(0)));
      const empties = Buffer.alloc(1024 * 1024); // 209,715 empty data frames (and one cut short)
      for (let sent = 0; sent < total && !socket.destroyed; sent += empties.length) {
        if (!socket.write(empties)) await new Promise((r) => socket.once("drain", r).once("close", r));
        // Let the answer in before the next write, as a client that reads would: past the linger
        // the service resets the connection, and a reset can take unread data with it.
        await new Promise((r) => setImmediate(r));
        if (Buffer.concat(chunks).includes("grpc-status")) break;
      }
      await new Promise((r) => (socket.destroyed ? r() : socket.once("close", r).end()));
      return Buffer.concat(chunks).toString("latin1");
    })(),
    "the flood",
  );
  assert.ok(flood.includes(`grpc-status: ${INTERNAL}`), flood.slice(0, 300));
  assert.ok(performance.now() - started < 5000, "the flood took long to refuse");
  await assertAnswersQuickly(core, "a 64 MiB body of empty frames");
});

test("a web page that rebinds its name to 127.0.0.1 gets 403 everywhere", async () => {
  const core = await startCore();
  const dir = makeTempDir();
  const photo = path.join(dir, "holiday.jpg");
  const original = makeJpegWithMetadata(320, 240);
  fs.writeFileSync(photo, original);
  const evil = { host: `evil.example:${core.port}` };

  const include = await grpcWebPost(core.port, "/Service/Include", {
    message: Buffer.concat([Buffer.from([0x0a, Buffer.byteLength(dir)]), Buffer.from(dir)]),
    headers: evil,
  });
  assert.equal(include.status, 403);
  const image = await httpRequest(core.port, { path: "/image/1/original", headers: evil });
  assert.equal(image.status, 403);
  const sync = await grpcWebPost(core.port, "/Service/CompressSync", {
    message: Buffer.concat([Buffer.from([0x0a, Buffer.byteLength(photo)]), Buffer.from(photo)]),
    headers: evil,
  });
  assert.equal(sync.status, 403);
  assert.ok(fs.readFileSync(photo).equals(original), "the photo changed");
  assert.deepEqual(fs.readdirSync(dir), ["holiday.jpg"]);
  await core.waitForStdoutLine((l) => /\| 403 \|.*\/Service\/CompressSync/.test(l));

  // The same requests by the front end's name work.
  let images = [];
  for await (const m of core.client.include({ paths: [dir] })) images = m.images;
  assert.equal(images.length, 1, "nothing was registered by the refused Include");
  await assertAnswersQuickly(core, "after the rebinding attempts");
});

test("idle and slow-header clients by the hundred leave /info answering", async (t) => {
  // A low descriptor limit, so that the connections below would use up what is left.
  const core = await startCore({ launcher: ["prlimit", "--nofile=512:512", "--"] });
  const sockets = [];
  t.after(() => sockets.forEach((s) => s.destroy()));
  for (let i = 0; i < 700; i++) {
    try {
      const socket = await connect(core.port);
      socket.on("error", () => {});
      if (i % 4 === 0) socket.write("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "); // never ends
      sockets.push(socket);
    } catch {
      break; // the client side ran out: enough
    }
  }
  await sleep(200);
  await assertAnswersQuickly(core, `${sockets.length} idle and slow-header connections`);
  const closed = sockets.filter((s) => s.destroyed || s.readyState !== "open").length;
  t.diagnostic(`${sockets.length} connections opened, ${closed} closed by the service to make room`);
});

test("a thousand open streams hold no thread each; deadlines end streams", async (t) => {
  const core = await startCore({ env: { zub_debug: "1" } });
  // The most threads the service may have whatever its streams: the io threads, the call and file
  // pools at their largest, and the scheduler, the dispatcher, the stop thread and the start-up
  // report.
  const pools = await servingThreads(core);
  const bound = pools.io + pools.calls + pools.files + 4;
  const streams = [];
  t.after(() => streams.forEach((s) => s.close()));
  for (let i = 0; i < 1000; i++) streams.push(new GrpcWebStream(core.port, "/Service/SubscribeTick"));
  await within(20000, Promise.all(streams.map((s) => s.response)), "1000 streams to open");
  await streams[999].waitForMessages(1, 5000);
  const threads = threadCount(core.pid);
  t.diagnostic(`${threads} threads with 1000 open SubscribeTick streams`);
  assert.ok(threads <= bound, `${threads} threads for 1000 open streams (at most ${bound})`);
  await assertAnswersQuickly(core, "1000 open streams");

  const timed = new GrpcWebStream(core.port, "/Service/SubscribeTick", {
    headers: { "grpc-timeout": "1500m" },
  });
  streams.push(timed);
  await within(5000, new Promise((resolve) => {
    const check = () => timed.ended && resolve();
    timed.events.on("change", check);
    check();
  }), "the stream with a deadline to end");
  assert.equal(Number(timed.trailers?.["grpc-status"]), DEADLINE_EXCEEDED, JSON.stringify(timed.trailers));
  assert.ok(timed.messages.length <= 1, `${timed.messages.length} ticks in 1.5 s`);
});
