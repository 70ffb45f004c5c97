// The process around the front door: command-line flags, the debug switch, the start-up report
// on stdout, the fatal exit when the port cannot be had, and the loopback-only listener.

import assert from "node:assert/strict";
import net from "node:net";
import os from "node:os";
import { test } from "node:test";

import {
  ENCODERS_DIR,
  freePort,
  httpRequest,
  logLine,
  makeTempDir,
  parseLogLine,
  runCore,
  startCore,
} from "./harness.mjs";

const USAGE_TEXTS = [
  "server port",
  "dir for image processing executables",
  "dir for image backup and thumbnails",
  "8080",
];

/** The logger lines of stdout (request-log lines and other plain lines left out). */
function logEntries(core) {
  return core.stdoutLines.filter((l) => parseLogLine(l) !== null);
}

/** Waits for the whole start-up report and returns the logger lines written so far. */
async function startupReport(core) {
  await core.waitForStdoutLine((l) => parseLogLine(l)?.rest.startsWith("port="));
  return logEntries(core);
}

/** The report line whose message starts with `prefix`. */
function reportLine(lines, prefix) {
  const line = lines.find((l) => parseLogLine(l)?.rest.startsWith(prefix));
  assert.ok(line !== undefined, `no "${prefix}" line in:\n${lines.join("\n")}`);
  return line;
}

/** Asserts `line` is exactly an INFO entry with `message` written in the first second or two. */
function assertInfoLine(line, message) {
  const parsed = parseLogLine(line);
  assert.ok(parsed, `not a logger line: ${JSON.stringify(line)}`);
  assert.match(parsed.seconds, /^000[0-2]$/, `elapsed seconds in ${JSON.stringify(line)}`);
  assert.equal(line, logLine("INFO", message, Number(parsed.seconds)));
}

test("a malformed command line or a help request prints usage, exit status 2", async () => {
  const cases = [
    ["-port=abc"],
    ["-port"],
    ["-nope"],
    ["-port=1", "--binDir"],
    ["-h"],
    ["-help"],
    ["--help"],
  ];
  for (const argv of cases) {
    const run = await runCore(argv);
    assert.equal(run.code, 2, `${argv.join(" ")}: exit status (stderr: ${run.stderr})`);
    assert.equal(run.stdout, "", `${argv.join(" ")}: nothing on stdout`);
    for (const text of USAGE_TEXTS) {
      assert.ok(
        run.stderr.includes(text),
        `${argv.join(" ")}: usage lacks "${text}":\n${run.stderr}`,
      );
    }
  }
});

test("the start-up report lists the settings in order as INFO lines", async () => {
  const core = await startCore();
  const lines = await startupReport(core);
  assert.ok(lines.length >= 5, `report lines:\n${lines.join("\n")}`);
  const expected = [
    "Debug: false",
    `CacheDir: ${core.cacheDir}`,
    `BinDir: ${ENCODERS_DIR}`,
    "Server Starting...",
    `port=${core.port}`,
  ];
  expected.forEach((message, i) => assertInfoLine(lines[i], message));
  await httpRequest(core.port, { path: "/nothing" });
  assert.equal(core.stderrText, "", "normal mode writes nothing to stderr");
});

test("zub_debug switches debug mode on for any non-empty value", async () => {
  const cases = [
    { value: undefined, debug: false },
    { value: "", debug: false },
    { value: "0", debug: true },
    { value: "false", debug: true },
    { value: "1", debug: true },
  ];
  for (const c of cases) {
    const core = await startCore({ env: { zub_debug: c.value } });
    const lines = await startupReport(core);
    assertInfoLine(reportLine(lines, "Debug: "), `Debug: ${c.debug}`);
    await core.stop();
  }
});

test("accepted flag forms set the port and the folders", async () => {
  const cacheDir = makeTempDir();
  const cases = [
    { args: (p) => ["--port", String(p), `--cacheDir=${cacheDir}`], binDir: "", cacheDir },
    {
      args: (p) => [`-port=0x${p.toString(16)}`, "-binDir", "/opt/enc"],
      binDir: "/opt/enc",
      cacheDir: "",
    },
    { args: (p) => [`-port=0${p.toString(8)}`], binDir: "", cacheDir: "" },
    {
      args: (p) => ["-port=1", `-port=${p}`, "-binDir=/a", "-binDir=/b"],
      binDir: "/b",
      cacheDir: "",
    },
    // Parsing stops at the first argument that is not a flag, and after "--".
    { args: (p) => ["-port", String(p), "extra", "-binDir", "/x"], binDir: "", cacheDir: "" },
    { args: (p) => [`-port=${p}`, "--", "-binDir=/x", "-nope"], binDir: "", cacheDir: "" },
  ];
  for (const c of cases) {
    const port = await freePort();
    const argv = c.args(port);
    const core = await startCore({ port, args: () => argv });
    const lines = await startupReport(core);
    assertInfoLine(reportLine(lines, "CacheDir: "), `CacheDir: ${c.cacheDir}`);
    assertInfoLine(reportLine(lines, "BinDir: "), `BinDir: ${c.binDir}`);
    assertInfoLine(reportLine(lines, "port="), `port=${port}`);
    await core.stop();
  }
});

test("a port that cannot be listened on is a FATAL entry and exit status 1", async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, "127.0.0.1", resolve));
  const taken = blocker.address().port;
  try {
    const run = await runCore([`-port=${taken}`, `-cacheDir=${makeTempDir()}`]);
    assert.equal(run.code, 1, `exit status; stdout:\n${run.stdout}\nstderr:\n${run.stderr}`);
    const fatal = run.stdoutLines.map(parseLogLine).filter((e) => e?.level === "FATAL");
    assert.equal(fatal.length, 1, `FATAL lines in:\n${run.stdout}`);
    assert.equal(fatal[0].colour, 31);
    assert.equal(fatal[0].paddedLevel, " FATAL");
    assert.ok(fatal[0].rest.includes(`127.0.0.1:${taken}`), `names the address: ${fatal[0].rest}`);
    assert.match(fatal[0].rest, /already in use/i);
  } finally {
    blocker.close();
  }

  for (const port of ["70000", "-1"]) {
    const run = await runCore([`-port=${port}`], { timeoutMs: 5000 });
    assert.equal(run.code, 1, `-port=${port}: exit status; stdout:\n${run.stdout}`);
    const fatal = run.stdoutLines.map(parseLogLine).filter((e) => e?.level === "FATAL");
    assert.equal(fatal.length, 1, `-port=${port}: FATAL lines in:\n${run.stdout}`);
    assert.notEqual(fatal[0].rest.trim(), "", `-port=${port}: empty FATAL message`);
  }
});

test("the listener accepts connections on 127.0.0.1 only", async (t) => {
  const core = await startCore();
  const others = ["127.0.0.2"];
  for (const addrs of Object.values(os.networkInterfaces())) {
    for (const a of addrs ?? []) {
      if (!a.internal && a.family === "IPv4") others.push(a.address);
    }
  }
  if (
    Object.values(os.networkInterfaces())
      .flat()
      .some((a) => a?.address === "::1")
  )
    others.push("::1");
  t.diagnostic(`other local addresses tried: ${others.join(", ")}`);

  for (const host of others) {
    const outcome = await new Promise((resolve) => {
      const socket = net.connect({ host, port: core.port });
      socket.once("connect", () => {
        socket.destroy();
        resolve("connected");
      });
      socket.once("error", (err) => resolve(err.code));
    });
    assert.notEqual(outcome, "connected", `${host}:${core.port} accepted a connection`);
  }
  const res = await httpRequest(core.port, { path: "/info" });
  assert.equal(res.status, 200);
});
