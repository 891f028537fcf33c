// The season document's derived tables: standings, the champion, teammates and duels, the chart
// and the relief, and documents with members missing or mistyped.
import { describe, expect, it } from "vitest";
import {
  asSeason, championDecided, chartPoint, CONSTRUCTOR_POINTS, DRIVER_POINTS, duel, gapsAbove, racePath, reliefScale, spreadLabels, stripLabel,
  standingLabels, teamColour, teamName, teamPair, type Season,
} from "../../../src/home/season";

const doc = (extra: Record<string, unknown>): Season => asSeason({ year: 2026, teams: {}, drivers: [], ...extra })!;

describe("standings", () => {
  it.each([
    ["no ties", [30, 20, 10], ["1", "2", "3"], [null, "−10", "−10"]],
    ["two level", [30, 20, 20, 10], ["1", "=2", "=2", "4"], [null, "−10", "=", "−10"]],
    ["three level at the top", [5, 5, 5], ["=1", "=1", "=1"], [null, "=", "="]],
    ["nobody scored", [0, 0], ["=1", "=1"], [null, "="]],
  ] as const)("%s", (_, points, labels, gaps) => {
    const rows = points.map((p, i) => ({ points: p, pos: i + 1 }));
    expect(standingLabels(rows)).toEqual(labels);
    expect(gapsAbove(rows)).toEqual(gaps);
  });

  const twoLeft = (lead: number, per: "d" | "c") =>
    championDecided(
      doc({ run: 22, rounds: 24, calendar: [{ round: 23, sprint: true }, { round: 24, sprint: false }] }),
      [{ points: 300 + lead }, { points: 300 }],
      per === "d" ? DRIVER_POINTS : CONSTRUCTOR_POINTS,
    );
  it.each([
    [59, "d", true], [58, "d", false], [102, "c", true], [101, "c", false],
  ] as const)("two rounds left, one a sprint: a lead of %i (%s) decided %s", (lead, per, decided) => expect(twoLeft(lead, per)).toBe(decided));

  it("a finished season is decided unless nobody scored; a round missing from the calendar counts as a race", () => {
    expect(championDecided(doc({ run: 24, rounds: 24 }), [{ points: 1 }, { points: 1 }], DRIVER_POINTS)).toBe(true);
    expect(championDecided(doc({ run: 24, rounds: 24 }), [{ points: 0 }], DRIVER_POINTS)).toBe(false);
    expect(championDecided(doc({}), [{ points: 40 }, { points: 40 }], DRIVER_POINTS)).toBe(false); // rounds unknown
    expect(championDecided(doc({ run: 23, rounds: 24 }), [{ points: 26 }, { points: 0 }], DRIVER_POINTS)).toBe(true);
    expect(championDecided(doc({ run: 23, rounds: 24 }), [{ points: 25 }, { points: 0 }], DRIVER_POINTS)).toBe(false);
  });
});

// Entries: [code, team, q, qt, r, out]
type E = [string, string, number | null, (number | null)[], number | null, string | null];
const sheet = (round: number, ...es: E[]) => ({ round, entries: es.map(([code, team, q, qt, r, out]) => ({ code, team, q, qt, r, out })) });

describe("teammates and the duel", () => {
  it("a team with three drivers compares the two with most entries, more points first; ties go to points", () => {
    const s = doc({
      drivers: [{ code: "AAA", points: 10 }, { code: "BBB", points: 30 }, { code: "CCC", points: 50 }, { code: "DDD", points: 5 }],
      sheets: [
        sheet(1, ["AAA", "T", 1, [], 1, null], ["CCC", "T", 2, [], 2, null]),
        sheet(2, ["AAA", "T", 1, [], 1, null], ["BBB", "T", 2, [], 2, null]),
        sheet(3, ["AAA", "T", 1, [], 1, null], ["BBB", "T", 2, [], 2, null], ["DDD", "U", 3, [], 3, null]),
        sheet(4, ["CCC", "T", 1, [], 1, null], ["DDD", "T", 2, [], 2, null]),
      ],
    });
    // AAA 3 entries, BBB 2, CCC 2 (more points than BBB), DDD 1 for T.
    expect(teamPair(s, "T")).toEqual(["CCC", "AAA"]);
    expect(teamPair(s, "U")).toBeNull();
    expect(teamPair(s, "nobody")).toBeNull();
  });

  it("quali gap in the last part both set a time, its median to the millisecond; race wins by status", () => {
    const s = doc({
      sheets: [
        // Q3 both: a 0.1004 faster; both finished, b ahead
        sheet(1, ["A", "T", 1, [80, 79, 78.0], 3, null], ["B", "T", 2, [80, 79, 78.1004], 2, null]),
        // b out in Q2: Q2 compared (+0.2); a out of the race: b wins it
        sheet(2, ["A", "T", 3, [80, 79.2, null], null, "DNF"], ["B", "T", 12, [80.1, 79.0, null], 9, null]),
        // only Q1 both: −0.3; b didn't start: no race win
        sheet(3, ["A", "T", 10, [79.7, 79.5, 79.1], 5, null], ["B", "T", 16, [80.0, null, null], null, "DNS"]),
        // both out: no race win; no times at all: no gap
        sheet(4, ["A", "T", null, [], null, "DNF"], ["B", "T", null, [null, null], null, "Accident"]),
        // a didn't qualify: no race win, no quali win
        sheet(5, ["A", "T", null, [], null, "DNQ"], ["B", "T", 5, [90], 1, null]),
        // only b for the team, a elsewhere: a row, no comparison
        sheet(6, ["A", "X", 1, [70], 1, null], ["B", "T", 4, [71], 4, null]),
        // b out: a wins
        sheet(7, ["A", "T", 8, [], 8, null], ["B", "T", 6, [], null, "Collision"]),
        // no one of them
        sheet(8, ["C", "T", 1, [], 1, null]),
      ],
    });
    const d = duel(s, "T", "A", "B");
    expect(d.rows.map((r) => r.round)).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect(d.rows[1]).toEqual({ round: 2, qa: 3, qb: 12, ra: "DNF", rb: 9 });
    expect(d.rows[5]).toEqual({ round: 6, qa: null, qb: 4, ra: null, rb: 4 });
    expect(d.quali).toEqual([3, 1]); // rounds 1, 2, 3 to a; 7 to b
    expect(d.race).toEqual([1, 2]); // round 7 to a; 1 and 2 to b
    expect(d.podiums).toEqual([1, 2]); // a: round 1; b: rounds 1 and 5 (not 6: fourth; not 7: out)
    // gaps −0.1004, +0.2, −0.3: median −0.1004 → −0.1
    expect(d.gap).toBe(-0.1);
  });

  it("an even count of gaps takes the middle two's mean; none set a time: no gap", () => {
    const s = doc({
      sheets: [sheet(1, ["A", "T", 1, [80], 1, null], ["B", "T", 2, [80.2], 2, null]), sheet(2, ["A", "T", 1, [80], 1, null], ["B", "T", 2, [80.3], 2, null])],
    });
    expect(duel(s, "T", "A", "B").gap).toBe(-0.25);
    expect(duel(doc({}), "T", "A", "B")).toMatchObject({ rows: [], gap: null, quali: [0, 0] });
  });
});

describe("the chart, the relief and the race path", () => {
  it.each([
    [0, 0, 10, 100, [8, 128]], [9, 100, 10, 100, [570, 14]], [3, 50, 10, 100, [8 + (3 / 9) * 562, 71]],
    [1, 10, 1, 10, [570, 14]], [1, 0, 0, 0, [570, 128]],
  ] as const)("round %i with %i points of %i run, max %i, is at %j", (i, p, run, max, at) => {
    const [x, y] = chartPoint(i, p, run, max);
    expect(x).toBeCloseTo(at[0], 9);
    expect(y).toBeCloseTo(at[1], 9);
  });

  it.each([
    // radius, rise, scale: the limit is 0.24 × radius ÷ rise
    [1000, 0.5, 1], [1000, 0, 1], [1000, Number.NaN, 1], [1000, 240, 1], [1000, 100, 2], [1000, 30, 8], [1000, 24, 10],
    [1000, 23.9, 10], [1000, 9.6, 25], [1000, 6, 40], [1000, 4.8, 50], [1000, 1, 50], [0, 10, 1],
  ] as const)("radius %i m, rise %s m: × %i", (radius, rise, k) => expect(reliefScale(radius, rise)).toBe(k));

  it("the race path from the round's name and date", () => {
    expect(racePath("Australian", "2026-03-08")).toBe("2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race");
    expect(racePath("Abu Dhabi Grand Prix", "2026-12-06")).toBe("2026/2026-12-06_Abu_Dhabi_Grand_Prix/2026-12-06_Race");
    expect([racePath("Miami", null), racePath("Miami", "2026-5-3"), racePath("", "2026-05-03")]).toEqual([null, null, null]);
  });
});

describe("documents as they come", () => {
  it("missing members and mistyped fields give what they can, nothing thrown", () => {
    for (const bad of [null, 3, "x", []]) expect(asSeason(bad)).toBeNull();
    const s = asSeason({
      year: "2026", run: "5", rounds: -2, teams: { mcl: { name: 7, colour: "#ff8000" }, rbr: null },
      drivers: [{ code: "NOR", points: "12", pos: 1, form: [1, "DNF", null, {}, 2, 3], trail: [1, "x", 3] }, { points: 4 }, "junk"],
      constructors: [{ team: "mcl", points: Number.NaN }, {}], calendar: [{ round: 2, date: "soon" }, { name: "no round" }, { round: 1, date: "2026-03-08T05:00Z", podium: ["A", 2, "B"] }],
      sheets: [{ round: 1, entries: [{ code: "NOR", qt: "x" }, { team: "mcl" }] }, { entries: [] }],
      next: [1], last: "x",
    })!;
    expect(s).toMatchObject({ year: null, run: 0, rounds: 0, next: null, last: null });
    expect(s.drivers).toEqual([
      { code: "NOR", first: "", last: "", team: "", points: 0, pos: 1, wins: 0, podiums: 0, poles: 0, form: [1, "DNF", null, null, 2], trail: [1, 0, 3] },
    ]);
    expect(s.constructors).toEqual([{ team: "mcl", points: 0, pos: null, wins: 0, trail: [] }]);
    expect(s.calendar.map((r) => [r.round, r.date, r.podium])).toEqual([[1, "2026-03-08", ["A", "B"]], [2, null, []]]);
    expect(s.sheets).toEqual([{ round: 1, entries: [{ code: "NOR", team: "", q: null, qt: [], r: null, out: null }] }]);
    expect([teamColour(s, "mcl"), teamColour(s, "rbr"), teamColour(s, "zzz")]).toEqual(["#ff8000", "#8e8e93", "#8e8e93"]);
    expect([teamName(s, "mcl"), teamName(s, "zzz")]).toEqual(["mcl", "zzz"]);
  });
});

describe("chart labels and the strip", () => {
  it.each([
    [[10, 50], [10, 50]],
    [[50, 50], [43, 57]],
    [[100, 95, 90], [109, 95, 81]],
    [[20, 21, 60], [13.5, 27.5, 60]],
  ] as const)("labels at %j end at %j, 14 px apart", (ys, want) => {
    const got = spreadLabels(ys);
    got.forEach((y, i) => expect(y).toBeCloseTo(want[i]!, 3));
    const sorted = [...got].sort((a, b) => a - b);
    for (let k = 1; k < sorted.length; k++) expect(sorted[k]! - sorted[k - 1]!).toBeGreaterThanOrEqual(14 - 1e-6);
  });

  it("strip arias", () => {
    const name = (c: string) => (c === "VER" ? "Max Verstappen" : c);
    expect(stripLabel({ round: 3, name: "Japanese", winner: "VER" }, false, name)).toBe("Round 3, Japanese Grand Prix, won by Max Verstappen");
    expect(stripLabel({ round: 4, name: "Bahrain Grand Prix", winner: null }, true, name)).toBe("Round 4, Bahrain Grand Prix, next");
    expect(stripLabel({ round: 5, name: "Saudi Arabian", winner: null }, false, name)).toBe("Round 5, Saudi Arabian Grand Prix");
  });
});
