// Plain HTTP side of the front door: the liveness probe, what reaches the router and what it
// answers, and the request-log line it writes for each request.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  httpRequest,
  parseRequestLog,
  RawConnection,
  parseHttpResponse,
  startCore,
} from "./harness.mjs";

const NOT_FOUND = { status: 404, contentType: "text/plain", body: "404 page not found" };
const ACK = { status: 200, contentType: "application/json; charset=utf-8", body: '{"ack":true}' };

test("GET /info answers the 12-byte JSON ack, with or without a query", async () => {
  const core = await startCore();
  for (const target of ["/info", "/info?verbose=1&x=%20y"]) {
    const res = await httpRequest(core.port, { path: target, headers: { accept: "text/html" } });
    assert.equal(res.status, 200, target);
    assert.equal(res.headers["content-type"], ACK.contentType, target);
    assert.equal(res.body.length, 12, target);
    assert.equal(res.body.toString("latin1"), ACK.body, target);
  }
});

// Each case goes to the router (none is gRPC-Web), so each is answered by the router and logged.
const ROUTER_CASES = [
  {
    name: "CORS preflight for an RPC path",
    method: "OPTIONS",
    path: "/Service/SubscribeTick",
    headers: {
      origin: "http://localhost:3000",
      "access-control-request-method": "POST",
      "access-control-request-headers": "content-type,x-grpc-web,x-user-agent",
    },
    expect: NOT_FOUND,
  },
  {
    name: "GET with a gRPC-Web content type, RPC path",
    method: "GET",
    path: "/Service/SubscribeTick",
    headers: { "content-type": "application/grpc-web+proto" },
    expect: NOT_FOUND,
  },
  {
    name: "GET with a gRPC-Web text content type, /info",
    method: "GET",
    path: "/info?via=grpc-web-text",
    headers: { "content-type": "application/grpc-web-text" },
    expect: ACK,
  },
  {
    name: "PUT with a gRPC-Web content type",
    method: "PUT",
    path: "/Service/SubscribeTick",
    headers: { "content-type": "application/grpc-web+proto" },
    body: Buffer.from([0, 0, 0, 0, 0]),
    expect: NOT_FOUND,
  },
  {
    name: "POST with plain gRPC content type",
    method: "POST",
    path: "/Service/SubscribeTick",
    headers: { "content-type": "application/grpc" },
    body: Buffer.from([0, 0, 0, 0, 0]),
    expect: NOT_FOUND,
  },
  {
    name: "POST whose content type differs from gRPC-Web only in letter case",
    method: "POST",
    path: "/Service/SubscribeTick",
    headers: { "content-type": "Application/grpc-web+proto" },
    body: Buffer.from([0, 0, 0, 0, 0]),
    expect: NOT_FOUND,
  },
  {
    name: "POST /info",
    method: "POST",
    path: "/info",
    headers: { "content-type": "application/json" },
    body: "{}",
    expect: NOT_FOUND,
  },
  {
    name: "GET /info/ (trailing slash)",
    method: "GET",
    path: "/info/",
    expect: { status: 301, location: "/info" },
  },
  { name: "GET /nothing", method: "GET", path: "/nothing", expect: NOT_FOUND },
  { name: "GET /", method: "GET", path: "/", expect: NOT_FOUND },
];

test("requests that are not gRPC-Web are answered and logged by the router", async () => {
  const core = await startCore();
  for (const c of ROUTER_CASES) {
    const from = core.stdoutLines.length;
    const res = await httpRequest(core.port, {
      method: c.method,
      path: c.path,
      headers: c.headers,
      body: c.body,
    });
    assert.equal(res.status, c.expect.status, c.name);
    if (c.expect.contentType !== undefined) {
      assert.equal(res.headers["content-type"], c.expect.contentType, c.name);
    }
    if (c.expect.body !== undefined)
      assert.equal(res.body.toString("latin1"), c.expect.body, c.name);
    if (c.expect.location !== undefined)
      assert.equal(res.headers.location, c.expect.location, c.name);
    assert.equal(res.headers["access-control-allow-origin"], undefined, `${c.name}: CORS header`);
    assert.equal(res.headers["grpc-status"], undefined, `${c.name}: gRPC header`);

    const line = await core.waitForStdoutLine(
      (l) => l.endsWith(c.path) && l.includes(` ${c.method} `),
      { from },
    );
    const entry = parseRequestLog(line);
    assert.ok(
      entry,
      `${c.name}: request-log line has an unexpected shape: ${JSON.stringify(line)}`,
    );
    assert.equal(entry.status, String(c.expect.status), `${c.name}: ${line}`);
    assert.equal(entry.method, c.method.padEnd(7), `${c.name}: ${line}`);
    assert.equal(entry.target, c.path, `${c.name}: ${line}`);
  }
});

test("a request-log line has the fixed column layout, local time and the query", async () => {
  // A zone 5 h 30 min east of UTC, given as a POSIX TZ rule, so local time differs from UTC.
  const core = await startCore({ env: { TZ: "XST-5:30" } });
  const from = core.stdoutLines.length;
  const res = await httpRequest(core.port, { path: "/info?a=1&b=x%20y" });
  assert.equal(res.status, 200);
  const line = await core.waitForStdoutLine((l) => l.includes("/info?a=1&b=x%20y"), { from });

  assert.doesNotMatch(line, /\x1b/, "no colour codes when stdout is a pipe");
  const entry = parseRequestLog(line);
  assert.ok(entry, `request-log line has an unexpected shape: ${JSON.stringify(line)}`);
  assert.equal(entry.status, "200");
  assert.match(
    entry.duration,
    /^ *\d+(\.\d+)?(ns|µs|ms|s)$/,
    `duration column: ${JSON.stringify(entry.duration)}`,
  );
  assert.equal(entry.address, "      127.0.0.1");
  assert.equal(entry.method, "GET    ");
  assert.equal(entry.target, "/info?a=1&b=x%20y");

  const { year, month, day, hour, minute, second } = entry.date;
  const loggedAsUtc = Date.UTC(year, month - 1, day, hour, minute, second);
  const expected = Date.now() + 5.5 * 3600 * 1000; // local wall-clock time, read as UTC
  assert.ok(
    Math.abs(loggedAsUtc - expected) < 5000,
    `logged time ${line.slice(0, 40)} is not the local time of zone UTC+5:30`,
  );
});

test("the logged client address comes from X-Forwarded-For, then X-Real-Ip", async () => {
  const cases = [
    { headers: [], address: "127.0.0.1" },
    { headers: ["X-Forwarded-For: 203.0.113.7, 10.0.0.1"], address: "203.0.113.7" },
    {
      headers: ["X-Forwarded-For: 198.51.100.23", "X-Real-Ip: 192.0.2.1"],
      address: "198.51.100.23",
    },
    { headers: ["X-Real-Ip: 192.0.2.44"], address: "192.0.2.44" },
    { headers: ["X-Forwarded-For: ", "X-Real-Ip: 192.0.2.45"], address: "192.0.2.45" },
  ];
  const core = await startCore();
  for (const [i, c] of cases.entries()) {
    const from = core.stdoutLines.length;
    const conn = new RawConnection(core.port);
    const head = [
      `GET /info?case=${i} HTTP/1.1`,
      "Host: 127.0.0.1",
      ...c.headers,
      "Connection: close",
      "",
      "",
    ];
    await conn.write(head.join("\r\n"));
    assert.ok(await conn.waitForClose(), `${c.headers}: connection not closed`);
    conn.destroy();
    assert.equal(parseHttpResponse(conn.received)?.status, 200, `${c.headers}`);
    const line = await core.waitForStdoutLine((l) => l.endsWith(`/info?case=${i}`), { from });
    assert.ok(parseRequestLog(line), `unexpected request-log shape: ${JSON.stringify(line)}`);
    assert.equal(parseRequestLog(line).address, c.address.padStart(15), `${c.headers}: ${line}`);
  }
});
