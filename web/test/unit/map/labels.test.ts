// Second lines of the map's car labels: what they say and, in a race with a followed car, for
// which cars they show.
import { describe, expect, it } from "vitest";
import { diffText, labelCarOf, placeLabel, secondLine, showsSecond, type LabelCar, type Rect } from "../../../src/map/labels";

const car = (car: string, place: number, gap: number | null, over: Partial<LabelCar> = {}): LabelCar => ({
  car, place, quiet: null, gap, lapsDown: 0, gapText: gap === null ? null : "+" + gap.toFixed(3), hasLap: true, best: null, bestText: null, ...over,
});
const field = (...cs: LabelCar[]) => new Map(cs.map((c) => [c.car, c]));

describe("label second lines", () => {
  const race = { race: true, followed: "F", focused: null, sessionBest: null };
  // P1 leader, P2 A, P3 followed F, P4 B close behind, P5 C, P6 D in the pit
  const cars = field(car("L", 1, 0), car("A", 2, 3), car("F", 3, 5), car("B", 4, 6.2), car("C", 5, 20), car("D", 6, 30, { quiet: "Pit" }));

  it.each([
    ["the car ahead: its signed difference", "A", "−2.000"],
    ["the car behind", "B", "+1.200"],
    ["from 10 s one decimal", "C", "+15.0"],
    ["a quiet status first", "D", "Pit"],
    ["the followed car itself: its gap", "F", "+5.000"],
  ])("%s", (_, who, text) => expect(secondLine(cars.get(who)!, cars, race)?.text).toBe(text));

  it("laps down differ: whole laps and \" L\"", () => {
    expect(diffText(car("X", 9, 80, { lapsDown: 1 }), car("F", 3, 5))).toBe("+1 L");
    expect(diffText(car("X", 1, 0), car("F", 3, 5, { lapsDown: 2 }))).toBe("−2 L");
  });

  it("no followed car: \"Leader\" (quiet) for P1 once it has a lap, else the gap text; \"Leader\" and \"Fastest\" as gap cells are not quiet statuses", () => {
    const free = { ...race, followed: null };
    expect(secondLine(car("L", 1, 0), cars, free)).toEqual({ text: "Leader", tone: "quiet" });
    expect(secondLine(car("L", 1, 0, { hasLap: false, gapText: null }), cars, free)).toBeNull();
    expect(secondLine(car("L", 1, 0, { quiet: "Leader" }), cars, free)).toEqual({ text: "Leader", tone: "quiet" });
    expect(secondLine(car("A", 2, 3), cars, free)?.text).toBe("+3.000");
  });

  it("outside races: the session best in purple, else the gap text from P2 down", () => {
    const q = { race: false, followed: null, focused: null, sessionBest: 76.1 };
    expect(secondLine(car("L", 1, null, { best: 76.1, bestText: "1:16.100" }), cars, q)).toEqual({ text: "1:16.100", tone: "p" });
    expect(secondLine(car("A", 2, 0.2, { best: 76.3, gapText: "+0.200" }), cars, q)).toEqual({ text: "+0.200", tone: null });
    expect(secondLine(car("L", 1, null, { best: 76.3, gapText: "1:16.300" }), cars, q)).toBeNull();
    expect(secondLine(car("X", 5, null, { quiet: "Q2" }), cars, q)).toEqual({ text: "Q2", tone: "quiet" });
  });

  it.each([
    ["the followed car", "F", true],
    ["the car directly ahead", "A", true],
    ["the car directly behind, closer than the car ahead", "B", true],
    ["a car further back", "C", false],
    ["a car with a quiet gap text", "D", true],
    ["the leader", "L", false],
  ])("in a race with a followed car: %s shows it: %s", (_, who, shows) => expect(showsSecond(cars.get(who)!, cars, race, 100)).toBe(shows));

  it("the car behind further than the car ahead does not; without a followed car, the focused car and cars from 7 px do", () => {
    const far = field(car("A", 2, 4), car("F", 3, 5), car("B", 4, 8));
    expect(showsSecond(far.get("B")!, far, race, 100)).toBe(false);
    const free = { race: true, followed: null, focused: "C", sessionBest: null };
    expect(showsSecond(cars.get("C")!, cars, free, 3)).toBe(true);
    expect(showsSecond(cars.get("A")!, cars, free, 6.9)).toBe(false);
    expect(showsSecond(cars.get("A")!, cars, free, 7)).toBe(true);
  });
});

describe("label cars from timing rows", () => {
  const row = (gap: string, quiet = false, best = "", laps: number | null = 3) => ({ driver: "4", gap: { text: gap, quiet }, bestLap: { text: best }, laps });
  it.each([
    ["the leader", row("Leader", true), 1, { gap: 0, lapsDown: 0, quiet: "Leader", hasLap: true }],
    ["seconds behind", row("+12.345"), 3, { gap: 12.345, lapsDown: 0, quiet: null, gapText: "+12.345" }],
    ["a lap down", row("1 L"), 15, { gap: null, lapsDown: 1 }],
    ["two laps down, spelt out", row("+2 LAPS"), 16, { gap: null, lapsDown: 2 }],
    ["in the pit, quiet", row("Pit", true), 7, { quiet: "Pit", gap: null }],
    ["no lap yet, no gap", row("", false, "", null), 9, { quiet: null, gapText: null, hasLap: false }],
    ["a best lap over a minute", row("+0.200", false, "1:16.123"), 2, { best: 76.123, bestText: "1:16.123" }],
    ["a best lap under a minute", row("+0.2", false, "59.9"), 2, { best: 59.9 }],
  ])("%s", (_, r, place, want) => expect(labelCarOf(r, place)).toMatchObject(want));

  it("a row's gap feeds the difference to the followed car", () => {
    const a = labelCarOf(row("+12.345"), 3), f = labelCarOf(row("+10.000"), 2);
    expect(diffText(a, f)).toBe("+2.345");
    expect(diffText(labelCarOf(row("1 L"), 15), f)).toBe("+1 L");
  });
});

describe("label places", () => {
  // a car at (100, 50), labels 8 px clear of it: 40 px wide alone, 60 px with the second line
  const place = (taken: Rect[], second = true) => {
    const all = [...taken];
    const got = placeLabel(all, taken.length, 100, 50, 8, 40, 60, second);
    return [got, got > 0 ? all[taken.length] : null];
  };
  const east2: Rect = [108, 43, 60, 28], west2: Rect = [32, 43, 60, 28];
  it.each<[string, Rect[], boolean, [number, Rect | null]]>([
    ["east of the car with its second line", [], true, [2, east2]],
    ["without the second line when it has none", [], false, [1, [108, 43, 40, 14]]],
    ["west when east collides", [[150, 60, 10, 10]], true, [2, west2]],
    ["the second line dropped where it would collide either side", [[20, 60, 200, 5]], true, [1, [108, 43, 40, 14]]],
    ["west without it when east collides at the first line too", [[20, 60, 200, 5], [130, 40, 5, 5]], true, [1, [52, 43, 40, 14]]],
    ["hidden when neither side fits", [[0, 45, 300, 4]], true, [0, null]],
    ["a rectangle that only touches is no collision", [[168, 43, 10, 28]], true, [2, east2]],
  ])("%s", (_, taken, second, want) => expect(place(taken, second)).toEqual(want));
});
