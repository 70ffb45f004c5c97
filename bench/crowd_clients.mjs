// node crowd_clients.mjs PORT IDLE SLOW
// A crowd held open against the service on 127.0.0.1:PORT, for crowd.sh:
//  - IDLE keep-alive connections: each sends one `GET /info`, reads the whole answer, then sends
//    nothing more and keeps the connection open. One the service closes is counted, not reopened.
//  - SLOW header clients: each sends a request header one byte per second and never finishes it
//    (an endless `X-Slow:` field). The service gives a header a limited time, so one it closes is
//    counted (with how long it lived) and reopened at once.
// Prints `ready ...` once every idle connection has its answer and every slow one has sent its
// first byte; a `status ...` line on SIGUSR2 and a final one on SIGTERM, then closes everything.
import net from "node:net";

const [port, idleCount, slowCount] = [Number(process.argv[2]), Number(process.argv[3]), Number(process.argv[4])];
const host = `127.0.0.1:${port}`;
const started = performance.now();
const elapsed = () => ((performance.now() - started) / 1000).toFixed(1);

const idle = { open: 0, answered: 0, closedByService: 0, errors: 0, badAnswers: 0 };
const slow = { open: 0, closedByService: 0, reopened: 0, errors: 0, lifetimes: [], answers: {} };
let stopping = false;

function openIdle() {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    let received = Buffer.alloc(0);
    let answered = false;
    let connected = false;
    socket.setNoDelay(true);
    socket.on("connect", () => {
      connected = true;
      idle.open++;
      socket.write(`GET /info HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    });
    socket.on("data", (chunk) => {
      if (answered) return;
      received = Buffer.concat([received, chunk]);
      const end = received.indexOf("\r\n\r\n");
      if (end < 0) return;
      const head = received.subarray(0, end).toString("latin1");
      const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? NaN);
      if (received.length < end + 4 + length) return;
      answered = true;
      idle.answered++;
      if (!head.startsWith("HTTP/1.1 200")) idle.badAnswers++;
      resolve();
    });
    socket.on("error", () => idle.errors++);
    socket.on("close", () => {
      if (!connected) return resolve();
      idle.open--;
      if (!stopping) idle.closedByService++;
      if (!answered) resolve();
    });
  });
}

// The header a slow client drips: a valid start, then a field value that never ends.
const slowHead = Buffer.from(`GET /info HTTP/1.1\r\nHost: ${host}\r\nX-Slow: `, "latin1");
const slowSockets = new Set();

function openSlow() {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    const entry = { socket, sent: 0, since: 0, received: Buffer.alloc(0) };
    socket.setNoDelay(true);
    socket.on("connect", () => {
      slow.open++;
      entry.since = performance.now();
      slowSockets.add(entry);
      drip(entry);
      resolve();
    });
    socket.on("data", (chunk) => {
      entry.received = Buffer.concat([entry.received, chunk]);
    });
    socket.on("error", () => slow.errors++);
    socket.on("close", () => {
      const wasOpen = slowSockets.delete(entry);
      if (wasOpen) slow.open--;
      if (stopping) return;
      if (wasOpen) {
        slow.closedByService++;
        slow.lifetimes.push((performance.now() - entry.since) / 1000);
        // What the service said before closing, if anything (its status line).
        const status = entry.received.length
          ? entry.received.toString("latin1").split("\r\n")[0]
          : "(nothing)";
        slow.answers[status] = (slow.answers[status] ?? 0) + 1;
      }
      slow.reopened++;
      if (wasOpen) return openSlow();
      // It never connected: try again a little later, and let the opener go on.
      setTimeout(openSlow, 200);
      resolve();
    });
  });
}

function drip(entry) {
  const byte = entry.sent < slowHead.length ? slowHead.subarray(entry.sent, entry.sent + 1) : Buffer.from("a");
  entry.sent++;
  entry.socket.write(byte);
}

// Opens `count` connections with `make`, at most `width` connecting at a time.
async function openMany(count, make, width = 100) {
  let next = 0;
  const lanes = [];
  for (let i = 0; i < Math.min(width, count); i++) {
    lanes.push(
      (async () => {
        while (next < count) {
          next++;
          await make();
        }
      })(),
    );
  }
  await Promise.all(lanes);
}

function status(word) {
  const life = [...slow.lifetimes].sort((a, b) => a - b);
  const lifeText = life.length
    ? ` slow_lifetime_s(min/median/max)=${life[0].toFixed(1)}/${life[Math.floor(life.length / 2)].toFixed(1)}/${life[life.length - 1].toFixed(1)}`
    : "";
  const answers = Object.entries(slow.answers)
    .map(([k, v]) => `${JSON.stringify(k)}:${v}`)
    .join(",");
  console.log(
    `${word} t=${elapsed()}s idle_open=${idle.open} idle_answered=${idle.answered} ` +
      `idle_closed_by_service=${idle.closedByService} idle_bad_answers=${idle.badAnswers} idle_errors=${idle.errors} ` +
      `slow_open=${slow.open} slow_closed_by_service=${slow.closedByService} slow_reopened=${slow.reopened} ` +
      `slow_errors=${slow.errors}${lifeText}${answers ? ` slow_answers={${answers}}` : ""}`,
  );
}

setInterval(() => {
  for (const entry of slowSockets) drip(entry);
}, 1000);

process.on("SIGUSR2", () => status("status"));
process.on("SIGTERM", () => {
  status("final");
  stopping = true;
  for (const entry of slowSockets) entry.socket.destroy();
  process.exit(0);
});

await openMany(idleCount, openIdle);
await openMany(slowCount, openSlow);
status("ready");
