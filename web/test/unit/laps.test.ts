// Laps, tones, deleted laps, stints, the session profile, lap texts and the timing rows.
import { describe, expect, it } from "vitest";
import { asLap, LapBook, type Lap } from "../../src/live/laps";
import { knockedOutPart, lapText, sessionProfile } from "../../src/live/profile";
import { ownRows, screenRows } from "../../src/live/rows";

let tEnd = 0;
function lap(driver: string, n: number, t: number | null, s: (number | null)[], more: Record<string, unknown> = {}): Lap {
  tEnd += 1000;
  return asLap({ driver, lap: n, lap_time: t, s1: s[0], s2: s[1], s3: s[2], t_end: tEnd, ...more })!;
}

describe("tones", () => {
  it("session best, personal best, neither; pit laps get no lap tone", () => {
    const b = new LapBook();
    b.add(lap("1", 2, 80, [26, 27, 27]), 0);
    expect(b.timing.get("1")).toEqual({ lap: "p", s: ["p", "p", "p"] });
    b.add(lap("2", 2, 81, [25.5, 27.5, 28]), 0);
    // A first lap is always at least a personal best.
    expect(b.timing.get("2")).toEqual({ lap: "g", s: ["p", "g", "g"] });
    b.add(lap("2", 3, 80.5, [25.9, 27.2, 27.4]), 0);
    expect(b.timing.get("2")).toEqual({ lap: "g", s: ["y", "g", "g"] });
    b.add(lap("2", 4, 81, [26, 27.5, 27.5]), 0);
    expect(b.timing.get("2")).toEqual({ lap: "y", s: ["y", "y", "y"] });
    b.add(lap("1", 3, 70, [24, 20, 26], { pit_in: true }), 0);
    expect(b.timing.get("1")).toEqual({ lap: null, s: ["p", "p", "p"] });
    expect(b.best.lap).toBe(80);
    expect(b.bests.map((l) => [l.driver, l.lap])).toEqual([["1", 2]]);
    expect(b.pb.get("2")!.split).toEqual([25.9, 27.2]);
    expect(b.referenced).toBe(true);
  });
  it("an equal time takes the higher tone; only a strictly lower best is appended", () => {
    const b = new LapBook();
    b.add(lap("1", 1, 80, [null, null, null]), 0);
    b.add(lap("2", 1, 80, [null, null, null]), 0);
    expect(b.timing.get("2")!.lap).toBe("p");
    expect(b.bests.length).toBe(1);
    expect(b.referenced).toBe(false);
  });
});

describe("deleted laps", () => {
  it("a lap matching a deleted entry within 0.0005 s gives no tones; a changed list recounts", () => {
    const b = new LapBook();
    b.setDeleted([{ driver: "1", lap: null, time: 79.0004 }]);
    b.add(lap("1", 2, 79, [26, 26, 27]), 0);
    expect(b.timing.get("1")).toEqual({ lap: null, s: [null, null, null] });
    b.add(lap("2", 2, 80, [26.5, 26.5, 27]), 0);
    expect(b.timing.get("2")).toEqual({ lap: "p", s: ["p", "p", "p"] });
    expect(b.best.lap).toBe(80);
    // The steward reinstates the lap: every best is recounted in lap-end order.
    expect(b.setDeleted([])).toBe(true);
    expect(b.best.lap).toBe(79);
    expect(b.timing.get("1")).toEqual({ lap: "p", s: ["p", "p", "p"] });
    expect(b.timing.get("2")).toEqual({ lap: "g", s: ["g", "g", "p"] });
    expect(b.bests.map((l) => l.driver)).toEqual(["1"]);
    expect(b.setDeleted([])).toBe(false);
  });
  it.each([
    [{ driver: "1", lap: null, time: 79.0006 }, false],
    [{ driver: "1", lap: null, time: 78.9995 }, true],
    [{ driver: "2", lap: null, time: 79 }, false],
    [{ driver: "1", lap: 2, time: null }, true],
    [{ driver: "1", lap: 3, time: null }, false],
    [{ driver: "1", lap: 3, time: 79 }, true],
    ["garbage", false],
  ])("%j deletes lap 2 (79 s): %s", (entry, want) => {
    const b = new LapBook();
    b.setDeleted([entry]);
    b.add(lap("1", 2, 79, [null, null, null]), 0);
    expect(b.laps.get("1")!.deleted).toBe(want);
  });
  it("a deleted lap's sectors do not lower the bests", () => {
    const b = new LapBook();
    b.setDeleted([{ driver: "1", lap: 2 }]);
    b.add(lap("1", 2, 79, [20, 20, 20]), 0);
    expect(b.best.s).toEqual([Infinity, Infinity, Infinity]);
  });
});

describe("stints", () => {
  it("start with the first lap, on a pit-out lap and on a new compound", () => {
    const b = new LapBook();
    b.add(lap("1", 1, null, [], { compound: "SOFT" }), 0);
    b.add(lap("1", 2, 80, [], {}), 0);
    b.add(lap("1", 3, 90, [], { pit_in: true }), 0);
    b.add(lap("1", 4, 95, [], { pit_out: true }), 0);
    b.add(lap("1", 5, 80, [], { compound: "MEDIUM" }), 0);
    b.add(lap("1", 6, 80, [], { compound: "MEDIUM" }), 0);
    expect(b.stints.get("1")).toEqual([{ compound: "SOFT", from: 1 }, { compound: "SOFT", from: 4 }, { compound: "MEDIUM", from: 5 }]);
    expect(b.tyre("1")).toEqual({ compound: "MEDIUM", laps: 2 });
  });
  it("the feed's UNKNOWN set, announced before the team names it, neither starts a stint nor changes one", () => {
    const b = new LapBook();
    b.add(lap("1", 1, null, [], { compound: "SOFT", tyre_new: true }), 0);
    b.add(lap("1", 2, 80, [], { compound: "UNKNOWN", tyre_new: false }), 0);
    b.add(lap("1", 3, 80, [], { compound: "SOFT", tyre_new: true }), 0);
    expect(b.stints.get("1")).toEqual([{ compound: "SOFT", from: 1 }]);
    expect([b.history.get("1")![1].compound, b.history.get("1")![1].tyre_new]).toEqual([null, null]);
  });
});

describe("backfill", () => {
  it("adds missing laps only, in lap order, the last being current", () => {
    const b = new LapBook();
    b.add(lap("1", 3, 80, [26, 27, 27]), 0);
    const n = b.backfill([{ driver: "1", lap: 4, lap_time: 82, s1: 27, s2: 28, s3: 27, t_end: 1 }, { driver: "1", lap: 3, lap_time: 70 }, { driver: "1", lap: 2, lap_time: 81, t_end: 0 }, { lap: 9 }, null], 0);
    expect(n).toBe(2);
    expect(b.history.get("1")!.map((l) => l.lap)).toEqual([2, 3, 4]);
    expect(b.laps.get("1")!.lap).toBe(4);
    expect(b.timing.get("1")!.lap).toBe("y");
    expect(b.backfill("nope", 0)).toBe(0);
  });
});

describe("bad lap input", () => {
  it.each([null, "x", {}, { driver: "1" }, { driver: "1", lap: 1.5 }, { driver: "", lap: 1 }, { driver: {}, lap: 2 }])("%j is no lap", (p) => expect(asLap(p)).toBeNull());
  it("NaN and text where numbers belong read as none", () => {
    const l = asLap({ driver: 44, lap: 3, lap_time: "1:20.000", s1: Number.NaN, t_end: "soon" })!;
    expect([l.driver, l.lap_time, l.s1, l.t_end]).toEqual(["44", null, null, null]);
  });
});

describe("sessionProfile", () => {
  it.each([
    [{ type: "Practice", name: "Practice 2" }, "", { family: "practice", label: "FP2", clock: "time" }],
    [{ name: "Practice_3" }, "", { family: "practice", label: "FP3" }],
    [{}, "2025/x/2025-10-24_Practice_1", { family: "practice", label: "FP1" }],
    [{ type: "Practice", name: "Day 1" }, "", { label: "Practice" }],
    [{ type: "Qualifying", name: "Qualifying", part: 2, entries: { "0": 20, "1": 15, "2": 10 } }, "", { family: "qualifying", label: "Q2", parts: ["Q1", "Q2", "Q3"], entries: [20, 15, 10], cut: 10, clock: "time" }],
    [{ name: "Sprint Shootout", part: 1, entries: [20, 15, 10] }, "", { family: "qualifying", sprint: true, label: "SQ1", parts: ["SQ1", "SQ2", "SQ3"], cut: 15 }],
    [{ type: "Qualifying", part: 3, entries: [20, 15, 10] }, "", { label: "Q3", cut: null }],
    [{ type: "Qualifying", entries: [20, 0, "x"] }, "", { label: "Q", entries: [20], part: null, cut: null }],
    [{ type: "Race", name: "Sprint" }, "", { family: "race", sprint: true, label: "Sprint", clock: "laps", parts: [], entries: [] }],
    [null, "2025/x/2025-10-26_Race", { family: "race", label: "Race" }],
  ])("%j %s", (session, path, want) => expect(sessionProfile(session, path)).toMatchObject(want));
  it.each([[16, 1], [15, 2], [10, null], [11, 2], [1, null]])("position %s is knocked out in part %s", (p, n) => expect(knockedOutPart(p, [20, 15, 10])).toBe(n));
});

describe("lapText", () => {
  it.each([
    [65.123, "1:05.123"],
    [59.9, "59.900"],
    [59.9996, "1:00.000"],
    [125.5, "2:05.500"],
    [7.25, "7.250"],
    [null, ""],
    [Number.NaN, ""],
    [-1, ""],
  ])("%s reads %s", (s, want) => expect(lapText(s)).toBe(want));
});

const line = (driver: string, n: number, more: Record<string, unknown> = {}) => ({
  driver, line: n, position: String(n), best: { value: "", s: null }, last: { value: "" }, gap: "+" + n + ".000", interval: "+1.000",
  sectors: [{ value: "", pb: false, ob: false }, { value: "", pb: false, ob: false }, { value: "", pb: false, ob: false }],
  tyre: { compound: "SOFT", laps: 3 }, laps: 5, part_bests: [null, null, null], ...more,
});

describe("rows with a timing screen", () => {
  const quali = sessionProfile({ type: "Qualifying", part: 2, entries: [20, 15, 10] });
  it("qualifying: fastest, knocked-out labels, statuses and the drop zone", () => {
    const screen = {
      lines: [
        line("12", 12, { knocked_out: false }),
        line("1", 1, { best: { value: "1:16.000", s: 76 }, sectors: [{ value: "25.1", ob: true }, { value: "25.2", pb: true }, { value: "25.7" }] }),
        line("2", 2, { best: { value: "1:16.200", s: 76.2 }, in_pit: true }),
        line("3", 3, { retired: true }),
        line("4", 4, { stopped: true }),
        line("5", 5, { pit_out: true }),
        line("11", 11, { best: { value: "1:17.000", s: 77 } }),
        line("17", 17, { knocked_out: true, part_bests: [77.5, null, null] }),
        "not a line",
      ],
    };
    const rows = screenRows(screen, quali, false);
    expect(rows.map((r) => [r.driver, r.gap.text, r.gap.quiet])).toEqual([
      ["1", "Fastest", true], ["2", "Pit", false], ["3", "Out", false], ["4", "Stop", false], ["5", "Out lap", false],
      ["11", "+11.000", false], ["12", "+12.000", false], ["17", "Q1", true],
    ]);
    expect(rows[0].time).toEqual({ text: "1:16.000", best: true, tone: "p" });
    expect(rows[0].sectors).toEqual(["p", "g", "y"]);
    expect(rows[0].bestLap.tone).toBe("p");
    expect(rows[1].time).toEqual({ text: "1:16.200", best: false, tone: null });
    expect(rows[7].time.text).toBe("1:17.500");
    expect(rows.filter((r) => r.drop).map((r) => r.driver)).toEqual(["11", "12"]);
    expect(rows.find((r) => r.driver === "3")!.drop).toBe(false);
    expect(rows[0]).toMatchObject({ compound: "SOFT", tyreLaps: 3, laps: 5, leader: true });
  });
  it("race: leader, interval or gap, and the last lap's tone", () => {
    const race = sessionProfile({ type: "Race" });
    const screen = {
      lines: [
        line("1", 1, { best: { value: "1:20.000", s: 80 }, last: { value: "1:21.000" } }),
        line("2", 2, { best: { value: "1:20.500", s: 80.5 }, last: { value: "1:20.500" } }),
        line("3", 3, { best: { value: "1:21.500", s: 81.5 }, last: { value: "1:20.000" } }),
      ],
    };
    const rows = screenRows(screen, race, false);
    expect(rows.map((r) => r.gap.text)).toEqual(["Leader", "+1.000", "+1.000"]);
    expect(screenRows(screen, race, true).map((r) => r.gap.text)).toEqual(["Leader", "+2.000", "+3.000"]);
    expect(rows.map((r) => r.time.tone)).toEqual(["y", "g", "p"]);
    expect(rows.map((r) => r.drop)).toEqual([false, false, false]);
  });
  it("a screen without lines gives no rows", () => {
    expect(screenRows({}, quali, false)).toEqual([]);
    expect(screenRows({ lines: "x" }, quali, false)).toEqual([]);
    expect(screenRows(null, quali, false)).toEqual([]);
  });
});

describe("rows without a screen", () => {
  it("from the store's laps, against the current bests", () => {
    const b = new LapBook();
    b.add(lap("1", 5, 80, [26, 27, 27], { compound: "HARD" }), 0);
    b.add(lap("2", 5, 80.4, [26.1, 26.9, 27.4], { interval_s: 1.2345, gap_leader_s: 1.2345 }), 0);
    b.add(lap("3", 4, 82, [27, 27, 28], { gap_leader_laps: 1, interval_laps: 1, interval_s: 3 }), 0);
    b.add(lap("4", 4, 95, [27, 27, 28], { pit_in: true }), 0);
    b.add(lap("5", 4, 83, [27, 27, 28]), 0);
    b.add(lap("6", 4, 83, [27, 27, 28]), 0);
    const cars = { isOut: (d: string) => d === "5", stopped: (d: string) => d === "6", inPit: () => false };
    const rows = ownRows(["1", "2", "3", "4", "5", "6", "7"], b, cars, false);
    expect(rows.map((r) => r.gap.text)).toEqual(["Leader", "+1.234", "+1 L", "Out lap", "Out", "Stop", ""]);
    expect(rows[0].gap.quiet).toBe(true);
    expect(rows[0].time).toEqual({ text: "1:20.000", best: false, tone: "p" });
    expect(rows[1].sectors).toEqual(["g", "p", "g"]);
    expect(rows[3].time.tone).toBeNull();
    expect(rows[0]).toMatchObject({ compound: "HARD", tyreLaps: 1, laps: 5, bestLap: { text: "1:20.000", tone: "p" } });
    expect(rows[6]).toMatchObject({ driver: "7", laps: null, compound: null });
  });
});
