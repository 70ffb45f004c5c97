// Malformed requests and clients that vanish half-way: each gets an error or a closed
// connection, and the service goes on answering everyone else.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  RawConnection,
  grpcFrame,
  httpRequest,
  parseHttpResponse,
  rawExchange,
  sleep,
  socketCount,
  startCore,
} from "./harness.mjs";

async function assertStillServing(core, context) {
  const res = await httpRequest(core.port, { path: "/info" });
  assert.equal(res.status, 200, `${context}: /info afterwards`);
  assert.equal(res.body.toString(), '{"ack":true}', `${context}: /info afterwards`);
}

async function waitForSocketsAtMost(pid, limit, timeoutMs) {
  const deadline = performance.now() + timeoutMs;
  let count = socketCount(pid);
  while (count > limit && performance.now() < deadline) {
    await sleep(20);
    count = socketCount(pid);
  }
  return count;
}

test("malformed HTTP requests get 400 or a closed connection", async () => {
  const cases = [
    { name: "garbage request line", bytes: "GARBAGE\r\n\r\n" },
    {
      name: "header line without a colon",
      bytes: "GET /info HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
    },
    {
      name: "non-numeric Content-Length",
      bytes: "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    },
    {
      name: "binary noise",
      bytes: Buffer.from([0x16, 0x03, 0x01, 0x00, 0xff, 0x00, 0x0d, 0x0a, 0x0d, 0x0a]),
    },
  ];
  const core = await startCore();
  for (const c of cases) {
    const { data, closed } = await rawExchange(core.port, c.bytes, { timeoutMs: 3000 });
    if (data.length > 0) {
      const res = parseHttpResponse(data);
      assert.equal(
        res?.status,
        400,
        `${c.name}: answer ${JSON.stringify(data.toString("latin1").slice(0, 80))}`,
      );
    } else {
      assert.ok(closed, `${c.name}: neither an answer nor a closed connection`);
    }
    await assertStillServing(core, c.name);
  }
});

test("clients that disconnect in the middle of a request are let go", async () => {
  const half = grpcFrame(Buffer.alloc(40, 0x08)).subarray(0, 20); // header says 40, 15 bytes follow
  const cases = [
    {
      name: "half a gRPC-Web body (Content-Length)",
      bytes: Buffer.concat([
        Buffer.from(
          "POST /Service/SubscribeTick HTTP/1.1\r\nHost: x\r\n" +
            "Content-Type: application/grpc-web+proto\r\nContent-Length: 45\r\n\r\n",
        ),
        half,
      ]),
    },
    {
      name: "half a gRPC-Web body (chunked)",
      bytes: Buffer.concat([
        Buffer.from(
          "POST /Service/SubscribeTick HTTP/1.1\r\nHost: x\r\n" +
            "Content-Type: application/grpc-web-text\r\nTransfer-Encoding: chunked\r\n\r\n" +
            "8\r\nAAAAAA",
        ),
      ]),
    },
    { name: "half a header block", bytes: "GET /info HTTP/1.1\r\nHost: x\r\nX-Half: yes" },
    { name: "nothing at all", bytes: "" },
  ];
  const core = await startCore();
  await sleep(100);
  const idle = socketCount(core.pid);
  for (const c of cases) {
    const conn = new RawConnection(core.port);
    await conn.connected;
    if (c.bytes.length > 0) await conn.write(c.bytes);
    await sleep(100); // let the service start on the request
    conn.destroy();
    await assertStillServing(core, c.name);
    const left = await waitForSocketsAtMost(core.pid, idle, 2000);
    assert.ok(left <= idle, `${c.name}: ${left} sockets held, ${idle} when idle`);
  }
});
