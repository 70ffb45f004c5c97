// Memory running out does not end the service: under a cap on its address space, many open tick
// streams make allocations fail here and there (on a machine with many cores, thread stacks and
// allocator arenas take much of the cap); each failure ends at most the call it hit.
// Needs a build without sanitizers (they reserve far more address space than any cap allows):
// the suite's plain stage runs it with CORE_PLAIN=1 and a Release `core`.

import assert from "node:assert/strict";
import { test } from "node:test";

import { GrpcWebStream, assertAnswersQuickly, startCore, within } from "./harness.mjs";

const CAP_BYTES = 3 * 1024 ** 3;
const STREAMS = 500;
const ROUNDS = 20;

test(
  `${ROUNDS} rounds of ${STREAMS} open tick streams under a 3 GiB address-space cap`,
  { skip: process.env.CORE_PLAIN === "1" ? false : "needs a build without sanitizers" },
  async (t) => {
    let outOfMemory = 0;
    for (let round = 1; round <= ROUNDS; round++) {
      const core = await startCore({ launcher: ["prlimit", `--as=${CAP_BYTES}`, "--"] });
      const streams = [];
      try {
        for (let i = 0; i < STREAMS; i++) {
          streams.push(new GrpcWebStream(core.port, "/Service/SubscribeTick"));
        }
        // Each stream either opens or is refused; none may hang the service.
        await within(
          20000,
          Promise.allSettled(streams.map((s) => s.response)),
          `round ${round}: the streams to open or fail`,
        );
        await within(
          10000,
          Promise.allSettled(streams.map((s) => s.waitForMessages(1, 5000).catch(() => {}))),
          `round ${round}: first ticks`,
        );
        await assertAnswersQuickly(core, `round ${round}: with ${STREAMS} streams`, 1000);
      } finally {
        streams.forEach((s) => s.close());
      }
      await assertAnswersQuickly(core, `round ${round}: after the streams closed`, 1000);
      outOfMemory += (core.stdoutText.match(/out of memory/g) ?? []).length;
      const { code, signal } = await core.stop();
      assert.equal(signal, null, `round ${round}: ended by a signal\n${core.stderrText}`);
      assert.equal(code, 0, `round ${round}: exit status\n${core.stderrText}`);
    }
    t.diagnostic(`${outOfMemory} allocation failures reported over ${ROUNDS} rounds`);
  },
);
