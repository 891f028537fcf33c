// The timing cards' models: gap lines, ranges and ticks; the lap-time scatter; the lap list's
// tones and columns; the best sectors' cells and bars; conditions.
import { describe, expect, it } from "vitest";
import { compass, conditionsParts, movingAverage, rainState, spellCounts, spells, trend } from "../../../src/cards/conditions";
import { endLabels, gapGrid, gapLines, gapRange, lapAxisStep, lapColumns, lapDots, lapGrid, lapLines, lapRange, lapRuns, lapTickStep, sectorCells, sectorColumns, sectorRows, sectorTip, sortSectors, type SectorCol } from "../../../src/cards/timing";
import type { Lap } from "../../../src/live/laps";
import { lapText } from "../../../src/live/profile";
import { lapTime } from "../../../src/recap/format";

const lap = (driver: string, n: number, o: Partial<Lap> = {}): Lap => ({
  run: 1, path: null, driver, lap: n, t_start: null, t_end: null, lap_time: 90, s1: 30, s2: 30, s3: 30, pit_in: false, pit_out: false,
  compound: "MEDIUM", tyre_new: true, part: null, position: null, gap_leader_s: null, gap_leader_laps: null, interval_s: null, interval_laps: null,
  speed_st: null, personal_best: null, overall_best: null, deleted: false, ...o,
});
const notDeleted = (l: Lap) => l.deleted;

describe("gaps", () => {
  it("one driver with two points draws one line; none → no lines", () => {
    const h = new Map([["1", [lap("1", 1, { position: 1 })]], ["2", [lap("2", 1, { gap_leader_s: 1.2 })]]]);
    const lines = new Map<string, [number, number][]>([["2", [[1.5, 1.4]]]]);
    const got = gapLines(["1", "2"], h, lines, 10, 400);
    expect(got).toEqual([{ car: "2", pts: [[1, 1.2], [1.5, 1.4]] }]);
    expect(gapLines(["1"], new Map(), new Map(), 10, 400)).toEqual([]);
  });
  it("official gaps draw a session without gap-line points: 0 laps down counts, a lapped car's seconds don't", () => {
    const laps = [lap("2", 1, { gap_leader_s: 1.2, gap_leader_laps: 0 }), lap("2", 2, { gap_leader_s: 2.5, gap_leader_laps: 0 }), lap("2", 3, { gap_leader_s: 0.4, gap_leader_laps: 1 }), lap("2", 4, { gap_leader_s: 3.1 })];
    expect(gapLines(["2"], new Map([["2", laps]]), new Map(), 10, 400)).toEqual([{ car: "2", pts: [[1, 1.2], [2, 2.5], [4, 3.1]] }]);
  });
  it("thins gap-line points to one per max(1/120, laps ÷ max(200, width)), keeping the last", () => {
    const pts = Array.from({ length: 1001 }, (_, i) => [1 + i / 100, i / 100] as [number, number]);
    const [l] = gapLines(["2"], new Map(), new Map([["2", pts]]), 50, 500);
    // 10 laps of points, one per 0.1 lap
    expect(l.pts.length).toBe(101);
    expect(l.pts[l.pts.length - 1]).toEqual([11, 10]);
  });
  it.each([
    // values, filtered, tall → range
    [[0, 1, 2, 3, 4, 5, 6, 7, 8, 100], false, false, [0, 8 * 1.05]],
    [[0, 1, 2, 3, 4, 5, 6, 7, 8, 100], false, true, [0, 8 * 1.05]],
    [Array.from({ length: 100 }, (_, i) => i * 2), false, false, [0, 90 * 1.05]],
    [Array.from({ length: 100 }, (_, i) => i * 2), false, true, [0, 150 * 1.05]],
    [[10, 11], true, false, [10, 10 + 5 * 1.05]],
    [[1, 2], false, false, [0, 5.25]],
  ])("range of %j (filtered %s, tall %s)", (vs, f, tall, want) => {
    const got = gapRange(vs as number[], f as boolean, tall as boolean);
    expect(got[0]).toBeCloseTo((want as number[])[0], 9);
    expect(got[1]).toBeCloseTo((want as number[])[1], 9);
  });
  it("grid steps, lap ticks and end labels 13 px apart", () => {
    expect([81, 41, 16, 7, 6].map(gapGrid)).toEqual([40, 20, 10, 5, 2]);
    expect(lapTickStep(12, 10)).toBe(1);
    expect(lapTickStep(40, 10)).toBe(5);
    expect(lapTickStep(71, 5)).toBe(10);
    const ys = endLabels([100, 101, 102], 0, 300);
    expect(ys[1] - ys[0]).toBe(13);
    expect(ys[2] - ys[1]).toBe(13);
  });
});

describe("lap times", () => {
  const laps = [
    lap("1", 2, { lap_time: 80 }), lap("1", 3, { lap_time: 82.3 }), lap("1", 4, { lap_time: 82.5 }),
    lap("2", 2, { lap_time: 89 }), lap("2", 3, { lap_time: 70, deleted: true }), lap("2", 4, { lap_time: 81, pit_in: true }),
    lap("3", 2, { lap_time: 88.1, compound: "INTERMEDIATE" }),
  ];
  it.each([
    // push laps within 3 % of the session's fastest (80 → 82.4)
    [{ only: null, compound: "all", push: true }, ["1:2", "1:3"]],
    // laps slower than 110 % of the fastest shown go
    [{ only: null, compound: "all", push: false }, ["1:2", "1:3", "1:4"]],
    [{ only: new Set(["2", "3"]), compound: "all", push: false }, ["2:2", "3:2"]],
    [{ only: null, compound: "wet", push: false }, ["3:2"]],
  ])("%j", (q, want) => expect(lapDots(laps, q as never, notDeleted).map((l) => l.driver + ":" + l.lap)).toEqual(want));
  it("range, grid, ticks and runs", () => {
    expect(lapRange([80, 80.2])).toEqual([79.7, 81]);
    expect(lapRange([80, 85])).toEqual([79.7, 85]);
    expect([7, 4, 3].map(lapGrid)).toEqual([2, 1, 0.5]);
    expect([41, 13, 7, 6].map(lapAxisStep)).toEqual([10, 5, 2, 1]);
    const runs = lapRuns([lap("1", 1), lap("1", 2), lap("1", 3, { pit_out: true }), lap("1", 4, { compound: "HARD" })]);
    expect(runs.map((r) => r.map((l) => l.lap))).toEqual([[1, 2], [3], [4]]);
  });
});

describe("lap list", () => {
  it("a deleted personal best is struck through with no tone; pit notes; to best; sector tones", () => {
    const laps = [
      lap("1", 1, { pit_out: true, lap_time: 95, s1: 31 }),
      lap("1", 2, { lap_time: 90, personal_best: true, s1: 29.5 }),
      lap("1", 3, { lap_time: 89, personal_best: true, overall_best: true, deleted: true, s1: 29 }),
      lap("1", 4, { lap_time: 90.5, pit_in: true, compound: null }),
    ];
    const lines = lapLines(laps, (l) => l.deleted, [29.5, null, null], "SOFT");
    expect(lines.map((l) => [l.lap.lap, l.tone, l.deleted, l.note, l.isBest])).toEqual([
      [4, null, false, "In", false],
      [3, null, true, null, false],
      [2, "g", false, null, true],
      [1, null, false, "Out", false],
    ]);
    expect(lines[3].toBest).toBeNull();
    expect(lines[2].sectors[0]).toBe("p");
    // the running stint's lap without a compound takes the current one; age since pit-out
    expect(lines[0].tyre).toEqual({ compound: "SOFT", age: 4 });
  });
  it.each([
    [424, true, ["Lap", "Tyre", "Time", "To best", "S1", "S2", "S3", "Place"]],
    [400, true, ["Lap", "Tyre", "Time", "To best", "S1", "S2", "S3"]],
    [350, true, ["Lap", "Time", "To best", "S1", "S2", "S3"]],
    [300, false, ["Lap", "Time", "To best", "S1", "S2"]],
    [170, false, ["Lap", "Time", "To best"]],
  ])("%i px (race %s): %j", (w, race, cols) => expect(lapColumns(w, race)).toEqual(cols));
});

describe("best sectors", () => {
  const laps = [
    lap("a", 2, { lap_time: 80.0, s1: 26.0, s2: 27.0, s3: 27.0 }),
    lap("b", 2, { lap_time: 80.2, s1: 25.9, s2: 27.2, s3: 27.1 }),
    lap("c", 2, { lap_time: 81.0, s1: 26.5, s2: 27.5, s3: 27.0 }),
    lap("c", 3, { lap_time: 79.0, s1: 25.0, s2: 27.0, s3: 27.0, deleted: true }),
  ];
  it("values on the best lap's row, signed differences elsewhere, tones against the reference", () => {
    const rows = sortSectors(sectorRows(laps, (l) => l.deleted), "lap");
    expect(rows.map((r) => r.car)).toEqual(["a", "b", "c"]);
    const { ref, cells } = sectorCells(rows, laps, (l) => l.deleted);
    expect(ref).toBe("a");
    expect(cells.get("a")!.lap).toMatchObject({ text: "1:20.000", tone: "p" });
    expect(cells.get("b")!.lap).toMatchObject({ text: "+0.200", tone: "y" });
    // b's S1 is the column's best: purple, and below a's own S1
    expect(cells.get("b")!.s1).toMatchObject({ text: "\u22120.100", tone: "p" });
    expect(cells.get("c")!.s3!.text).toBe("\u00b10.000");
    expect(sortSectors(rows, "s1").map((r) => r.car)).toEqual(["b", "a", "c"]);
  });
  it("bars against max(0.05 s, the 80th percentile of the differences)", () => {
    const rows = sectorRows(laps, (l) => l.deleted);
    const { cells } = sectorCells(rows, laps, (l) => l.deleted);
    // lap differences 0, 0.2, 1.0: the 0.8 quantile is 0.2
    expect(cells.get("b")!.lap!.bar).toBeCloseTo(1, 9);
    expect(cells.get("c")!.lap!.bar).toBe(1);
    const close = [lap("a", 2, { lap_time: 80 }), lap("b", 2, { lap_time: 80.01 })];
    expect(sectorCells(sectorRows(close, notDeleted), close, notDeleted).cells.get("b")!.lap!.bar).toBeCloseTo(0.2, 9);
  });
  it.each([
    // b's S1 (25.9) against a's best lap's own S1 (26.0), the column's best (its own) and the followed a
    ["b", "s1", "a", [["Time", "25.900", "p"], ["To the best lap's", "\u22120.100", "a"], ["To the best", "\u00b10.000", "b"], ["To", "\u22120.100", "a"], ["Place", "P1 of 3"]]],
    // the best lap's own sector has no row against itself; c's S1 place among three
    ["a", "s1", null, [["Time", "26.000"], ["To the best", "+0.100", "b"], ["Place", "P2 of 3"]]],
    // Best 3 has no best lap's row, and tells what is left in the lap (c's deleted 79.0 counts for nothing)
    ["c", "ideal", null, [["Time", "1:21.000"], ["To the best", "+1.000", "a"], ["Place", "P3 of 3"], ["Left in the lap", "0.000"]]],
    ["b", "lap", "c", [["Time", "1:20.200"], ["To the best", "+0.200", "a"], ["To", "\u22120.800", "c"], ["Place", "P2 of 3"]]],
  ])("the tooltip of %s's %s (following %s)", (car, col, followed, want) => {
    const rows = sectorRows(laps, (l) => l.deleted);
    const { ref, refs } = sectorCells(rows, laps, (l) => l.deleted);
    const got = sectorTip(rows, car as string, col as SectorCol, { car: ref, values: refs }, followed as string | null);
    const head = got.filter((r) => !["Best lap", "Sector 1", "Sector 2", "Sector 3", "Best three sectors"].includes(r.label));
    expect(head.map((r) => [r.label, r.value, ...(r.tone ? [r.tone] : r.against ? [r.against] : [])])).toEqual(want);
    // then the row's other columns, by name
    expect(got.slice(head.length).map((r) => r.label)).toHaveLength(4);
  });
  it("columns kept while they fit; position below 520 px dropped", () => {
    expect(sectorColumns(520)).toEqual({ cols: ["lap", "s1", "s2", "s3", "ideal"], position: true });
    expect(sectorColumns(300)).toEqual({ cols: ["lap", "s1", "s2"], position: false });
  });
});

describe("conditions", () => {
  it.each([
    [200, 160, { track: true, air: true, line: true, spells: true }],
    [200, 100, { track: true, air: true, line: true, spells: false }],
    [140, 160, { track: true, air: true, line: false, spells: false }],
    [200, 85, { track: true, air: true, line: false, spells: false }],
    [200, 70, { track: true, air: false, line: false, spells: false }],
    [120, 50, { track: false, air: false, line: false, spells: false }],
  ])("at %i × %i px it shows %j", (w, h, want) => expect(conditionsParts(w, h)).toEqual(want));
  it.each([
    [{ rain: true }, [], "Raining"],
    [{ rain: false }, ["INTERMEDIATE", "INTERMEDIATE", "INTERMEDIATE", "SOFT"], "Wet"],
    [{ rain: false, rain_ago: 20 }, ["SOFT"], "Wet"],
    [{ rain: false, rain_ago: 40 }, ["SOFT"], "Dry"],
    [{ rain: "yes", rain_ago: "NaN" }, [null], "Dry"],
  ])("%j with %j → %s", (w, c, want) => expect(rainState(w, c as string[])).toBe(want));
  it("the trend arrow from 0.05°, over the last 10 minutes", () => {
    const s = Array.from({ length: 20 }, (_, i) => 40 + i * 0.01);
    expect(trend(s)).toMatchObject({ arrow: "\u25b2" });
    expect(trend(s)!.change).toBeCloseTo(0.1, 9);
    expect(trend([40, 40.04])).toMatchObject({ arrow: null });
    expect(trend([40, 39.95])).toMatchObject({ arrow: "\u25bc" });
    expect(trend(["x", 1])).toBeNull();
    expect(movingAverage([1, 2, 3, "x"])).toEqual([1.5, 2, 2.5, 3]);
    expect([0, 44, 68, 180, 284, 359].map(compass)).toEqual(["N", "NE", "E", "S", "W", "N"]);
  });
  it("spells in laps in a race and in minutes otherwise", () => {
    const ps = [{ kind: "sc", from_lap: 3, to_lap: 5, from_t: 600000, to_t: 900000 }, { kind: "vsc", from_lap: 9, to_lap: 9, from_t: 1200000, to_t: null }, { kind: "x" }];
    expect(spells(ps, true, 0, 12, null).map((s) => s.text)).toEqual(["Laps 3\u20135", "Lap 9"]);
    expect(spells(ps, false, 0, 12, 1500000).map((s) => s.text)).toEqual(["10\u2032\u201315\u2032", "20\u2032\u201325\u2032"]);
    expect(spellCounts(ps)).toBe("1 SC \u00b7 1 VSC");
    expect(spellCounts([])).toBe("No SC, VSC or red");
  });
});

// One lap-time text wherever a time is shown: the tower's, the best sectors' cells and tips, the
// recap's (which drops the decimals of whole seconds only).
describe("one lap-time text", () => {
  it.each([
    [75.586, "1:15.586"],
    [59.9, "59.900"],
    [27.2114, "27.211"],
    [100.25, "1:40.250"],
    [125.0504, "2:05.050"],
  ])("%d s reads %s", (v, text) => {
    expect(lapText(v)).toBe(text);
    expect(lapTime(v)).toBe(text);
    const laps = [lap("a", 2, { lap_time: v, s1: v / 3, s2: v / 3, s3: v / 3 })];
    const rows = sectorRows(laps, (l) => l.deleted);
    const { ref, refs, cells } = sectorCells(rows, laps, (l) => l.deleted);
    expect(cells.get("a")!.lap!.text).toBe(text);
    const tip = sectorTip(rows, "a", "s1", { car: ref, values: refs }, null);
    expect(tip.find((r) => r.label === "Best lap")!.value).toBe(text);
    expect(sectorTip(rows, "a", "lap", { car: ref, values: refs }, null)[0].value).toBe(text);
  });
});
