// The compared laps: reading the engine's answer (bad input gives a reason, never a throw),
// resampling onto the first lap's point count, the gap to the fastest, the shares and top
// speed, the 24 stretches, and the axes, over the real Mexico City Qualifying laps and small
// laps made to show each rule.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { bandsShown, compare, deltaRange, distanceText, niceTicks, readTelemetry, speedRange, valueText } from "../../../src/telemetry/compare";

const real = JSON.parse(readFileSync(join(import.meta.dirname, "..", "..", "fixtures", "telemetry-mexico-2025-q.json"), "utf8"));

// A lap of `n` samples every 5 m at a steady pace, with what is given.
function lap(o: Partial<Record<string, unknown>> & { n: number }): Record<string, unknown> {
  const n = o.n;
  const lapTime = (o.lap_time as number) ?? n;
  return {
    driver: "1", tla: "AAA", lap: 3, lap_time: lapTime, length_m: (n - 1) * 5,
    t: Array.from({ length: n }, (_, i) => (i * lapTime) / (n - 1)),
    speed: Array(n).fill(200), throttle: Array(n).fill(100), gear: Array(n).fill(7), brake: Array(n).fill(false),
    ...o,
  };
}
const read = (laps: unknown[], step: unknown = 5) => readTelemetry({ path: "x", step, laps }, laps.length);

describe("reading the answer", () => {
  it.each([
    ["no step", { step: null, laps: [lap({ n: 10 })] }, 1, /no usable step/],
    ["a zero step", { step: 0, laps: [lap({ n: 10 })] }, 1, /no usable step/],
    ["a step_m in place of step", { step_m: 5, laps: [lap({ n: 10 })] }, 1, /no usable step/],
    ["no laps", { step: 5 }, 1, /no laps/],
    ["fewer laps than asked", { step: 5, laps: [lap({ n: 10 })] }, 2, /1 of the 2 laps/],
    ["an empty list of times", { step: 5, laps: [lap({ n: 10, t: [] })] }, 1, /too few points/],
    ["unequal lists", { step: 5, laps: [lap({ n: 10, speed: [1, 2, 3] })] }, 1, /speed has 3 points for 10 times/],
    ["a zero-length lap", { step: 5, laps: [lap({ n: 10, length_m: 0 })] }, 1, /no length/],
    ["no lap time", { step: 5, laps: [lap({ n: 10, lap_time: null })] }, 1, /no lap time/],
    ["times going back", { step: 5, laps: [lap({ n: 3, t: [0, 2, 1] })] }, 1, /increasing/],
    ["a brake list too short", { step: 5, laps: [lap({ n: 4, brake: [true] })] }, 1, /brake/],
    ["not an object", "nope", 1, /no usable step/],
  ])("%s: a reason", (_, answer, asked, why) => {
    const r = readTelemetry(answer, asked);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.message).toMatch(why);
  });
  it("null lists and NaN speeds read as missing values, not failures", () => {
    const r = read([lap({ n: 4, speed: [200, Number.NaN, null, 210], throttle: null, gear: null, brake: null })]);
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.laps[0].speed).toEqual([200, null, null, 210]);
    const c = compare(r.laps, r.step);
    expect(c.laps[0].throttle.every((v) => v === null)).toBe(true);
    expect(c.laps[0].full).toBe(0);
    expect(c.laps[0].top).toBe(210);
  });
});

describe("resampling and the gap", () => {
  it("two laps of different length both take the first lap's point count, each over its own length", () => {
    const r = read([lap({ n: 1001, lap_time: 80 }), lap({ driver: "2", tla: "BBB", n: 700, lap_time: 79 })]);
    if (!r.ok) throw new Error(r.message);
    const c = compare(r.laps, r.step);
    expect(c.n).toBe(1000);
    for (const l of c.laps) expect([l.t.length, l.delta.length, l.speed.length]).toEqual([1000, 1000, 1000]);
    // sorted by lap time: the shorter, quicker lap first
    expect(c.laps.map((l) => l.tla)).toEqual(["BBB", "AAA"]);
  });
  it("at least 200 points on a short lap", () => {
    const r = read([lap({ n: 20 })]);
    if (!r.ok) throw new Error(r.message);
    expect(compare(r.laps, r.step).n).toBe(200);
  });
  it("the real laps: the fastest's gap is zero everywhere, each other's last point is the lap-time difference", () => {
    const r = readTelemetry(real, 4);
    if (!r.ok) throw new Error(r.message);
    const c = compare(r.laps, r.step);
    expect(c.n).toBe(Math.round(real.laps[0].length_m / 5));
    const fastest = c.laps[0];
    expect(fastest.tla).toBe("NOR");
    expect(fastest.delta.every((v) => v === 0)).toBe(true);
    for (const l of c.laps.slice(1)) expect(l.delta[c.n - 1]).toBeCloseTo(l.lapTime - fastest.lapTime, 9);
    for (const l of c.laps) expect(l.t[c.n - 1]).toBe(l.lapTime);
    expect(c.dominance).toHaveLength(24);
    expect(new Set(c.dominance).size).toBeGreaterThan(1);
    // Mexico City's thin air: top speeds past 340 km/h, a good share of the lap flat out
    for (const l of c.laps) {
      expect(l.top).toBeGreaterThan(340);
      expect(l.full).toBeGreaterThan(0.4);
      expect(l.full).toBeLessThan(0.8);
      expect(l.braking).toBeGreaterThan(0.05);
      expect(l.braking).toBeLessThan(0.3);
    }
  });
  it("shares count the time at ≥ 98 % throttle and on the brake", () => {
    // 5 samples a second apart, the line 1 s after the last: 6 s in all
    const r = read([lap({ n: 5, lap_time: 5, t: [0, 1, 2, 3, 4], length_m: 24, throttle: [97, 98, 100, 50, 99], brake: [false, false, true, true, null] })]);
    if (!r.ok) throw new Error(r.message);
    const l = compare(r.laps, r.step).laps[0];
    // 98, 100 and the last sample's 99 held to the line, a second each; 97 is not full
    expect(l.full).toBeCloseTo(3 / 5, 12);
    expect(l.braking).toBeCloseTo(2 / 5, 12);
  });
  it("each stretch goes to the driver quickest through it", () => {
    // A quicker in the first half, B in the second
    const n = 241;
    const tA = Array.from({ length: n }, (_, i) => (i <= 120 ? i * 0.9 : 108 + (i - 120) * 1.1));
    const tB = Array.from({ length: n }, (_, i) => i);
    const r = read([lap({ n, lap_time: tA[n - 1], t: tA }), lap({ n, driver: "2", tla: "BBB", lap_time: tB[n - 1], t: tB })]);
    if (!r.ok) throw new Error(r.message);
    const d = compare(r.laps, r.step).dominance;
    expect(d).toEqual([...Array(12).fill("1"), ...Array(12).fill("2")]);
  });
});

describe("axes and texts", () => {
  it.each([
    [-0.3, 0.2, [-0.35, 0.25]],
    [0.1, 0.4, [-0.05, 0.45]],
    [0, 0, [-0.05, 0.05]],
    [-3, 1, [-3.4, 1.4]],
  ])("gap range from %d to %d: %j", (lo, hi, want) => {
    const [a, b] = deltaRange(lo, hi);
    expect(a).toBeCloseTo(want[0], 9);
    expect(b).toBeCloseTo(want[1], 9);
  });
  it.each([
    [88, 351, [40, 360]],
    [100, 300, [60, 320]],
    [71, 335, [40, 340]],
  ])("speed range from %d to %d: %j", (lo, hi, want) => expect(speedRange(lo, hi)).toEqual(want));
  it.each([
    [0, 100, 5, [0, 20, 40, 60, 80, 100]],
    [-0.35, 0.25, 5, [-0.2, 0, 0.2]],
    [-0.35, 0.25, 10, [-0.3, -0.2, -0.1, 0, 0.1, 0.2]],
    [40, 360, 5, [100, 200, 300]],
  ])("ticks from %d to %d: %j", (lo, hi, most, want) => expect(niceTicks(lo, hi, most)).toEqual(want));
  it.each([
    [0, "0 m"], [999.4, "999 m"], [1000, "1.0 km"], [4244.5, "4.2 km"],
  ])("distance %d: %s", (m, t) => expect(distanceText(m)).toBe(t));
  it.each([
    ["delta", 0.1234, "+0.123 s"], ["delta", -0.5, "\u22120.500 s"], ["speed", 287.6, "288 km/h"],
    ["throttle", 99.6, "100 %"], ["gear", 7, "Gear 7"], ["brake", true, "On"], ["brake", false, "Off"], ["speed", null, "—"],
  ] as const)("hover %s %s: %s", (b, v, t) => expect(valueText(b, v)).toBe(t));
  it("one lap hides the time band; hidden bands are left out", () => {
    expect(bandsShown(1, [])).toEqual(["speed", "throttle", "brake", "gear"]);
    expect(bandsShown(2, ["gear"])).toEqual(["delta", "speed", "throttle", "brake"]);
  });
});
