// Pace ranking: counting stints, the median and its spread, "All" by alternating medians against
// a plain Python transcription on seeded fields, and the pace comparison of two cars.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { alternatingMedians, asLapRows, asStintRows, byCar, comparePace, countingLaps, isQuickest, p1Battle, paceAll, paceOn, quicker, quickestOf, type LapRow, type PaceLap, type StintRow } from "../../../src/cards/pace";

const ORACLE = join(import.meta.dirname, "..", "..", "..", "..", "tests", "oracles", "pace_all.py");
const lapRow = (driver: string, lap: number, t: number | null, stint = 1, clean = true): LapRow => ({ driver, lap, stint, t, clean });
const stint = (driver: string, n: number, compound: string, clean_laps: number, deg: number | null = null): StintRow => ({ driver, stint: n, compound, clean_laps, deg });
const none = () => null;

// mulberry32: the same field on every run
function rng(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

describe("pace per compound", () => {
  it("a stint of 4 clean laps has no pace; 90.0, 90.2, 90.4, 95.0 → 90.3, se ≈ 0.186", () => {
    const laps = [
      ...[90.0, 90.2, 90.4, 95.0, 91].map((t, i) => lapRow("1", i + 2, t, 1, i < 4 || true)),
      ...[89, 89, 89, 89].map((t, i) => lapRow("2", i + 2, t)),
      lapRow("2", 6, 89, 1, false),
    ];
    // car 1's fifth lap is left out of the spread test below: five laps count, four do not
    const { laps: counted } = countingLaps(laps, [stint("1", 1, "SOFT", 5), stint("2", 1, "SOFT", 4)], none);
    expect(new Set(counted.map((l) => l.car))).toEqual(new Set(["1"]));
    const four: PaceLap[] = [90.0, 90.2, 90.4, 95.0].map((t) => ({ car: "1", stint: 1, compound: "SOFT", t }));
    const [r] = paceOn(four, [], "SOFT");
    expect(r.pace).toBeCloseTo(90.3, 12);
    expect(r.se).toBeCloseTo((1.85814258 * 0.2) / 2, 12);
    expect(r.se).toBeCloseTo(0.186, 3);
    expect(r.mean).toBeCloseTo(91.4, 12);
  });
  it("ranks by pace with tones, degradation weighted by clean laps, the compound from the history without a stint", () => {
    const mk = (car: string, base: number, comp: string | null, stintNo = 1) => Array.from({ length: 6 }, (_, i) => lapRow(car, i + 2 + stintNo * 10, base + i * 0.01, stintNo));
    const laps = [...mk("a", 80, "SOFT"), ...mk("a", 80.5, "SOFT", 2), ...mk("b", 81, "SOFT"), ...mk("c", 82, null)];
    const stints = [stint("a", 1, "SOFT", 6, 0.1), stint("a", 2, "SOFT", 2, 0.4), stint("b", 1, "SOFT", 6, null)];
    const { laps: counted, stints: cs } = countingLaps(laps, stints, (car) => (car === "c" ? "SOFT" : null));
    const rows = paceOn(counted, cs, "SOFT");
    expect(rows.map((r) => [r.car, r.tone])).toEqual([["a", "p"], ["b", "g"], ["c", "y"]]);
    expect(rows[0].deg).toBeCloseTo((0.1 * 6 + 0.4 * 2) / 8, 12);
    expect(rows[1].deg).toBeNull();
    expect(rows[2].gap).toBeCloseTo(82.025 - rows[0].pace, 9);
  });
  it("reads NaN, text and missing fields as missing, never throws", () => {
    expect(asLapRows([{ driver: "1", lap: 2, fuel_corrected_s: "x", clean: true }, { driver: "1", lap: "NaN" }, null, 7, { lap: 3 }])).toEqual([{ driver: "1", lap: 2, stint: null, t: null, clean: true }]);
    expect(asLapRows("rows")).toEqual([]);
    expect(asStintRows([{ driver: "1", stint: 1, compound: "soft", clean_laps: "NaN", deg_s_per_lap: Number.NaN }, { driver: "1", stint: "x" }, { stint: 2 }, null, { driver: 4, stint: 2, compound: 7, clean_laps: 9, deg_s_per_lap: 0.05 }])).toEqual([
      { driver: "1", stint: 1, compound: "SOFT", clean_laps: null, deg: null },
      { driver: "4", stint: 2, compound: null, clean_laps: 9, deg: 0.05 },
    ]);
    expect(asStintRows({ rows: [] })).toEqual([]);
  });
});

describe("all compounds", () => {
  it("places two cars of different compounds on the most-run one", () => {
    const laps: PaceLap[] = [
      ...Array.from({ length: 8 }, (_, i) => ({ car: "h", stint: 1, compound: "HARD", t: 81 + (i % 2) * 0.1 })),
      ...Array.from({ length: 6 }, (_, i) => ({ car: "s", stint: 1, compound: "SOFT", t: 80 + (i % 2) * 0.1 })),
    ];
    const { rows, base } = paceAll(laps, []);
    expect(base).toBe("HARD");
    expect(rows.map((r) => r.car).sort()).toEqual(["h", "s"]);
  });
  it("alternating medians equal the Python transcription bit for bit on seeded fields", () => {
    const fields = [1, 2, 3, 4].map((seed) => {
      const r = rng(seed);
      const comps = ["SOFT", "MEDIUM", "HARD"];
      const laps: PaceLap[] = [];
      for (let c = 0; c < 20; c++)
        for (let s = 0; s < 2; s++) {
          const compound = comps[Math.floor(r() * 3)];
          const n = 5 + Math.floor(r() * 25);
          for (let i = 0; i < n; i++) laps.push({ car: String(c + 1), stint: s + 1, compound, t: 78 + c * 0.07 + comps.indexOf(compound) * 0.4 + r() * 1.5 + (r() < 0.05 ? 4 : 0) });
        }
      return laps;
    });
    const input = JSON.stringify(fields.map((laps) => laps.map((l) => [l.car, l.compound, l.t])));
    const want = JSON.parse(execFileSync("python3", [ORACLE], { input }).toString());
    fields.forEach((laps, k) => {
      const got = alternatingMedians(laps);
      expect(Object.fromEntries(got.car)).toEqual(want[k].car);
      expect(Object.fromEntries(got.compound)).toEqual(want[k].compound);
      expect(got.base).toBe(want[k].base);
      const { rows } = paceAll(laps, []);
      expect(Object.fromEntries(rows.map((x) => [x.car, x.pace]))).toEqual(want[k].pace);
    });
  });
});

describe("pace comparison", () => {
  const car = (ts: (number | null)[], stints?: number[], clean?: boolean[]) =>
    byCar(ts.map((t, i) => lapRow("x", 20 - i, t, stints?.[i] ?? 1, clean?.[i] ?? true))).get("x")!;
  it("0.1, 0.2, 1.5 (latest first) → ≈ 0.144", () => {
    const a = car([90.1, 90.2, 91.5]);
    const b = car([90, 90, 90]);
    expect(comparePace(a, b)).toBeCloseTo((0.1 + 0.2 * 0.8) / 1.8, 12);
  });
  it.each([
    ["fewer than 3 differences", [90.1, 90.2], [90, 90], undefined, null],
    ["a stint change stops the walk", [90.1, 90.2, 90.3, 90.4], [90, 90, 90, 90], [1, 1, 0, 0], null],
    ["unclean laps are passed over and keep no place", [90.1, null, 90.2, 90.3], [90, 90, 90, 90], undefined, (0.1 + 0.2 * 0.8 + 0.3 * 0.64) / (1 + 0.8 + 0.64)],
  ])("%s", (_, ta, tb, stints, want) => {
    const got = comparePace(car(ta as number[], stints as number[] | undefined), car(tb as number[]));
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want as number, 12);
  });
  it("takes at most 8 laps; quicker and quickest", () => {
    const a = car(Array.from({ length: 12 }, (_, i) => (i < 8 ? 90 : 99)));
    const b = car(Array.from({ length: 12 }, () => 90.5));
    expect(comparePace(a, b)).toBeCloseTo(-0.5, 12);
    const field = new Map<string, ReturnType<typeof car>>([["a", a]]);
    for (let k = 0; k < 5; k++) field.set("o" + k, car(Array.from({ length: 12 }, () => 90.2 + k * 0.1)));
    expect(quicker(field, "o4")).toEqual(["a", "o0", "o1"]);
    expect(isQuickest(field, "a")).toBe(true);
    expect(isQuickest(field, "o0")).toBe(false);
    expect(quickestOf(field, ["o0", "a", "o1"])).toBe("a");
    expect(p1Battle(field, ["o0", "a"], 1.2)).toEqual({ leader: "o0", second: "a", pace: expect.closeTo(-0.2, 9), interval: 1.2 });
    expect(p1Battle(field, ["a"], null)).toBeNull();
  });
});
