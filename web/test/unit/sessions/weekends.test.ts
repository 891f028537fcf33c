// The sessions screen's weekends, download states, year bounds, Telemetry target and side list.
import { describe, expect, it } from "vitest";
import type { DownloadState } from "../../../src/app/downloads";
import {
  buildWeekends, clampYear, downloadGet, listNote, yearButtons, downloadProgress, findWeekends, moveChoice, pastWeekends, readSeasonCalendar,
  shortSessionName, telemetryTarget, weekendTitle, yearBounds, type Inputs,
} from "../../../src/sessions/weekends";

const AUS = "2026/2026-03-08_Australian_Grand_Prix";
const CHN = "2026/2026-03-15_Chinese_Grand_Prix";
const T = (iso: string) => Date.parse(iso);
const H = 3_600_000;

const queue = (over: Partial<DownloadState> = {}): DownloadState => ({
  active: null, queued: 0, queue: [], waiting: [], failed: [], done: 0, total: 0, paused: false, error: null, ...over,
});
const dl = (path: string) => ({ path, meeting: null, session: null, date: null });
const base = (over: Partial<Inputs>): Inputs => ({ downloaded: [], archive: [], download: null, calendar: [], recording: null, canFollow: true, now: T("2026-03-01T00:00Z"), ...over });
const round = (n: number, name: string, date: string, sessions: [string, string][]) => ({
  round: n, name, date, sessions: sessions.map(([s, at]) => ({ name: s, start: T(at) })),
});

describe("weekends of the season", () => {
  it("downloaded first, then the archive with its states; unknown session kinds left out; newest weekend first", () => {
    const ws = buildWeekends(base({
      downloaded: [dl(`${AUS}/2026-03-08_Race`), dl(`${AUS}/2026-03-06_Practice_1`)],
      archive: [
        { path: `${AUS}/2026-03-08_Race`, meeting: "Australian Grand Prix", session: "Race", start: "2026-03-08T04:00:00Z" },
        { path: `${AUS}/2026-03-07_Qualifying`, meeting: "Australian Grand Prix", session: "Qualifying", start: "2026-03-07T05:00:00Z" },
        { path: `${AUS}/2026-03-05_Day_1`, meeting: "Australian Grand Prix", session: "Day 1", start: "2026-03-05T05:00:00Z" },
        { path: `${CHN}/2026-03-13_Practice_1`, meeting: "Chinese Grand Prix", session: "Practice 1", start: "2026-03-13T03:30:00Z", state: "waiting" },
      ],
      download: queue({ queue: [`${AUS}/2026-03-07_Qualifying`] }),
    }));
    expect(ws.map((w) => [w.key, w.title, w.have, w.ran, w.soon])).toEqual([
      ["2026-03-15", "Chinese GP", false, false, false],
      ["2026-03-08", "Australian GP", true, true, false],
    ]);
    expect(ws[1]!.items.map((i) => [i.session, i.get])).toEqual([["Practice 1", "none"], ["Qualifying", "queued"], ["Race", "none"]]);
    expect(ws[0]!.items.map((i) => i.get)).toEqual(["wait"]);
  });

  it('"Sprint Shootout" on the calendar is the downloaded "Sprint Qualifying"; its start comes from the calendar', () => {
    const ws = buildWeekends(base({
      now: T("2026-03-16T00:00Z"),
      downloaded: [dl(`${CHN}/2026-03-13_Sprint_Qualifying`)],
      calendar: [round(2, "Chinese", "2026-03-15", [["Sprint Shootout", "2026-03-13T07:30Z"], ["Race", "2026-03-15T07:00Z"]])],
    }));
    expect(ws).toHaveLength(1);
    expect(ws[0]!.items.map((i) => [i.session, i.get, i.start])).toEqual([
      ["Sprint Qualifying", "none", T("2026-03-13T07:30Z")],
      ["Race", "wait", T("2026-03-15T07:00Z")], // started under two days ago: added, not in the archive yet
    ]);
  });

  it("weekend keys match the calendar within 3 days; a calendar round further off is a weekend of its own", () => {
    const ws = buildWeekends(base({
      now: T("2026-03-20T00:00Z"),
      downloaded: [dl(`${AUS}/2026-03-06_Practice_1`), dl("2026/2026-03-12_Odd_Grand_Prix/2026-03-12_Race")],
      calendar: [round(1, "Australian", "2026-03-08", []), round(2, "Chinese", "2026-03-15", []), round(3, "Japanese Grand Prix", "2026-03-29", [])],
    }));
    // The 12th is 3 days before the 15th (matched) and 4 after the 8th (not); the 29th matches nothing.
    expect(ws.map((w) => [w.key, w.meeting, w.when, w.items.length])).toEqual([
      ["2026-03-29", "Japanese Grand Prix", "2026-03-29", 0],
      ["2026-03-12", "Odd Grand Prix", "2026-03-15", 1],
      ["2026-03-08", "Australian Grand Prix", "2026-03-08", 1],
    ]);
  });

  it.each([
    // race end (start + 2 h) relative to now, and whether the round after it is listed
    ["ended 2 h ago", -2 * H, false],
    ["ended 2 h 59 min ago", -3 * H + 60_000, false],
    ["ended 3 h ago", -3 * H, true],
    ["started 2 h ago (still running)", 0, false],
  ] as const)("a race that %s: the round after it listed %s", (_, endAt, listsNext) => {
    const now = T("2026-03-08T12:00Z");
    const ws = buildWeekends(base({
      now,
      calendar: [round(1, "Australian", "2026-03-08", [["Race", new Date(now + endAt - 2 * H).toISOString()]]), round(2, "Chinese", "2026-03-15", [["Race", "2026-03-15T07:00Z"]])],
    }));
    expect(ws.some((w) => w.key === "2026-03-15")).toBe(listsNext);
  });

  it.each([
    ["during its day", "2026-03-08T23:00Z", false],
    ["within 3 h after its day", "2026-03-09T02:59Z", false],
    ["3 h after its day", "2026-03-09T03:00Z", true],
  ] as const)("a race without a start time counts as next %s", (_, at, listsNext) => {
    const ws = buildWeekends(base({ now: T(at), calendar: [round(1, "Australian", "2026-03-08", []), round(2, "Chinese", "2026-03-15", [])] }));
    expect(ws.some((w) => w.key === "2026-03-15")).toBe(listsNext);
  });

  it("calendar sessions: future ones come up, under 2 days ago wait, older ones are not added", () => {
    const now = T("2026-03-08T05:00Z");
    const ws = buildWeekends(base({
      now,
      calendar: [round(1, "Australian", "2026-03-08", [
        ["Practice 1", "2026-03-06T01:30Z"], // 2 days 3.5 h ago
        ["Practice 2", "2026-03-06T05:00:01Z"], // just under 2 days
        ["Qualifying", "2026-03-07T05:00Z"],
        ["Race", "2026-03-08T06:00Z"],
        ["Press conference", "2026-03-08T07:00Z"],
      ])],
    }));
    expect(ws[0]!.items.map((i) => [i.path, i.session, i.get])).toEqual([
      ["2026-03-08/Practice 2", "Practice 2", "wait"],
      ["2026-03-08/Qualifying", "Qualifying", "wait"],
      ["2026-03-08/Race", "Race", "soon"],
    ]);
    expect([ws[0]!.ran, ws[0]!.soon]).toEqual([false, false]);
  });

  it("the growing recording makes the latest started item of its session live, only in the next round and while it can be followed", () => {
    const now = T("2026-03-07T05:30Z");
    const cal = [round(1, "Australian", "2026-03-08", [["Practice 3", "2026-03-07T01:30Z"], ["Qualifying", "2026-03-07T05:00Z"], ["Race", "2026-03-08T04:00Z"]])];
    const live = (over: Partial<Inputs>) =>
      buildWeekends(base({ now, calendar: cal, ...over }))[0]!.items.filter((i) => i.get === "live").map((i) => i.session);
    const rec = { growing: true, over: false, session: null };
    expect(live({ recording: rec })).toEqual(["Qualifying"]);
    expect(live({ recording: { ...rec, session: "Practice 3" } })).toEqual(["Practice 3"]);
    expect(live({ recording: { ...rec, over: true } })).toEqual([]);
    expect(live({ recording: { ...rec, growing: false } })).toEqual([]);
    expect(live({ recording: rec, canFollow: false })).toEqual([]);
    // Another year is the loader's calendar: everything past, nothing live.
    const other = pastWeekends([{ path: "2027/2027-03-07_Australian_Grand_Prix/2027-03-07_Race", meeting: "Australian Grand Prix", session: "Race", start: null }]);
    expect(other[0]!.items.map((i) => i.get)).toEqual(["past"]);
  });

  it("a calendar round without a date, or a broken calendar, is skipped", () => {
    expect(readSeasonCalendar([{ name: "No date", round: 1 }, { name: "Bad", date: "2026-13-45" }, null, 3, { name: "Fine", date: "2026-03-08", sessions: [{ name: "Race", start: "x" }, 4] }]))
      .toEqual([{ round: 1, name: "Fine", date: "2026-03-08", sessions: [{ name: "Race", start: null }] }]);
    expect(readSeasonCalendar("nope")).toEqual([]);
  });
});

describe("download state and progress", () => {
  const P = `${AUS}/2026-03-08_Race`;
  it.each([
    ["active", queue({ active: { path: P, meeting: null, session: null, stage: null, topics: null, of: null, bytes: null } }), null, "downloading"],
    ["queued", queue({ queue: [P] }), null, "queued"],
    ["in the waiting list", queue({ waiting: [P] }), null, "wait"],
    ["waiting by its own state", queue(), "waiting", "wait"],
    ["among the failed", queue({ failed: [{ path: P, error: "x" }] }), null, "failed"],
    ["failed by its own state, no queue known", null, "failed", "failed"],
    ["failed by its own state, the queue knows better", queue(), "failed", "download"],
    ["nothing", null, null, "download"],
  ] as const)("%s: %s", (_, d, state, get) => expect(downloadGet(P, state, d)).toBe(get));

  it.each([
    [null, 0], [{ stage: "metrics", topics: 1, of: 9 }, 1], [{ stage: "pull", topics: 3, of: 12 }, 0.25], [{ stage: "pull", topics: 3, of: 0 }, 0], [{ stage: "pull", topics: null, of: 5 }, 0],
  ] as const)("progress of %j is %s", (a, p) =>
    expect(downloadProgress(a ? { path: "", meeting: null, session: null, bytes: null, ...a } : null)).toBe(p));
});

describe("years, the Telemetry target and the side list", () => {
  it.each([
    [2026, "2026-06-01", 2026, false], [2026, "2027-01-02", 2027, true], [2028, "2027-01-02", 2028, true], [2020, "2026-01-01", 2026, false],
  ] as const)("season %i on %s: up to %i, buttons %s", (season, day, max, buttons) => {
    const b = yearBounds(season, T(`${day}T00:00Z`));
    expect({ min: b.min, max: b.max, buttons: b.buttons }).toEqual({ min: 2026, max, buttons });
    expect([clampYear(2025, b), clampYear(2099, b), clampYear(Number.NaN, b)]).toEqual([2026, max, 2026]);
  });

  const list = [
    { path: `${AUS}/2026-03-06_Practice_1`, session: "Practice 1" },
    { path: `${AUS}/2026-03-08_Race`, session: "Race" },
    { path: `${CHN}/2026-03-13_Sprint_Qualifying`, session: "Sprint Qualifying" },
  ];
  it.each([
    ["a listed session", `${AUS}/2026-03-08_Race`, `${AUS}/2026-03-08_Race`],
    ["a session path not listed", `${AUS}/2026-03-07_Qualifying`, `${AUS}/2026-03-07_Qualifying`],
    ["a weekend with its Race", AUS, `${AUS}/2026-03-08_Race`],
    ["a weekend with a trailing slash", `${AUS}/`, `${AUS}/2026-03-08_Race`],
    ["a weekend without a Race", CHN, `${CHN}/2026-03-13_Sprint_Qualifying`],
    ["a weekend with nothing listed", "2026/2026-04-01_Japanese_Grand_Prix", null],
    ["a year alone", "2026", null],
    ["no path", null, null],
  ] as const)("%s", (_, path, target) => expect(telemetryTarget(path, list)).toBe(target));

  it("the search: meeting or circuit, any case; only spaces lists every weekend", () => {
    const ws = buildWeekends(base({ downloaded: [dl(`${AUS}/2026-03-08_Race`), dl(`${CHN}/2026-03-15_Race`)] }));
    const circuit = (w: { key: string }) => (w.key === "2026-03-08" ? "Albert Park" : "Shanghai International Circuit");
    expect(findWeekends(ws, "   ", circuit).map((w) => w.key)).toEqual(["2026-03-15", "2026-03-08"]);
    expect(findWeekends(ws, " ALBERT ", circuit).map((w) => w.key)).toEqual(["2026-03-08"]);
    expect(findWeekends(ws, "chinese", circuit).map((w) => w.key)).toEqual(["2026-03-15"]);
    expect(findWeekends(ws, "monza", circuit)).toEqual([]);
  });

  it.each([
    ["ArrowDown", "b", "c"], ["ArrowDown", "c", "c"], ["ArrowUp", "b", "a"], ["ArrowUp", "a", "a"], ["Home", "c", "a"], ["End", "a", "c"],
    ["ArrowDown", null, "a"], ["ArrowUp", null, "a"], ["ArrowDown", "gone", "a"], ["Enter", "b", "b"],
  ] as const)("%s from %s goes to %s", (key, from, to) => expect(moveChoice(["a", "b", "c"], from, key)).toBe(to));

  it("names: short session names and titles", () => {
    expect(["Practice 1", "Sprint Shootout", "Sprint Qualifying", "Qualifying", "Sprint", "Race", "Day 1"].map(shortSessionName))
      .toEqual(["P1", "SQ", "SQ", "Quali", "Sprint", "Race", "Day 1"]);
    expect([weekendTitle("Abu Dhabi Grand Prix"), weekendTitle("Grand Prix of Nowhere")]).toEqual(["Abu Dhabi GP", "Grand Prix of Nowhere"]);
    expect(moveChoice([], "a", "Home")).toBeNull();
  });
});

describe("the side list's notes and year buttons", () => {
  it.each([
    ["loading", 2027, "", 0, "Reading 2027"],
    ["failed", 2027, "", 3, "Couldn't read 2027"],
    ["in", 2026, "  ", 0, "Nothing in F1's archive for 2026"],
    ["in", 2026, " monza ", 0, "No weekend at a circuit called “monza”"],
    ["in", 2026, "", 2, null],
  ] as const)("%s %i, search %j, %i shown: %s", (state, year, search, shown, note) => expect(listNote(state, year, search, shown)).toBe(note));

  it("buttons step within the bounds, none when only one year", () => {
    const b = yearBounds(2028, T("2027-06-01T00:00Z"));
    expect(yearButtons(2027, b)).toEqual({ prev: { year: 2026, title: "2026", aria: "2026 season" }, next: { year: 2028, title: "2028", aria: "2028 season" } });
    expect(yearButtons(2026, b)!.prev).toBeNull();
    expect(yearButtons(2028, b)!.next).toBeNull();
    expect(yearButtons(2026, yearBounds(2026, T("2026-06-01T00:00Z")))).toBeNull();
  });

  it("the years the root holds are stepped through beside the seasons, an address's own year too", () => {
    const b = yearBounds(2026, T("2026-06-01T00:00Z"), [2021, 2025, 2025, 2026, 2018]);
    expect([b.min, b.max, b.buttons, b.years]).toEqual([2018, 2026, true, [2018, 2021, 2025, 2026]]);
    expect([clampYear(2025, b), clampYear(2021, b), clampYear(2017, b), clampYear(Number.NaN, b)]).toEqual([2025, 2021, 2018, 2026]);
    expect(yearButtons(2026, b)).toEqual({ prev: { year: 2025, title: "2025", aria: "2025 season" }, next: null });
    expect(yearButtons(2021, b)).toEqual({ prev: { year: 2018, title: "2018", aria: "2018 season" }, next: { year: 2025, title: "2025", aria: "2025 season" } });
  });
});
