// gRPC-Web side of the front door: CORS headers, unknown methods and malformed calls, the request
// size limit, and the base64 text form with broken bodies.

import assert from "node:assert/strict";
import { test } from "node:test";

import { fromBinary } from "@bufbuild/protobuf";

import { TickSchema } from "./gen/rpc_pb.js";
import {
  GrpcWebStream,
  MAX_REQUEST_MESSAGE,
  grpcFrame,
  grpcWebPost,
  httpRequest,
  startCore,
} from "./harness.mjs";

const UNIMPLEMENTED = 12;
const RESOURCE_EXHAUSTED = 8;

async function assertInfoAnswers(core, context) {
  const res = await httpRequest(core.port, { path: "/info" });
  assert.equal(res.status, 200, `${context}: /info afterwards`);
  assert.equal(res.body.toString(), '{"ack":true}', `${context}: /info afterwards`);
}

test("failing gRPC-Web calls carry the permissive CORS headers", async () => {
  const cases = [
    {
      name: "unknown method, binary, with Origin",
      path: "/Service/Nope",
      headers: { origin: "http://localhost:5173" },
    },
    { name: "method name in the wrong case, binary", path: "/Service/compress", headers: {} },
    {
      name: "unknown service, text form",
      path: "/Other/Thing",
      text: true,
      headers: { origin: "file://" },
    },
    {
      name: "content type header name in capitals",
      path: "/Service/Nope",
      headers: { "CONTENT-TYPE": "application/grpc-web+proto" },
    },
  ];
  const core = await startCore();
  for (const c of cases) {
    const res = await grpcWebPost(core.port, c.path, { text: c.text, headers: c.headers });
    assert.equal(res.status, 200, c.name);
    assert.notEqual(res.grpcStatus, null, `${c.name}: no grpc-status in a trailer frame`);
    assert.notEqual(res.grpcStatus, 0, c.name);
    const origins = res.rawHeaders.filter(
      (_, i) => i % 2 === 0 && /^access-control-allow-origin$/i.test(res.rawHeaders[i]),
    );
    assert.equal(origins.length, 1, `${c.name}: Access-Control-Allow-Origin must appear once`);
    assert.equal(res.headers["access-control-allow-origin"], "*", c.name);
    assert.equal(res.headers["access-control-allow-headers"], "*", c.name);
    assert.match(res.headers.vary ?? "", /\bOrigin\b/, `${c.name}: Vary`);
    assert.ok(
      res.headers["access-control-expose-headers"],
      `${c.name}: Access-Control-Expose-Headers`,
    );
  }
});

test("a path that names no method answers UNIMPLEMENTED in the trailer frame", async () => {
  const core = await startCore();
  const paths = [
    "/Service/Nope",
    "/Other/Thing",
    "/Service/subscribeTick",
    "/Service/SubscribeTick/extra",
    "/Service/",
  ];
  for (const path of paths) {
    for (const text of [false, true]) {
      const what = `${path} (${text ? "text" : "binary"})`;
      const res = await grpcWebPost(core.port, path, { text });
      assert.equal(res.status, 200, what);
      assert.equal(
        res.grpcStatus,
        UNIMPLEMENTED,
        `${what}: trailers ${JSON.stringify(res.trailers)}`,
      );
      assert.equal(res.messages.length, 0, what);
      assert.equal(res.rest.length, 0, `${what}: bytes after the last frame`);
      assert.match(
        res.headers["content-type"],
        text ? /^application\/grpc-web-text/ : /^application\/grpc-web(\+|$)/,
        what,
      );
    }
  }

  // gRPC-Web calls bypass the router, so they leave no request-log line.
  await httpRequest(core.port, { path: "/info?marker=after-rpc" });
  await core.waitForStdoutLine((l) => l.includes("/info?marker=after-rpc"));
  assert.ok(
    !core.stdoutText.includes("/Service/Nope"),
    "a gRPC-Web call showed up in the request log",
  );
});

test("a request message over 4 MiB is refused with RESOURCE_EXHAUSTED", async () => {
  const core = await startCore();
  const over = await grpcWebPost(core.port, "/Service/SubscribeTick", {
    message: Buffer.alloc(MAX_REQUEST_MESSAGE + 1, 0xff),
    timeoutMs: 15000,
  });
  assert.equal(over.status, 200);
  assert.equal(over.grpcStatus, RESOURCE_EXHAUSTED, `trailers ${JSON.stringify(over.trailers)}`);
  assert.equal(over.messages.length, 0);

  // Exactly at the limit the message is read and then fails to parse: an error, but not this one.
  const atLimit = await grpcWebPost(core.port, "/Service/SubscribeTick", {
    message: Buffer.alloc(MAX_REQUEST_MESSAGE, 0xff),
    timeoutMs: 15000,
  });
  assert.equal(atLimit.status, 200);
  assert.notEqual(atLimit.grpcStatus, null, "no grpc-status in a trailer frame");
  assert.notEqual(atLimit.grpcStatus, RESOURCE_EXHAUSTED);
  assert.notEqual(atLimit.grpcStatus, 0, "0xff bytes are not a valid message");
  await assertInfoAnswers(core, "after large messages");
});

test("the text form streams base64 frames that decode to a Tick", async () => {
  const core = await startCore();
  const body = grpcFrame(Buffer.alloc(0)).toString("base64");
  assert.equal(body, "AAAAAAA=");
  const stream = new GrpcWebStream(core.port, "/Service/SubscribeTick", { body, text: true });
  try {
    const res = await stream.response;
    assert.equal(res.statusCode, 200);
    assert.equal(res.headers["content-type"], "application/grpc-web-text+proto");
    assert.equal(res.headers["access-control-allow-origin"], "*");
    const [first] = await stream.waitForMessages(1, 3000);
    const tick = fromBinary(TickSchema, first.payload);
    const now = Date.now() / 1000;
    assert.ok(
      Math.abs(Number(tick.timestamp) - now) <= 2,
      `timestamp ${tick.timestamp}, now ${now}`,
    );
  } finally {
    stream.close();
  }
});

test("broken request bodies end with an error status in a trailer frame", async () => {
  const b64 = (bytes) => Buffer.from(bytes).toString("base64");
  const cases = [
    {
      name: "text: frame length larger than the body",
      text: true,
      body: b64([0, 0, 0, 0, 100, 1, 2, 3, 4, 5]),
    },
    { name: "text: body ends inside the frame header", text: true, body: b64([0, 0, 0]) },
    { name: "text: invalid base64", text: true, body: "AA*A!!!!" },
    {
      name: "binary: frame length larger than the body",
      text: false,
      body: Buffer.from([0, 0, 0, 0, 100, 1, 2]),
    },
    { name: "binary: body ends inside the frame header", text: false, body: Buffer.from([0, 0]) },
  ];
  const core = await startCore();
  for (const c of cases) {
    const res = await grpcWebPost(core.port, "/Service/SubscribeTick", {
      body: c.body,
      text: c.text,
    });
    assert.equal(res.status, 200, c.name);
    assert.equal(res.isText, c.text, `${c.name}: answer form (${res.headers["content-type"]})`);
    assert.notEqual(res.grpcStatus, null, `${c.name}: no grpc-status in a trailer frame`);
    assert.notEqual(res.grpcStatus, 0, c.name);
    assert.equal(res.messages.length, 0, `${c.name}: no Tick for a broken request`);
    await assertInfoAnswers(core, c.name);
  }
});
