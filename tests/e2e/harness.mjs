// Test harness for the end-to-end suite: starts the real `core` binary on a free loopback port,
// collects its output, hands out a gRPC-Web client, and offers raw HTTP and gRPC-Web helpers for
// the requests a client library will not send. Every process started here is killed after each
// test, and a sanitizer report on its stderr fails that test.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { EventEmitter } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { afterEach } from "node:test";
import { fileURLToPath } from "node:url";

import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import { CompressProgressResponse_Status, Service } from "./gen/rpc_pb.js";

const here = path.dirname(fileURLToPath(import.meta.url));

export const CORE_BIN = process.env.CORE_BIN || path.resolve(here, "../../build-test/core");
export const ENCODERS_DIR = process.env.ENCODERS_DIR || "";

// Upper bound on the service's own wait for a request message: 4 MiB.
export const MAX_REQUEST_MESSAGE = 4 * 1024 * 1024;

const SANITIZER_MARKERS = [
  "ERROR: AddressSanitizer",
  "runtime error:",
  "LeakSanitizer",
  "ThreadSanitizer",
];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---------------------------------------------------------------------------------------------
// Process bookkeeping: everything started during a test is stopped and checked after it.

const started = new Set(); // CoreProcess values started since the last afterEach
const tempDirs = new Set();
const mounts = []; // mount points made during the current test, undone before the folders go

function unmountAll() {
  while (mounts.length > 0) {
    try {
      execFileSync("umount", ["-l", mounts.pop()], { stdio: "ignore" });
    } catch {
      // already gone
    }
  }
}

process.on("exit", () => {
  for (const core of started) core.killNow();
  unmountAll();
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    for (const core of started) core.killNow();
    process.exit(128 + os.constants.signals[signal]);
  });
}

afterEach(async () => {
  const problems = [];
  for (const core of started) {
    const diedOnItsOwn = core.exitInfo !== null && !core.stopRequested && !core.expectExit;
    await core.stop();
    const report = core.sanitizerReport();
    if (report) {
      problems.push(`sanitizer report from ${core.describe()}:\n${report}`);
    } else if (diedOnItsOwn) {
      problems.push(
        `${core.describe()} ended on its own (code ${core.exitInfo.code}, ` +
          `signal ${core.exitInfo.signal}); stderr:\n${core.stderrText}`,
      );
    }
  }
  started.clear();
  unmountAll();
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
  tempDirs.clear();
  if (problems.length > 0) {
    const text = problems.join("\n\n");
    console.error(text);
    throw new Error(text);
  }
});

/** A fresh temporary folder, removed after the current test. */
export function makeTempDir(prefix = "core-e2e-") {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

/**
 * A fresh folder holding a tmpfs of `bytes`, unmounted after the current test; null with the
 * reason in `skip` when this machine does not let the tests mount (they run as root in CI).
 */
export function makeSmallFileSystem(bytes, skip) {
  const dir = makeTempDir("core-small-fs-");
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", `size=${bytes},mode=0755`, "tmpfs", dir], {
      stdio: "pipe",
    });
  } catch (err) {
    skip(`cannot mount a tmpfs: ${err.stderr || err.message}`);
    return null;
  }
  mounts.push(dir);
  return dir;
}

/** Makes `dir` read-only until the end of the current test (a read-only bind mount on itself). */
export function makeReadOnly(dir, skip) {
  try {
    execFileSync("mount", ["--bind", dir, dir], { stdio: "pipe" });
  } catch (err) {
    skip(`cannot bind mount: ${err.stderr || err.message}`);
    return false;
  }
  mounts.push(dir);
  try {
    execFileSync("mount", ["-o", "remount,bind,ro", dir], { stdio: "pipe" });
  } catch (err) {
    skip(`cannot remount read-only: ${err.stderr || err.message}`);
    return false;
  }
  return true;
}

/** Fills the file system of `dir` to the last byte with a file there; returns that file. */
export function fillUp(dir) {
  const file = path.join(dir, "filler");
  const fd = fs.openSync(file, "w");
  const chunk = Buffer.alloc(64 * 1024, 0x5a);
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (err) {
    if (err.code !== "ENOSPC") throw err;
  }
  // The last partial chunk: a byte at a time until not even one fits.
  try {
    for (;;) fs.writeSync(fd, chunk, 0, 1);
  } catch (err) {
    if (err.code !== "ENOSPC") throw err;
  }
  fs.closeSync(fd);
  return file;
}

/** Resolves once `predicate()` holds, polling every 20 ms; throws after `timeoutMs`. */
export async function waitFor(predicate, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

/** True while `pid` runs; a zombie waiting for its new parent to reap it counts as ended. */
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "latin1");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Splits text into lines without the trailing empty piece. */
export function splitLines(text) {
  const lines = text.split("\n");
  if (lines.at(-1) === "") lines.pop();
  return lines;
}

function baseEnv(overrides) {
  const env = { ...process.env };
  delete env.zub_debug; // normal mode unless a test asks for debug mode
  for (const [name, value] of Object.entries(overrides)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  return env;
}

/** One running (or ended) `core` process and everything it printed. */
export class CoreProcess {
  constructor(argv, env, { port = null, cacheDir = null, expectExit = false, launcher = [] } = {}) {
    this.argv = argv;
    this.port = port;
    this.cacheDir = cacheDir;
    this.expectExit = expectExit;
    this.stopRequested = false;
    this.exitInfo = null;
    this.stdoutText = "";
    this.stderrText = "";
    this.events = new EventEmitter();
    // A process group of its own, so that stopping it also ends any child it started.
    // A launcher (such as prlimit) runs first and execs the service, keeping its pid.
    const [command, ...prefix] = [...launcher, CORE_BIN];
    this.child = spawn(command, [...prefix, ...argv], {
      env: baseEnv(env),
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    this.pid = this.child.pid;
    this.child.stdout.setEncoding("utf8");
    this.child.stderr.setEncoding("utf8");
    this.child.stdout.on("data", (chunk) => {
      this.stdoutText += chunk;
      this.events.emit("output");
    });
    this.child.stderr.on("data", (chunk) => {
      this.stderrText += chunk;
      this.events.emit("output");
    });
    this.child.on("error", (err) => {
      this.stderrText += `\n[harness] spawn failed: ${err.message}\n`;
    });
    // "exit" says the process ended; "close" that its output is complete. A descendant that
    // inherited the pipes could hold them open, so waiting for "close" is bounded (ended()).
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => {
        this.exitInfo = { code, signal };
        this.events.emit("output");
        resolve(this.exitInfo);
      });
    });
    this.outputClosed = new Promise((resolve) => this.child.on("close", resolve));
    started.add(this);
  }

  /** Resolves once the process has ended and its output was read to the end (or 1 s passed). */
  async ended() {
    await this.exited;
    const closed = await Promise.race([
      this.outputClosed.then(() => true),
      sleep(1000).then(() => false),
    ]);
    if (!closed) {
      this.child.stdout.destroy();
      this.child.stderr.destroy();
    }
    return this.exitInfo;
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.port}`;
  }

  get stdoutLines() {
    return splitLines(this.stdoutText);
  }

  get stderrLines() {
    return splitLines(this.stderrText);
  }

  /** The gRPC-Web client of the service, over HTTP/1.1. */
  get client() {
    if (!this._client) {
      const transport = createGrpcWebTransport({ baseUrl: this.baseUrl, httpVersion: "1.1" });
      this._client = createClient(Service, transport);
    }
    return this._client;
  }

  describe() {
    return `core ${this.argv.join(" ")} (pid ${this.pid})`;
  }

  sanitizerReport() {
    const at = SANITIZER_MARKERS.map((m) => this.stderrText.indexOf(m))
      .filter((i) => i >= 0)
      .sort((a, b) => a - b)[0];
    if (at === undefined) return null;
    // Keep some context before the marker: the "=====" banner of ASan, the file:line of UBSan.
    const from = Math.max(0, this.stderrText.lastIndexOf("\n", Math.max(0, at - 200)));
    return this.stderrText.slice(from);
  }

  /**
   * Resolves with the first stdout line (at index >= `from`) that matches `pattern` (a RegExp or a
   * predicate), waiting up to `timeoutMs` for it to be written.
   */
  waitForStdoutLine(pattern, { from = 0, timeoutMs = 3000 } = {}) {
    const matches = typeof pattern === "function" ? pattern : (line) => pattern.test(line);
    return new Promise((resolve, reject) => {
      const check = () => {
        const lines = this.stdoutLines.slice(from);
        const line = lines.find(matches);
        if (line !== undefined) {
          finish();
          resolve(line);
        } else if (this.exitInfo !== null) {
          finish();
          // Output may still be on its way: look once more when it is complete.
          this.ended().then(() => {
            const late = this.stdoutLines.slice(from).find(matches);
            if (late !== undefined) resolve(late);
            else reject(new Error(`core ended before writing a line matching ${pattern}`));
          });
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(
          new Error(
            `no stdout line matching ${pattern} within ${timeoutMs} ms; ` +
              `stdout:\n${this.stdoutText}`,
          ),
        );
      }, timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        this.events.off("output", check);
      };
      this.events.on("output", check);
      check();
    });
  }

  /** Waits until the process has ended (with a time limit) and returns its code and signal. */
  async waitForExit(timeoutMs = 10000) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`${this.describe()} still running after ${timeoutMs} ms`)),
        timeoutMs,
      );
    });
    try {
      return await Promise.race([this.ended(), timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  /** Polls GET /info until it answers 200; false if the process ended first. */
  async waitReady(timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.exitInfo !== null) return false;
      try {
        const res = await httpRequest(this.port, { path: "/info", timeoutMs: 1000 });
        if (res.status === 200) return true;
      } catch {
        // not listening yet
      }
      await sleep(25);
    }
    throw new Error(`${this.describe()} did not answer GET /info within ${timeoutMs} ms`);
  }

  /** Sends `signal` to the process group (the service and whatever it started). */
  signal(signal) {
    if (this.pid === undefined) return;
    try {
      process.kill(-this.pid, signal);
    } catch {
      // the group is gone
    }
  }

  killNow() {
    this.signal("SIGKILL");
  }

  /** SIGKILL to the service alone: whatever it started must end by itself. */
  killServiceOnly() {
    try {
      process.kill(this.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }

  /** Ends the process (SIGTERM, then SIGKILL) and waits until its output is complete. */
  async stop() {
    this.stopRequested = true;
    if (this.exitInfo === null) {
      this.signal("SIGTERM");
      const timer = setTimeout(() => this.killNow(), 2000);
      await this.exited;
      clearTimeout(timer);
    }
    this.killNow(); // anything the service started and left behind
    return this.ended();
  }
}

/**
 * Follows CompressProgress on `client`; `events` fills as they come (`arrivals` holds the moment
 * each arrived, by performance.now()), `results()` are the events other than START, `stop()`
 * ends the call.
 */
export function subscribe(client) {
  const controller = new AbortController();
  const events = [];
  const arrivals = [];
  const done = (async () => {
    try {
      for await (const event of client.compressProgress({}, { signal: controller.signal })) {
        events.push(event);
        arrivals.push(performance.now());
      }
    } catch {
      // ended by stop(), or the service went away
    }
  })();
  return {
    events,
    arrivals,
    results: () => events.filter((e) => e.status !== CompressProgressResponse_Status.START),
    async stop() {
      controller.abort();
      await done;
    },
  };
}

/**
 * subscribe(), then a pause for the subscription to take the event slot: nothing tells a client
 * when, unless the service logs at debug level (see subscribed()).
 */
export async function subscribeAndSettle(client, ms = 500) {
  const sub = subscribe(client);
  await sleep(ms);
  return sub;
}

/**
 * Starts `core` and waits until it answers GET /info.
 *   args:      (ctx) => argv, ctx = { port, cacheDir, binDir }; default: -port, -cacheDir, -binDir
 *   extraArgs: appended to the default argv
 *   env:       environment overrides (undefined removes a variable)
 *   port:      a fixed port; otherwise a free one is picked (and re-picked if the bind fails)
 *   launcher:  a command that execs the service, e.g. ["prlimit", "--nofile=256:256", "--"]
 */
export async function startCore({
  args,
  extraArgs = [],
  env = {},
  port: fixedPort,
  launcher = [],
} = {}) {
  for (let attempt = 1; ; attempt++) {
    const port = fixedPort ?? (await freePort());
    const cacheDir = makeTempDir();
    const ctx = { port, cacheDir, binDir: ENCODERS_DIR };
    const argv = args
      ? args(ctx)
      : [`-port=${port}`, `-cacheDir=${cacheDir}`, `-binDir=${ENCODERS_DIR}`, ...extraArgs];
    const core = new CoreProcess(argv, env, { port, cacheDir, launcher });
    if (await core.waitReady()) return core;
    const output = core.stdoutText + core.stderrText;
    if (fixedPort === undefined && attempt < 5 && /already in use/i.test(output)) {
      core.expectExit = true; // lost the race for the port: try another one
      continue;
    }
    throw new Error(
      `${core.describe()} ended before serving (code ${core.exitInfo.code}, signal ` +
        `${core.exitInfo.signal})\nstdout:\n${core.stdoutText}\nstderr:\n${core.stderrText}`,
    );
  }
}

/** Starts `core` again on the cache folder of an earlier run (as the app does after a restart). */
export function restartCore(cacheDir, { env = {} } = {}) {
  return startCore({
    args: ({ port, binDir }) => [`-port=${port}`, `-cacheDir=${cacheDir}`, `-binDir=${binDir}`],
    env,
  });
}

/** Runs `core` with `argv` until it ends by itself; resolves with { code, signal, stdout, ... }. */
export async function runCore(argv, { env = {}, timeoutMs = 10000 } = {}) {
  const core = new CoreProcess(argv, env, { expectExit: true });
  const { code, signal } = await core.waitForExit(timeoutMs);
  return {
    core,
    code,
    signal,
    stdout: core.stdoutText,
    stderr: core.stderrText,
    stdoutLines: core.stdoutLines,
  };
}

/**
 * Number of sockets the process holds open, from /proc: the listener, its connections, and its
 * stdout and stderr (node's pipes to a child are socket pairs). Compare against a baseline.
 */
export function socketCount(pid) {
  let count = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith("socket:")) count++;
    } catch {
      // closed while we looked
    }
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Log lines.

const LEVEL_COLOURS = { DEBUG: 37, INFO: 34, WARN: 33, ERROR: 31, FATAL: 31 };

/** Parses a logger line: colour, level name, elapsed seconds and message (with fields). */
export function parseLogLine(line) {
  const m = /^\x1b\[(\d+)m(.{6})\x1b\[0m\[(\d{4,})\] (.*)$/su.exec(line);
  if (!m) return null;
  return { colour: Number(m[1]), level: m[2].trim(), paddedLevel: m[2], seconds: m[3], rest: m[4] };
}

/**
 * The thread pools a service started with debug logging (zub_debug) says it serves with:
 * { io, calls, files } (io threads, and the most threads of the call and file pools).
 */
export async function servingThreads(core) {
  const line = await core.waitForStdoutLine((l) => parseLogLine(l)?.rest.startsWith("http: serving"));
  const plain = line.replace(/\x1b\[\d+m/g, "");
  const field = (name) => Number(new RegExp(`\\b${name}=(\\d+)`).exec(plain)?.[1]);
  const threads = { io: field("io_threads"), calls: field("call_threads"), files: field("file_threads") };
  assert.ok(Object.values(threads).every(Number.isInteger), `thread sizes in ${JSON.stringify(line)}`);
  return threads;
}

/** The compressions a service started with debug logging (zub_debug) says it runs at once. */
export async function workerSlots(core) {
  const line = await core.waitForStdoutLine((l) => parseLogLine(l)?.rest.startsWith("[task] dispatching"));
  const slots = Number(/\bslots=(\d+)/.exec(line.replace(/\x1b\[\d+m/g, ""))?.[1]);
  assert.ok(Number.isInteger(slots) && slots >= 1, `slots in ${JSON.stringify(line)}`);
  return slots;
}

/**
 * Waits until the `count`-th CompressProgress subscription holds the event slot (the service logs
 * it at debug level: start the core with zub_debug set).
 */
export async function subscribed(core, count = 1) {
  let seen = 0;
  await core.waitForStdoutLine(
    (l) => parseLogLine(l)?.rest.startsWith("[rpc] compress progress: subscribed") && ++seen === count,
    { timeoutMs: 20000 },
  );
}

/** The exact line the logger writes for a message without fields at the given elapsed second. */
export function logLine(level, message, seconds = 0) {
  const name = level.padStart(6);
  const elapsed = String(seconds).padStart(4, "0");
  return `\x1b[${LEVEL_COLOURS[level]}m${name}\x1b[0m[${elapsed}] ${message.padEnd(25)}`;
}

// [tag] date - time | status | duration | client address | method  path
const REQUEST_LOG = new RegExp(
  String.raw`^\[[^\]\s]+\] (\d{4})/(\d{2})/(\d{2}) - (\d{2}):(\d{2}):(\d{2})` +
    String.raw` \| (.{3}) \| (.{13}) \| (.{15}) \| (.{7})  (.*)$`,
  "u",
);

/** Parses one request-log line of the router; null when the line has another shape. */
export function parseRequestLog(line) {
  const m = REQUEST_LOG.exec(line);
  if (!m) return null;
  const [, year, month, day, hour, minute, second, status, duration, address, method, target] = m;
  return {
    date: { year: +year, month: +month, day: +day, hour: +hour, minute: +minute, second: +second },
    status,
    duration,
    address,
    method,
    target,
  };
}

// ---------------------------------------------------------------------------------------------
// Plain HTTP.

/**
 * One HTTP/1.1 request through node:http with arbitrary headers and body (no connection reuse).
 * Resolves with { status, headers (lower-case names), rawHeaders, body (Buffer) }.
 */
export function httpRequest(
  port,
  {
    method = "GET",
    path: target = "/",
    headers = {},
    body,
    host = "127.0.0.1",
    timeoutMs = 5000,
  } = {},
) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path: target, headers, agent: false });
    const timer = setTimeout(() => {
      req.destroy(new Error(`${method} ${target}: no complete answer within ${timeoutMs} ms`));
    }, timeoutMs);
    req.on("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
    req.on("response", (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("error", (err) => {
        clearTimeout(timer);
        reject(err);
      });
      res.on("end", () => {
        clearTimeout(timer);
        resolve({
          status: res.statusCode,
          headers: res.headers,
          rawHeaders: res.rawHeaders,
          trailers: res.trailers,
          body: Buffer.concat(chunks),
        });
      });
    });
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

/** A raw TCP connection that records every byte the server sends. */
export class RawConnection {
  constructor(port, host = "127.0.0.1") {
    this.received = Buffer.alloc(0);
    this.ended = false; // the server closed (or reset) the connection
    this.error = null;
    this.events = new EventEmitter();
    this.socket = net.connect({ port, host });
    this.connected = new Promise((resolve, reject) => {
      this.socket.once("connect", resolve);
      this.socket.once("error", reject);
    });
    this.socket.on("data", (chunk) => {
      this.received = Buffer.concat([this.received, chunk]);
      this.events.emit("change");
    });
    this.socket.on("error", (err) => {
      this.error = err;
    });
    this.socket.on("close", () => {
      this.ended = true;
      this.events.emit("change");
    });
  }

  async write(bytes) {
    await this.connected;
    await new Promise((resolve, reject) =>
      this.socket.write(bytes, (err) => (err ? reject(err) : resolve())),
    );
  }

  /** Waits until `predicate(receivedBytes, ended)` holds; false after `timeoutMs`. */
  waitFor(predicate, timeoutMs = 3000) {
    return new Promise((resolve) => {
      const check = () => {
        if (predicate(this.received, this.ended)) {
          finish();
          resolve(true);
        }
      };
      const timer = setTimeout(() => {
        finish();
        resolve(false);
      }, timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        this.events.off("change", check);
      };
      this.events.on("change", check);
      check();
    });
  }

  /** Waits until the server has closed the connection; false after `timeoutMs`. */
  waitForClose(timeoutMs = 3000) {
    return this.waitFor((_, ended) => ended, timeoutMs);
  }

  destroy() {
    this.socket.destroy();
  }
}

/**
 * Sends exact bytes on a fresh connection and collects everything until the server closes it
 * (or `timeoutMs` passes). Resolves with { data, closed, error }.
 */
export async function rawExchange(port, bytes, { timeoutMs = 3000, host = "127.0.0.1" } = {}) {
  const conn = new RawConnection(port, host);
  try {
    await conn.write(bytes);
  } catch (err) {
    conn.destroy();
    return { data: conn.received, closed: true, error: err };
  }
  const closed = await conn.waitForClose(timeoutMs);
  conn.destroy();
  return { data: conn.received, closed, error: conn.error };
}

/**
 * Parses an HTTP/1.1 response from raw bytes (chunked bodies are decoded).
 * Returns null while the head is incomplete; `complete` tells whether the whole body is there.
 */
export function parseHttpResponse(buf) {
  const headEnd = buf.indexOf("\r\n\r\n");
  if (headEnd < 0) return null;
  const [statusLine, ...headerLines] = buf.subarray(0, headEnd).toString("latin1").split("\r\n");
  const m = /^HTTP\/1\.[01] (\d{3})/.exec(statusLine);
  if (!m) throw new Error(`not an HTTP response: ${JSON.stringify(statusLine)}`);
  const headers = {};
  for (const line of headerLines) {
    const colon = line.indexOf(":");
    const name = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  let rest = buf.subarray(headEnd + 4);
  if (/chunked/i.test(headers["transfer-encoding"] ?? "")) {
    const parts = [];
    let complete = false;
    for (;;) {
      const lineEnd = rest.indexOf("\r\n");
      if (lineEnd < 0) break;
      const size = parseInt(rest.subarray(0, lineEnd).toString("latin1"), 16);
      if (Number.isNaN(size)) throw new Error("bad chunk size");
      if (size === 0) {
        complete = true;
        break;
      }
      if (rest.length < lineEnd + 2 + size + 2) break;
      parts.push(rest.subarray(lineEnd + 2, lineEnd + 2 + size));
      rest = rest.subarray(lineEnd + 2 + size + 2);
    }
    return { status: Number(m[1]), headers, body: Buffer.concat(parts), complete };
  }
  const length = headers["content-length"];
  if (length !== undefined) {
    const n = Number(length);
    return { status: Number(m[1]), headers, body: rest.subarray(0, n), complete: rest.length >= n };
  }
  return { status: Number(m[1]), headers, body: rest, complete: false };
}

// ---------------------------------------------------------------------------------------------
// gRPC-Web framing.

export const GRPC_WEB = "application/grpc-web+proto";
export const GRPC_WEB_TEXT = "application/grpc-web-text";

/** One gRPC-Web frame: flag byte, 4-byte big-endian length, payload. */
export function grpcFrame(payload, { flag = 0, length } = {}) {
  const bytes = Buffer.from(payload);
  const head = Buffer.alloc(5);
  head[0] = flag;
  head.writeUInt32BE(length ?? bytes.length, 1);
  return Buffer.concat([head, bytes]);
}

/**
 * Decodes the base64 text form: a sequence of padded base64 segments glued together. Decodes
 * group by group of four characters so padding in the middle is handled. Throws on bad input.
 */
export function decodeGrpcWebText(text) {
  const clean = text.replace(/\s+/g, "");
  if (clean.length % 4 !== 0)
    throw new Error(`text body length ${clean.length} is not a multiple of 4`);
  if (!/^[A-Za-z0-9+/=]*$/.test(clean)) throw new Error("text body has non-base64 characters");
  const parts = [];
  for (let i = 0; i < clean.length; i += 4)
    parts.push(Buffer.from(clean.slice(i, i + 4), "base64"));
  return Buffer.concat(parts);
}

/** Splits bytes into whole frames; `rest` is an incomplete frame at the end. */
export function splitGrpcFrames(buf) {
  const frames = [];
  let at = 0;
  while (buf.length - at >= 5) {
    const length = buf.readUInt32BE(at + 1);
    if (buf.length - at - 5 < length) break;
    frames.push({ flag: buf[at], payload: buf.subarray(at + 5, at + 5 + length) });
    at += 5 + length;
  }
  return { frames, rest: buf.subarray(at) };
}

/** Trailer frame payload ("name: value\r\n" lines) as an object with lower-case names. */
export function parseTrailerBlock(payload) {
  const trailers = {};
  for (const line of payload.toString("utf8").split("\r\n")) {
    if (line === "") continue;
    const colon = line.indexOf(":");
    trailers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return trailers;
}

/**
 * Parses a whole gRPC-Web response body (binary, or base64 text when `text`).
 * Returns { messages: Buffer[], trailers: object|null, grpcStatus: number|null, frames, rest }.
 */
export function parseGrpcWebBody(body, { text = false } = {}) {
  const bytes = text ? decodeGrpcWebText(Buffer.from(body).toString("latin1")) : Buffer.from(body);
  const { frames, rest } = splitGrpcFrames(bytes);
  const messages = [];
  let trailers = null;
  for (const frame of frames) {
    if (frame.flag & 0x80) trailers = parseTrailerBlock(frame.payload);
    else messages.push(frame.payload);
  }
  const grpcStatus = trailers && "grpc-status" in trailers ? Number(trailers["grpc-status"]) : null;
  return { messages, trailers, grpcStatus, frames, rest };
}

/**
 * A gRPC-Web POST with a hand-made body that is expected to end (unary calls, errors).
 * `body` is sent as is; pass `message` instead to wrap one message in a frame (and base64 it
 * for the text form). Resolves with the HTTP response plus the parsed gRPC-Web body.
 */
export async function grpcWebPost(
  port,
  target,
  { message, body, text = false, contentType, headers = {}, timeoutMs = 5000 } = {},
) {
  let payload = body;
  if (payload === undefined) {
    const frame = grpcFrame(message ?? Buffer.alloc(0));
    payload = text ? frame.toString("base64") : frame;
  }
  const hasContentType = Object.keys(headers).some((h) => h.toLowerCase() === "content-type");
  const res = await httpRequest(port, {
    method: "POST",
    path: target,
    headers: hasContentType
      ? headers
      : { "content-type": contentType ?? (text ? GRPC_WEB_TEXT : GRPC_WEB), ...headers },
    body: payload,
    timeoutMs,
  });
  const isText = /^application\/grpc-web-text/.test(res.headers["content-type"] ?? "");
  return { ...res, ...parseGrpcWebBody(res.body, { text: isText }), isText };
}

/**
 * A gRPC-Web POST whose response stays open (server streams). Frames are decoded as they arrive
 * (binary or text form, by the response's content type). close() drops the connection.
 */
export class GrpcWebStream {
  constructor(port, target, { message, body, text = false, headers = {} } = {}) {
    this.frames = [];
    this.messages = [];
    this.trailers = null;
    this.ended = false;
    this.error = null;
    this.events = new EventEmitter();
    this.pendingBytes = Buffer.alloc(0);
    this.pendingText = "";
    let payload = body;
    if (payload === undefined) {
      const frame = grpcFrame(message ?? Buffer.alloc(0));
      payload = text ? frame.toString("base64") : frame;
    }
    this.req = http.request({
      host: "127.0.0.1",
      port,
      method: "POST",
      path: target,
      agent: false,
      headers: { "content-type": text ? GRPC_WEB_TEXT : GRPC_WEB, ...headers },
    });
    this.response = new Promise((resolve, reject) => {
      this.req.on("response", (res) => {
        this.isText = /^application\/grpc-web-text/.test(res.headers["content-type"] ?? "");
        res.on("data", (chunk) => this.onData(chunk));
        res.on("end", () => {
          this.ended = true;
          this.events.emit("change");
        });
        res.on("error", () => {});
        resolve(res);
      });
      this.req.on("error", (err) => {
        this.error = err;
        this.ended = true;
        this.events.emit("change");
        reject(err);
      });
    });
    this.response.catch(() => {});
    this.req.end(payload);
  }

  onData(chunk) {
    let bytes;
    if (this.isText) {
      this.pendingText += chunk.toString("latin1");
      const whole = this.pendingText.length - (this.pendingText.length % 4);
      bytes = decodeGrpcWebText(this.pendingText.slice(0, whole));
      this.pendingText = this.pendingText.slice(whole);
    } else {
      bytes = chunk;
    }
    const { frames, rest } = splitGrpcFrames(Buffer.concat([this.pendingBytes, bytes]));
    this.pendingBytes = Buffer.from(rest);
    for (const frame of frames) {
      this.frames.push(frame);
      if (frame.flag & 0x80) this.trailers = parseTrailerBlock(frame.payload);
      else this.messages.push({ payload: frame.payload, at: performance.now() });
    }
    this.events.emit("change");
  }

  /** Waits until at least `n` messages have arrived; throws after `timeoutMs`. */
  waitForMessages(n, timeoutMs = 3000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.messages.length >= n) {
          finish();
          resolve(this.messages.slice(0, n));
        } else if (this.ended) {
          finish();
          reject(
            new Error(
              `stream ended after ${this.messages.length} messages` +
                (this.trailers ? `, trailers ${JSON.stringify(this.trailers)}` : "") +
                (this.error ? `, error ${this.error.message}` : ""),
            ),
          );
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`only ${this.messages.length} of ${n} messages within ${timeoutMs} ms`));
      }, timeoutMs);
      const finish = () => {
        clearTimeout(timer);
        this.events.off("change", check);
      };
      this.events.on("change", check);
      check();
    });
  }

  close() {
    this.req.destroy();
  }
}

/** Rejects with a clear message when `promise` does not settle within `ms`. */
export async function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Asserts that the service is alive and GET /info answers 200 quickly: every probe within two
 * seconds, the fastest of three within `ms`. The io threads share one loop, so a stalled
 * service makes every probe slow; one probe alone can be late on a shared machine running a
 * sanitizer build for reasons that are not the service's.
 */
export async function assertAnswersQuickly(core, what, ms = 100) {
  assert.equal(core.exitInfo, null, `${what}: the service ended`);
  const took = [];
  for (let probe = 0; probe < 3; probe++) {
    const started = performance.now();
    const res = await httpRequest(core.port, { path: "/info", timeoutMs: 2000 });
    took.push(performance.now() - started);
    assert.equal(res.status, 200, `${what}: /info`);
    if (took.at(-1) < ms) return;
  }
  assert.fail(`${what}: /info took ${took.map((t) => t.toFixed(1)).join(", ")} ms`);
}

/** The pids whose parent is `pid` (from /proc; a zombie not yet reaped counts). */
export function childPids(pid) {
  const children = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "latin1");
      // After the name in parentheses: state, then the parent's pid.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) children.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return children;
}
