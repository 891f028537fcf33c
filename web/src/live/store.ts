// The model of one live run behind every live view: it drives the run through the engine, takes
// in the run's events and runs on a display clock (./clock) that trails the newest positions by a
// buffer, so laps, driver lists and timing screens show when the cars on screen reach them. A
// plain object with a change counter, read through useSyncExternalStore.
import type { ServiceClient } from "../service/client";
import { DisplayClock, SKIP_BEFORE_MS, nearestStep, type Mark } from "./clock";
import { EVENTS, defaultEnv, queued, report, unlessNoRun, type StoreEnv } from "./engine";
import { asDrivers, asReading, feedTime, fixesOf, positionIn, readingAt, type Driver, type Fix, type Reading } from "./feed";
import { gapsUpTo, sampleGaps } from "./gaps";
import { LapBook, asLap, type Lap } from "./laps";
import { sessionProfile, type Profile } from "./profile";
import { ownRows, screenRows, type Row } from "./rows";
import { SampleLog, Series } from "./series";
import { pitBySegments, samePanels, screenLaps, screenLine, screenOrder } from "./timingScreen";
import { asTrack, fractionAt, nearest, type TrackView } from "./track";

// Callers read these from the store, as they always did.
export { EVENTS, feedTime, nearestStep };
export type { Driver, Fix, Mark, Reading, StoreEnv };

const KEEP_MS = 120000;
const WARM_SPEED = 50;
const OUT_QUIET_MS = 20000;
const OUT_LAPS_MS = 240000;
const TRIM_SLACK_MS = 1000;

type Obj = Record<string, any>;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});

export class LiveSessionStore extends DisplayClock {
  // run identity (the run itself, and whether it is live or mirrored, are the clock's)
  minRun = Infinity;
  resets = 0;
  status: Obj = { running: false };
  livePath: string | null = null;
  // drivers and samples
  drivers = new Map<string, Driver>();
  samples = new Map<string, Series>();
  // car data as sent: a car's entry is [rpm, km/h, gear, throttle, brake]
  readings = new SampleLog<unknown>();
  driveSeen = false;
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

  private readonly client: ServiceClient;
  private readonly listeners = new Set<() => void>();
  private readonly offs: (() => void)[] = [];
  private framed = false;
  private stopTicker: () => void;
  private inPitMemo = new WeakMap<object, boolean>();

  constructor(client: ServiceClient, track?: unknown, env: Partial<StoreEnv> = {}) {
    super({ ...defaultEnv(), ...env });
    this.client = client;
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

  // A desk's mark, as a display hears it: its wall time moved back by the message's transit.
  private sync(p: Obj): void {
    if (!this.mirrored || !finite(p.run) || p.run !== this.run || !finite(p.at)) return;
    const now = this.env.now();
    const engineNow = this.client.serviceNow();
    const transit = engineNow !== null && finite(p.sent) ? Math.min(4000, Math.max(0, engineNow - p.sent)) : 0;
    this.mark = { at: p.at, pace: finite(p.pace) ? p.pace : 1, paused: p.paused === true, wall: now - transit, run: p.run };
  }

  // --- what the clock asks of the store ---
  protected screenShown(): boolean {
    return !this.timingSeen || this.screen !== null;
  }

  protected gaps(): void {
    gapsUpTo(this);
  }

  // --- reset ---
  reset(): void {
    this.resetClock();
    this.screen = null;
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
    this.timingSeen = false;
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
  get finished(): boolean {
    return this.status.ended === "end";
  }
  get runId(): number | null {
    return this.run;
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
