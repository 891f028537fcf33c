// The shell's readings of the engine's answers and the texts it makes of them: the session list,
// recordings, Load's choice, the season year, the download queue and chip, the first download's
// lines, the account's subscription and expiry, the sign-in's error texts, tips, hints and the
// pole lap.
import { describe, expect, it } from "vitest";
import { browserReason, expiryAfter, pasteError, readAuthEvent, readStatus, subscribed } from "../../src/app/account";
import { bytesText, downloadChip, pickedView, readDownload, settledCount, type DownloadState } from "../../src/app/downloads";
import { hintPlacement, nextHint, readShown, tipParts, tipPlacement, wantedHints } from "../../src/app/tips";
import { afterLoad, firstOffer, pathNames, readCalendar, readRecording, readSessions, reconnectDelay, sameRecording, seasonYear } from "../../src/app/values";
import { caption, figureLabel, lapClock, pointAt, pointTimes, speedText, trail } from "../../src/signin/poleLap";
import { POLE_LAP } from "../../data/poleLap";

const entry = (path: string, o: Record<string, unknown> = {}) => ({ path, year: 2026, date: "2026-03-15", meeting: "M", session: "Race", metrics: true, ...o });

describe("the session list", () => {
  it("keeps computed 2026 sessions of the known kinds, newest first", () => {
    const answer = [
      entry("2026/a/Race"),
      entry("2026/a/P1", { session: "Practice 1" }),
      entry("2026/a/SQ", { session: "Sprint Qualifying" }),
      entry("2026/a/SS", { session: "Sprint Shootout" }),
      entry("2026/a/Q", { session: "Qualifying" }),
      entry("2026/a/T", { session: "Day 1" }),
      entry("2026/a/nometrics", { metrics: false }),
      entry("2025/a/Race", { year: 2025 }),
      entry("2026/a/yearText", { year: "2026" }),
      { year: 2026, metrics: true, session: "Race" },
      null,
      "2026/a/Race",
    ];
    expect(readSessions(answer, 2026)?.map((s) => s.path)).toEqual(["2026/a/Q", "2026/a/SS", "2026/a/SQ", "2026/a/P1", "2026/a/Race"]);
    expect(readSessions(answer, 2025)?.map((s) => s.path)).toEqual(["2025/a/Race"]);
    // without a year: every year the root holds
    expect(readSessions(answer)?.map((s) => s.path)).toEqual(["2025/a/Race", "2026/a/Q", "2026/a/SS", "2026/a/SQ", "2026/a/P1", "2026/a/Race"]);
  });
  it.each([null, {}, "x", 3, { sessions: [] }])("an answer that is not a list (%j) is no reading", (a) => {
    expect(readSessions(a, 2026)).toBeUndefined();
  });
});

describe("recordings and Load", () => {
  const rec = (o: Record<string, unknown> = {}) => ({ file: "live-1.jsonl", growing: false, name: "Race", meeting: "M", session: "Race", over: false, ...o });
  it("the newest recording is the first entry; a bad answer is no reading", () => {
    expect(readRecording([rec({ growing: true }), rec({ file: "old" })])).toMatchObject({ file: "live-1.jsonl", growing: true });
    expect(readRecording([])).toBeNull();
    for (const bad of [null, {}, [{ growing: true }], [7]]) expect(readRecording(bad)).toBeUndefined();
  });
  it("a recording is the same when file, growing and name match", () => {
    const a = readRecording([rec()])!;
    expect(sameRecording(a, readRecording([rec({ over: true, meeting: "other" })])!)).toBe(true);
    for (const o of [{ file: "b" }, { growing: true }, { name: "Sprint" }]) expect(sameRecording(a, readRecording([rec(o)])!)).toBe(false);
    expect(sameRecording(null, null)).toBe(true);
    expect(sameRecording(a, null)).toBe(false);
  });
  // sessions, growing recording, forced, route → state
  const HOME = { kind: "home", path: null } as const;
  const rows: [number, boolean | null, boolean, string, "first" | "in"][] = [
    [0, null, false, "home", "first"],
    [0, false, false, "home", "first"],
    [0, null, false, "live", "in"],
    [0, null, false, "sessions", "in"],
    [0, true, false, "home", "in"],
    [0, null, true, "home", "in"],
    [1, null, false, "home", "in"],
  ];
  it.each(rows)("%i sessions, growing %s, forced %s, at %s: %s", (n, growing, forced, kind, want) => {
    const sessions = readSessions(Array.from({ length: n }, (_, i) => entry("2026/a/" + i)), 2026)!;
    const recording = growing === null ? null : readRecording([rec({ growing })])!;
    expect(afterLoad(sessions, recording, forced, { ...HOME, kind: kind as "home" })).toBe(want);
  });
});

describe("the season year", () => {
  it.each([
    [{ year: 2027, calendar: [] }, 2027],
    [{ year: 2026 }, 2026],
    [{ year: 2025 }, 2026],
    [{ year: "2027" }, 2026],
    [{ year: 2027.5 }, 2026],
    [null, 2026],
    [[2027], 2026],
  ])("%j → %i", (doc, year) => expect(seasonYear(doc)).toBe(year));
});

describe("the calendar and the first download's offer", () => {
  const cal = readCalendar({
    year: 2026,
    sessions: [
      { path: "2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race", meeting: "Australian Grand Prix", session: "Race", start: "2026-03-08T15:00:00" },
      { path: "2026/2026-03-15_Chinese_Grand_Prix/2026-03-14_Sprint", meeting: "Chinese Grand Prix", session: "Sprint", start: "2026-03-14T11:00:00" },
      { bad: 1 },
      { path: "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race", meeting: "Chinese Grand Prix", session: "Race", start: "2026-03-15T15:00:00" },
    ],
  })!;
  it("offers the last session and every session of its meeting folder", () => {
    expect(firstOffer(cal).map((s) => s.session)).toEqual(["Sprint", "Race"]);
    expect(firstOffer([])).toEqual([]);
    expect(readCalendar({ year: 2026 })).toBeUndefined();
  });
  it.each([
    ["2026/2026-11-08_S\u00e3o_Paulo_Grand_Prix/2026-11-07_Sprint_Qualifying", "São Paulo Grand Prix", "Sprint Qualifying"],
    ["2026/Pre-Season_Testing/Day_1", "Pre-Season Testing", "Day 1"],
    ["2026", "", ""],
  ])("names %s", (path, meeting, session) => expect(pathNames(path)).toEqual({ meeting, session }));
});

const Q: DownloadState = { active: null, queued: 0, queue: [], waiting: [], failed: [], done: 0, total: 0, paused: false, error: null };
const P = "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race";
const active = (o: Record<string, unknown> = {}) => ({ path: P, meeting: "Chinese Grand Prix", session: "Race", stage: "pull", topics: 3, of: 18, bytes: 12_400_000, ...o });

describe("the download state", () => {
  const good = { year: null, total: 2, done: 1, queued: 0, paused: false, queue: [], first: null, error: null, failed: [{ path: "x", error: "500" }], waiting: [], active: active() };
  it("reads the engine's shape", () => {
    expect(readDownload(good)).toMatchObject({ total: 2, done: 1, active: { path: P, of: 18 }, failed: [{ path: "x", error: "500" }] });
    expect(settledCount(readDownload({ ...good, waiting: ["y"] })!)).toBe(3);
  });
  it.each([
    ["no done", { done: undefined }],
    ["done as text", { done: "1" }],
    ["negative total", { total: -1 }],
    ["queue not a list", { queue: "x" }],
    ["queue of numbers", { queue: [1] }],
    ["failed without path", { failed: [{ error: "x" }] }],
    ["waiting missing", { waiting: undefined }],
    ["active without path", { active: { stage: "pull" } }],
    ["paused as text", { paused: "no" }],
  ])("refuses %s", (_n, patch) => expect(readDownload({ ...good, ...patch })).toBeUndefined());

  it.each([
    ["nothing", Q, null],
    ["only failures", { ...Q, failed: [{ path: "x", error: "e" }], done: 3, total: 4 }, null],
    ["running", { ...Q, active: readDownload({ ...good })!.active, done: 1, total: 3 }, { text: "1 / 3", label: "Downloads: 1 of 3", title: "Downloading Chinese Grand Prix · Race" }],
    ["queued, paused", { ...Q, queued: 2, queue: ["a", "b"], paused: true, total: 2 }, { text: "0 / 2", label: "Downloads: 0 of 2", title: "Download paused" }],
    ["queued, waiting", { ...Q, queued: 1, queue: ["a"], total: 1 }, { text: "0 / 1", label: "Downloads: 0 of 1", title: "Download waiting" }],
  ])("chip: %s", (_n, d, chip) => expect(downloadChip(d as DownloadState)).toEqual(chip));

  it.each([
    [0, "0 MB"],
    [1_499_999, "1 MB"],
    [12_400_000, "12 MB"],
    [999_999_999, "1000 MB"],
    [1_000_000_000, "1.0 GB"],
    [1_260_000_000, "1.3 GB"],
    [12_340_000_000, "12.3 GB"],
  ])("%i bytes: %s", (n, text) => expect(bytesText(n)).toBe(text));

  // queue → the picked session's line, detail, bar
  it.each([
    ["pulling", { ...Q, active: active() }, "Downloading the timing", "3 / 18 · 12 MB", 3 / 18, false],
    ["pulling, size unknown", { ...Q, active: active({ of: null, topics: 2 }) }, "Downloading the timing", "2 / – · 12 MB", 0, false],
    ["pulling over the count", { ...Q, active: active({ topics: 20, bytes: 1_500_000_000 }) }, "Downloading the timing", "20 / 18 · 1.5 GB", 1, false],
    ["metrics", { ...Q, active: active({ stage: "metrics" }) }, "Working out the metrics", null, 1, true],
    ["another one runs", { ...Q, active: active({ path: "2026/x/y" }), queue: [P], queued: 1 }, "Downloading the timing", null, 0, false],
    ["waiting", { ...Q, waiting: [P] }, "Not in F1's archive yet", null, 0, false],
    ["failed", { ...Q, failed: [{ path: P, error: "the archive answered 500" }] }, "Couldn't download it", null, 0, false],
    ["nothing yet", null, "Downloading the timing", null, 0, false],
  ])("%s", (_n, d, line, detail, progress, pulse) => {
    const v = pickedView(d as DownloadState | null, P);
    expect({ line: v.line, detail: v.detail, progress: v.progress, pulse: v.pulse }).toEqual({ line, detail, progress, pulse });
  });
  it("a failed entry's error and a waiting session say so", () => {
    expect(pickedView({ ...Q, failed: [{ path: P.normalize("NFD"), error: "boom" }] }, P)).toMatchObject({ error: "boom" });
    expect(pickedView({ ...Q, waiting: [P] }, P)).toMatchObject({ waiting: true, error: null });
  });
});

describe("the account", () => {
  const st = (o: Record<string, unknown> = {}) => readStatus({ signed_in: true, signing_in: false, chrome: true, ...o })!;
  it.each([
    [undefined, true],
    ["active", true],
    ["Active", true],
    ["ACTIVE", true],
    ["expired", false],
    ["cancelled", false],
    ["", false],
  ])("subscription %s counts as subscribed: %s", (subscription, yes) => expect(subscribed(st({ subscription }))).toBe(yes));

  it("refuses statuses and events without their key fields", () => {
    for (const bad of [null, {}, { signed_in: "yes" }, []]) expect(readStatus(bad)).toBeUndefined();
    for (const bad of [null, { state: 1, status: st() }, { state: "signed_in" }, { state: "signed_in", status: { signed_in: 1 } }])
      expect(readAuthEvent(bad)).toBeUndefined();
  });

  // flag before, event state, status signed in → flag after
  it.each([
    [false, "expired", true, true],
    [false, "signed_out", false, true],
    [false, "signed_out", true, false],
    [true, "signed_in", true, false],
    [true, "renewed", true, false],
    [true, "waiting", false, true],
    [false, "cancelled", false, false],
  ])("expiry %s + %s (signed in %s) → %s", (before, state, signedIn, after) => {
    expect(expiryAfter(before, readAuthEvent({ state, status: { signed_in: signedIn } })!)).toBe(after);
  });

  it.each([
    [{ state: "closed" }, "The Chrome window closed before you'd signed in."],
    [{ state: "timed_out" }, "Sign-in timed out."],
    [{ state: "failed", message: "chrome crashed" }, "chrome crashed"],
    [{ state: "failed" }, "Sign-in didn't finish."],
    [{ state: "waiting" }, null],
  ])("browser event %j", (e, text) => expect(browserReason(readAuthEvent({ ...e, status: { signed_in: false } })!)).toBe(text));

  it.each([
    ["session cookie has no subscriptionToken. Is the F1 TV subscription active on this account?", "That account has no F1 TV subscription."],
    ["login-session is not URL-encoded JSON", "That isn't a login-session value."],
    ["Not URL-Encoded JSON", "That isn't a login-session value."],
    ["subscriptionToken is NOT A JWT", "That isn't a login-session value."],
    ["the token's signature doesn't verify", "F1 didn't accept it. Sign in again and copy a fresh value."],
    ["", "F1 didn't accept it. Sign in again and copy a fresh value."],
  ])("paste error %s", (m, text) => expect(pasteError(m)).toBe(text));
});

describe("tips and hints", () => {
  it.each([
    ["Settings (Ctrl+,)", [{ text: "Settings" }, { keys: ["Ctrl+,"] }]],
    ["Close (esc)", [{ text: "Close" }, { keys: ["Esc"] }]],
    ["Pause (space or k)", [{ text: "Pause" }, { keys: ["Space", "k"] }]],
    ["Next (→ or enter)", [{ text: "Next" }, { keys: ["→", "Enter"] }]],
    ["Find (⌘K)", [{ text: "Find" }, { keys: ["⌘K"] }]],
    ["Zoom (+ or -)", [{ text: "Zoom" }, { keys: ["+", "-"] }]],
    ["Lap (1)", [{ text: "Lap" }, { keys: ["1"] }]],
    ["Copy (Ctrl+Shift+C)", [{ text: "Copy" }, { keys: ["Ctrl+Shift+C"] }]],
    ["Speed (km/h)", [{ text: "Speed (km/h)" }]],
    ["Lap time (best)", [{ text: "Lap time (best)" }]],
    ["Window (Ctrl+long)", [{ text: "Window (Ctrl+long)" }]],
    ["(tab)", [{ keys: ["Tab"] }]],
    ["Plain", [{ text: "Plain" }]],
  ])("%s", (title, parts) => expect(tipParts(title)).toEqual(parts));

  const WIN = { width: 1000, height: 600 };
  const TIP = { width: 100, height: 30 };
  it.each([
    ["narrow: on its centre, 8 px below", { left: 100, top: 100, width: 40, height: 20 }, 110, { left: 70, top: 128 }],
    ["wide: on the pointer", { left: 0, top: 100, width: 600, height: 20 }, 450, { left: 400, top: 128 }],
    ["wide at the window's edge: 6 px inside", { left: 0, top: 100, width: 1000, height: 20 }, 990, { left: 894, top: 128 }],
    ["left edge", { left: 0, top: 100, width: 20, height: 20 }, null, { left: 6, top: 128 }],
    ["no room below: above", { left: 100, top: 560, width: 40, height: 20 }, null, { left: 70, top: 522 }],
  ])("tip %s", (_n, el, x, want) => expect(tipPlacement(el, x, TIP, WIN)).toEqual(want));

  it("a hint is centred 10 px under its anchor, 8 px inside the window", () => {
    expect(hintPlacement({ left: 100, top: 10, width: 40, height: 20 }, { width: 200, height: 40 }, WIN)).toEqual({ left: 20, top: 40 });
    expect(hintPlacement({ left: 960, top: 570, width: 40, height: 20 }, { width: 200, height: 40 }, WIN)).toEqual({ left: 792, top: 552 });
  });

  it("the wanted list, the first qualifying hint, the stored list", () => {
    expect(wantedHints(true)).toEqual(["live", "add", "setups"]);
    expect(wantedHints(false)).toEqual(["add", "setups"]);
    const all = () => true;
    expect(nextHint(wantedHints(true), [], all)).toBe("live");
    expect(nextHint(wantedHints(true), ["live"], all)).toBe("add");
    expect(nextHint(wantedHints(false), [], (id) => id === "setups")).toBe("setups");
    expect(nextHint(wantedHints(false), ["add", "setups"], all)).toBeNull();
    expect(readShown('["add",3,"live"]')).toEqual(["add", "live"]);
    for (const bad of [null, "", "{", '{"a":1}', "7"]) expect(readShown(bad)).toEqual([]);
  });
});

describe("the pole lap", () => {
  it("times run with distance over the mean speed and end at the lap time", () => {
    // 100 m at 360 km/h, 100 m at a missing speed (200 km/h), 100 m at 0 km/h (10 m/s)
    const pts = [
      [0, 0, 0, 360],
      [100, 0, 0.2, 360],
      [200, 0, 0.4, null],
      [300, 0, 0.6, 0],
    ] as const;
    const raw = [0, 100 / 100, 100 / 100 + 100 / (280 / 3.6), 0];
    raw[3] = raw[2] + 100 / Math.max(10, 100 / 3.6);
    const t = pointTimes(pts, 60);
    expect(t[3]).toBeCloseTo(60, 12);
    for (let i = 1; i < 4; i++) expect(t[i]).toBeCloseTo((raw[i] / raw[3]) * 60, 9);
  });

  it("picks the last point reached, lap after lap, and a trail of 9% behind it", () => {
    const times = [0, 10, 20, 30];
    expect([0, 9.99, 10, 29, 30, 40, 41, 80, -1].map((e) => pointAt(times, 40, e))).toEqual([0, 0, 1, 2, 3, 0, 0, 0, 3]);
    expect(trail(100, 50)).toEqual([42, 43, 44, 45, 46, 47, 48, 49, 50]);
    expect(trail(100, 3)).toEqual([95, 96, 97, 98, 99, 0, 1, 2, 3]);
    expect(trail(5, 2)).toEqual([2]);
  });

  it("is Norris's 75.586 s pole lap of Mexico City with its texts", () => {
    expect(POLE_LAP).toMatchObject({ code: "NOR", circuit: "Mexico City", lapTime: 75.586 });
    expect(POLE_LAP.points.length).toBeGreaterThan(200);
    const times = pointTimes(POLE_LAP.points, POLE_LAP.lapTime);
    expect(times.at(-1)).toBeCloseTo(75.586, 9);
    expect(times.every((t, i) => i === 0 || t >= times[i - 1])).toBe(true);
    expect(caption(POLE_LAP)).toBe("NOR · pole · Mexico City");
    expect(figureLabel(POLE_LAP)).toBe("NOR's pole lap at Mexico City, 1:15.586");
    expect([lapClock(75.586), lapClock(59.9996), lapClock(5.2), lapClock(0)]).toEqual(["1:15.586", "1:00.000", "0:05.200", "0:00.000"]);
    expect([speedText(312), speedText(null)]).toEqual(["312 km/h", "– km/h"]);
  });
});

describe("reconnecting", () => {
  it("waits 500 ms, doubling to 8 s", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 40].map(reconnectDelay)).toEqual([500, 1000, 2000, 4000, 8000, 8000, 8000, 8000]);
  });
});
