// Steering by MultiViewer's picture and the desktop's shares with the display devices, on fake
// timers over a store that records what it is asked to do.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readViewer } from "../../../src/screen/delay";
import { DisplayShare, sharedBoard, Steerer, type SteeredStore } from "../../../src/screen/sync";

const NOW = 1_700_000_000_000;
// MultiViewer's picture `behind` ms behind the board's time now
const viewer = (behind: number, paused = false) => readViewer({ running: true, clock: { track_time: NOW - behind, system_time: NOW, paused }, players: [] });

function store(o: Partial<SteeredStore> = {}) {
  const did: unknown[] = [];
  const s: SteeredStore = {
    playing: true, finished: false, paused: false, speed: 1, sessionTime: 2_000_000, headroom: 0, timeNow: NOW, delay: 10_000, delayNow: 10_000,
    steer: (m) => void did.push(["steer", m]),
    pause: (p) => (did.push(["pause", p]), Promise.resolve()),
    start: (src, at, speed) => (did.push(["start", src, at, speed]), Promise.resolve()),
    ...o,
  };
  return { s, did };
}
const replay = { on: true, live: false, source: "p", laps: { first: 1_000_000, last: 4_000_000 }, now: NOW, setDelay: () => {} };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("steering a replay", () => {
  it("a picture 10 s behind pauses the replay and resumes it 9 s later, steering nothing meanwhile", () => {
    const { s, did } = store();
    const st = new Steerer(s);
    st.update(viewer(10_000), replay);
    expect(did).toEqual([["pause", true]]);
    // waiting: the next updates steer nothing
    st.update(viewer(30_000), replay);
    vi.advanceTimersByTime(8_999);
    expect(did).toEqual([["pause", true]]);
    vi.advanceTimersByTime(1);
    expect(did).toEqual([["pause", true], ["pause", false]]);
  });
  it("a picture 30 s behind starts the replay again 3 s after the wanted time", () => {
    const { s, did } = store();
    new Steerer(s).update(viewer(30_000), replay);
    expect(did).toEqual([["start", "p", { ms: 2_000_000 - 30_000 + 3_000 }, 1]]);
  });
  it("within 2 s it steers to the picture at pace 1 and unpauses", () => {
    const { s, did } = store({ paused: true });
    new Steerer(s).update(viewer(1_500), replay);
    expect(did).toEqual([["steer", { at: NOW - 1_500, pace: 1 }], ["pause", false]]);
  });
  it("MultiViewer paused: steering stops and the replay pauses", () => {
    const { s, did } = store();
    new Steerer(s).update(viewer(500, true), replay);
    expect(did).toEqual([["steer", null], ["pause", true]]);
  });
  it.each([
    ["at 5×", { speed: 5 }, replay],
    ["not playing", { playing: false }, replay],
    ["finished", { finished: true }, replay],
    ["sync off", {}, { ...replay, on: false }],
    ["far from the session's laps", { sessionTime: 9_000_000 }, replay],
  ] as const)("no steering %s", (_n, o, input) => {
    const { s, did } = store(o);
    new Steerer(s).update(viewer(30_000), input);
    expect(did).toEqual([]);
  });
  it("a MultiViewer answer without clock fields, or with text for times, steers nothing", () => {
    const { s, did } = store();
    const st = new Steerer(s);
    st.update(readViewer({ running: true, players: [] }), replay);
    st.update(readViewer({ running: true, clock: { track_time: "12:00", system_time: NOW } }), replay);
    expect(did).toEqual([]);
  });
  it("a screen that goes clears the pending resume", () => {
    const { s, did } = store();
    const st = new Steerer(s);
    st.update(viewer(10_000), replay);
    st.dispose();
    vi.advanceTimersByTime(20_000);
    expect(did).toEqual([["pause", true]]);
  });
});

describe("steering the live delay", () => {
  const live = (set: (ms: number) => void) => ({ ...replay, live: true, source: null, setDelay: set });
  it.each([
    ["a wanted 95 s is ignored", 10_000, 85_000, false, []],
    ["a change above 500 ms is applied", 10_000, 600, false, [10_600]],
    ["500 ms is not", 10_000, 500, false, []],
    ["not while MultiViewer is paused", 10_000, 5_000, true, []],
  ] as const)("%s", (_n, delay, behind, paused, want) => {
    const set: number[] = [];
    const { s } = store({ delay, delayNow: delay });
    new Steerer(s).update(viewer(behind, paused), live((ms) => set.push(ms)));
    expect(set).toEqual(want);
  });
  it("while a change of the delay glides, the same picture asks nothing more", () => {
    const set: number[] = [];
    // from 10 s to 12 s, a quarter done: the board is 1.5 s ahead of a picture 12 s back
    const { s } = store({ delay: 12_000, delayNow: 10_500 });
    new Steerer(s).update(viewer(1_500), live((ms) => set.push(ms)));
    expect(set).toEqual([]);
  });
});

describe("shares with the display devices", () => {
  it("once at start, then for each change of the followed car and of the board", () => {
    const calls: [string, unknown][] = [];
    const share = new DisplayShare((m, p) => (calls.push([m, p]), Promise.resolve()));
    share.start();
    share.follow("4");
    share.follow("4");
    share.follow(null);
    share.board(sharedBoard(null, true));
    share.board(sharedBoard(null, false));
    share.board(sharedBoard(null, false));
    share.board(sharedBoard({ setup: { name: "Mine", board: ["map"], opts: {} }, edited: false } as never, false));
    expect(calls).toEqual([
      ["displays.share", {}],
      ["displays.share", { view: { follow: "4" } }],
      ["displays.share", { view: { follow: "" } }],
      ["displays.share", { board: null }],
      ["displays.share", { board: { name: "Desktop", board: null, opts: {}, tower: false } }],
      ["displays.share", { board: { name: "Mine", board: ["map"], opts: {}, tower: false } }],
    ]);
  });
  it("clock marks every 500 ms and at once on a change of run or pause; failures ignored", async () => {
    const calls: unknown[] = [];
    const listeners = new Set<() => void>();
    const st = { runId: 1 as number | null, paused: false, clockMark: () => ({ run: st.runId ?? 0, at: 5, pace: 1, paused: st.paused }), subscribe: (cb: () => void) => (listeners.add(cb), () => listeners.delete(cb)) };
    const share = new DisplayShare((m, p) => (calls.push([m, (p as { paused: boolean }).paused]), Promise.reject(new Error("displays.clock isn't built yet"))));
    const stop = share.clock(st as never);
    vi.advanceTimersByTime(1_000);
    expect(calls).toEqual([["displays.clock", false], ["displays.clock", false]]);
    // an unrelated change sends nothing; a pause sends at once
    for (const l of listeners) l();
    st.paused = true;
    for (const l of listeners) l();
    expect(calls.length).toBe(3);
    st.runId = 2;
    for (const l of listeners) l();
    expect(calls.length).toBe(4);
    stop();
    vi.advanceTimersByTime(2_000);
    expect(calls.length).toBe(4);
    expect(listeners.size).toBe(0);
    await Promise.resolve();
  });
  it("a mark at once on a speed change, and whenever the pace moves 5 % off the last mark's, at most every 100 ms", () => {
    const paces: number[] = [];
    const listeners = new Set<() => void>();
    const wall = { t: 0 };
    const st = { runId: 1, paused: false, speed: 5, pace: 5, clockMark: () => ({ run: 1, at: 5, pace: st.pace, paused: false }), subscribe: (cb: () => void) => (listeners.add(cb), () => listeners.delete(cb)) };
    const share = new DisplayShare((_m, p) => (paces.push((p as { pace: number }).pace), Promise.resolve()), () => () => {}, () => wall.t);
    share.clock(st as never);
    const change = (o: Partial<typeof st>, dt: number) => {
      Object.assign(st, o);
      wall.t += dt;
      for (const l of listeners) l();
    };
    change({ speed: 1, pace: 1 }, 16);
    // a ramp: 4 % off sends nothing, 6 % off goes; then nothing for 100 ms, and the pace of then
    change({ pace: 1.04 }, 200);
    change({ pace: 1.06 }, 16);
    expect(paces).toEqual([1, 1.06]);
    change({ pace: 1.2 }, 50);
    change({ pace: 1.21 }, 40);
    expect(paces).toEqual([1, 1.06]);
    change({ pace: 1.22 }, 10);
    expect(paces).toEqual([1, 1.06, 1.22]);
  });
});
