// The board screen's outside links: MultiViewer's state polled every second, and the desktop's
// board, follow and clock marks shared with the display devices.
import { useEffect, useMemo, useRef, useState } from "react";
import type { Client } from "../app/root";
import type { BoardReport } from "../board/Board";
import type { LiveSessionStore } from "../live/store";
import { liveSteer, readViewer, replaySteer, viewerClock, type Viewer } from "./delay";

export const VIEWER_POLL_MS = 1000;
export const CLOCK_MARK_MS = 500;
const PACE_MARK_MS = 100;
const PACE_DRIFT = 0.05;
const NOT_RUNNING: Viewer = { running: false, clock: null, players: [] };

// A failed call (an engine without it answers -32000) counts as not running.
export function useViewer(client: Client): Viewer {
  const [v, setV] = useState<Viewer>(NOT_RUNNING);
  useEffect(() => {
    let gone = false;
    const poll = () =>
      client.call("multiviewer", {}).then(
        // the same answer keeps the same value: the screen is not drawn again for it
        (r) => {
          if (gone) return;
          const next = readViewer(r);
          setV((old) => (JSON.stringify(old) === JSON.stringify(next) ? old : next));
        },
        () => !gone && setV((old) => (old.running ? NOT_RUNNING : old)),
      );
    void poll();
    const t = setInterval(poll, VIEWER_POLL_MS);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [client]);
  return v;
}

// The board shared with displays: the setup with the tower switch; with no setup, a "Desktop"
// board when the tower is off, else nothing.
export function sharedBoard(report: BoardReport | null, tower: boolean): unknown {
  const setup = report?.setup ?? null;
  if (setup) return { ...setup, tower };
  return tower ? null : { name: "Desktop", board: null, opts: {}, tower: false };
}

type Later = (fn: () => void, ms: number) => () => void;
type Every = (ms: number, fn: () => void) => () => void;
const later: Later = (fn, ms) => {
  const t = setTimeout(fn, ms);
  return () => clearTimeout(t);
};
const every: Every = (ms, fn) => {
  const t = setInterval(fn, ms);
  return () => clearInterval(t);
};
const quiet = () => null;

// What the desktop tells the display devices: `displays.share` once at the start, again for each
// change of the followed car and of the shared board; `displays.clock` with the store's clock
// mark every 500 ms, at once when the run, the pause or the speed changes, and as soon as the clock's pace
// moves 5 % off the last mark's (a speed change, its ramp), at most every 100 ms: a display
// carries the last mark on at its pace, so a stale pace puts it off by the difference times the
// time until the next mark. Failures are ignored.
export class DisplayShare {
  private followed: string | null | undefined = undefined;
  private boardText: string | undefined = undefined;
  constructor(
    private readonly call: (method: string, params: object) => Promise<unknown>,
    private readonly timer: Every = every,
    private readonly now: () => number = () => performance.now(),
  ) {}
  private share(params: object): void {
    this.call("displays.share", params).catch(quiet);
  }
  start(): void {
    this.share({});
  }
  follow(car: string | null): void {
    if (car === this.followed) return;
    this.followed = car;
    this.share({ view: { follow: car ?? "" } });
  }
  board(board: unknown): void {
    const text = JSON.stringify(board ?? null);
    if (text === this.boardText) return;
    this.boardText = text;
    this.share({ board: board ?? null });
  }
  // The clock marks of a store; the returned function stops them.
  clock(store: Pick<LiveSessionStore, "clockMark" | "runId" | "paused" | "speed" | "subscribe">): () => void {
    let pace = Number.NaN;
    let sentAt = -Infinity;
    const send = (m = store.clockMark()) => {
      if (!m) return;
      pace = m.pace;
      sentAt = this.now();
      this.call("displays.clock", m).catch(quiet);
    };
    let last = { run: store.runId, paused: store.paused, speed: store.speed };
    const stop = this.timer(CLOCK_MARK_MS, () => send());
    const off = store.subscribe(() => {
      const now = { run: store.runId, paused: store.paused, speed: store.speed };
      const changed = last.run !== now.run || last.paused !== now.paused || last.speed !== now.speed;
      last = now;
      if (changed) return send();
      if (!(this.now() - sentAt >= PACE_MARK_MS)) return;
      const m = store.clockMark();
      if (m && !(Math.abs(m.pace - pace) <= PACE_DRIFT * Math.max(pace, 0.1))) send(m);
    });
    return () => {
      stop();
      off();
    };
  }
}

export function useDisplays(client: Client, store: LiveSessionStore | null, follow: string | null, report: BoardReport | null, tower: boolean) {
  const share = useMemo(() => new DisplayShare((m, p) => client.call(m, p)), [client]);
  useEffect(() => share.start(), [share]);
  useEffect(() => share.follow(follow), [share, follow]);
  const board = sharedBoard(report, tower);
  useEffect(() => share.board(board), [share, JSON.stringify(board)]);
  useEffect(() => (store ? share.clock(store) : undefined), [share, store]);
}

// The store as steering sees and moves it.
export interface SteeredStore {
  playing: boolean;
  finished: boolean;
  paused: boolean;
  speed: number;
  sessionTime: number;
  headroom: number;
  timeNow: number;
  delay: number;
  // the delay the board's time is held back by now (the delay while no change glides)
  delayNow: number;
  steer(mark: { at: number; pace?: number } | null): void;
  pause(paused: boolean): Promise<unknown>;
  start(source: string, at: { ms?: number }, speed: number): Promise<unknown>;
}

export interface SteerInput {
  on: boolean;
  live: boolean;
  source: string | null;
  // the first lap's start and the last lap's end in session ms
  laps: { first: number; last: number } | null;
  now: number;
  setDelay(ms: number): void;
}

// Steering by MultiViewer's picture, at every update of its state: live, the delay it wants;
// a replay at speed 1 paced to the picture, paused while it catches up (and unpaused 1 s before),
// or started again just ahead of it.
export class Steerer {
  private cancelResume: (() => void) | null = null;
  constructor(
    private readonly store: SteeredStore,
    private readonly timer: Later = later,
  ) {}

  update(viewer: Viewer, o: SteerInput): void {
    const store = this.store;
    if (!o.on || !viewer.running) return;
    const picture = viewerClock(viewer, o.now);
    if (picture === null || !store.playing) return;
    const off = store.timeNow - picture;
    const paused = viewer.clock?.paused === true;
    if (o.live) {
      const want = liveSteer(store.delay, off, paused, store.delayNow);
      if (want !== null) o.setDelay(want);
      return;
    }
    const s = replaySteer(
      { playing: store.playing, finished: store.finished, waiting: this.cancelResume !== null, speed: store.speed, sessionNow: store.sessionTime, headroom: store.headroom, firstLap: o.laps?.first ?? null, lastLap: o.laps?.last ?? null },
      off,
      paused,
    );
    if (s.do === "pause") {
      store.steer(null);
      store.pause(true).catch(quiet);
    } else if (s.do === "pace") {
      store.steer({ at: picture, pace: 1 });
      if (store.paused) store.pause(false).catch(quiet);
    } else if (s.do === "wait") {
      store.pause(true).catch(quiet);
      this.cancelResume = this.timer(() => {
        this.cancelResume = null;
        store.pause(false).catch(quiet);
      }, s.resumeIn);
    } else if (s.do === "restart" && o.source !== null) store.start(o.source, { ms: s.at }, 1).catch(quiet);
  }

  dispose(): void {
    this.cancelResume?.();
    this.cancelResume = null;
  }
}

export function useSteering(store: LiveSessionStore | null, viewer: Viewer, o: Omit<SteerInput, "now">) {
  const steerer = useMemo(() => (store ? new Steerer(store) : null), [store]);
  useEffect(() => () => steerer?.dispose(), [steerer]);
  const latest = useRef(o);
  latest.current = o;
  useEffect(() => steerer?.update(viewer, { ...latest.current, now: Date.now() }), [steerer, viewer, o.on, o.live, o.source, o.laps]);
}

// A "display.follow" notification names the car to follow.
export function useDisplayFollow(client: Client, follow: (car: string) => void) {
  const f = useRef(follow);
  f.current = follow;
  useEffect(
    () =>
      client.on("display.follow", (p: unknown) => {
        const car = (p as { car?: unknown } | null)?.car;
        if (typeof car === "string" && car !== "") f.current(car);
      }),
    [client],
  );
}
