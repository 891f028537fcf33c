// The feed delay's stored value, key steps, titles and pop-over place, and steering by
// MultiViewer's picture on live and on replays.
import { describe, expect, it } from "vitest";
import {
  countedPlayer, delayKey, liveSteer, markAsked, nudgeDisabled, nudgeTitle, popoverAt, readDelay, readViewer, replaySteer, stepDelay,
  switchOffer, syncOn, syncState, viewerClock, wasAsked, type ReplayNow,
} from "../../../src/screen/delay";

describe("stored delay", () => {
  it.each([[null, 0], ["", 0], ["  ", 0], ["120000", 90000], ["-5", 0], ["abc", 0], ["12500", 12500], ["NaN", 0]])("%j → %d", (t, ms) => expect(readDelay(t)).toBe(ms));
});

describe("keys and nudges", () => {
  it.each([
    [87_000, true, true, 90_000], [87_000, true, false, 88_000], [90_000, true, false, 90_000], [2_000, false, true, 0], [12_400, false, false, 11_000],
  ])("%d ms, up %s, shift %s → %d", (ms, up, shift, next) => expect(stepDelay(ms, up, shift)).toBe(next));
  it("at 90 s both plus buttons are disabled, at 0 both minus buttons", () => {
    expect([1, 5].map((st) => nudgeDisabled(90, st))).toEqual([true, true]);
    expect([-1, -5].map((st) => nudgeDisabled(0, st))).toEqual([true, true]);
    expect(nudgeDisabled(89, 5)).toBe(false);
  });
  it.each([[5, "+5 s (Shift ])"], [1, "+1 s (])"], [-1, "−1 s ([)"], [-5, "−5 s (Shift [)"]])("%d titled %s", (st, t) => expect(nudgeTitle(st)).toBe(t));
  const ev = (key: string, o: Record<string, unknown> = {}) => ({ key, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, target: null, ...o });
  it("keys are off while held, with modifiers and while typing; a range input is not typing", () => {
    expect(delayKey(ev("]"), false)).toEqual({ up: true, shift: false });
    expect(delayKey(ev("}", { shiftKey: true }), false)).toEqual({ up: true, shift: true });
    expect(delayKey(ev("]"), true)).toBeNull();
    for (const m of ["metaKey", "ctrlKey", "altKey"]) expect(delayKey(ev("[", { [m]: true }), false)).toBeNull();
    const at = (tagName: string, type = "") => ({ closest: () => ({ tagName, type }) }) as unknown as EventTarget;
    expect(delayKey(ev("[", { target: at("INPUT", "text") }), false)).toBeNull();
    expect(delayKey(ev("[", { target: at("TEXTAREA") }), false)).toBeNull();
    expect(delayKey(ev("[", { target: at("INPUT", "range") }), false)).toEqual({ up: false, shift: false });
  });
  it("places the pop-over 6 px below and 8 px inside the window", () => {
    expect(popoverAt({ left: 100, bottom: 40 }, 240, 1200)).toEqual({ left: 100, top: 46 });
    expect(popoverAt({ left: 1100, bottom: 40 }, 240, 1200)).toEqual({ left: 952, top: 46 });
    expect(popoverAt({ left: 2, bottom: 40 }, 240, 1200)).toEqual({ left: 8, top: 46 });
  });
});

describe("MultiViewer's answer", () => {
  it.each([
    [{ running: true, clock: { track_time: 1000, system_time: 500, paused: false } }, 1500],
    [{ running: true, clock: { track_time: 1000, system_time: 500, paused: true } }, 1000],
    [{ running: true, clock: { track_time: "1000", system_time: 500 } }, null],
    [{ running: true, clock: {} }, null],
    [{ running: true }, null],
    [{ running: false, clock: { track_time: 1, system_time: 1 } }, null],
    ["junk", null],
  ])("%j → clock %j at 1000", (v, c) => expect(viewerClock(readViewer(v), 1000)).toBe(c));
  it("counts a non-OBC player of the board's session first", () => {
    const v = readViewer({ running: true, players: [{ id: 1, type: "OBC", path: "p" }, { id: 2, type: "MAIN", path: "p" }, { id: 3, type: "MAIN", path: "q" }, { id: 4, type: "OBC", live: true }] });
    expect(countedPlayer(v, "p", false)?.id).toBe("2//");
    expect(countedPlayer(v, null, true)?.id).toBe("4//");
    expect(countedPlayer(v, "z", false)).toBeNull();
  });
  it.each([
    [true, true, true, 1, "holds"], [false, false, true, 3, "window"], [false, false, false, 0, "window"], [false, false, false, 2, "other"], [false, true, false, 2, "far"],
  ])("sync state %#", (t, c, m, n, s) => expect(syncState(t, c, m, n)).toBe(s));
  it("asks once per browser session and honours off", () => {
    const t = markAsked(markAsked(null, "a/b"), "a/b");
    expect(t).toBe("a/b");
    expect(wasAsked(markAsked(t, "c"), "c")).toBe(true);
    expect(wasAsked(t, "a")).toBe(false);
    expect([syncOn("off"), syncOn(null), syncOn("on")]).toEqual([false, true, true]);
  });
});

describe("steering", () => {
  it.each([
    ["95 s wanted is ignored", 10_000, 85_000, false, null],
    ["a change over 500 ms applies", 10_000, 600, false, 10_600],
    ["500 ms is within", 10_000, 500, false, null],
    ["not while MultiViewer is paused", 10_000, 5_000, true, null],
    ["below 0 is ignored", 1_000, -2_000, false, null],
  ])("live: %s", (_n, delay, off, paused, want) => expect(liveSteer(delay, off, paused)).toBe(want));
  // a change from 10 s to 12 s a quarter done: the board's time is 10.5 s behind
  it.each([
    ["the same picture asks nothing more", 12_000, 1_500, 10_500, null],
    ["a picture 1 s further back asks 13 s", 12_000, 2_500, 10_500, 13_000],
    ["within 90 s from the delay in force", 90_000, 2_000, 87_000, 89_000],
  ])("live while a change glides: %s", (_n, delay, off, inForce, want) => expect(liveSteer(delay, off, false, inForce)).toBe(want));
  const r: ReplayNow = { playing: true, finished: false, waiting: false, speed: 1, sessionNow: 1_000_000, headroom: 0, firstLap: 0, lastLap: 4_000_000 };
  it.each([
    ["10 s behind waits and resumes 9 s later", {}, 10_000, false, { do: "wait", resumeIn: 9_000 }],
    ["30 s behind restarts 3 s after the wanted time", {}, 30_000, false, { do: "restart", at: 973_000 }],
    ["within 2 s steers at pace 1", {}, 1_500, false, { do: "pace", target: 998_500 }],
    ["2 s ahead within headroom steers", { headroom: 8_000 }, -6_000, false, { do: "pace", target: 1_006_000 }],
    ["ahead beyond headroom restarts", {}, -6_000, false, { do: "restart", at: 1_009_000 }],
    ["paused viewer pauses", {}, 1_000, true, { do: "pause" }],
    ["not at 5×", { speed: 5 }, 10_000, false, { do: "none" }],
    ["not when stopped", { playing: false }, 10_000, false, { do: "none" }],
    ["not when finished", { finished: true }, 10_000, false, { do: "none" }],
    ["not when waiting", { waiting: true }, 10_000, false, { do: "none" }],
    ["not over an hour after the last lap", { sessionNow: 8_000_000 }, 0, false, { do: "none" }],
  ])("replay: %s", (_n, o, off, paused, s) => expect(replaySteer({ ...r, ...o }, off, paused)).toEqual(s));
});

describe("switching to MultiViewer's session", () => {
  const MEX = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
  const BAKU = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint";
  const viewer = (players: unknown[], running = true) => readViewer({ running, players });
  const cached = [{ path: MEX, meeting: "Mexico City Grand Prix", session: "Qualifying" }];
  const archive = [{ path: BAKU, meeting: null, session: null }];
  const o = (growing = false) => ({ cached, archive, growing });
  it.each([
    ["not running", viewer([], false), BAKU, o(), { kind: "none", title: "MultiViewer isn't running" }],
    ["no player on a session", viewer([{ id: 1, type: "OBC" }]), BAKU, o(), { kind: "none", title: "MultiViewer isn't playing a session" }],
    ["this session", viewer([{ id: 1, path: MEX }]), MEX, o(), { kind: "none", title: "MultiViewer is playing this session" }],
    ["live on live", viewer([{ id: 1, live: true }]), "live", o(true), { kind: "none", title: "MultiViewer is playing this session" }],
    ["a cached one", viewer([{ id: 1, path: MEX }]), BAKU, o(), { kind: "switch", title: "MultiViewer is playing Mexico City Grand Prix · Qualifying", to: MEX }],
    ["one in the archive, named from its path", viewer([{ id: 1, path: BAKU }]), MEX, o(), { kind: "download", title: "MultiViewer is playing Azerbaijan Grand Prix · Sprint", to: BAKU }],
    ["one nowhere", viewer([{ id: 1, path: "2019/2019-01-01_X_Grand_Prix/2019-01-01_Race" }]), MEX, o(), { kind: "none", title: "MultiViewer's session isn't in the archive" }],
    ["the live session while a recording grows", viewer([{ id: 1, live: true }]), MEX, o(true), { kind: "switch", title: "MultiViewer is playing the live session", to: "live" }],
    ["the live session with nothing live here", viewer([{ id: 1, live: true }]), MEX, o(false), { kind: "none", title: "MultiViewer's session isn't in the archive" }],
    ["the non-OBC player first", viewer([{ id: 1, type: "OBC", path: BAKU }, { id: 2, type: "MAIN", path: MEX }]), null, o(), { kind: "switch", to: MEX }],
  ])("%s", (_, v, board, opts, want) => expect(switchOffer(v, board, opts)).toMatchObject(want));
  it("the texts of an offer", () => {
    expect(switchOffer(viewer([{ id: 1, path: MEX }]), BAKU, o())).toMatchObject({ body: "Switch the board to it? It'll follow MultiViewer's picture." });
    expect(switchOffer(viewer([{ id: 1, path: BAKU }]), MEX, o())).toMatchObject({ body: "It isn't downloaded yet. Fetch it, and switch once it's in?" });
  });
});
