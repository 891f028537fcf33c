// The board screen's state texts, notices, speed steps, stored settings, squeeze start, the
// progress bar's labels, the tower head, following and the key table.
import { describe, expect, it } from "vitest";
import {
  clickFollow, clockLeft, clockText, defaultFollow, factsOf, keyAction, lapHead, lapLabels, liveState, liveSwitchTitle, minuteLabels, notice, plainMessage,
  barText, minuteAt, partStarts, PartMemory, stoppedRun, viewFollow, replayState, shownState, squeezeLevel, squeezeStart, stepSpeed, tabOf, timedBar, towerScale, towerWidth, viewOf, type NoticeInput,
} from "../../../src/screen/state";

const Q = ["Q1", "Q2", "Q3"];
// A timing screen with a status, a track status, a part and cars with laps on track or not.
const scr = (status: string | null, track: string | null, o: { part?: number; onTrack?: boolean; clock?: unknown } = {}) => ({
  session: { status, track: { status: track }, part: o.part ?? null, clock: o.clock ?? null, meeting: "Mexico City Grand Prix", name: "Qualifying" },
  lines: [{ driver: "1", laps: o.onTrack ? 3 : 0 }],
});
const live = (screen: unknown, o: { recording?: boolean; waiting?: { meeting: string; name: string } } = {}) =>
  liveState({ recording: o.recording ?? true, screen, waiting: o.waiting ?? null, facts: factsOf(screen, Q) });

describe("live state text, first match wins", () => {
  it.each([
    ["no recording", null, { recording: false }, "No recording: run kvt-engine live", "idle"],
    ["no screen", null, {}, "Reading the recording", "idle"],
    ["waiting", scr("Started", "1"), { waiting: { meeting: "Brazilian Grand Prix", name: "Race" } }, "Waiting for the session: the feed still shows Brazilian Race", "idle"],
    ["aborted", scr("Aborted", "1", { onTrack: true }), {}, "Red flag", "crit"],
    ["track 5", scr("Started", "5"), {}, "Red flag", "crit"],
    ["part over", scr("Finished", "1", { part: 1 }), {}, "Q1 over", "idle"],
    ["second part over", scr("Finished", "1", { part: 2 }), {}, "Q2 over", "idle"],
    ["inactive, cars out", scr("Inactive", "1", { onTrack: true }), {}, "Waiting for the green", "idle"],
    ["safety car", scr("Started", "4"), {}, "Safety car", "warn"],
    ["vsc 6", scr("Started", "6"), {}, "Virtual safety car", "warn"],
    ["vsc 7", scr("Started", "7"), {}, "Virtual safety car", "warn"],
    ["yellow", scr("Started", "2"), {}, "Yellow", "warn"],
    ["live", scr("Started", "1"), {}, "Live", "good"],
    ["cars out, no status", scr(null, "1", { onTrack: true }), {}, "Starting soon", "idle"],
    ["last part finished", scr("Finished", "1", { part: 3 }), {}, "Session over", "idle"],
    ["finalised", scr("Finalised", "1"), {}, "Session over", "idle"],
    ["unknown status", scr("Wobbling", "9"), {}, "Starting soon", "idle"],
    ["unknown track status", scr("Started", "banana"), {}, "Live", "good"],
  ])("%s", (_n, screen, o, text, kind) => {
    expect(live(screen, o)).toEqual({ text, kind });
  });
});

describe("the part that is over", () => {
  // between Q1 and Q2 the feed moves its part number on before Q2 starts
  it.each([[true], [false]])("is the one that last ran, live %s", (isLive) => {
    const m = new PartMemory();
    const text = (screen: unknown) => {
      const f = m.see(factsOf(screen, Q));
      return isLive ? liveState({ recording: true, screen, waiting: null, facts: f }).text : replayState(f)?.text ?? null;
    };
    const seen = [
      text(scr("Started", "1", { part: 1 })),
      text(scr("Finished", "1", { part: 1 })),
      text(scr("Finished", "1", { part: 2 })),
      text(scr("Started", "1", { part: 2 })),
      text(scr("Finished", "1", { part: 2 })),
      text(scr("Finished", "1", { part: 3 })),
    ];
    expect(seen).toEqual([isLive ? "Live" : null, "Q1 over", "Q1 over", isLive ? "Live" : null, "Q2 over", "Q2 over"]);
  });
  it("is forgotten when the run starts again elsewhere", () => {
    const m = new PartMemory();
    m.see(factsOf(scr("Started", "1", { part: 1 }), Q), 1);
    // the end of Q3 reached by a seek from Q1: a new run
    expect(replayState(m.see(factsOf(scr("Finished", "1", { part: 3 }), Q), 2))?.text).toBe("Session over");
    // the end of Q2 reached the same way, and the feed's early move to part 3 after it
    m.see(factsOf(scr("Started", "1", { part: 2 }), Q), 3);
    expect(replayState(m.see(factsOf(scr("Finished", "1", { part: 3 }), Q), 3))?.text).toBe("Q2 over");
    expect(replayState(m.see(factsOf(scr("Finished", "1", { part: 3 }), Q), 4))?.text).toBe("Session over");
  });
  it("with no part seen running, the screen's own part", () => {
    expect(replayState(new PartMemory().see(factsOf(scr("Finished", "1", { part: 2 }), Q)))?.text).toBe("Q2 over");
  });
});

describe("replay state text", () => {
  it.each([
    [scr("Aborted", "1"), "Red flag"],
    [scr("Ends", "1"), "Session over"],
    [scr("Finished", "1", { part: 1 }), "Q1 over"],
    [scr("Finished", "1", { part: 3 }), "Session over"],
    [scr("Inactive", "1", { clock: { remaining_ms: 600000 } }), "Waiting for the green"],
    [scr("Inactive", "1"), "Not started"],
    [scr("Started", "4"), "Safety car"],
    [scr("Started", "1"), null],
    [scr("Junk", "Junk"), null],
  ])("%#", (screen, text) => {
    expect(replayState(factsOf(screen, Q))?.text ?? null).toBe(text);
  });
  it("hides Live while the viewer holds; a flag stays, the pill shown or not", () => {
    expect(shownState({ text: "Live", kind: "good" }, true)).toBeNull();
    expect(shownState({ text: "Yellow", kind: "warn" }, false)?.text).toBe("Yellow");
    expect(shownState({ text: "Red flag", kind: "crit" }, true)?.text).toBe("Red flag");
    expect(shownState({ text: "Q1 over", kind: "idle" }, true)?.text).toBe("Q1 over");
  });
});

const base: NoticeInput = {
  error: null, lost: false, playing: true, paused: false, ended: false, quietMs: 0, live: false, stateKind: null,
  livePath: null, screenKnown: true, circuitYear: 2025, sessionYear: 2025, stopped: false, circuit: true,
};
describe("engine messages as notices", () => {
  it.each([
    ["a plain sentence as it comes", "track isn't built yet", "track isn't built yet"],
    ["an absolute file path", "cannot open /home/ana/data/2025/2025-10-26_Mexico_City_Grand_Prix/manifest.json: No such file or directory", "P"],
    ["a home-relative folder", "no recordings in ~/Library/Trelvane/recordings", "P"],
    ["a session path", "no positions for 2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/", "P"],
    ["a file name", "TimingData.jsonl is truncated at line 12", "P"],
    ["a Windows path", "cannot open C:\\data\\x", "P"],
    ["nothing", "", "P"],
    ["a wall of text", "x".repeat(141), "P"],
    ["an archive answer", "the archive answered 500 for TimingData", "the archive answered 500 for TimingData"],
  ])("%s", (_n, text, want) => expect(plainMessage(text, "P")).toBe(want));
});

describe("notice under the map", () => {
  it.each([
    ["error first", { error: "boom", lost: true }, "boom"],
    ["lost", { lost: true }, "Lost the service: reconnecting"],
    ["silent 5 s", { quietMs: 5000 }, "No data for 5 s"],
    ["silent 4.9 s", { quietMs: 4999 }, null],
    ["silent but paused", { quietMs: 9000, paused: true }, null],
    ["silent live idle", { quietMs: 9000, live: true, stateKind: "idle", livePath: "x", playing: false, screenKnown: false }, "Catching up with the session"],
    ["silent live good", { quietMs: 9000, live: true, stateKind: "good", livePath: "x" }, "No data for 9 s"],
    ["live path unknown", { live: true, playing: false }, null],
    ["live no cars", { live: true, livePath: "x", playing: false }, "No cars on track yet"],
    ["live other year", { live: true, livePath: "x", playing: false, circuitYear: 2024 }, "No cars on track yet · Circuit drawn from 2024"],
    ["replay stopped", { stopped: true }, "Stopped"],
    ["replay stopped by an error", { stopped: true, stopError: "the session's cache is unreadable" }, "The replay stopped: the session's cache is unreadable"],
    ["replay stopped by an error naming a file", { stopped: true, stopError: "cannot read /home/ana/.local/share/trelvane/data/2025/x/manifest.json: No such file" }, "The replay stopped"],
    ["replay loading", { circuit: false }, "Loading the circuit"],
    ["replay other year", { circuitYear: 2023 }, "Circuit drawn from 2023"],
  ])("%s", (_n, o, text) => {
    expect(notice({ ...base, ...(o as Partial<NoticeInput>) })).toBe(text);
  });
});

describe("speed, stored settings and squeeze", () => {
  it.each([
    [1, false, 2], [2, false, 5], [5, false, 10], [10, false, 20], [20, false, 1],
    [1, true, 1], [5, true, 2], [20, true, 10], [3, false, 1],
  ])("%d×, down %s → %d×", (s, down, next) => expect(stepSpeed(s, down)).toBe(next));
  it.each([
    [null, 290], ["500", 290], ["text", 290], ["179", 290], ["180", 180], ["380", 380], ["250", 250], ["", 290],
  ])("tower width %j → %d", (t, w) => expect(towerWidth(t)).toBe(w));
  // the smaller of the window's two ratios to 1440 × 900, kept within 1–1.5
  it.each([
    [1280, 720, 1], [1440, 900, 1], [1920, 1080, 1.2], [2560, 1440, 1.5], [3840, 2160, 1.5], [2560, 900, 1], [390, 844, 1], [NaN, 900, 1],
  ])("tower scale at %d × %d → %d", (w, h, s) => expect(towerScale(w, h)).toBe(s));
  it.each([[null, "board"], ["compare", "telemetry"], ["telemetry", "telemetry"], ["x", "board"]])("tab %j", (t, v) => expect(tabOf(t)).toBe(v));
  it.each([[861, 3], [1040, 3], [1041, 2], [1180, 2], [1181, 1], [1400, 1], [1401, 0]])("squeeze from %d px starts at %d", (w, l) => expect(squeezeStart(w)).toBe(l));
  it("takes the first level that fits within half a pixel, else the last", () => {
    expect(squeezeLevel(1, (l) => ({ need: 500 - l * 50, have: 400.5 }))).toBe(2);
    expect(squeezeLevel(0, () => ({ need: 1000, have: 10 }))).toBe(5);
  });
});

describe("progress bar labels", () => {
  it("labels a 17-lap sprint at 1 and every 5th", () => expect(lapLabels(17)).toEqual([1, 5, 10, 15]));
  it("labels a 57-lap race at 1 and every 10th", () => expect(lapLabels(57)).toEqual([1, 10, 20, 30, 40, 50]));
  it("labels 40 laps still every 5th", () => expect(lapLabels(40)).toContain(35));
  it("drops minute labels within 4 minutes of a part start", () => {
    expect(minuteLabels(65, [0, 23, 41])).toEqual([0, 10, 23, 30, 41, 50, 60]);
    expect(minuteLabels(30, [])).toEqual([0, 10, 20, 30]);
  });
});

describe("tower head and following", () => {
  it.each([[3_723_000, "1:02:03"], [599_000, "9:59"], [59_001, "1:00"], [0, "0:00"], [-5, "0:00"]])("%d ms left reads %s", (ms, t) => expect(clockText(ms)).toBe(t));
  it.each([
    [{ remaining: "00:17:59", utc: "2025-10-25T21:00:01.000Z", running: true }, Date.parse("2025-10-25T21:00:11.000Z"), 1_069_000],
    [{ remaining: "00:17:59", utc: "2025-10-25T21:00:01.000Z", running: false }, Date.parse("2025-10-25T21:00:11.000Z"), 1_079_000],
    [{ remaining: "01:00:00", running: true }, 0, 3_600_000],
    [{ remaining: "00:00:05", utc: "2025-10-25T21:00:00Z", running: true }, Date.parse("2025-10-25T21:01:00Z"), 0],
    [{ remaining: 17 }, 0, null],
    [null, 0, null],
  ])("clock %j left", (c, now, left) => expect(clockLeft(c, now)).toBe(left));
  it.each([
    [10, 57, null, { lap: 11, total: "57" }],
    [57, 57, null, { lap: 57, total: "57" }],
    [3, null, null, { lap: 4, total: "–" }],
    [30, 57, 12, { lap: 12, total: "57" }],
  ])("leader %d of %j", (l, t, s, h) => expect(lapHead(l, t, s)).toEqual(h));
  it("follows the favourite when in the session, else the first; not on displays", () => {
    expect(defaultFollow(["4", "1", "16"], "16", false)).toBe("16");
    expect(defaultFollow(["4", "1"], "16", false)).toBe("4");
    expect(defaultFollow(["4", "16"], "16", true)).toBe("4");
    expect(defaultFollow([], null, false)).toBeNull();
    expect(clickFollow("4", "4")).toBeNull();
    expect(clickFollow("4", "1")).toBe("1");
  });
  it.each([
    [true, null, false, "Back to the replay"],
    [false, null, false, "Nothing is live right now: the switch turns on when a session is"],
    [false, { meeting: "Mexico City Grand Prix", name: "Qualifying" }, false, "Follow Mexico City Qualifying"],
    [false, { meeting: "", name: "" }, false, "Follow the live session"],
  ])("live switch title %#", (on, g, l, t) => expect(liveSwitchTitle(on, g, l)).toBe(t));
});

const k = (key: string, o: Partial<{ metaKey: boolean; ctrlKey: boolean; altKey: boolean; repeat: boolean }> = {}) => ({
  key, metaKey: false, ctrlKey: false, altKey: false, repeat: false, target: null, ...o,
});
describe("keys", () => {
  it.each([
    [" ", "replay", "play"], [",", "replay", "slower"], ["<", "replay", "slower"], [".", "replay", "faster"], [">", "replay", "faster"],
    [",", "live", null], [".", "live", null], ["1", "replay", "part1"], ["3", "live", "part3"], ["b", "live", "board"], ["t", "replay", "telemetry"],
    ["b", "telemetry", null], [" ", "telemetry", null], ["x", "replay", null], ["[", "replay", null], ["]", "live", null],
  ] as const)("%j on %s → %s", (key, route, a) => expect(keyAction(k(key), route)).toBe(a));
  it.each([{ metaKey: true }, { ctrlKey: true }, { altKey: true }, { repeat: true }])("ignored with %j", (o) => expect(keyAction(k(" ", o), "replay")).toBeNull());
  it("ignored inside fields, sliders, tab lists and dialogs, Space on a button", () => {
    const at = (sel: string) => ({ closest: (q: string) => (q.split(", ").includes(sel) ? {} : null) }) as unknown as EventTarget;
    for (const sel of ["input", "textarea", "[role=slider]", "[role=separator]", "[role=tablist]", "[role=dialog]", "[role=menu]"])
      expect(keyAction({ ...k("b"), target: at(sel) }, "replay")).toBeNull();
    expect(keyAction({ ...k(" "), target: at("button") }, "replay")).toBeNull();
    expect(keyAction({ ...k("b"), target: at("button") }, "replay")).toBe("board");
  });
});

describe("the map's camera", () => {
  // heights in the third place: a flat outline, and one climbing 20 m
  const outline = (rise: number) => ({ points: [0, 1, 2, 3, 4, 5].map((i) => [i * 50, i * 10, (i * rise) / 5, 200, i / 6]) });
  it.each([
    ["2D", 20, "top"],
    ["3D", 20, "elevation"],
    ["3D", 0, "diagonal"],
    ["3D", 10, "diagonal"],
  ] as const)("%s over a rise of %d m → %s", (camera, rise, view) => expect(viewOf(camera, outline(rise))).toBe(view));
  it("a circuit that is not an outline looks from an angle", () => expect(viewOf("3D", { points: "x" })).toBe("diagonal"));
});

describe("the timed bar", () => {
  // the real Qualifying's parts and a lap table whose starts are out of order, as the engine's are
  const track = { laps: [[1, 816_231], [2, 823_190], [10, 1_911_049], [8, 2_376_483], [21, 4_355_333]], lap_time: 75.586, parts: [[1, 816_110], [2, 2_316_106], [3, 3_696_104]] };
  it("runs from the first lap's start to the last lap's end + 3 minutes, the parts as minutes", () => {
    const bar = timedBar(track, partStarts(track))!;
    // (4 355 333 + 75 586 − 816 231) / 60 000 = 60.25 → 61, + 3
    expect(bar).toEqual({ first: 816_231, total: 64, parts: [0, 25, 48] });
    expect(minuteLabels(bar.total, bar.parts)).toEqual([0, 10, 20, 25, 30, 40, 48, 60]);
  });
  it.each([
    [null, null],
    [{ laps: [] }, null],
    [{ laps: [[1, "x"], [2, -5]] }, null],
    [{ laps: [[1, 60_000]] }, { first: 60_000, total: 3, parts: [] }],
  ])("a lap table %j gives %j", (t, bar) => expect(timedBar(t, partStarts(t))).toEqual(bar));
  it("keeps only whole parts with a time, the first of each", () => {
    const got = partStarts({ parts: [[1, 10], [1, 20], [0, 5], [2.5, 5], [3, "x"], [4, -1], "bad", [2, 30]] });
    expect([...got]).toEqual([[1, 10], [2, 30]]);
  });
  it.each([
    [0, 0], [816_230, 0], [816_231 + 59_999, 0], [816_231 + 60_000, 1], [1e9, 64], [Number.NaN, 0],
  ])("session ms %d is minute %d", (ms, m) => expect(minuteAt({ first: 816_231, total: 64, parts: [] }, ms)).toBe(m));
  it.each([
    [{ finished: true, going: 5, paused: true, at: 3, total: 64, unit: "minute" }, "Finished"],
    [{ finished: false, going: 12, paused: true, at: 3, total: 64, unit: "minute" }, "Going to 12′"],
    [{ finished: false, going: null, paused: true, at: 3, total: 64, unit: "minute" }, "Paused · 3′"],
    [{ finished: false, going: null, paused: false, at: 3, total: 64, unit: "minute" }, "3′ of 64′"],
    [{ finished: false, going: 9, paused: false, at: 3, total: 17, unit: "lap" }, "Going to lap 9"],
    [{ finished: false, going: null, paused: true, at: 3, total: 17, unit: "lap" }, "Paused · lap 3"],
    [{ finished: false, going: null, paused: false, at: 3, total: 17, unit: "lap" }, "Lap 3 of 17"],
  ] as const)("the bar's text %j", (o, text) => expect(barText(o)).toBe(text));
});

describe("a stopped replay", () => {
  it.each([
    [{ running: false }, null],
    [{ run: 3, running: true }, null],
    [{ run: 3, running: false, ended: "end" }, null],
    [{ run: 3, running: false, ended: null, error: null }, { error: null }],
    [{ run: 3, running: false, error: "no such session" }, { error: "no such session" }],
    ["junk", null],
  ])("%j", (status, want) => expect(stoppedRun(status)).toEqual(want));
});

describe("a setup's view applied", () => {
  const drivers = new Set(["1", "44"]);
  it.each([
    [undefined, drivers, undefined],
    ["", drivers, null],
    ["44", drivers, "44"],
    ["99", drivers, null],
    ["99", new Set<string>(), "99"],
  ])("follow %j over %j → %j", (f, d, want) => expect(viewFollow(f, d)).toBe(want));
});
