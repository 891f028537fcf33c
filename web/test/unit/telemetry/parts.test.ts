// The comparison's smaller rules: the lap map's turn to fill its box and where each car was when
// the fastest passed a point, the lap picker's plot range and keys, the table's columns, the
// corners from the track view, and the dress.
import { describe, expect, it } from "vitest";
import { column, sectorColumn, speedColumn } from "../../../src/telemetry/CompareTable";
import { asDress, colourBlind, looks, plainDress, readDress, teamColours } from "../../../src/telemetry/dress";
import { cornersOf } from "../../../src/telemetry/LapComparison";
import { mapLabel, placesAt } from "../../../src/telemetry/LapMap";
import { plotRange, stepLap } from "../../../src/telemetry/LapPicker";
import { bestTurn, place, spacedLabels } from "../../../src/telemetry/mapfit";
import type { ComparedLap, Comparison } from "../../../src/telemetry/compare";

// An outline 100 long and 20 high, tilted by `deg`.
const bar = (deg: number): [number, number][] => {
  const a = (deg * Math.PI) / 180;
  return [[-50, -10], [50, -10], [50, 10], [-50, 10]].map(([x, y]) => [x * Math.cos(a) - y * Math.sin(a), x * Math.sin(a) + y * Math.cos(a)]);
};

describe("the lap map", () => {
  it.each([
    ["already lying along a wide box", 0, 400, 200, 0],
    ["standing up in a wide box: turned flat", 90, 400, 200, 90],
    ["tilted by 30° in a wide box: turned back", 30, 400, 200, 150],
    ["lying in a tall box: stood up", 0, 200, 400, 90],
  ])("%s", (_, tilt, w, h, want) => {
    const deg = bestTurn(bar(tilt), w, h);
    expect(deg).toBe(want);
    const placed = place(bar(tilt), deg, w, h, 0);
    for (const [x, y] of placed) {
      expect(x).toBeGreaterThanOrEqual(-1e-6);
      expect(x).toBeLessThanOrEqual(w + 1e-6);
      expect(y).toBeGreaterThanOrEqual(-1e-6);
      expect(y).toBeLessThanOrEqual(h + 1e-6);
    }
  });
  it("turn numbers closer than 18 px are dropped", () => {
    expect(spacedLabels([{ x: 0, y: 0 }, { x: 10, y: 10 }, { x: 18, y: 0 }]).map((l) => l.x)).toEqual([0, 18]);
  });
  const lap = (driver: string, tla: string, t: number[]): ComparedLap => ({
    driver, tla, lap: 1, lapTime: t[t.length - 1], compound: null, length: 1000, t: Float64Array.from(t), delta: new Float64Array(t.length),
    speed: t.map(() => 100), throttle: [], gear: t.map(() => 4), brake: [], full: 0, braking: 0, top: 100,
  });
  const cmp: Comparison = { n: 3, laps: [lap("1", "AAA", [0, 10, 20]), lap("2", "BBB", [0, 20, 40])], dominance: ["1", "1"] };
  it("where each car was when the fastest passed the hovered point", () => {
    expect(placesAt(cmp, 0.5)).toEqual([{ driver: "1", at: 0.5 }, { driver: "2", at: 0.25 }]);
    expect(placesAt(cmp, 1)).toEqual([{ driver: "1", at: 1 }, { driver: "2", at: 0.5 }]);
  });
  it("its words", () => {
    expect(mapLabel(cmp, { ...plainDress().map })).toBe("The lap, each stretch in the colour of the quickest driver through it: AAA, BBB");
    expect(mapLabel(cmp, { ...plainDress().map, mode: "gear", car: "2" })).toBe("BBB's gear along the lap");
  });
});

describe("the lap picker and the table", () => {
  it.each([
    [[80, 80.5, 81], [79.85, 83.2]],
    // the spread of the laps inside the plot (up to 104 % of the best): 83.2 − 80
    [[80, 84, 90], [79.744, 83.2]],
  ])("plot range of %j: %j", (times, [lo, hi]) => {
    const [a, b] = plotRange(times);
    expect(a).toBeCloseTo(lo, 9);
    expect(b).toBeCloseTo(hi, 9);
  });
  const laps = [2, 3, 5, 6, 7, 8, 9, 12];
  it.each([
    ["ArrowLeft", 6, 5], ["ArrowRight", 6, 7], ["ArrowRight", 12, 12], ["PageUp", 3, 9], ["PageDown", 9, 3], ["PageDown", 5, 2], ["Home", 8, 2], ["End", 3, 12], ["x", 6, 6],
  ])("%s from L%i: L%i", (key, at, want) => expect(stepLap(laps, at, key)).toBe(want));
  it("columns mark the best and show the others' differences", () => {
    expect(speedColumn([340.4, 351, null, 349.6])).toEqual([{ text: "\u221211", best: false }, { text: "351", best: true }, { text: "", best: false }, { text: "\u22121", best: false }]);
    expect(sectorColumn([26.916, 26.945])).toEqual([{ text: "26.916", best: true }, { text: "+0.029", best: false }]);
    // one value alone is not marked best
    expect(column([5], true, String, String)).toEqual([{ text: "5", best: false }]);
  });
});

describe("corners and dress", () => {
  it("corners from the track view's apexes, merged turns named by their ends; junk skipped", () => {
    const track = { corners: [{ turns: [4, 5, 6], apex_frac: 0.5 }, { turns: [1], apex_frac: 0.2 }, { turns: [], name: "Peraltada", apex_frac: 0.9 }, { turns: [2], apex_frac: "x" }, null] };
    expect(cornersOf("2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying", track)).toEqual([
      { at: 0.2, name: "1" }, { at: 0.5, name: "4–6" }, { at: 0.9, name: "Peraltada" },
    ]);
  });
  it("drivers sharing a team colour or a close one take another line unless the dress says otherwise", () => {
    const ds = [{ driver: "44", colour: "#ED1131" }, { driver: "16", colour: "#ed1131" }, { driver: "4", colour: "#F47600" }, { driver: "63", colour: "#00D7B6" }];
    // McLaren's orange is close to Ferrari's red: neither of the Ferraris' lines
    expect([...looks(ds, plainDress()).values()].map((l) => [l.line, l.dashed])).toEqual([[0, false], [1, true], [2, true], [0, false]]);
    expect(looks(ds, { ...plainDress(), dash: { "16": false } }).get("16")).toMatchObject({ line: 0, dashed: false });
    // a line the dress asks dashed keeps the style it had, else takes the dashed one
    expect([looks(ds, { ...plainDress(), dash: { "4": true, "63": true } })].map((m) => [m.get("4")!.line, m.get("63")!.line])).toEqual([[2, 1]]);
    const safe = colourBlind(plainDress(), ["44", "16", "4", "1", "63"]);
    expect(safe.colours).toEqual({ "44": "#0072b2", "16": "#e69f00", "4": "#56b4e9", "1": "#cc79a7", "63": "#0072b2" });
    expect([...looks(ds, safe).values()].map((l) => [l.colour, l.dashed])).toEqual([["#0072b2", false], ["#e69f00", false], ["#56b4e9", false], ["#0072b2", false]]);
    expect(teamColours(safe)).toMatchObject({ colours: {}, dash: {} });
  });
  it("stored dress: bad values dropped, unreadable storage gives the plain dress", () => {
    expect(asDress({ colours: { "4": "#123456", "16": "red; x" }, dash: { "4": "yes" }, hidden: ["gear", 3], map: { mode: "nope", turns: false } })).toEqual({
      ...plainDress(), colours: { "4": "#123456" }, hidden: ["gear"], map: { ...plainDress().map, turns: false },
    });
    expect(readDress({ getItem: () => { throw new Error("denied"); } }, "p")).toEqual(plainDress());
  });
});
