// The model of one live run behind every live view: it drives the run through the engine, takes
// in the run's events and keeps a display clock that trails the newest positions by a buffer, so
// laps, driver lists and timing screens show when the cars on screen reach them. A plain object
// with a change counter, read through useSyncExternalStore.
import type { ServiceClient } from "../service/client";
import { EVENTS, defaultEnv, queued, report, unlessNoRun, type StoreEnv } from "./engine";
import { asDrivers, asReading, feedTime, fixesOf, positionIn, readingAt, type Driver, type Fix, type Reading } from "./feed";
import { gapsUpTo, sampleGaps } from "./gaps";
import { applyAll, dueCount, fileHeld, type Held } from "./held";
import { LapBook, asLap, type Lap } from "./laps";
import { sessionProfile, type Profile } from "./profile";
import { ownRows, screenRows, type Row } from "./rows";
import { SampleLog, Series } from "./series";
import { pitBySegments, samePanels, screenLaps, screenLine, screenOrder } from "./timingScreen";
import { asTrack, fractionAt, nearest, type TrackView } from "./track";

// Callers read these from the store, as they always did.
export { EVENTS, feedTime };
export type { Driver, Fix, Reading, StoreEnv };

const KEEP_MS = 120000;
const SKIP_BEFORE_MS = 6000;
const WARM_SPEED = 50;
const MARK_MS = 4000;
const OUT_QUIET_MS = 20000;
const OUT_LAPS_MS = 240000;
const STEPS = [1, 2, 5, 10, 20, 50];
const QUIET_END_MS = 2000;
// How far past a chosen start the feed runs without a position before the session is taken to
// have none: far beyond the lag of a session's first positions behind its timing.
const BLIND_MS = 30000;
// Without positions the clock runs on the session time of the timing screens, which come about
// every 500 ms of wall time: it trails the newest by a little more than one such step.
const BLIND_LAG_MS = 1000;
const BLIND_LAG_PER_PACE_MS = 600;
const TRIM_SLACK_MS = 1000;
// The session clock takes a later offset at once only beyond this; within it, it glides.
const SESSION_SNAP_MS = 2000;

export interface Mark {
  at: number;
  pace: number;
  paused: boolean;
  wall: number;
  run: number | null;
}

type Obj = Record<string, any>;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown) => (typeof v === "string" ? v : "");

export function nearestStep(rate: number): number {
  let best = STEPS[0];
  let bd = Infinity;
  for (const s of STEPS) {
    const d = Math.abs(Math.log(s / rate));
    if (d < bd - 1e-12) (bd = d), (best = s);
  }
  return best;
}

export class LiveSessionStore {
  // run identity
  run: number | null = null;
  minRun = Infinity;
  resets = 0;
  status: Obj = { running: false };
  live = false;
  livePath: string | null = null;
  mirrored = false;
  disposed = false;
  lost = false;
  private rejoined = false;
  // drivers and samples
  drivers = new Map<string, Driver>();
  samples = new Map<string, Series>();
  // car data as sent: a car's entry is [rpm, km/h, gear, throttle, brake]
  readings = new SampleLog<unknown>();
  driveSeen = false;
  newest = -Infinity;
  first = Infinity;
  heard = -Infinity;
  sessionAt = Number.NaN;
  // clock
  clock = Number.NaN;
  lead = 0;
  pace = 1;
  speed = 1;
  paused = false;
  over = 0;
  delayMs = 0;
  glide = 0;
  drawPace = 0;
  frame = Number.NaN;
  epoch = 0;
  warming = false;
  asked = false;
  // The session has no positions: the clock runs on the session time the feed reports, with
  // sessionAt the UTC base read from the session clock's stamps (0 until one came).
  blind = false;
  target: number | null = null;
  held: Held[] = [];
  rate: { wall: number; feed: number } | null = null;
  mark: Mark | null = null;
  steered: Mark | null = null;
  inSync = true;
  waitedFrom = Number.NaN;
  timingSeen = false;
  screen: Obj | null = null;
  // attachments set by views
  lapTiming: { splits?: unknown; cuts?: unknown[] } | null = null;
  trust: unknown = null;
  track: TrackView | null;
  // change signal
  version = 0;
  panelsVersion = 0;
  metricsTick = 0;
  provisionalLap: number | null = null;
  // laps, tones and gaps
  readonly book = new LapBook();
  gapLines = new Map<string, [number, number][]>();
  trackGap = new Map<string, number>();
  front: { car: string; p: number } | null = null;
  edge: [number, number][] = [];
  drawn = new Map<string, number>();
  behind = new Map<string, number>();
  smooth = new Map<string, number>();
  pend = new Map<string, number>();
  gapAt = Number.NaN;

  private readonly client: ServiceClient;
  private readonly env: StoreEnv;
  private readonly listeners = new Set<() => void>();
  private readonly offs: (() => void)[] = [];
  private framed = false;
  private lastTick = -Infinity;
  private stopTicker: () => void;
  private inPitMemo = new WeakMap<object, boolean>();
  // The session clock shown, and the clock and epoch it was last moved at.
  private shown = Number.NaN;
  private shownClock = Number.NaN;
  private shownEpoch = -1;
  // What the feed has said besides positions: the run's end, and the latest session time.
  private endHeard = false;
  private heardSession = -Infinity;
  private heardFirst = Infinity;
  // The UTC base read from the session clock's stamps, and the last stamp's text.
  private utcBase = Number.NaN;
  private stampText = "";

  constructor(client: ServiceClient, track?: unknown, env: Partial<StoreEnv> = {}) {
    this.client = client;
    this.env = { ...defaultEnv(), ...env };
    this.track = asTrack(track);
    const on = (ev: string, fn: (p: Obj) => void) =>
      this.offs.push(
        client.on(ev, (p) => {
          if (this.disposed) return;
          try {
            fn(obj(p));
          } catch (e) {
            report(e);
          }
        }),
      );
    // The first list names the cars at once (the tower can show them while the replay warms up);
    // later ones keep their place among the updates.
    on("drivers", (p) => this.accept(p, "drivers") && (this.drivers.size === 0 ? this.setDrivers(p.drivers) : this.later(() => this.setDrivers(p.drivers))));
    on("lap_completed", (p) => {
      if (!this.accept(p, "lap_completed")) return;
      const l = asLap(p);
      if (!l) return;
      if (l.t_end !== null) this.heardAt(l.t_end);
      this.later(() => this.lap(l), l.t_end);
    });
    on("positions", (p) => this.accept(p, "positions") && this.positions(p));
    on("car_data", (p) => this.accept(p, "car_data") && this.carData(p));
    on("live_ended", (p) => {
      if (!this.accept(p, "live_ended")) return;
      this.endHeard = true;
      this.later(() => ((this.status = p), this.bump()));
    });
    on("timing", (p) => {
      if (!this.accept(p, "timing")) return;
      this.timingSeen = true;
      if (finite(p.t)) this.heardAt(p.t);
      this.later(() => this.applyScreen(p), finite(p.t) ? p.t : undefined);
    });
    on("metrics_updated", (p) => {
      if (!this.accept(p, "metrics_updated")) return;
      if (!Array.isArray(p.levels) || !p.levels.includes("driver")) return;
      this.metricsTick++;
      if (p.final === true) this.provisionalLap = null;
      else if (p.provisional === true && finite(p.lap)) this.provisionalLap = p.lap;
      this.panelsVersion++;
      this.bump();
    });
    on("display.clock", (p) => this.sync(p));
    this.offs.push(
      client.onClose(() => {
        this.lost = true;
        this.inSync = false;
        this.bump();
      }),
    );
    this.stopTicker = this.env.every(250, () => {
      const now = this.env.now();
      if (now - this.lastTick >= 100) this.tick(now);
    });
  }

  // --- change notification ---
  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  getVersion = (): number => this.version;

  bump(): void {
    this.version++;
    if (this.framed || this.disposed) return;
    this.framed = true;
    this.env.frame(() => {
      this.framed = false;
      for (const cb of [...this.listeners]) {
        try {
          cb();
        } catch (e) {
          report(e);
        }
      }
    });
  }

  // --- run control ---
  private call(method: string, params: object = {}): Promise<any> {
    return this.client.call(method, params);
  }

  start(source: string, at: { ms?: number; lap?: number } | null, speed: number): Promise<void> {
    this.paused = false;
    this.speed = this.pace = speed;
    return this.begin(source, at, false);
  }

  follow(source: string): Promise<void> {
    this.paused = false;
    this.speed = this.pace = 1;
    return this.begin(source, null, true);
  }

  private begin(source: string, at: { ms?: number; lap?: number } | null, follow: boolean): Promise<void> {
    return queued(this.client, async () => {
      this.minRun = Infinity;
      this.run = null;
      const stopped = obj(await this.call("live.stop", {}));
      this.minRun = (finite(stopped.run) ? stopped.run : 0) + 1;
      this.live = follow;
      this.livePath = null;
      this.reset();
      const mine = this.resets;
      let target: number | null = null;
      if (at && finite(at.ms)) target = at.ms;
      else if (at && finite(at.lap)) target = this.track?.laps.find((l) => l[0] === at.lap)?.[1] ?? null;
      this.target = target;
      this.warming = target !== null;
      await this.call("subscribe", { events: EVENTS });
      const params = follow
        ? { source, follow: true }
        : target === null
          ? { source, speed: this.speed }
          : { source, speed: WARM_SPEED, skip_to: Math.round(Math.max(0, target - SKIP_BEFORE_MS)) };
      const st = obj(await this.call("live.start", params));
      if (mine !== this.resets) return;
      // Taken even when disposed meanwhile: the queued stop of `dispose` needs the run's id.
      this.run = finite(st.run) ? st.run : null;
      this.status = st;
      if (this.disposed) return;
      this.bump();
      const d = obj(await this.call("live.drivers", {}).catch(() => null));
      if (mine === this.resets && Array.isArray(d.drivers)) this.setDrivers(d.drivers);
      if (follow && !this.screen) {
        const t = await this.call("live.timing", {}).catch(() => null);
        if (mine === this.resets && !this.screen && t && typeof t === "object") this.applyScreen(obj(t));
      }
    });
  }

  // Again over a display's new connection (its client passes calls and events to whichever socket
  // is open): the same run goes on where it stood, with the drivers and laps it missed asked again.
  mirror(status: Obj): Promise<void> {
    this.mirrored = true;
    const again = this.lost && this.run !== null && obj(status).run === this.run;
    this.lost = false;
    // the clock stood while the connection was down: the desk's next mark is taken at once
    if (again) this.rejoined = true;
    return queued(this.client, async () => {
      await this.call("subscribe", { events: EVENTS });
      this.adopt(status);
      if (again) this.fetchRun();
    });
  }

  adopt(status: unknown): void {
    const s = obj(status);
    if (!finite(s.run)) {
      this.status = s;
      this.bump();
      return;
    }
    if (s.run === this.run) {
      this.status = s;
      if (finite(s.speed)) {
        if (this.warming && s.speed < WARM_SPEED) {
          this.warming = false;
          this.speed = this.pace = s.speed;
        } else if (s.speed < this.pace) this.setSpeed(s.speed);
      }
      this.paused = s.paused === true;
      this.bump();
      return;
    }
    this.minRun = this.run = s.run;
    this.live = s.follow === true;
    this.reset();
    this.status = s;
    if (finite(s.skip_to) && finite(s.speed) && s.speed >= WARM_SPEED) {
      this.warming = true;
      this.target = s.skip_to + SKIP_BEFORE_MS;
      this.speed = this.pace = 1;
    } else if (finite(s.speed)) this.speed = this.pace = s.speed;
    this.fetchRun();
  }

  // The run's drivers and its laps so far (the book takes only the laps it lacks); live, the
  // timing screen too while none came.
  private fetchRun(): void {
    const run = this.run;
    const mine = this.resets;
    const same = () => !this.disposed && this.run === run && this.resets === mine;
    this.call("live.drivers", {})
      .then((d) => same() && Array.isArray(obj(d).drivers) && this.setDrivers(obj(d).drivers))
      .catch(() => undefined);
    this.call("live.laps", {})
      .then((r) => {
        const o = obj(r);
        if (same() && (o.run === undefined || o.run === run)) {
          this.book.backfill(o.laps, this.clock);
          this.panelsVersion++;
          this.bump();
        }
      })
      .catch(() => undefined);
    if (this.live)
      this.call("live.timing", {})
        .then((t) => same() && !this.screen && t && this.applyScreen(obj(t)))
        .catch(() => undefined);
  }

  setSpeed(speed: number): Promise<void> {
    if (!finite(speed) || speed <= 0) return Promise.resolve();
    const wasWarmingUnasked = this.warming && !this.asked;
    this.applySpeed(speed);
    if (this.mirrored || wasWarmingUnasked) return Promise.resolve();
    return queued(this.client, () => this.call("live.speed", { speed })).then(() => undefined, unlessNoRun);
  }

  private applySpeed(speed: number): void {
    if (speed < this.pace && this.playing && !this.paused) {
      const base = this.blind ? BLIND_LAG_MS + BLIND_LAG_PER_PACE_MS * speed : this.baseLag(speed);
      this.over = Math.max(0, this.newest - this.clock - base);
      this.pace = speed;
    }
    this.speed = speed;
    this.bump();
  }

  pause(paused: boolean): Promise<void> {
    if (this.mirrored) return Promise.resolve();
    this.paused = paused;
    this.bump();
    if (this.status.running !== true) return Promise.resolve();
    return queued(this.client, () => this.call("live.pause", { paused })).then(() => undefined, unlessNoRun);
  }

  async refresh(): Promise<void> {
    const s = obj(await this.call("live.status", {}));
    if (this.run !== null && s.run === this.run) {
      this.status = s;
      this.bump();
    }
  }

  async metrics(params: object): Promise<unknown> {
    if (this.run === null) return null;
    const run = this.run;
    const resets = this.resets;
    const r = await this.call("live.metrics", params);
    return this.run === run && this.resets === resets && !this.disposed ? r : null;
  }

  // Any other engine call a card makes (race control, radio): the answer as it comes; the
  // caller checks it still belongs to the run it asked for.
  ask(method: string, params: object = {}): Promise<unknown> {
    return this.call(method, params);
  }

  setDelay(ms: number): void {
    if (!finite(ms)) return;
    const v = Math.min(90000, Math.max(0, Math.round(ms)));
    if (v === this.delayMs) return;
    const d = this.glide + v - this.delayMs;
    this.delayMs = v;
    this.glide = 0;
    if (this.playing) {
      if (Math.abs(d) <= 3000) this.glide = d;
      else {
        this.hold(this.lag());
        this.epoch++;
      }
    }
    this.bump();
  }
  get delay(): number {
    return this.delayMs;
  }
  get delayNow(): number {
    return this.delayMs - this.glide;
  }

  steer(mark: { at: number; pace?: number; paused?: boolean } | null): void {
    this.steered = mark && finite(mark.at)
      ? { at: mark.at, pace: finite(mark.pace) ? mark.pace : 1, paused: mark.paused === true, wall: this.env.now(), run: this.run }
      : null;
  }

  clockMark(): { run: number; at: number; pace: number; paused: boolean } | null {
    const now = this.env.now();
    // a display's clock runs on positions; a session without them gives it no mark
    if (this.blind || this.mirrored || this.run === null || !this.playing || !(now - this.frame <= 1500)) return null;
    // the pace the clock moves at now (its catch-up included), which the displays carry it on at
    return { run: this.run, at: Math.min(this.clock + (now - this.frame) * this.drawPace, this.newest), pace: this.paused ? this.pace : this.drawPace, paused: this.paused };
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopTicker();
    for (const off of this.offs) off();
    this.offs.length = 0;
    if (this.mirrored) return;
    // Queued behind a start still on its way, whose run is known by the time this runs.
    queued(this.client, async () => {
      const run = this.run;
      const s = obj(await this.call("live.status", {}));
      if (run !== null && s.running === true && s.run === run) await this.call("live.stop", {});
    }).catch(() => undefined);
  }

  // --- events ---
  private accept(p: Obj, method: string): boolean {
    const run = p.run;
    if (!finite(run) || run < this.minRun || (this.run !== null && run !== this.run)) return false;
    if (this.live && typeof p.path === "string" && p.path !== this.livePath && p.path !== "live" && !(method === "timing" && p.waiting === true)) {
      if (this.livePath !== null) this.reset();
      this.livePath = p.path;
    }
    return true;
  }

  // The session time the feed has reached; without positions it moves the clock's newest.
  private heardAt(t: number): void {
    if (t > this.heardSession) this.heardSession = t;
    if (t < this.heardFirst) this.heardFirst = t;
    if (!this.blind) return;
    this.heard = this.env.now();
    const at = this.heardSession + this.sessionAt;
    if (at > this.newest) this.newest = at;
    if (this.playing) {
      const L = this.lag();
      const r = this.newest - this.clock;
      if (Math.abs(r - L) > L) this.hold(L);
      else this.lead += (r - this.lead) * 0.1;
    }
  }

  // No positions came: the clock takes the feed's session time from here on, starting a lag
  // behind the newest heard; what comes is taken at once, as there are no cars to wait for.
  private goBlind(): void {
    this.blind = true;
    this.sessionAt = finite(this.utcBase) ? this.utcBase : 0;
    this.newest = this.heardSession + this.sessionAt;
    this.first = (finite(this.heardFirst) ? this.heardFirst : this.heardSession) + this.sessionAt;
    this.heard = this.env.now();
    this.epoch++;
    this.bump();
  }

  // A new session clock stamp (UTC) with the session time of the screen it first came on gives the
  // UTC base; that screen's time can only be later than the stamp's own, so the largest base read
  // is the closest. Without positions the clock and its marks move with it, the session time
  // shown stays.
  private noteStamp(p: Obj): void {
    const text = str(obj(obj(p.session).clock).utc);
    if (text !== "" && text !== this.stampText && finite(p.t)) {
      this.stampText = text;
      const base = Date.parse(text) - p.t;
      if (finite(base) && !(base <= this.utcBase)) this.utcBase = base;
    }
    if (this.blind && finite(this.utcBase) && this.utcBase !== this.sessionAt) this.rebase(this.utcBase);
  }

  private rebase(base: number): void {
    const d = base - this.sessionAt;
    this.sessionAt = base;
    this.newest += d;
    this.first += d;
    this.clock += d;
    this.shown = this.shownClock = Number.NaN;
    if (finite(this.gapAt)) this.gapAt += d;
  }

  private later(apply: () => void, t?: number | null): void {
    if (this.blind) {
      apply();
      return;
    }
    // Once positions are in, the clock starts at the next tick (or follows a mark): an update
    // taken at once in between, as when warming has just ended, would show ahead of it.
    if (!this.playing && !this.warming && !this.hasPositions) {
      apply();
      return;
    }
    // Filed at its own feed time even when the positions have not got there yet: capped at the
    // newest sample, a lap would show while the cars on screen are still short of the line.
    // `reach` lets such updates go once the feed has gone quiet with the clock at its end.
    // The session time is kept and an update goes when the session clock reaches it: the offset
    // read from each positions message jitters, by seconds at 50× while warming. Updates with
    // a session time keep its order whatever offset each was filed under.
    const session = finite(t) && finite(this.sessionAt) ? t : null;
    const at = session !== null ? session + this.sessionAt : this.newest;
    fileHeld(this.held, at, session, apply);
  }

  // With the clock at the newest positions and none for 2 s, the updates held go only when the
  // feed has ended or has gone on without positions by 2 s of session time: an engine or a
  // socket that stalls for a while says nothing at all, and its laps must wait for the cars.
  private feedMovedOn(): boolean {
    return this.endHeard || this.heardSession - (this.newest - this.sessionAt) >= QUIET_END_MS;
  }

  // The session clock shown follows clock − sessionAt but never steps back with the offset's
  // jitter: it runs with the clock, taking at most half of each step to close on the offset
  // read (an offset later by more than 2 s is taken at once). Only a clock jump (a new epoch)
  // or the clock itself moving back takes it back.
  private showSession(): void {
    const target = this.clock - this.sessionAt;
    if (!finite(target)) return;
    const step = this.clock - this.shownClock;
    if (!finite(this.shown) || this.epoch !== this.shownEpoch || !finite(step)) this.shown = target;
    else if (step <= 0) this.shown += step;
    else {
      const err = target - (this.shown + step);
      this.shown = err > SESSION_SNAP_MS ? target : this.shown + step + Math.max(-0.5 * step, Math.min(0.5 * step, err));
    }
    this.shownClock = this.clock;
    this.shownEpoch = this.epoch;
  }

  private reach(): void {
    this.showSession();
    const stalled = this.clock >= this.newest && this.quietMs >= QUIET_END_MS && this.feedMovedOn();
    const upTo = stalled ? Infinity : this.clock;
    const upToSession = stalled ? Infinity : this.shown;
    const n = dueCount(this.held, upTo, upToSession);
    if (n === 0) return;
    applyAll(this.held.splice(0, n));
  }

  setDrivers(list: unknown): void {
    if (!Array.isArray(list)) return;
    this.drivers = asDrivers(list);
    this.panelsVersion++;
    this.bump();
  }

  private applyScreen(p: Obj): void {
    if (!samePanels(this.screen, p)) this.panelsVersion++;
    this.noteStamp(p);
    this.screen = p;
    if (this.book.setDeleted(obj(obj(p.session).control).deleted)) this.panelsVersion++;
    this.bump();
  }

  private lap(l: Lap): void {
    const front = this.front;
    if (front && front.car === l.driver) {
      const k = Math.round(l.lap - front.p);
      if (k !== 0) {
        front.p += k;
        for (const e of this.edge) e[0] += k;
        for (const line of this.gapLines.values()) for (const pt of line) pt[0] += k;
      }
    }
    this.book.add(l, this.clock);
    this.panelsVersion++;
    this.bump();
  }

  private positions(p: Obj): void {
    const list = Array.isArray(p.samples) ? p.samples : [];
    if (this.blind && list.length > 0) this.leaveBlind();
    const firstEver = !this.hasPositions;
    this.heard = this.env.now();
    let listNewest = -Infinity;
    let lastT = Number.NaN;
    for (const s of list) {
      if (!Array.isArray(s)) continue;
      const t = typeof s[0] === "string" ? feedTime(s[0]) : Number.NaN;
      lastT = t;
      if (!finite(t)) continue;
      const cars = obj(s[1]);
      const keys = Object.keys(cars);
      for (let j = 0; j < keys.length; j++) {
        const d = keys[j];
        const v = cars[d];
        if (!Array.isArray(v) || !finite(v[0]) || !finite(v[1])) continue;
        let arr = this.samples.get(d);
        if (!arr) this.samples.set(d, (arr = new Series()));
        if (t <= arr.lastT) continue;
        arr.push(t, v[0], v[1], finite(v[2]) ? v[2] : 0);
      }
      if (t > listNewest) listNewest = t;
      if (t < this.first) this.first = t;
    }
    if (finite(lastT) && finite(p.t)) this.sessionAt = lastT - p.t;
    if (listNewest > this.newest) this.newest = listNewest;
    // Samples older than the kept span go a second's worth at a time, never fewer than two kept.
    if (finite(listNewest))
      for (const arr of this.samples.values()) {
        if (arr.length <= 2 || arr.t(0) >= listNewest - KEEP_MS - TRIM_SLACK_MS) continue;
        arr.drop(Math.min(arr.length - 2, arr.after(listNewest - KEEP_MS - 0.5)));
      }
    if (this.live) this.measure();
    if (this.playing && !this.markInForce()) {
      const L = this.lag();
      const r = this.newest - this.clock;
      if (Math.abs(r - L) > L) this.hold(L);
      else this.lead += (r - this.lead) * 0.1;
    }
    if (firstEver && this.hasPositions) this.bump();
  }

  private carData(p: Obj): void {
    const list = Array.isArray(p.samples) ? p.samples : [];
    let newest = -Infinity;
    for (const s of list) {
      if (!Array.isArray(s)) continue;
      const t = typeof s[0] === "string" ? feedTime(s[0]) : Number.NaN;
      if (!finite(t)) continue;
      newest = Math.max(newest, t);
      // Samples out of order are dropped whole; entries are checked when read.
      if (t <= this.readings.lastT) continue;
      const cars = obj(s[1]);
      this.readings.push(t, cars);
      if (!this.driveSeen)
        for (const d in cars)
          if (asReading(t, cars[d])) {
            this.driveSeen = true;
            break;
          }
    }
    if (!finite(newest)) return;
    const log = this.readings;
    if (log.length > 0 && log.time(0) < newest - KEEP_MS - TRIM_SLACK_MS) log.drop(log.after(newest - KEEP_MS - 0.5));
  }

  private sync(p: Obj): void {
    if (!this.mirrored || !finite(p.run) || p.run !== this.run || !finite(p.at)) return;
    const now = this.env.now();
    const engineNow = this.client.serviceNow();
    const transit = engineNow !== null && finite(p.sent) ? Math.min(4000, Math.max(0, engineNow - p.sent)) : 0;
    this.mark = { at: p.at, pace: finite(p.pace) ? p.pace : 1, paused: p.paused === true, wall: now - transit, run: p.run };
  }

  private measure(): void {
    const now = this.env.now();
    if (!this.rate) {
      this.rate = { wall: now, feed: this.newest };
      return;
    }
    const wall = now - this.rate.wall;
    if (wall < 8000) return;
    const rate = (this.newest - this.rate.feed) / wall;
    this.rate = { wall: now, feed: this.newest };
    if (rate > 0 && finite(rate)) this.applySpeed(nearestStep(rate));
  }

  // --- the clock ---
  private baseLag(pace: number): number {
    return 5000 + 1500 + 1500 * pace;
  }

  lag(): number {
    if (this.blind) return BLIND_LAG_MS + BLIND_LAG_PER_PACE_MS * this.pace;
    return this.baseLag(this.pace) + this.over + (this.live ? this.delayMs - this.glide : 0);
  }

  private hold(L: number): void {
    this.clock = this.newest - L;
    this.lead = L;
  }

  private markInForce(): boolean {
    return this.deskTime(this.env.now()) !== null;
  }

  private deskTime(now: number): number | null {
    const m = this.mirrored ? this.mark : this.steered;
    if (!m || m.run !== this.run || now - m.wall > MARK_MS) return null;
    return m.at + (m.paused ? 0 : (now - m.wall) * m.pace);
  }

  tick(now: number): void {
    if (this.disposed) return;
    try {
      this.step(now);
    } catch (e) {
      report(e);
    }
  }

  private step(now: number): void {
    const dt = finite(this.frame) ? Math.max(0, now - this.frame) : 0;
    const n = Math.min(dt, 1000);
    const r = this.paused ? 0 : n;
    this.frame = now;
    this.lastTick = now;
    if ((this.mirrored || (this.steered && !this.paused)) && this.follows(now, n)) return;
    this.pace += (this.speed - this.pace) * (1 - Math.exp(-r / 1500));
    this.over = Math.max(0, this.over - r * this.pace * 0.1);
    if (!this.fed) {
      // the feed ran 30 s past the chosen time, or to its end, without a position
      if (this.warming) {
        if (!this.asked && this.target !== null && (this.heardSession >= this.target + BLIND_MS || this.endHeard)) this.warmedBlind();
      } else if (!this.mirrored && finite(this.heardSession) && (this.endHeard || this.heardSession - this.heardFirst >= BLIND_MS)) this.goBlind();
      if (!this.fed) return;
    }
    let L = this.lag();
    if (!this.playing) {
      if (this.warming) {
        if (this.newest - this.first >= SKIP_BEFORE_MS + L && !this.asked) {
          this.asked = true;
          const run = this.run;
          const done = () => {
            if (this.run === run) {
              this.warming = false;
              this.bump();
            }
          };
          this.setSpeed(this.speed).then(done, done);
        }
        return;
      }
      const e = this.target !== null && finite(this.sessionAt) ? Math.max(this.first, this.target + this.sessionAt) : this.first;
      if (!this.live && !this.blind) this.over += Math.max(0, this.newest - L - e);
      L = this.lag();
      this.hold(L);
      this.bump();
    }
    const a = Math.min(0.1, Math.max(-0.1, (this.lead - L) / (6000 * this.pace)));
    let o = 0;
    if (this.glide !== 0) {
      const limit = r * this.pace * (this.glide > 0 ? 0.75 : 0.5);
      let step = this.glide * (1 - Math.exp(-r / 700));
      if (Math.abs(this.glide - step) < 1 && Math.abs(this.glide) <= limit) step = this.glide;
      o = Math.max(-limit, Math.min(limit, step));
      this.glide -= o;
      this.lead += o;
    }
    const before = this.clock;
    this.clock = Math.min(this.clock + r * this.pace * (1 + a) - o, this.newest);
    if (n > 0) this.drawPace = this.paused ? 0 : Math.max(0, this.pace * (1 + a) - o / n);
    this.reach();
    this.gaps();
    if (this.clock !== before) this.bump();
  }

  // Positions after all (a session whose cars came late): the clock starts again on them.
  private leaveBlind(): void {
    this.blind = false;
    this.sessionAt = Number.NaN;
    this.newest = -Infinity;
    this.first = Infinity;
    this.clock = Number.NaN;
    this.shown = this.shownClock = Number.NaN;
    this.lead = this.over = 0;
    this.epoch++;
  }

  // A session without positions has no clock to hold updates against: once its feed has run
  // 30 s past the chosen time with none, warming ends, the wanted speed is asked and what was held
  // goes in its order.
  private warmedBlind(): void {
    this.asked = true;
    this.warming = false;
    this.goBlind();
    applyAll(this.held.splice(0));
    this.bump();
    this.setSpeed(this.speed).catch(() => undefined);
  }

  private follows(now: number, dt: number): boolean {
    const steeredOnly = !this.mirrored;
    if (steeredOnly && (this.lost || !this.playing || !this.hasPositions)) return false;
    if (this.mirrored && this.lost) {
      this.inSync = false;
      return true;
    }
    const desk = this.deskTime(now);
    if (desk === null) {
      if (steeredOnly) return false;
      if (!this.playing) {
        if (!finite(this.waitedFrom)) this.waitedFrom = now;
        if (now - this.waitedFrom < 3000) {
          this.inSync = false;
          return true;
        }
      }
      this.inSync = this.playing && this.screenShown();
      return false;
    }
    const u = this.mirrored ? this.newest : Math.max(this.clock, this.newest - 5000);
    const before = this.clock;
    const m = (this.mirrored ? this.mark : this.steered)!;
    if (!this.playing) {
      if (!(desk >= this.first && desk <= this.newest)) {
        this.inSync = false;
        return true;
      }
      this.warming = false;
      this.clock = desk;
      this.lead = this.newest - desk;
      this.epoch++;
    } else {
      const expected = this.clock + (m.paused ? 0 : dt * m.pace);
      const err = desk - expected;
      if (Math.abs(err) > 2000 || this.rejoined) {
        this.rejoined = false;
        const to = Math.min(desk, u);
        if (Math.abs(to - this.clock) > 2000) this.epoch++;
        this.clock = to;
      } else if (m.paused) this.clock = Math.min(desk, u);
      else {
        const lim = dt * 0.5 * Math.max(1, m.pace);
        const c = Math.max(-lim, Math.min(lim, err * (1 - Math.exp(-dt / 800))));
        this.clock = Math.min(expected + c, u);
      }
      this.lead = this.newest - this.clock;
    }
    if (steeredOnly) {
      this.drawPace = dt > 0 ? (this.clock - before) / dt : this.drawPace;
      this.reach();
      this.gaps();
      this.bump();
      return true;
    }
    // between frames the clock is read on at the desk's pace, as the desk reads its own
    this.drawPace = m.paused ? 0 : m.pace;
    this.reach();
    this.gaps();
    const within = Math.abs(desk - this.clock) <= (this.inSync ? 500 : 250);
    this.inSync = within && this.screenShown();
    this.bump();
    return true;
  }

  private screenShown(): boolean {
    return !this.timingSeen || this.screen !== null;
  }

  private gaps(): void {
    gapsUpTo(this);
  }

  // --- reset ---
  reset(): void {
    this.screen = null;
    this.sessionAt = Number.NaN;
    this.shown = this.shownClock = Number.NaN;
    this.endHeard = false;
    this.heardSession = -Infinity;
    this.heardFirst = Infinity;
    this.blind = false;
    this.utcBase = Number.NaN;
    this.stampText = "";
    this.book.clear();
    this.gapLines = new Map();
    this.trackGap = new Map();
    this.front = null;
    this.edge = [];
    this.drawn = new Map();
    this.behind = new Map();
    this.smooth = new Map();
    this.pend = new Map();
    this.gapAt = Number.NaN;
    this.samples = new Map();
    this.readings = new SampleLog();
    this.driveSeen = false;
    this.newest = -Infinity;
    this.first = Infinity;
    this.rate = null;
    this.warming = false;
    this.asked = false;
    this.clock = Number.NaN;
    this.lead = 0;
    this.over = 0;
    this.glide = 0;
    this.held = [];
    this.mark = null;
    this.waitedFrom = Number.NaN;
    this.timingSeen = false;
    this.inSync = true;
    this.epoch++;
    this.resets++;
    this.metricsTick++;
    this.panelsVersion++;
    this.bump();
  }

  // A recorded sample taken in at once, as the card previews draw it: drivers, laps, positions
  // and the timing screen, run 0, the clock at the newest sample and paused.
  loadSample(sample: { drivers: unknown; laps: readonly unknown[]; timing: unknown; positions: readonly unknown[] }): void {
    this.reset();
    this.run = 0;
    this.minRun = 0;
    this.setDrivers(sample.drivers);
    for (const p of sample.positions) this.positions(obj(p));
    for (const raw of sample.laps) {
      const l = asLap(raw);
      if (l) this.book.add(l, this.newest);
    }
    this.applyScreen(obj(sample.timing));
    this.clock = this.newest;
    this.paused = true;
    this.bump();
  }

  // --- readers ---
  get time(): number {
    return this.clock;
  }
  get timeNow(): number {
    if (!this.playing || this.paused) return this.clock;
    return Math.min(this.clock + (this.env.now() - this.frame) * this.drawPace, this.newest);
  }
  // The session time shown: clock − sessionAt, smoothed so the offset's jitter never takes it
  // back (see showSession); right after a jump, until the next tick, the jumped clock's.
  get sessionTime(): number {
    if (!this.playing) return Number.NaN;
    return this.epoch === this.shownEpoch && finite(this.shown) ? this.shown : this.clock - this.sessionAt;
  }
  get playing(): boolean {
    return finite(this.clock);
  }
  get headroom(): number {
    return Math.max(0, this.newest - this.timeNow - 5000);
  }
  get synced(): boolean {
    return !this.mirrored || this.inSync;
  }
  get finished(): boolean {
    return this.status.ended === "end";
  }
  get runId(): number | null {
    return this.run;
  }
  get quietMs(): number {
    return this.env.now() - this.heard;
  }
  get hasPositions(): boolean {
    return !this.blind && this.newest > -Infinity;
  }
  // The clock has a feed to run on: positions, or the session time of a session without them.
  private get fed(): boolean {
    return this.newest > -Infinity;
  }
  get hasDrive(): boolean {
    return this.driveSeen;
  }
  get laps(): Map<string, Lap> {
    return this.book.laps;
  }

  line(driver: string): Obj | null {
    return screenLine(this.screen, driver);
  }
  stop(driver: string): unknown {
    return this.line(driver)?.stop ?? null;
  }
  pitOut(driver: string): boolean {
    return this.line(driver)?.pit_out === true;
  }
  stopped(driver: string): boolean {
    return this.line(driver)?.stopped === true;
  }
  inPit(driver: string): boolean {
    const l = this.line(driver);
    if (!l) return false;
    if (l.in_pit === true) return true;
    const memo = this.inPitMemo.get(l);
    if (memo !== undefined) return memo;
    const v = pitBySegments(l);
    this.inPitMemo.set(l, v);
    return v;
  }
  isOut(driver: string): boolean {
    const l = this.line(driver);
    if (l && (l.retired === true || l.stopped === true || l.knocked_out === true)) return true;
    if (this.inPit(driver)) return false;
    if (this.hasPositions) {
      const arr = this.samples.get(driver);
      const at = this.playing ? this.clock : this.newest;
      if (!arr || arr.length === 0 || at - arr.lastT > OUT_QUIET_MS) return true;
    }
    const lap = this.book.laps.get(driver);
    return lap !== undefined && lap.t_end !== null && this.book.lapEnd - lap.t_end > OUT_LAPS_MS;
  }
  gone(driver: string): boolean {
    return this.isOut(driver) || this.inPit(driver);
  }
  // A car's kept positions as a list (made on each call: the store keeps them as rows).
  fixes(driver: string): Fix[] {
    return fixesOf(this.samples.get(driver));
  }

  positionAt(driver: string, t: number): { x: number; y: number } | null {
    return positionIn(this.samples.get(driver), t);
  }

  drive(driver: string, t = this.clock): Reading | null {
    return readingAt(this.readings, driver, t);
  }

  fractionAt(driver: string, t: number): number | null {
    const pts = this.track?.points;
    if (!pts || pts.length < 2) return null;
    const p = this.positionAt(driver, t);
    if (!p) return null;
    const i = nearest(pts, p.x, p.y, this.drawn.get(driver));
    this.drawn.set(driver, i);
    return fractionAt(pts, i, p.x, p.y);
  }
  share(driver: string): number | null {
    return this.playing ? this.fractionAt(driver, this.clock) : null;
  }

  order(): string[] {
    return screenOrder(this.screen, this.drivers);
  }
  leaderLap(): number {
    return this.book.leaderLap();
  }
  totalLaps(): number | null {
    if (this.live) {
      const t = screenLaps(this.screen);
      return finite(t) ? t : null;
    }
    const laps = this.track?.laps;
    if (laps && laps.length > 0) return laps[laps.length - 1][0];
    // no lap table (a circuit without positions): the feed's own lap count
    const t = screenLaps(this.screen);
    return finite(t) && t > 0 ? t : null;
  }
  tyre(driver: string) {
    return this.book.tyre(driver);
  }
  bestLap(driver?: string): number | null {
    const v = driver === undefined ? this.book.best.lap : this.book.pb.get(driver)?.lap;
    return finite(v) ? v : null;
  }
  bestSplit(driver?: string): [number | null, number | null] | null {
    if (driver === undefined) {
      const l = this.book.latestBest();
      return l ? [l.s1, l.s2] : null;
    }
    return this.book.pb.get(driver)?.split ?? null;
  }
  get hasReference(): boolean {
    return this.book.referenced;
  }
  control(): Obj | null {
    const c = obj(this.screen?.session).control;
    return c && typeof c === "object" ? c : null;
  }
  profile(): Profile {
    return sessionProfile(this.screen?.session, this.screen?.path ?? this.livePath ?? this.status.path);
  }

  rows(profile: Profile = this.profile(), byLeader = false): Row[] {
    if (this.screen) return screenRows(this.screen, profile, byLeader);
    return ownRows(this.order(), this.book, this, byLeader);
  }

  // --- gaps to the leader along the track ---
  sampleGaps(t: number): void {
    sampleGaps(this, t);
  }
}
