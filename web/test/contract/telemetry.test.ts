// The lap comparison's `telemetry` against the real engine on the pulled 2025 Mexico City
// Qualifying: the fake engine's answer (the committed fixture) keeps the real one's shape, the
// real answer reads and compares as the view needs it (a "step", not "step_m"), and its laps
// agree with the fixture drawn from the session's tables.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startEngine } from "../../scripts/serve.mjs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { compare, readTelemetry } from "../../src/telemetry/compare";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { shapeDiff } from "./shape.mjs";

const fx = realFixtures();
const tele = JSON.parse(readFileSync(join(__dirname, "..", "fixtures", "telemetry-mexico-2025-q.json"), "utf8"));
const ASK = { path: tele.path, drivers: ["4", "16"], laps: [21, 20] };

describe.skipIf(!fx)("telemetry of the real Mexico City Qualifying", () => {
  let fake: any, real: any, fs: any, rs: any;
  beforeAll(async () => {
    fake = await startFakeEngine();
    real = await startRealEngine(fx);
    fs = await rpcSocket(fake.ready.url + "/?token=" + fake.ready.token);
    rs = await rpcSocket(real.ready.url + "/?token=" + encodeURIComponent(real.ready.token));
  });
  afterAll(async () => {
    fs?.close();
    rs?.close();
    await fake?.close();
    await real?.stop();
  });

  it("the fake's answer has the real one's shape", async () => {
    const [r, f] = await Promise.all([rs.call("telemetry", ASK), fs.call("telemetry", ASK)]);
    expect(shapeDiff(f, r)).toEqual([]);
    expect(r.step).toBe(5);
  });

  it("the real answer compares: NOR the reference, the gap ending at the lap-time difference, close to the fixture", async () => {
    const answer = await rs.call("telemetry", ASK);
    const read = readTelemetry(answer, 2);
    if (!read.ok) throw new Error(read.message);
    const c = compare(read.laps, read.step);
    expect(c.laps.map((l) => l.tla)).toEqual(["NOR", "LEC"]);
    expect(c.laps[1].delta[c.n - 1]).toBeCloseTo(c.laps[1].lapTime - c.laps[0].lapTime, 9);
    for (const [i, l] of answer.laps.entries()) {
      const mine = tele.laps.find((x: any) => x.driver === l.driver);
      expect(l.lap_time).toBe(mine.lap_time);
      // the engine lines the laps up on the reference lap; the fixture keeps the raw distance
      expect(Math.abs(l.length_m - mine.length_m)).toBeLessThan(60);
      expect(Math.abs(l.t.length - mine.t.length)).toBeLessThan(12);
      expect(Math.max(...l.speed.filter((v: unknown) => v !== null))).toBeCloseTo(Math.max(...mine.speed.filter((v: unknown) => v !== null)), -1);
      expect(c.laps[i].full).toBeGreaterThan(0.4);
    }
  });

  it("a lap that isn't there: -32004 from both, which the view takes as not there yet", async () => {
    const bad = { ...ASK, laps: [999, 20] };
    const [r, f] = await Promise.all([rs.call("telemetry", bad).catch((e: any) => e), fs.call("telemetry", bad).catch((e: any) => e)]);
    expect(r.code).toBe(-32004);
    expect(r.message).toBe("no timed lap for car 4 on lap 999");
    expect([f.code, f.message]).toEqual([r.code, r.message]);
  });
});

// A data root holding only a recording rehearsed from the cached session: the first ask starts
// building its traces and answers -32004, which the view shows as waiting and asks again.
describe.skipIf(!fx)("telemetry of a session known only from a recording", () => {
  let dir = "";
  let eng: any = null;
  let sock: any = null;
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "kvt-telemetry-"));
    const rec = join(dir, "recordings", "rehearsal.jsonl");
    // the session's first two minutes at once, then stopped
    const child = spawn(fx!.engine, ["rehearse", tele.path, "--out", rec, "--burst", "2"], { env: { ...process.env, KVT_DATA: fx!.root }, stdio: "ignore" });
    try {
      const until = Date.now() + 30000;
      while (!(existsSync(rec) && statSync(rec).size > 100000) && Date.now() < until) await new Promise((r) => setTimeout(r, 200));
    } finally {
      child.kill("SIGTERM");
    }
    // serve.mjs is plain JavaScript: its default `args = []` reads as never[] here
    const args: string[] = ["--root", join(dir, "root"), "--recordings", join(dir, "recordings")];
    eng = startEngine({ engine: fx!.engine, args: args as never[] });
    const ready = await eng.ready;
    sock = await rpcSocket(ready.url + "/?token=" + encodeURIComponent(ready.token));
  }, 60000);
  afterAll(async () => {
    sock?.close();
    await eng?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("answers -32004 \"no telemetry cached for … yet\"", async () => {
    const e = await sock.call("telemetry", { path: tele.path, drivers: ["4"] }).catch((x: any) => x);
    expect(e.code).toBe(-32004);
    expect(e.message).toBe(`no telemetry cached for ${tele.path} yet`);
  });
});
