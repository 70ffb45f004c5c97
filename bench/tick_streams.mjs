// node tick_streams.mjs PORT COUNT
// Holds COUNT `SubscribeTick` streams open against the service on 127.0.0.1:PORT, one connection
// each (raw sockets: a hand-framed gRPC-Web POST, the chunked answer decoded here), and counts the
// Tick messages each one receives. For open_streams.sh.
// Prints `ready ...` once every stream has its response head; a `status ...` line on SIGUSR2 (ticks
// per stream, gaps between a stream's ticks, streams the service ended) and a final one on
// SIGTERM, then drops every connection.
import net from "node:net";

const port = Number(process.argv[2]);
const count = Number(process.argv[3]);
const host = `127.0.0.1:${port}`;
// An empty EmptyRequest: one data frame of length 0.
const request = Buffer.concat([
  Buffer.from(
    `POST /Service/SubscribeTick HTTP/1.1\r\nHost: ${host}\r\n` +
      "Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\nContent-Length: 5\r\n\r\n",
    "latin1",
  ),
  Buffer.alloc(5),
]);

const streams = [];
let heads = 0;
let notOk = 0;
let endedByService = 0;
let errors = 0;
let stopping = false;

class Stream {
  constructor() {
    this.buf = Buffer.alloc(0); // undecoded bytes: head, then chunked body
    this.head = null;
    this.frames = Buffer.alloc(0); // decoded body bytes not yet split into frames
    this.ticks = 0;
    this.trailers = 0;
    this.lastAt = 0;
    this.gaps = [];
    this.open = false;
    this.socket = net.connect({ port, host: "127.0.0.1" });
    this.socket.setNoDelay(true);
    this.socket.on("connect", () => {
      this.open = true;
      this.socket.write(request);
    });
    this.socket.on("data", (chunk) => this.onData(chunk));
    this.socket.on("error", () => errors++);
    this.socket.on("close", () => {
      if (this.open && !stopping) endedByService++;
      this.open = false;
    });
  }

  onData(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    if (this.head === null) {
      const end = this.buf.indexOf("\r\n\r\n");
      if (end < 0) return;
      this.head = this.buf.subarray(0, end).toString("latin1");
      this.buf = this.buf.subarray(end + 4);
      heads++;
      if (!this.head.startsWith("HTTP/1.1 200") || !/transfer-encoding:\s*chunked/i.test(this.head)) notOk++;
    }
    // Chunks: size line, data, CRLF.
    for (;;) {
      const line = this.buf.indexOf("\r\n");
      if (line < 0) break;
      const size = parseInt(this.buf.subarray(0, line).toString("latin1"), 16);
      if (this.buf.length < line + 2 + size + 2) break;
      this.frames = Buffer.concat([this.frames, this.buf.subarray(line + 2, line + 2 + size)]);
      this.buf = this.buf.subarray(line + 2 + size + 2);
      if (size === 0) break;
    }
    // gRPC-Web frames: flag, 4-byte length, payload.
    while (this.frames.length >= 5) {
      const length = this.frames.readUInt32BE(1);
      if (this.frames.length < 5 + length) break;
      if (this.frames[0] === 0) {
        const now = performance.now();
        if (this.lastAt) this.gaps.push(now - this.lastAt);
        this.lastAt = now;
        this.ticks++;
      } else {
        this.trailers++;
      }
      this.frames = this.frames.subarray(5 + length);
    }
  }
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const mid = (s) => (s.length ? s[Math.floor(s.length / 2)] : NaN);

function status(word) {
  const ticks = sorted(streams.map((s) => s.ticks));
  const gaps = sorted(streams.flatMap((s) => s.gaps));
  const open = streams.filter((s) => s.open).length;
  const trailers = streams.reduce((n, s) => n + s.trailers, 0);
  const p = (q) => (gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))].toFixed(0) : "nan");
  console.log(
    `${word} streams=${streams.length} open=${open} heads=${heads} not_ok=${notOk} ` +
      `ended_by_service=${endedByService} trailers=${trailers} errors=${errors} ` +
      `ticks_total=${ticks.reduce((a, b) => a + b, 0)} ticks_min=${ticks[0]} ticks_median=${mid(ticks)} ` +
      `ticks_max=${ticks[ticks.length - 1]} gap_ms_median=${p(0.5)} gap_ms_p99=${p(0.99)} ` +
      `gap_ms_max=${gaps.length ? gaps[gaps.length - 1].toFixed(0) : "nan"}`,
  );
}

process.on("SIGUSR2", () => status("status"));
process.on("SIGTERM", () => {
  status("final");
  stopping = true;
  for (const s of streams) s.socket.destroy();
  process.exit(0);
});

// Open them 100 at a time, each batch once its connections are up.
const started = performance.now();
for (let i = 0; i < count; i += 100) {
  const batch = [];
  for (let j = i; j < Math.min(count, i + 100); j++) {
    const s = new Stream();
    streams.push(s);
    batch.push(new Promise((resolve) => {
      s.socket.once("connect", resolve);
      s.socket.once("close", resolve);
    }));
  }
  await Promise.all(batch);
}
while (heads < count && performance.now() - started < 30000) await new Promise((r) => setTimeout(r, 20));
console.log(`ready in ${((performance.now() - started) / 1000).toFixed(2)} s`);
status("status");
