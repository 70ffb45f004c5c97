import { GrpcWebStream, startCore, within, sleep } from "./harness.mjs";
for (let round = 1; round <= 30; round++) {
  const core = await startCore({ launcher: ["prlimit", `--as=${3 * 1024 ** 3}`, "--"] });
  const streams = [];
  for (let i = 0; i < 500; i++) streams.push(new GrpcWebStream(core.port, "/Service/SubscribeTick"));
  const settled = new Array(500).fill(false);
  streams.forEach((s, i) => s.response.then(() => (settled[i] = true), () => (settled[i] = "err")));
  await sleep(8000);
  const pending = settled.filter((x) => x === false).length;
  const errs = settled.filter((x) => x === "err").length;
  const oom = (core.stdoutText.match(/out of memory/g) ?? []).length;
  console.log(`round ${round}: pending=${pending} errors=${errs} oom=${oom}`);
  if (pending > 0) {
    console.log(core.stdoutText.split("\n").filter((l) => /ERROR|WARN|memory|fail/i.test(l)).slice(0, 40).join("\n"));
    console.log("PID", core.pid);
    await sleep(600000);
  }
  streams.forEach((s) => s.close());
  await core.stop();
}
