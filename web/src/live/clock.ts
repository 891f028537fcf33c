// The display clock a live store runs on: it trails the newest positions by a buffer (without
// positions, the session time heard), eases speed changes and catches up, follows a desk's mark
// on a display, and holds each update until the clock reaches it. The store built on it takes the
// feed in and says when it changed, asks the engine's speed, samples the gaps and tells whether
// its timing screen is in.
import { report, type StoreEnv } from "./engine";
import { applyAll, dueCount, fileHeld, type Held } from "./held";

export const SKIP_BEFORE_MS = 6000;
const MARK_MS = 4000;
const STEPS = [1, 2, 5, 10, 20, 50];
const QUIET_END_MS = 2000;
// How far past a chosen start the feed runs without a position before the session is taken to
// have none: far beyond the lag of a session's first positions behind its timing.
const BLIND_MS = 30000;
// Without positions the clock runs on the session time of the timing screens, which come about
// every 500 ms of wall time: it trails the newest by a little more than one such step.
const BLIND_LAG_MS = 1000;
const BLIND_LAG_PER_PACE_MS = 600;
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

export abstract class DisplayClock {
  // the run the clock is for
  run: number | null = null;
  live = false;
  mirrored = false;
  disposed = false;
  lost = false;
  protected rejoined = false;
  // how far the feed has come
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
  // the clock time the gaps to the leader were last sampled at: it moves with the clock's base
  gapAt = Number.NaN;

  protected readonly env: StoreEnv;
  protected lastTick = -Infinity;
  // The session clock shown, and the clock and epoch it was last moved at.
  private shown = Number.NaN;
  private shownClock = Number.NaN;
  private shownEpoch = -1;
  // What the feed has said besides positions: the run's end, and the latest session time.
  protected endHeard = false;
  private heardSession = -Infinity;
  private heardFirst = Infinity;
  // The UTC base read from the session clock's stamps, and the last stamp's text.
  private utcBase = Number.NaN;
  private stampText = "";

  constructor(env: StoreEnv) {
    this.env = env;
  }

  // --- what the store supplies ---
  // Tells the views the store changed.
  abstract bump(): void;
  // Sets the replay's speed, on the engine too.
  abstract setSpeed(speed: number): Promise<void>;
  // The gaps to the leader sampled up to the clock, after each move.
  protected abstract gaps(): void;
  // Whether the timing screen the clock has reached is in (a display is in sync only then).
  protected abstract screenShown(): boolean;

  // A new run, or the same afresh: nothing heard, no clock, nothing held.
  protected resetClock(): void {
    this.sessionAt = Number.NaN;
    this.shown = this.shownClock = Number.NaN;
    this.endHeard = false;
    this.heardSession = -Infinity;
    this.heardFirst = Infinity;
    this.blind = false;
    this.utcBase = Number.NaN;
    this.stampText = "";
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
    this.inSync = true;
    this.epoch++;
  }

  // --- speed, delay and the desk's marks ---
  protected applySpeed(speed: number): void {
    if (speed < this.pace && this.playing && !this.paused) {
      const base = this.blind ? BLIND_LAG_MS + BLIND_LAG_PER_PACE_MS * speed : this.baseLag(speed);
      this.over = Math.max(0, this.newest - this.clock - base);
      this.pace = speed;
    }
    this.speed = speed;
    this.bump();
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

  // --- how far the feed has come, and the updates held until the clock reaches them ---
  // The session time the feed has reached; without positions it moves the clock's newest.
  protected heardAt(t: number): void {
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
  protected noteStamp(p: Obj): void {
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

  protected later(apply: () => void, t?: number | null): void {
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

  // Live, the speed the feed comes at, measured over 8 s or more and taken as the nearest step.
  protected measure(): void {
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

  protected hold(L: number): void {
    this.clock = this.newest - L;
    this.lead = L;
  }

  protected markInForce(): boolean {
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
  protected leaveBlind(): void {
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
}
