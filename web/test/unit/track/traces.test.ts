// Lap traces on a plain 4 km loop of 400 points at 180 km/h: a reference lap of 80 s, 200 ms a
// point. Cars are driven by placing them every 200 ms at a chosen pace.
import { describe, expect, it } from "vitest";
import { LapTraces } from "../../../src/track/traces";

const N = 400;
const REF = 80000;
const model = { n: N, step: 10, speed: new Float64Array(N).fill(180) };

// Drives car c from progress `from` to `to` at `pace` × the reference speed, from time t0;
// returns the time reached.
function drive(tr: LapTraces, c: string, from: number, to: number, pace: number, t0: number, every = 200): number {
  const perPoint = REF / N / pace;
  let t = t0;
  for (let s = from; s <= to + 1e-9; s += every / perPoint, t += every) tr.at(c, s, t);
  return t - every;
}

describe("timing laps", () => {
  it("a whole lap at the reference pace is held with its time, and becomes the bests", () => {
    const tr = new LapTraces(model);
    expect(tr.lapRef).toBeCloseTo(REF, 6);
    const end = drive(tr, "1", -5, N + 5, 1, 0);
    expect(end).toBeGreaterThan(REF);
    expect(tr.held("1")).toMatchObject({ lap: 0, whole: true, time: expect.closeTo(REF, 0) });
    expect(tr.best?.car).toBe("1");
    expect(tr.own.get("1")?.time).toBeCloseTo(REF, 0);
  });

  it.each([
    [0.59, false],
    [0.61, true],
  ])("a lap in %f × the reference is kept: %s (below 0.6 it is a position glitch)", (share, kept) => {
    const tr = new LapTraces(model);
    drive(tr, "1", -5, N + 5, 1 / share, 0, 100);
    expect(tr.held("1") !== null).toBe(kept);
  });

  it("a spin (a backward move) leaves the lap untrusted until the line", () => {
    const tr = new LapTraces(model);
    let t = drive(tr, "1", -5, 100, 1, 0);
    expect(tr.lapDelta("1", 100, t, { best: 80 })).not.toBeNull();
    tr.at("1", 97, (t += 200));
    t = drive(tr, "1", 97, 399, 1, t + 200);
    expect(tr.lapDelta("1", 399, t, { best: 80 })).toBeNull();
    expect(tr.trace("1", { best: 80 })).toBeNull();
    t = drive(tr, "1", 400, 450, 1, t + 200);
    expect(tr.held("1")).toBeNull();
    expect(tr.lapDelta("1", 450, t, { best: 80 })?.best).toBeCloseTo(0, -2);
  });

  it.each([
    ["within 3 s is accepted", 2500, true],
    ["4 s after its end is not", 4000, false],
  ])("a slow lap behind a safety car waits for its official time: one %s", (_, after, accepted) => {
    const tr = new LapTraces(model);
    const end = drive(tr, "1", -5, N + 2, 1 / 1.3, 0);
    expect(tr.held("1")).toBeNull();
    const lapEnd = REF * 1.3 + 5 * 260;
    expect(end).toBeGreaterThan(lapEnd);
    tr.line("1", lapEnd + after, 104, null);
    expect(tr.held("1") !== null).toBe(accepted);
  });

  it.each([
    [80.79, 80790],
    [80.88, 80000],
  ])("an official time of %f s rescales the held 80 s trace to %f ms (within 1 %)", (official, scaled) => {
    const tr = new LapTraces(model);
    drive(tr, "1", -5, N + 5, 1, 0);
    const h = tr.held("1")!;
    tr.line("1", h.end + 100, official, null);
    expect(tr.held("1")!.scaled).toBeCloseTo(scaled, -1);
    expect(tr.held("1")!.time).toBeCloseTo(80000, -1); // the measured time stays
  });

  it("after clear the bests are stale and the next whole lap replaces them, slower or not", () => {
    const tr = new LapTraces(model);
    let t = drive(tr, "1", -5, N + 5, 1, 0);
    t = drive(tr, "1", N + 6, 2 * N + 5, 0.9, t + 200);
    expect(tr.own.get("1")?.time).toBeCloseTo(REF, -1);
    tr.clear();
    expect(tr.best?.stale).toBe(true);
    t = drive(tr, "1", 2 * N - 5, 3 * N + 5, 0.95, t + 10000);
    expect(tr.own.get("1")?.time).toBeCloseTo(REF / 0.95, -1);
    expect(tr.best).toMatchObject({ stale: false, time: expect.closeTo(REF / 0.95, -1) });
  });
});

describe("the finish line", () => {
  it.each([
    [0.7, 0],
    [0.8, 0.8],
    [-1.5, -1.5],
    [25, 0], // beyond 5 % of the lap: ignored
  ])("an official lap end with the car %f points past point 0 puts the line at %f", (past, zero) => {
    const tr = new LapTraces(model);
    const t = drive(tr, "1", 300, N + 60, 1, 0);
    const at = (N + past - 300) * 200;
    tr.line("1", at, null);
    void t;
    expect(tr.zero).toBeCloseTo(zero, 6);
  });

  it("an official end heard before the samples reach it counts once they do", () => {
    const tr = new LapTraces(model);
    const t = drive(tr, "1", 300, N - 10, 1, 0);
    tr.line("1", t + 12 * 200, null); // 2 points past the line
    expect(tr.zero).toBe(0);
    drive(tr, "1", N - 9, N + 10, 1, t + 200);
    expect(tr.zero).toBeCloseTo(2, 6);
  });
});

describe("joining a lap in progress", () => {
  it.each([
    ["at a plausible time gets", 1, true],
    ["faster than 0.6 × the reference gets no", 2, false],
  ])("a car first seen mid-lap %s partial lap", (_, pace, joined) => {
    const tr = new LapTraces(model);
    const t = drive(tr, "1", 200, 210, 1, 1000000);
    tr.join("1", t - (210 * 200) / pace);
    expect(tr.lap("1") !== null).toBe(joined);
    if (!joined) return;
    drive(tr, "1", 211, N + 5, 1, t + 200);
    expect(tr.held("1")).toMatchObject({ whole: false, time: expect.closeTo(REF, -1) });
    expect(tr.own.get("1")).toBeUndefined();
  });
});

describe("references for the delta", () => {
  it("with cuts and official splits, the warped best passes exactly through the official split times", () => {
    const tr = new LapTraces(model);
    // a best lap a little faster in the first half than in the second
    let t = drive(tr, "1", -5, N / 2, 1.02, 0);
    t = drive(tr, "1", N / 2 + 0.5, N + 5, 0.99, t + 200);
    const dt = { best: 79.5, own: 79.5, split: { best: [24.1, 31.4], own: [24.1, 31.4] }, cuts: [0.3, 0.7] };
    // a second car on its lap, at the cut points
    drive(tr, "2", -3, 0.3 * N, 1, 100000);
    const st = tr.lap("2")!;
    expect(tr.lapDelta("2", 0.3 * N, st.start + 25000, dt)!.best).toBeCloseTo(25000 - 24100, 6);
    drive(tr, "2", 0.3 * N + 0.5, 0.7 * N, 1, st.start + 0.3 * N * 200 + 100);
    expect(tr.lapDelta("2", 0.7 * N, st.start + 56000, dt)!.best).toBeCloseTo(56000 - 55500, 6);
    // scaled alone, the same best misses the official split by tens of ms
    expect(Math.abs(tr.lapDelta("2", 0.7 * N, st.start + 56000, { ...dt, split: null })!.best! - 500)).toBeGreaterThan(50);
    void t;
  });

  it("without splits the best is scaled to the official time; with none and a stale best there is no delta", () => {
    const tr = new LapTraces(model);
    drive(tr, "1", -5, N + 5, 1, 0);
    drive(tr, "2", -3, N / 2, 1, 200000);
    const st = tr.lap("2")!;
    expect(tr.lapDelta("2", N / 2, st.start + 41000, { best: 82 })!.best).toBeCloseTo(41000 - 41000, 0);
    expect(tr.lapDelta("2", N / 2, st.start + 41000, {})!.best).toBeCloseTo(1000, 0);
    tr.clear();
    drive(tr, "2", N / 2, N / 2 + 50, 1, 400000);
    expect(tr.lapDelta("2", N / 2 + 50, 410000, {})).toBeNull(); // no lap since the jump
  });
});

describe("bad input", () => {
  it("NaN progress or time and a time going backwards throw nothing and time nothing", () => {
    const tr = new LapTraces(model);
    let t = drive(tr, "1", -5, 100, 1, 10000);
    tr.at("1", Number.NaN, t + 200);
    tr.at("1", 101, Number.NaN);
    tr.at("1", 102, t - 5000); // a jump back in time: the car starts afresh
    expect(tr.lap("1")).toBeNull();
    t = drive(tr, "1", 103, N + 5, 1, t - 4800);
    expect(tr.held("1")).toBeNull(); // the lap began before the jump
    expect(tr.where("1")).toBeCloseTo(5 / N, 2);
  });
});
