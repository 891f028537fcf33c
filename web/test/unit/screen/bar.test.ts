// The progress bar's spells, the followed driver's marks and bubbles, and the live bars; the
// session's name in the bar and the laps a replay is steered near.
import { describe, expect, it } from "vitest";
import { barSpells, cellBubble, driverMarks, liveBar, periodsOf, YellowLog, type LapLike, type Period } from "../../../src/screen/state";
import { lapSpanOf, sessionNames } from "../../../src/screen/BoardScreen";

describe("track-status spells", () => {
  it("reads the screen's periods, dropping unknown kinds and junk", () => {
    const control = { periods: [{ kind: "sc", from_t: 600_000, to_t: 780_000, from_lap: 12, to_lap: 15 }, { kind: "flood", from_t: 1 }, "x", { kind: "red", from_t: "soon", from_lap: 20, to_lap: null }] };
    expect(periodsOf(control)).toEqual([
      { kind: "sc", from_t: 600_000, to_t: 780_000, from_lap: 12, to_lap: 15 },
      { kind: "red", from_t: null, to_t: null, from_lap: 20, to_lap: null },
    ]);
    expect(periodsOf(null)).toEqual([]);
  });
  const p = (o: Partial<Period>): Period => ({ kind: "sc", from_t: null, to_t: null, from_lap: null, to_lap: null, ...o });
  it.each([
    ["laps, closed", p({ from_lap: 12, to_lap: 15 }), "lap", [{ kind: "sc", from: 12, to: 15 }]],
    ["laps, open to the current lap", p({ kind: "vsc", from_lap: 12 }), "lap", [{ kind: "vsc", from: 12, to: 14 }]],
    ["laps, past the bar's end", p({ from_lap: 16, to_lap: 22 }), "lap", [{ kind: "sc", from: 16, to: 17 }]],
    ["laps, none known", p({ from_t: 5 }), "lap", []],
    ["minutes, from the first lap", p({ kind: "red", from_t: 60_000 + 5 * 60_000, to_t: 60_000 + 9 * 60_000 + 1 }), "minute", [{ kind: "red", from: 5, to: 9 }]],
    ["minutes, open to now", p({ kind: "yellow", from_t: 60_000 + 30_000 }), "minute", [{ kind: "yellow", from: 0, to: 10 }]],
    ["minutes, before the first lap", p({ from_t: 0, to_t: 30_000 }), "minute", []],
  ] as const)("%s", (_n, period, unit, want) => {
    expect(barSpells([period], unit, { first: 60_000, total: 17, nowLap: 14, nowMs: 60_000 + 10 * 60_000 + 5 })).toEqual(want);
  });
  it("the yellows the screen sees: opened, closed, and a jump back ends the open one", () => {
    const log = new YellowLog();
    expect(log.see(false, 1000, 1)).toBe(false);
    expect(log.see(true, 2000, 2)).toBe(true);
    expect(log.see(true, 3000, 2)).toBe(false);
    expect(log.see(false, 4000, 3)).toBe(true);
    expect(log.spells).toEqual([{ kind: "yellow", from_t: 2000, to_t: 4000, from_lap: 2, to_lap: 3 }]);
    log.see(true, 9000, 5);
    // a replay started again earlier: the open yellow ends where the screen was, a new one opens
    expect(log.see(true, 5000, 4)).toBe(true);
    expect(log.spells.slice(1)).toEqual([
      { kind: "yellow", from_t: 9000, to_t: 9000, from_lap: 5, to_lap: null },
      { kind: "yellow", from_t: 5000, to_t: null, from_lap: 4, to_lap: null },
    ]);
    expect(log.see(true, Number.NaN, 4)).toBe(false);
  });
});

const lap = (n: number, o: Partial<LapLike> = {}): LapLike => ({ lap: n, t_end: 60_000 * n + 100_000, lap_time: 80 + (n % 3), pit_in: false, pit_out: false, deleted: false, ...o });
describe("the followed driver's marks", () => {
  // lap 3 is the quickest but deleted, lap 4 a pit lap, lap 7 the out lap; lap 6 the best left
  const history = [lap(1, { lap_time: null }), lap(2, { lap_time: 82 }), lap(3, { lap_time: 70, deleted: true }), lap(4, { pit_in: true, lap_time: 75 }), lap(5, { lap_time: 81 }), lap(6, { lap_time: 79.5 }), lap(7, { pit_out: true, lap_time: 60 })];
  it("marks the pit lap, the personal best so far and the session's fastest laps, by lap", () => {
    const m = driverMarks(history, [history[1], history[5]], "lap", 0);
    expect([...m.entries()].sort((a, b) => a[0] - b[0])).toEqual([
      [2, { pit: false, pb: false, fastest: true }],
      [4, { pit: true, pb: false, fastest: false }],
      [6, { pit: false, pb: true, fastest: true }],
    ]);
  });
  it("by minute, each lap in the minute it ended", () => {
    const m = driverMarks(history, [], "minute", 100_000);
    expect(m.get(4)).toEqual({ pit: true, pb: false, fastest: false });
    expect(m.get(6)?.pb).toBe(true);
  });
  it.each([
    [12, "lap", { pit: true, pb: true, fastest: true }, "sc", "Lap 12 · Fastest lap · Personal best · Pit · Safety car"],
    [3, "lap", undefined, null, "Lap 3"],
    [25, "minute", { pit: false, pb: true, fastest: false }, "yellow", "25′ · Personal best · Yellow"],
    [0, "minute", undefined, "red", "0′ · Red flag"],
    [8, "lap", undefined, "vsc", "Lap 8 · Virtual safety car"],
  ] as const)("the bubble of %d (%s)", (n, unit, mark, spell, text) => expect(cellBubble(n, unit, mark, spell)).toBe(text));
});

describe("the live bars", () => {
  it.each([
    ["a race by its laps", { race: true, total: 57, leaderLap: 10, first: null, nowMs: 0, leftMs: null }, { unit: "lap", min: 1, max: 57, at: 11, text: "Lap 11 of 57" }],
    ["a race of unknown length", { race: true, total: null, leaderLap: 10, first: null, nowMs: 0, leftMs: null }, null],
    ["a timed session with its time left", { race: false, total: null, leaderLap: 0, first: 100_000, nowMs: 100_000 + 12.5 * 60_000, leftMs: 47.2 * 60_000 }, { unit: "minute", min: 0, max: 60, at: 12, text: "Minute 12" }],
    ["an hour at least while the time left is unknown", { race: false, total: null, leaderLap: 0, first: 100_000, nowMs: 100_000 + 5 * 60_000, leftMs: null }, { unit: "minute", min: 0, max: 60, at: 5, text: "Minute 5" }],
    ["longer than an hour, unknown left", { race: false, total: null, leaderLap: 0, first: 0, nowMs: 75 * 60_000, leftMs: null }, { unit: "minute", min: 0, max: 75, at: 75, text: "Minute 75" }],
    ["no lap yet: minute 0 now", { race: false, total: null, leaderLap: 0, first: null, nowMs: 5_000, leftMs: 60 * 60_000 }, { unit: "minute", min: 0, max: 60, at: 0, text: "Minute 0" }],
    ["no clock", { race: false, total: null, leaderLap: 0, first: null, nowMs: Number.NaN, leftMs: null }, null],
  ] as const)("%s", (_n, o, want) => expect(liveBar(o)).toEqual(want));
});

describe("the session's name and laps", () => {
  const MEX = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
  it.each([
    [MEX, [{ path: MEX, year: 2025, date: null, meeting: "Mexico City Grand Prix", session: "Qualifying", metrics: true }], { meeting: "Mexico City Grand Prix", session: "Qualifying" }],
    [MEX, [], { meeting: "Mexico City Grand Prix", session: "Qualifying" }],
    [null, [], null],
    ["", [], null],
  ])("%j", (path, sessions, want) => expect(sessionNames(path, sessions)).toEqual(want));
  it.each([
    [{ laps: [[2, 900_000], [1, 816_231], [21, 4_355_333]], lap_time: 75.586 }, { first: 816_231, last: 4_355_333 + 75_586 }],
    [{ laps: [[1, "x"]] }, null],
    [null, null],
  ])("the laps of %j", (t, want) => expect(lapSpanOf(t)).toEqual(want));
});
