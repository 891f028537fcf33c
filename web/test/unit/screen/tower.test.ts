// The timing tower's heads, tyre read-outs and hover lines, on rows built from timing screens.
import { describe, expect, it } from "vitest";
import { sessionProfile } from "../../../src/live/profile";
import { screenRows, type Row } from "../../../src/live/rows";
import { heads, hoverLines, tyreAria, tyreLetter } from "../../../src/screen/tower";

const quali = (part: number) => sessionProfile({ type: "Qualifying", name: "Qualifying", part, entries: [20, 15, 10] });
const race = sessionProfile({ type: "Race", name: "Race" });
const practice = sessionProfile({ type: "Practice", name: "Practice 2" });

describe("heads", () => {
  it("practice and qualifying show fixed Gap and Best", () => {
    for (const p of [practice, quali(1)]) expect(heads(p, false, false)).toEqual({ gap: { text: "Gap", title: null }, time: { text: "Best", title: null } });
  });
  it.each([
    [false, false, "Int", "Show the gap to the leader", "Last", "Show each driver's best lap"],
    [true, true, "Gap", "Show the interval to the car ahead", "Best", "Show each driver's last lap"],
  ])("race, to leader %s, best %s", (l, b, gt, gti, tt, tti) => {
    expect(heads(race, l, b)).toEqual({ gap: { text: gt, title: gti }, time: { text: tt, title: tti } });
  });
});

describe("tyre", () => {
  it.each([
    ["SOFT", 1, "Soft, 1 lap old", "S"],
    ["HARD", 12, "Hard, 12 laps old", "H"],
    ["INTERMEDIATE", 0, "Intermediate, 0 laps old", "I"],
    [null, 3, "Unknown tyre, 3 laps old", "?"],
    ["TEST_UNKNOWN", null, "Unknown tyre", "?"],
    ["WET", null, "Wet", "W"],
  ])("%j at %j laps", (c, n, aria, letter) => {
    expect(tyreAria(c, n)).toBe(aria);
    expect(tyreLetter(c)).toBe(letter);
  });
});

// A qualifying screen in Q2: P1 fastest, P12 under the cut, P17 out in Q1.
const line = (pos: number, o: Record<string, unknown> = {}) => ({
  driver: String(pos), line: pos, position: pos, laps: 6, gap: "+0.3", interval: "+0.1",
  best: { value: "1:16.5" + pos, s: 76.5 + pos / 100 }, last: { value: "1:17.000" },
  sectors: [{ value: "25.1" }, { value: "26.2", pb: true }, { value: "25.0", ob: true }],
  tyre: { compound: "SOFT", laps: 1 }, part_bests: [77.2, null, null], ...o,
});
const screen = { session: { type: "Qualifying", name: "Qualifying", part: 2, entries: [20, 15, 10] }, lines: [line(1), line(12), line(17, { knocked_out: true })] };
const rows: Row[] = screenRows(screen, quali(2), false);

describe("hover card", () => {
  it("a knocked-out qualifier shows Out in and its best in that part", () => {
    const h = hoverLines(rows[2], 3, quali(2));
    expect(h.lines[0]).toEqual({ label: "Out in", value: "Q1" });
    expect(h.lines.find((l) => l.label === "Best in Q1")?.value).toBe("1:17.200");
  });
  it("a car under the cut shows it and the next part", () => {
    expect(rows[1].drop).toBe(true);
    expect(hoverLines(rows[1], 2, quali(2)).lines[0]).toEqual({ label: "Now", value: "Under the cut to Q3" });
  });
  it("the leader shows its best in the running part, sectors and a singular tyre lap", () => {
    const h = hoverLines(rows[0], 1, quali(2));
    expect(h.head).toBe("P1 · Lap 6");
    expect(h.lines.map((l) => l.label)).toEqual(["Interval", "Best in Q2", "Sectors", "Tyre"]);
    expect(h.lines.at(-1)?.value).toBe("Soft · 1 lap");
    expect(h.lines.find((l) => l.label === "Sectors")?.value).toBe("25.1 26.2 25.0");
  });
  it("a race shows the last lap and the best lap only when it differs", () => {
    const r = screenRows({ session: { type: "Race", name: "Race" }, lines: [line(1), line(2, { best: { value: "1:17.000", s: 77 } })] }, race, false);
    const labels = (i: number) => hoverLines(r[i], i + 1, race).lines.map((l) => l.label);
    expect(labels(0)).toContain("Last lap");
    expect(labels(0)).toContain("Best lap");
    expect(labels(1)).not.toContain("Best lap");
  });
});
