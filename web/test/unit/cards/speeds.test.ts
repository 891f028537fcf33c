// Top speeds (tones against the median, their laps) and runs (cut at pit laps and compound
// changes) as the traps and tyres cards draw them.
import { describe, expect, it } from "vitest";
import { runLayout, runRows, runsOf, topSpeeds } from "../../../src/cards/speeds";
import { asLap, type Lap } from "../../../src/live/laps";

const lap = (driver: string, n: number, o: Partial<Lap> = {}): Lap => ({
  run: 1, path: null, driver, lap: n, t_start: null, t_end: null, lap_time: 90, s1: null, s2: null, s3: null, pit_in: false, pit_out: false,
  compound: "MEDIUM", tyre_new: true, part: null, position: null, gap_leader_s: null, gap_leader_laps: null, interval_s: null, interval_laps: null,
  speed_st: null, personal_best: null, overall_best: null, deleted: false, ...o,
});

describe("top speeds", () => {
  it("each car's highest value with its lap; purple, green at or above the median, yellow", () => {
    const laps = [
      lap("a", 1, { speed_st: 330 }), lap("a", 2, { speed_st: 335 }), lap("a", 3, { speed_st: 335 }),
      lap("b", 1, { speed_st: 331 }), lap("c", 1, { speed_st: 320 }), lap("d", 4, { speed_st: 328 }),
      lap("e", 1, { speed_st: null, speed_i1: 290 }), lap("f", 1, { speed_st: Number.NaN }),
    ];
    const { rows, median } = topSpeeds(laps, "speed_st");
    // sorted 335, 331, 328, 320: the median is the value at floor(4 / 2) = 328
    expect(median).toBe(328);
    expect(rows.map((r) => [r.car, r.value, r.lap, r.tone])).toEqual([["a", 335, 2, "p"], ["b", 331, 1, "g"], ["d", 328, 4, "g"], ["c", 320, 1, "y"]]);
    expect(topSpeeds(laps, "speed_i1").rows.map((r) => r.car)).toEqual(["e"]);
    expect(topSpeeds([], "speed_fl")).toEqual({ rows: [], median: null });
  });
});

describe("runs", () => {
  it("a pit-in lap ends a run; the next lap starts run 2 on the same compound", () => {
    const laps = [lap("a", 1), lap("a", 2), lap("a", 3, { pit_in: true }), lap("a", 4, { tyre_new: false }), lap("a", 5)];
    const rs = runsOf("a", laps);
    expect(rs.map((r) => [r.n, r.compound, r.fresh, r.from, r.to, r.laps.length])).toEqual([[1, "MEDIUM", true, 0, 3, 3], [2, "MEDIUM", false, 3, 5, 2]]);
  });
  it.each([
    ["a pit-out lap", [lap("a", 1), lap("a", 2, { pit_out: true }), lap("a", 3)], [[0, 1], [1, 3]]],
    ["a compound change", [lap("a", 1), lap("a", 2, { compound: "HARD" })], [[0, 1], [1, 2]]],
    ["no compound on a lap keeps the run", [lap("a", 1), lap("a", 2, { compound: null }), lap("a", 3)], [[0, 3]]],
    // as the live feed sends a pit-in lap once the next set is announced
    ["the feed's UNKNOWN set on a pit-in lap keeps the run", [lap("a", 1), asLap({ driver: "a", lap: 2, compound: "UNKNOWN", tyre_new: false, pit_in: true })!, lap("a", 3)], [[0, 2], [2, 3]]],
  ])("%s", (_, laps, spans) => expect(runsOf("a", laps as Lap[]).map((r) => [r.from, r.to])).toEqual(spans));
  it("takes the previous run's compound when its first lap has none; the best clean lap", () => {
    const rs = runsOf("a", [lap("a", 1, { lap_time: 80 }), lap("a", 2, { pit_in: true, lap_time: 70 }), lap("a", 3, { compound: null, pit_out: true }), lap("a", 4, { compound: null, lap_time: 81, deleted: true }), lap("a", 5, { compound: null, lap_time: 82 })]);
    expect(rs.map((r) => [r.compound, r.best])).toEqual([["MEDIUM", 80], ["MEDIUM", 82]]);
  });
  it("a pit-out lap without a tyre takes the set and its new/used flag from the run's next lap", () => {
    const rs = runsOf("a", [lap("a", 1, { compound: null, tyre_new: null }), lap("a", 2, { pit_out: true, compound: null, tyre_new: null }), lap("a", 3, { compound: "SOFT", tyre_new: false })]);
    expect(rs.map((r) => [r.compound, r.fresh, r.from, r.to])).toEqual([[null, null, 0, 1], ["SOFT", false, 1, 3]]);
  });
  it("rows: the running order with laps, then other cars with laps, within the filter", () => {
    const h = new Map([["1", [lap("1", 1)]], ["2", []], ["3", [lap("3", 1)]], ["9", [lap("9", 1)]]]);
    expect(runRows(["3", "2", "1"], h, [])).toEqual(["3", "1", "9"]);
    expect(runRows(["3", "2", "1"], h, ["9", "1"])).toEqual(["1", "9"]);
  });
  it.each([
    [20, 262, 12, 20, 6],
    [20, 100, 13, 6, 6],
    [10, 222, 20, 10, 12],
    [5, 500, 40, 5, 12],
    [10, 190, 16, 10, 8],
  ])("%i rows in %i px: %i px rows, %i shown, %i px bars", (n, h, rowH, fit, bar) => expect(runLayout(n, h)).toEqual({ rowH, fit, bar }));
});
