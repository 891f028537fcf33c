// The card registry against the board's table of cards: titles, groups, sizes, start sizes,
// kinds, controls with the first choice as default, waiting texts and content thresholds.
import { describe, expect, it } from "vitest";
import { CARD, CARDS, controlsFor, controlValue, exists, hasLongRun, startSize, waitingText } from "../../src/board/registry";
import type { Lap } from "../../src/live/laps";

const ALL = ["practice", "qualifying", "race"];
describe("the registry", () => {
  it.each([
    ["map", "Track map", "Session", [[2, 2], [2, 3], [3, 4]], [2, 3], ALL, null],
    ["laps", "Lap times", "Timing", [[1, 2], [2, 2], [2, 3]], [2, 2], ALL, "Fills after the first full lap"],
    ["laplist", "Lap by lap", "Timing", [[1, 2], [2, 2], [2, 3]], [2, 2], ALL, "Fills after the driver's first lap"],
    ["pace", "Pace · s", "Timing", [[1, 2], [1, 3], [1, 4]], [1, 3], ["practice", "race"], "Fills after a long run, five clean laps on one set"],
    ["sectors", "Best sectors", "Timing", [[1, 2], [2, 2], [2, 3]], [2, 2], ALL, "Fills with the first sector time"],
    ["delta", "Live delta", "Widgets", [[1, 1], [2, 1], [2, 2]], [1, 1], ALL, "Fills after the driver's first full lap"],
    ["gaps", "Gap to the leader", "Timing", [[1, 2], [2, 2], [2, 3]], [2, 2], ["race"], "Fills when the leader completes lap 1"],
    ["circle", "Circle of doom", "Timing", [[1, 2], [2, 3], [3, 4]], [2, 3], ["race"], "Fills when the leader completes lap 1"],
    ["tyres", "Runs and tyres", "Timing", [[1, 2], [2, 2], [2, 3]], [2, 2], ALL, "Fills when the first car completes a lap"],
    ["traps", "Top speeds", "Timing", [[1, 2], [1, 3], [2, 3]], [1, 3], ALL, "Fills with the first speed-trap reading"],
    ["radio", "Team radio", "Session", [[1, 2], [2, 2], [2, 3]], [2, 2], ALL, "Fills with the first team radio clip"],
    ["conditions", "Track and weather", "Session", [[1, 1], [2, 1], [2, 2]], [1, 1], ALL, "Fills with the first weather reading"],
    ["control", "Race control", "Session", [[1, 2], [2, 2], [2, 3]], [2, 2], ALL, "Fills with race control's first message"],
  ])("%s", (id, title, group, sizes, start, kinds, fills) => {
    const c = CARD.get(id)!;
    expect([c.title, c.group, c.sizes, startSize(c), ALL.filter((k) => exists(id, k as never)), waitingText(c, true)]).toEqual([title, group, sizes, start, kinds, fills]);
  });

  it("holds thirteen board cards and the two screen-only ones", () => {
    expect(CARDS.filter((c) => !c.screen)).toHaveLength(13);
    expect(CARDS.filter((c) => c.screen).map((c) => [c.id, c.title])).toEqual([["tower", "Timing tower"], ["pill", "The pill"]]);
  });

  it("radio says it plays in live sessions only when not live", () => {
    expect(waitingText(CARD.get("radio")!, false)).toBe("Team radio plays in live sessions only");
    expect(waitingText(CARD.get("laps")!, false)).toBe("Fills after the first full lap");
  });

  it("controls by kind, their first choice the default, a stored value kept only when it is a choice", () => {
    const laps = CARD.get("laps")!;
    expect(controlsFor(laps, "qualifying").map((c) => c.key)).toEqual(["tyre"]);
    expect(controlsFor(laps, "race").map((c) => [c.key, c.choices.map((x) => x[0])])).toEqual([["laps", ["all", "push"]], ["tyre", ["all", "SOFT", "MEDIUM", "HARD", "wet"]]]);
    const sectors = CARD.get("sectors")!;
    expect(controlsFor(sectors, "race").map((c) => c.key)).toEqual(["order"]);
    expect(controlsFor(sectors, "qualifying").map((c) => [c.key, c.head ?? false])).toEqual([["part", true], ["order", false]]);
    const point = CARD.get("traps")!.controls[0];
    expect([point.label, point.head, point.choices]).toEqual(["Speed point", true, [["speed_st", "Trap"], ["speed_fl", "Finish"], ["speed_i1", "I1"], ["speed_i2", "I2"]]]);
    expect(CARD.get("gaps")!.controls[0].choices).toEqual([["all", "Whole race"], ["10", "Last 10"], ["5", "Last 5"]]);
    expect(CARD.get("control")!.controls[0].choices.map((c) => c[1])).toEqual(["All", "Flags", "Incidents", "Track limits"]);
    expect(controlValue(point, undefined)).toBe("speed_st");
    expect(controlValue(point, { point: "speed_i2" })).toBe("speed_i2");
    expect(controlValue(point, { point: "nonsense" })).toBe("speed_st");
  });

  it("thresholds, pickers and filters", () => {
    const t = (id: string) => {
      const c = CARD.get(id)!;
      return [c.narrowest ?? null, c.lowest ?? null, c.widest ?? null, c.most ? c.most(20) : null];
    };
    expect(Object.fromEntries(CARDS.filter((c) => !c.screen && c.id !== "map").map((c) => [c.id, t(c.id)]))).toEqual({
      laps: [110, 72, null, null], laplist: [150, 72, null, null], pace: [180, null, 560, 20 + 24 * 20 + 4],
      sectors: [136, null, 520, 23 + 25 * 20 + 4], delta: [null, null, 188, 94], gaps: [110, 72, null, null], circle: [140, 140, null, null],
      tyres: [110, null, null, 22 + 22 * 20], traps: [150, null, 300, 18 * 20 + 4], radio: [150, 45, null, null],
      conditions: [150, null, 340, 150], control: [150, 44, null, null],
    });
    expect(CARDS.filter((c) => c.filters).map((c) => c.id)).toEqual(["laps", "sectors", "gaps", "tyres"]);
    expect(CARDS.filter((c) => c.picks).map((c) => c.id)).toEqual(["laps", "laplist", "sectors", "delta", "gaps", "circle", "tyres", "radio"]);
    expect(CARDS.filter((c) => c.follows).map((c) => c.id)).toEqual(["circle", "radio"]);
  });

  it("a long run is five laps in a row with a time and no pit in or out", () => {
    const lap = (n: number, o: Partial<Lap> = {}) => ({ lap: n, lap_time: 80, pit_in: false, pit_out: false, ...o }) as Lap;
    expect(hasLongRun([1, 2, 3, 4, 5].map((n) => lap(n)))).toBe(true);
    expect(hasLongRun([1, 2, 3, 4].map((n) => lap(n)))).toBe(false);
    expect(hasLongRun([lap(1), lap(2), lap(3, { pit_in: true }), lap(4), lap(5), lap(6), lap(7)])).toBe(false);
    expect(hasLongRun([lap(1, { pit_out: true }), lap(2), lap(3), lap(4, { lap_time: null }), lap(5), lap(6), lap(7), lap(8), lap(9)])).toBe(true);
    expect(hasLongRun([lap(5), lap(3), lap(4), lap(1), lap(2)])).toBe(true);
  });
});

describe("the circle without positions", () => {
  it("fills from the laps' gaps once the leader completed lap 1 of a session whose clock runs on its session time", async () => {
    const { LiveSessionStore } = await import("../../src/live/store");
    const { asLap } = await import("../../src/live/laps");
    const client = { on: () => () => {}, onClose: () => () => {}, call: async () => null, serviceNow: () => null } as never;
    const s = new LiveSessionStore(client, null, { now: () => 0, frame: () => {}, every: () => () => {} });
    const lap = (driver: string, n: number, gap: number | null) => asLap({ driver, lap: n, t_end: n * 100_000, lap_time: 100, position: gap === null ? 1 : 2, gap_leader_s: gap })!;
    s.book.add(lap("1", 1, null), 0);
    s.book.add(lap("2", 1, 1.5), 0);
    const circle = CARD.get("circle")!;
    expect(circle.has(s)).toBe(false);
    s.blind = true;
    expect(circle.has(s)).toBe(true);
    s.dispose();
  });
});
