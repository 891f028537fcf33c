// The next round's session states, countdown, clock, figures and the race's hour strip.
import { describe, expect, it } from "vitest";
import { clockParts, countdown, dialogHours, figures, raceHours, raceSummary, readSessions, sessionState } from "../../../src/home/nextRound";
import { asForecast } from "../../../src/home/weather";

const T = (iso: string) => Date.parse(iso);
const sessions = readSessions([
  { name: "Race", start: "2026-03-08T04:00:00Z" },
  { name: "Qualifying", start: "2026-03-07T05:00:00Z" },
  { name: "Sprint", start: "bad" },
  { start: "2026-03-06T01:30:00Z" },
]);

describe("sessions and the countdown", () => {
  it("reads sessions in start order, skipping broken ones", () => expect(sessions.map((s) => s.name)).toEqual(["Qualifying", "Race"]));

  it.each([
    ["2026-03-07T04:59:59Z", "later", "next", "Qualifying", 1_000],
    ["2026-03-07T05:00:00Z", "live", "live", "Qualifying", 3_600_000],
    ["2026-03-07T05:59:59Z", "live", "live", "Qualifying", 1_000],
    ["2026-03-07T06:00:00Z", "done", "next", "Race", 22 * 3_600_000],
  ] as const)("at %s qualifying is %s; the countdown %s %s, %i ms", (at, state, kind, name, left) => {
    expect(sessionState(sessions[0]!, T(at))).toBe(state);
    expect(countdown(sessions, T(at), "2026-03-08")).toMatchObject({ kind, session: { name }, left });
  });

  it("after the race (120 min): the race's date", () => {
    expect(sessionState(sessions[1]!, T("2026-03-08T05:59:59Z"))).toBe("live");
    expect(countdown(sessions, T("2026-03-08T06:00:00Z"), "2026-03-08")).toEqual({ kind: "race", date: "2026-03-08" });
  });

  it.each([
    [0, [["hrs", "00"], ["min", "00"], ["sec", "00"]]],
    [86_399_999, [["hrs", "23"], ["min", "59"], ["sec", "59"]]],
    [86_400_000, [["days", "1"], ["hrs", "00"], ["min", "00"], ["sec", "00"]]],
    [12 * 86_400_000 + 3_723_000, [["days", "12"], ["hrs", "01"], ["min", "02"], ["sec", "03"]]],
    [-5_000, [["hrs", "00"], ["min", "00"], ["sec", "00"]]],
  ] as const)("%i ms reads %j", (ms, parts) => expect(clockParts(ms).map((p) => [p.label, p.value])).toEqual(parts));
});

describe("figures", () => {
  it.each([
    ["all given", { length_km: 5.278, laps: 58, distance_km: 306.124 }, null, ["5.278 km", "58", "306.124 km"]],
    ["lap from the drawing", { laps: 58 }, 5.2781, ["5.278 km", "58", "306.1 km"]],
    ["nothing known", {}, null, ["–", "–", "–"]],
    ["mistyped", { length_km: "5", laps: Number.NaN, distance_km: -1 }, Number.POSITIVE_INFINITY, ["–", "–", "–"]],
  ] as const)("%s", (_, next, drawn, [lap, laps, distance]) => expect(figures(next, drawn)).toEqual({ lap, laps, distance }));
});

describe("the race's hours", () => {
  const hours = asForecast({
    hours: Array.from({ length: 12 }, (_, i) => ({ t: `2026-03-08T${String(i).padStart(2, "0")}:00`, temp: 20 + i, rain: i * 10, mm: i === 5 ? 0.25 : 0.1, gusts: 30 - i })),
  }).hours;
  it("an hour before the start to four after; the race's hours those of its forecast", () => {
    const strip = raceHours(hours, T("2026-03-08T04:00Z"));
    expect(strip.map((s) => [new Date(s.hour.t).getUTCHours(), s.race])).toEqual([[3, false], [4, true], [5, true], [6, false], [7, false], [8, false]]);
    expect(raceSummary(strip)).toEqual({ air: [24, 25], rain: 50, mm: 0.4, gust: 26 });
  });
  it("no hours: an empty strip and a blank summary", () => {
    expect(raceHours([], 0)).toEqual([]);
    expect(raceSummary([])).toEqual({ air: null, rain: null, mm: null, gust: null });
  });
});

describe("the hour dialog", () => {
  it("two hours before to one after the end; the session's hours shaded", () => {
    const hours = asForecast({ hours: Array.from({ length: 10 }, (_, i) => ({ t: `2026-03-07T0${i}:00` })) }).hours;
    const rows = dialogHours(hours, { name: "Qualifying", start: T("2026-03-07T05:00Z") });
    expect(rows.map((r) => [new Date(r.hour.t).getUTCHours(), r.shaded])).toEqual([[3, false], [4, false], [5, true], [6, false], [7, false]]);
  });
});
