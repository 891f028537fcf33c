// Wins by team, the last race's best team, and the head to head by measure.
import { describe, expect, it } from "vitest";
import { asSeason } from "../../../src/home/season";
import { driverCells, gapTitle, H2H_KEY, liveButton, headToHead, mostPoints, readMeasure, winsByTeam } from "../../../src/home/seasonPanels";

const e = (code: string, team: string, q: number, r: number | null, out: string | null = null) => ({ code, team, q, qt: [], r, out });
const s = asSeason({
  year: 2026, run: 3, rounds: 24,
  drivers: [{ code: "A", team: "T", points: 40 }, { code: "B", team: "T", points: 50 }, { code: "C", team: "U", points: 30 }, { code: "D", team: "U", points: 30 }],
  constructors: [{ team: "T", points: 90 }, { team: "U", points: 60 }, { team: "V", points: 0 }],
  calendar: [{ round: 1, winner: "A" }, { round: 2, winner: "C" }, { round: 3, winner: "A" }, { round: 4 }],
  sheets: [
    { round: 1, entries: [e("A", "T", 1, 1), e("B", "T", 2, 2), e("C", "U", 3, 3), e("D", "U", 4, 4)] },
    // A drove for U this once: his win counts for U
    { round: 2, entries: [e("C", "U", 1, 1), e("A", "U", 2, 2), e("B", "T", 3, null, "DNF"), e("D", "T", 4, 3)] },
    { round: 3, entries: [e("A", "T", 2, 1), e("B", "T", 1, 2), e("C", "U", 3, 4), e("D", "U", 5, 3)] },
  ],
})!;

describe("season panels", () => {
  it("wins by team, most first, by the team of the day", () => expect(winsByTeam(s)).toEqual([{ team: "T", wins: 2 }, { team: "U", wins: 1 }]));

  it.each([
    ["quali", [["T", "B", "A", [1, 1], null], ["U", "C", "D", [2, 0], 0]]],
    ["race", [["T", "B", "A", [0, 2], 1], ["U", "C", "D", [1, 1], null]]],
    ["points", [["T", "B", "A", [50, 40], 0], ["U", "C", "D", [30, 30], null]]],
    ["podiums", [["T", "B", "A", [2, 2], null], ["U", "C", "D", [2, 1], 0]]],
  ] as const)("head to head by %s", (m, rows) =>
    expect(headToHead(s, m).map((r) => [r.team, r.a, r.b, r.score, r.leader])).toEqual(rows));

  it("the last race's best team; broken results count nothing", () => {
    expect(mostPoints({ results: [{ team: "T", points: 25 }, { team: "U", points: 18 }, { team: "U", points: 15 }, { team: "T", points: "x" }, null] })).toEqual({ team: "U", points: 33 });
    expect(mostPoints(null)).toBeNull();
  });

  it("the stored measure: quali by default or when storage fails or holds junk", () => {
    const st = (v: string | null) => ({ getItem: (k: string) => (k === H2H_KEY ? v : null), setItem() {}, removeItem() {} });
    expect([readMeasure(st("race")), readMeasure(st("laps")), readMeasure(st(null)), readMeasure(null)]).toEqual(["race", "quali", "quali", "quali"]);
    expect(readMeasure({ getItem: () => { throw new Error("denied"); }, setItem() {}, removeItem() {} })).toBe("quali");
  });
});

describe("the driver dialog", () => {
  it("the leader's lead, the others' gap, recent podiums of the form", () => {
    const d = asSeason({ drivers: [{ code: "A", points: 100, form: [1, 2, "DNF", 4, 3] }, { code: "B", points: 88, form: [5] }, { code: "C", points: 88 }] })!;
    expect(driverCells(d, "A")).toEqual({ lead: "+12", toLead: null, recentPodiums: "3/5" });
    expect(driverCells(d, "C")).toEqual({ lead: null, toLead: "−12", recentPodiums: "0/0" });
    expect(driverCells(d, "Z")).toBeNull();
    expect(driverCells(asSeason({ drivers: [{ code: "A", points: 3 }] })!, "A")!.lead).toBe("+3");
  });
});

describe("the header's Live button and the duel's gap title", () => {
  it.each([
    [{ growing: true, meeting: "Australian Grand Prix", session: "Race" }, { text: "Australian Race", aria: "Follow Australian Race" }],
    [{ growing: true, meeting: null, session: null }, { text: "", aria: "Follow the live session" }],
    [{ growing: false, meeting: "Australian Grand Prix", session: "Race" }, null],
    [null, null],
  ] as const)("%j", (rec, want) => expect(liveButton(rec)).toEqual(want));

  it("names both drivers", () =>
    expect(gapTitle("Lando Norris", "Oscar Piastri")).toBe(
      "Lando Norris's qualifying time less Oscar Piastri's: the median of the rounds both set one, in the last part both reached",
    ));
});
