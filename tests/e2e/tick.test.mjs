// The heartbeat stream: one Tick per second, and calls that end when their client goes away
// without disturbing the service or its other clients.

import assert from "node:assert/strict";
import { test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";
import { fromBinary } from "@bufbuild/protobuf";

import { TickSchema } from "./gen/rpc_pb.js";
import { GrpcWebStream, httpRequest, sleep, socketCount, startCore } from "./harness.mjs";

const nowSeconds = () => Date.now() / 1000;

/** Reads `n` ticks from a client-library stream, with their arrival times (ms, performance.now). */
async function readTicks(iterable, n) {
  const ticks = [];
  for await (const tick of iterable) {
    ticks.push({ tick, at: performance.now(), now: nowSeconds() });
    if (ticks.length === n) break;
  }
  return ticks;
}

/** Waits until the service holds at most `limit` sockets; returns the last count seen. */
async function waitForSockets(pid, limit, timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  let count = socketCount(pid);
  while (count > limit && performance.now() < deadline) {
    await sleep(20);
    count = socketCount(pid);
  }
  return count;
}

/** Socket count once no short-lived connection (such as the start-up probe) is left open. */
async function settledSockets(pid) {
  let last = socketCount(pid);
  for (let i = 0; i < 20; i++) {
    await sleep(25);
    const now = socketCount(pid);
    if (now === last) return now;
    last = now;
  }
  return last;
}

test("SubscribeTick sends the Unix time every second, the first one second in", async () => {
  const core = await startCore();
  const abort = new AbortController();
  const started = performance.now();
  const ticks = await readTicks(core.client.subscribeTick({}, { signal: abort.signal }), 3);
  abort.abort();

  const first = (ticks[0].at - started) / 1000;
  assert.ok(first >= 0.9 && first <= 1.6, `first tick after ${first.toFixed(3)} s`);
  for (let i = 1; i < ticks.length; i++) {
    const gap = (ticks[i].at - ticks[i - 1].at) / 1000;
    assert.ok(gap >= 0.9 && gap <= 1.5, `tick ${i} came ${gap.toFixed(3)} s after the one before`);
    const step = Number(ticks[i].tick.timestamp - ticks[i - 1].tick.timestamp);
    assert.ok(step === 1 || step === 2, `timestamps step by ${step}`);
  }
  for (const { tick, now } of ticks) {
    assert.equal(typeof tick.timestamp, "bigint");
    assert.ok(
      Math.abs(Number(tick.timestamp) - now) <= 2,
      `timestamp ${tick.timestamp}, now ${now}`,
    );
  }
});

test("SubscribeTick answers in the request's form for every gRPC-Web content type", async () => {
  const core = await startCore();
  const cases = [
    { contentType: "application/grpc-web", text: false, answer: "application/grpc-web+proto" },
    {
      contentType: "application/grpc-web+proto",
      text: false,
      answer: "application/grpc-web+proto",
    },
    {
      contentType: "application/grpc-web-text",
      text: true,
      answer: "application/grpc-web-text+proto",
    },
    {
      contentType: "application/grpc-web-text+proto",
      text: true,
      answer: "application/grpc-web-text+proto",
    },
  ];
  // All four at once: the streams are independent calls.
  const streams = cases.map(
    (c) =>
      new GrpcWebStream(core.port, "/Service/SubscribeTick", {
        text: c.text,
        headers: { "content-type": c.contentType },
      }),
  );
  try {
    for (const [i, c] of cases.entries()) {
      const res = await streams[i].response;
      assert.equal(res.statusCode, 200, c.contentType);
      assert.equal(res.headers["content-type"], c.answer, c.contentType);
      const [message] = await streams[i].waitForMessages(1, 3000);
      const tick = fromBinary(TickSchema, message.payload);
      assert.ok(
        Math.abs(Number(tick.timestamp) - nowSeconds()) <= 2,
        `${c.contentType}: ${tick.timestamp}`,
      );
    }
  } finally {
    for (const s of streams) s.close();
  }
});

test("cancelling SubscribeTick ends the call on the service; new calls still work", async () => {
  const core = await startCore();
  const idle = await settledSockets(core.pid);

  for (let round = 1; round <= 3; round++) {
    const abort = new AbortController();
    const stream = core.client.subscribeTick({}, { signal: abort.signal });
    const iterator = stream[Symbol.asyncIterator]();
    const first = await iterator.next();
    assert.equal(first.done, false, `round ${round}: no tick`);
    assert.ok(Math.abs(Number(first.value.timestamp) - nowSeconds()) <= 2);
    assert.ok(socketCount(core.pid) > idle, `round ${round}: the call holds no connection`);

    abort.abort();
    await assert.rejects(
      iterator.next(),
      (err) => err instanceof ConnectError && err.code === Code.Canceled,
      `round ${round}: the stream should end as cancelled`,
    );
    // The next tick is due a second after the last; the service must have let go before that,
    // so it learned of the cancel from the connection rather than from a failed send.
    const left = await waitForSockets(core.pid, idle, 800);
    assert.ok(
      left <= idle,
      `round ${round}: ${left} sockets 0.8 s after the cancel, ${idle} when idle`,
    );
  }
  const res = await httpRequest(core.port, { path: "/info" });
  assert.equal(res.status, 200);
});

test("a client dropping its connection mid-stream leaves the other streams running", async () => {
  const core = await startCore();
  const idle = await settledSockets(core.pid);
  const abort = new AbortController();
  const kept = core.client.subscribeTick({}, { signal: abort.signal })[Symbol.asyncIterator]();
  const dropped = new GrpcWebStream(core.port, "/Service/SubscribeTick");
  try {
    await dropped.waitForMessages(1, 3000);
    assert.equal((await kept.next()).done, false, "the kept stream got no first tick");
    dropped.close();

    const res = await httpRequest(core.port, { path: "/info" });
    assert.equal(res.status, 200);
    for (let i = 0; i < 2; i++) {
      const next = await kept.next();
      assert.equal(next.done, false, "the kept stream ended");
      assert.ok(Math.abs(Number(next.value.timestamp) - nowSeconds()) <= 2);
    }
    // Only the kept stream's connection is left beside the idle ones.
    const left = await waitForSockets(core.pid, idle + 1, 800);
    assert.equal(left, idle + 1, "the dropped connection is still held by the service");
  } finally {
    abort.abort();
    dropped.close();
  }
});
