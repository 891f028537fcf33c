// The pill's moments: what just happened, derived again from the whole lap history and the
// race-control block on every change, so replays, skips and mirrors tell the same story. Built
// moments are filtered for the followed car and the front of the field, grouped and rate-limited,
// fed once each, and queued for display with fixed holding times.
import type { Lap } from "../live/laps";
import { lapText } from "../live/profile";
import { lossUnder, rejoinAt, type Condition, type Entry } from "../cards/circle";
import { compoundName, compoundPlural } from "../widgets/compounds";
import { badge, MINUS, signedFixed, txt, type Piece } from "./pieces";

export type Family = "race" | "qualifying" | "practice";
export type Prio = 1 | 2;

export type MomentEvent =
  | { type: "fastest"; driver: string; lap: number; time: number; by: number | null; prev: string | null }
  | { type: "top"; driver: string; lap: number; time: number; place: number; by: number }
  | { type: "pit"; driver: string; lap: number; stop: number; place: number | null }
  | { type: "out"; driver: string; lap: number; compound: string | null; fresh: boolean | null; place: number | null }
  | { type: "sector"; driver: string; lap: number; sector: 1 | 2 | 3; time: number; by: number }
  | { type: "cut"; driver: string; lap: number; part: number; place: number; cut: number; into: boolean; gap: number | null; by: string }
  | { type: "pass"; driver: string; passed: string; lap: number; place: number }
  | { type: "duel"; driver: string; ahead: string; lap: number; place: number; gap: number; laps: number }
  | { type: "forecast"; driver: string; ahead: string; lap: number; place: number; gap: number; rate: number; eta: number }
  | { type: "window"; driver: string; lap: number; place: number; rejoin: number; ahead: string | null; behind: string | null; spare: number | null; under: Condition; age: number; compound: string | null }
  | { type: "status"; lap: number; status: "sc" | "vsc" | "red" | "green" }
  | { type: "control"; lap: number | null; driver: string | null; text: string; tone: "penalty" | "deleted" | "note" };

export type MomentType = MomentEvent["type"];

export interface Moment {
  at: number;
  lap: number;
  prio: Prio;
  event: MomentEvent;
  cars: string[];
  place: number | null;
}

export interface Period {
  kind: string;
  from_t: number | null;
  to_t: number | null;
  from_lap: number | null;
  to_lap: number | null;
}
export interface ControlMessage {
  message: string;
  lap: number | null;
  driver: string | null;
}

export interface MomentsInput {
  laps: Iterable<Lap>;
  family: Family;
  total: number | null;
  // cars in each qualifying part: entries[p] of them go through part p
  entries: readonly number[];
  periods: readonly Period[];
  messages: readonly ControlMessage[];
  // the circuit's green pit loss, s
  pitLoss: number;
  followed: string | null;
  // when a message without a lap was first heard (session ms), kept by the caller so it keeps its place
  heard?: Map<string, number>;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const numOr = (v: unknown): number | null => (finite(v) ? v : null);

// The control block's periods and messages, whatever arrives.
export function periodsOf(control: unknown): Period[] {
  const out: Period[] = [];
  for (const p of Array.isArray(obj(control).periods) ? (obj(control).periods as unknown[]) : []) {
    const o = obj(p);
    if (typeof o.kind !== "string") continue;
    out.push({ kind: o.kind, from_t: numOr(o.from_t), to_t: numOr(o.to_t), from_lap: numOr(o.from_lap), to_lap: numOr(o.to_lap) });
  }
  return out;
}
export function messagesOf(control: unknown): ControlMessage[] {
  const out: ControlMessage[] = [];
  for (const m of Array.isArray(obj(control).messages) ? (obj(control).messages as unknown[]) : []) {
    const o = obj(m);
    if (typeof o.message !== "string" || o.message === "") continue;
    const lap = finite(o.lap) && Number.isInteger(o.lap) ? o.lap : null;
    const driver = typeof o.driver === "string" && o.driver !== "" ? o.driver : typeof o.driver === "number" ? String(o.driver) : null;
    out.push({ message: o.message, lap, driver });
  }
  return out;
}

const isPitLap = (l: Lap) => l.pit_in || l.pit_out;
const NEUTRAL = new Set(["sc", "vsc", "red"]);

// Whether a neutralised period covers a lap: by laps, from its first lap to one after its last;
// by time when the period has no laps.
function covers(p: Period, l: Lap): boolean {
  if (p.from_lap !== null) return l.lap >= p.from_lap && l.lap <= (p.to_lap ?? Infinity) + 1;
  if (p.from_t === null || l.t_end === null) return false;
  const start = l.t_start ?? l.t_end;
  return l.t_end >= p.from_t && start <= (p.to_t ?? Infinity);
}

// Race-control texts of interest, by their wording.
export function toneOf(text: string): "penalty" | "deleted" | "note" | null {
  const t = text.toUpperCase();
  if (t.includes("PENALTY") || t.includes("DRIVE THROUGH") || t.includes("STOP AND GO")) return "penalty";
  if (t.includes("DELETED")) return "deleted";
  if (t.includes("UNDER INVESTIGATION") || t.includes("NOTED")) return "note";
  return null;
}
const TRACK_LIMITS = /TIME (\d+:\d{2}\.\d{3}) DELETED - TRACK LIMITS AT TURN (\d+)/i;
// A track-limits deletion's struck time and turn, or null.
export function trackLimits(text: string): { time: string; turn: number } | null {
  const m = TRACK_LIMITS.exec(text);
  return m ? { time: m[1], turn: Number(m[2]) } : null;
}
const CAR_CODE = /\bcar (\d+) \(([a-z]{3})\)/gi;
// "CAR 7 (ABC) TIME …" → "Car 7 (ABC) time …".
export function sentenceCase(text: string): string {
  const low = text.toLowerCase();
  const s = low.length > 0 ? low[0].toUpperCase() + low.slice(1) : low;
  return s.replace(CAR_CODE, (_m, n: string, c: string, at: number) => (at === 0 ? "Car " : "car ") + n + " (" + c.toUpperCase() + ")");
}
const CAR_NUMBER = /\bCAR (\d+)\b/i;

// Least-squares slope of y over 0, 1, 2, …
function slope(ys: readonly number[]): number {
  const n = ys.length;
  const mx = (n - 1) / 2;
  let my = 0;
  for (const y of ys) my += y;
  my /= n;
  let sxy = 0;
  let sxx = 0;
  ys.forEach((y, i) => {
    sxy += (i - mx) * (y - my);
    sxx += (i - mx) * (i - mx);
  });
  return sxx > 0 ? sxy / sxx : 0;
}

// The laps in the order they ended; laps without an end or from before a mirror joined are left out.
export function lapsInOrder(laps: Iterable<Lap>): Lap[] {
  const out: Lap[] = [];
  for (const l of laps) if (finite(l.t_end) && (l as { before_join?: unknown }).before_join !== true) out.push(l);
  return out.sort((a, b) => a.t_end! - b.t_end! || a.driver.localeCompare(b.driver) || a.lap - b.lap);
}

// Each driver's positions by lap end, to ask where a car ran at a moment.
export class PlaceIndex {
  private byCar = new Map<string, { t: number; p: number }[]>();
  constructor(ordered: readonly Lap[]) {
    for (const l of ordered) {
      if (!finite(l.position)) continue;
      let a = this.byCar.get(l.driver);
      if (!a) this.byCar.set(l.driver, (a = []));
      a.push({ t: l.t_end!, p: l.position });
    }
  }
  at(driver: string, t: number): number | null {
    const a = this.byCar.get(driver);
    if (!a || a.length === 0 || a[0].t > t) return null;
    let lo = 0;
    let hi = a.length;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (a[mid].t <= t) lo = mid;
      else hi = mid;
    }
    return a[lo].p;
  }
}

interface DuelRun {
  ahead: string;
  last: number;
  count: number;
  told: boolean;
}
interface Series {
  ahead: string;
  gaps: number[];
  told: boolean;
}

// Every moment of the session so far, in time order.
export function buildMoments(input: MomentsInput, ordered: readonly Lap[] = lapsInOrder(input.laps)): Moment[] {
  return new MomentBuilder().build(input, ordered);
}

// A built moment with its place in the build: laps in the order they ended, then the pushes of
// each lap, then the periods and the messages. Ties in time keep that order however the moments
// were built.
interface Built extends Moment {
  seq: number;
}
interface PendingPass {
  seq: number;
  at: number;
  lap: number;
  driver: string;
  passed: Lap;
  place: number;
}
const SEQ_PER_LAP = 256;

// What the lap-by-lap build knows after the laps so far.
class BuildState {
  readonly key: string;
  seen: Lap[] = [];
  built: Built[] = [];
  pending: PendingPass[] = [];
  readonly latest = new Map<string, Lap>();
  readonly previous = new Map<string, Lap>();
  readonly best = new Map<string, number>();
  fastest: { time: number; driver: string } | null = null;
  readonly sectorBest: (number | null)[] = [null, null, null];
  readonly partBest = new Map<number, Map<string, number>>();
  readonly side = new Map<string, boolean>();
  readonly stops = new Map<string, number>();
  readonly duels = new Map<string, DuelRun>();
  readonly series = new Map<string, Series>();
  // holders of each position by their latest lap
  readonly holders = new Map<number, Set<string>>();
  // each driver's laps by number
  readonly byLap = new Map<string, Map<number, Lap>>();
  readonly win: WindowTracker;
  constructor(readonly input: MomentsInput) {
    this.key = BuildState.keyOf(input);
    this.win = new WindowTracker(input);
  }
  static keyOf(i: MomentsInput): string {
    return [i.family, i.total, i.entries.join(","), i.pitLoss, i.followed, JSON.stringify(i.periods)].join("|");
  }
}

// Builds the moments of a session. Kept across calls it carries on from the laps it has seen when
// the new history only adds laps that end later, so a lap arriving costs that lap, not the
// session; anything else is built afresh. Either way the moments are those of a build over the
// whole history.
export class MomentBuilder {
  private state: BuildState | null = null;

  build(input: MomentsInput, ordered: readonly Lap[] = lapsInOrder(input.laps)): Moment[] {
    let st = this.state;
    if (!st || st.key !== BuildState.keyOf(input) || !this.extends(st, ordered)) st = this.state = new BuildState(input);
    for (let i = st.seen.length; i < ordered.length; i++) this.lap(st, ordered[i], i);
    st.seen = ordered.slice();
    this.resolve(st);
    const out: Built[] = [...st.built, ...this.controlBlock(st, input, ordered)];
    out.sort((a, b) => a.at - b.at || a.seq - b.seq);
    return out.map(({ seq: _seq, ...m }) => m);
  }

  // Whether the laps are the ones seen, in the same order, followed by laps that end no earlier.
  private extends(st: BuildState, ordered: readonly Lap[]): boolean {
    const seen = st.seen;
    if (ordered.length < seen.length) return false;
    for (let i = 0; i < seen.length; i++) if (ordered[i] !== seen[i]) return false;
    const last = seen.length > 0 ? seen[seen.length - 1].t_end! : -Infinity;
    return ordered.length === seen.length || ordered[seen.length].t_end! >= last;
  }

  private lap(st: BuildState, l: Lap, index: number): void {
    const { input } = st;
    const family = input.family;
    const race = family === "race";
    const t = l.t_end!;
    const d = l.driver;
    let k = 0;
    const seq = () => index * SEQ_PER_LAP + Math.min(SEQ_PER_LAP - 1, k++);
    const push = (at: number, lap: number, prio: Prio, event: MomentEvent, cars: string[], place: number | null = null) => {
      let p = place;
      if (p === null)
        for (const c of cars) {
          const q = numOr(st.latest.get(c)?.position);
          if (q !== null && (p === null || q < p)) p = q;
        }
      st.built.push({ at, lap, prio, event, cars, place: p, seq: seq() });
    };
    let laps = st.byLap.get(d);
    if (!laps) st.byLap.set(d, (laps = new Map()));
    laps.set(l.lap, l);
    const prevLap = st.latest.get(d) ?? null;
    this.setLatest(st, l);
    // 1. pit stops and pit exits
    if (race && l.pit_in) {
      const n = (st.stops.get(d) ?? 0) + 1;
      st.stops.set(d, n);
      push(t, l.lap, 2, { type: "pit", driver: d, lap: l.lap, stop: n, place: numOr(l.position) }, [d]);
    }
    if (race && l.pit_out && l.lap > 1)
      push(finite(l.t_start) ? l.t_start : t, l.lap, 2, { type: "out", driver: d, lap: l.lap, compound: l.compound, fresh: l.tyre_new, place: numOr(l.position) }, [d]);
    // 2. fastest laps and personal bests
    const time = l.lap_time;
    if (finite(time) && time > 0 && !isPitLap(l) && !l.deleted) {
      const fastest = st.fastest;
      if (l.overall_best === true && (fastest === null || time < fastest.time)) {
        push(t, l.lap, 1, { type: "fastest", driver: d, lap: l.lap, time, by: fastest ? fastest.time - time : null, prev: fastest && fastest.driver !== d ? fastest.driver : null }, [d]);
        st.fastest = { time, driver: d };
      } else if (!race && l.personal_best === true && fastest !== null && time < (st.best.get(d) ?? Infinity)) {
        let place = 1;
        for (const [o, b] of st.best) if (o !== d && b < time) place++;
        push(t, l.lap, 2, { type: "top", driver: d, lap: l.lap, time, place, by: time - fastest.time }, [d], place);
      }
      if (l.personal_best === true || l.overall_best === true) st.best.set(d, Math.min(st.best.get(d) ?? Infinity, time));
    }
    // 3. sector bests outside races
    if (!race && !l.deleted && !l.pit_out) {
      [l.s1, l.s2, l.s3].forEach((s, i) => {
        if (!finite(s) || s <= 0) return;
        const b = st.sectorBest[i];
        if (b === null) st.sectorBest[i] = s;
        else if (s < b) {
          push(t, l.lap, 2, { type: "sector", driver: d, lap: l.lap, sector: (i + 1) as 1 | 2 | 3, time: s, by: b - s }, [d]);
          st.sectorBest[i] = s;
        }
      });
    }
    // 4. the qualifying cut
    if (family === "qualifying" && finite(l.part) && finite(time) && time > 0 && !isPitLap(l) && !l.deleted) this.cut(st, l, l.part, time, push);
    // 5. on track in a race
    if (race && finite(l.position)) this.onTrack(st, l, prevLap, push, seq);
    if (race && d === input.followed) {
      const m = st.win.at(l, st.latest, st.previous);
      if (m) push(t, l.lap, 2, m, [d], m.place);
    }
  }

  private setLatest(st: BuildState, l: Lap): void {
    const old = st.latest.get(l.driver);
    if (old) {
      st.previous.set(l.driver, old);
      if (finite(old.position)) st.holders.get(old.position)?.delete(l.driver);
    }
    st.latest.set(l.driver, l);
    if (finite(l.position)) {
      let s = st.holders.get(l.position);
      if (!s) st.holders.set(l.position, (s = new Set()));
      s.add(l.driver);
    }
  }

  private holderOf(st: BuildState, pos: number, not: string): Lap | null {
    let pick: Lap | null = null;
    for (const d of st.holders.get(pos) ?? []) {
      if (d === not) continue;
      const l = st.latest.get(d)!;
      if (!pick || l.t_end! > pick.t_end!) pick = l;
    }
    return pick;
  }

  private cut(st: BuildState, l: Lap, part: number, time: number, push: (at: number, lap: number, prio: Prio, e: MomentEvent, cars: string[], place?: number | null) => void): void {
    const size = st.input.entries[part];
    if (!finite(size) || size <= 0) return;
    let bests = st.partBest.get(part);
    if (!bests) st.partBest.set(part, (bests = new Map()));
    const had = bests.get(l.driver);
    if (had !== undefined && time >= had) return;
    bests.set(l.driver, time);
    const order = [...bests].sort((a, b) => a[1] - b[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    order.forEach(([car, bt], i) => {
      const into = i + 1 > size;
      const key = part + "/" + car;
      const was = st.side.get(key);
      st.side.set(key, into);
      if (was === undefined ? !into : was === into) return;
      const other = into ? order[size - 1] : order[size];
      const gap = other ? bt - other[1] : null;
      push(l.t_end!, l.lap, 2, { type: "cut", driver: car, lap: l.lap, part, place: i + 1, cut: size, into, gap, by: l.driver }, car === l.driver ? [car] : [car, l.driver], i + 1);
    });
  }

  private onTrack(st: BuildState, l: Lap, prevLap: Lap | null, push: (at: number, lap: number, prio: Prio, e: MomentEvent, cars: string[], place?: number | null) => void, seq: () => number): void {
    const d = l.driver;
    const pos = l.position!;
    const t = l.t_end!;
    if (prevLap && finite(prevLap.position) && pos < prevLap.position && l.lap > 1 && !isPitLap(l) && !isPitLap(prevLap)) {
      const h = this.holderOf(st, pos, d);
      // The place must be lost on track: the passed car's lap under way at the time ends behind
      // and is no pit lap (a car overtaken while in the pit lane was never passed). Until that
      // lap is in, the pass waits.
      const at = seq();
      if (h && !isPitLap(h) && h.lap >= l.lap - 1) st.pending.push({ seq: at, at: t, lap: l.lap, driver: d, passed: h, place: pos });
    }
    const ahead = pos > 1 ? this.holderOf(st, pos - 1, d) : null;
    const pit = isPitLap(l);
    if (pit) {
      st.duels.delete(d);
      st.series.delete(d);
    }
    const interval = l.interval_s;
    const neutral = st.input.periods.filter((p) => NEUTRAL.has(p.kind));
    const usable = ahead !== null && finite(interval) && !(finite(l.interval_laps) && l.interval_laps > 0) && !pit && l.lap > 1 && !neutral.some((p) => covers(p, l));
    if (!usable) return;
    const a = ahead!.driver;
    // a run of laps within a second of the same car
    let run = st.duels.get(d);
    if (interval < 1) {
      // laps apart (a neutralised lap between) start a new run
      if (!run || run.ahead !== a || run.last !== l.lap - 1) st.duels.set(d, (run = { ahead: a, last: l.lap, count: 0, told: false }));
      run.count++;
      run.last = l.lap;
      if (run.count >= 2 && !run.told) {
        run.told = true;
        push(t, l.lap, 2, { type: "duel", driver: d, ahead: a, lap: l.lap, place: pos - 1, gap: interval, laps: run.count }, [d, a], pos - 1);
      }
    } else st.duels.delete(d);
    // a steady closing on the same car
    let s = st.series.get(d);
    if (!s || s.ahead !== a) st.series.set(d, (s = { ahead: a, gaps: [], told: false }));
    s.gaps.push(interval);
    if (s.gaps.length > 4) s.gaps.shift();
    if (s.gaps.length === 4 && !s.told) {
      const g = s.gaps;
      const gap = g[3];
      const falling = g[0] > g[1] && g[1] > g[2] && g[2] > g[3];
      const rate = -slope(g);
      if (gap > 1 && gap <= 5 && falling && rate >= 0.15 && rate <= 2.5) {
        const eta = Math.ceil((gap - 1) / rate - 1e-9);
        const left = st.input.total !== null ? st.input.total - l.lap : Infinity;
        if (eta <= 6 && left >= eta) {
          s.told = true;
          push(t, l.lap, 2, { type: "forecast", driver: d, ahead: a, lap: l.lap, place: pos - 1, gap, rate, eta }, [d, a], pos - 1);
        }
      }
    }
  }

  // Passes whose passed car's next lap is in: told when it ended behind and off the pit lane.
  private resolve(st: BuildState): void {
    st.pending = st.pending.filter((p) => {
      const next = st.byLap.get(p.passed.driver)?.get(p.passed.lap + 1) ?? null;
      if (!next) return true;
      if (!isPitLap(next) && finite(next.position) && next.position > p.place)
        st.built.push({ at: p.at, lap: p.lap, prio: 2, event: { type: "pass", driver: p.driver, passed: p.passed.driver, lap: p.lap, place: p.place }, cars: [p.driver, p.passed.driver], place: p.place, seq: p.seq });
      return false;
    });
  }

  // 6. and 7.: the control block's periods and messages, worked out again on every build.
  private controlBlock(st: BuildState, input: MomentsInput, ordered: readonly Lap[]): Built[] {
    const out: Built[] = [];
    let n = ordered.length * SEQ_PER_LAP;
    const placeOf = (d: string): number | null => numOr(st.latest.get(d)?.position);
    const push = (at: number, lap: number, prio: Prio, event: MomentEvent, cars: string[]) => {
      let p: number | null = null;
      for (const c of cars) {
        const q = placeOf(c);
        if (q !== null && (p === null || q < p)) p = q;
      }
      out.push({ at, lap, prio, event, cars, place: p, seq: n++ });
    };
    const lapAt = (t: number): number => {
      let m = 0;
      for (const l of ordered) {
        if (l.t_end! > t) break;
        m = Math.max(m, l.lap);
      }
      return m;
    };
    // 6. safety cars, VSCs and red flags
    for (const p of input.periods) {
      if (!NEUTRAL.has(p.kind)) continue;
      if (p.from_t !== null) push(p.from_t, p.from_lap ?? lapAt(p.from_t), 1, { type: "status", lap: p.from_lap ?? lapAt(p.from_t), status: p.kind as "sc" | "vsc" | "red" }, []);
      if (p.to_t !== null) push(p.to_t, p.to_lap ?? lapAt(p.to_t), 1, { type: "status", lap: p.to_lap ?? lapAt(p.to_t), status: "green" }, []);
    }
    // 7. race-control messages of interest
    const newest = ordered.length > 0 ? ordered[ordered.length - 1].t_end! : null;
    const firstEnd = new Map<number, number>();
    for (const l of ordered) if (!firstEnd.has(l.lap)) firstEnd.set(l.lap, l.t_end!);
    input.messages.forEach((m, i) => {
      const tone = toneOf(m.message);
      if (tone === null) return;
      let at: number | null = m.lap !== null ? firstEnd.get(m.lap) ?? null : null;
      if (at === null) {
        const k = i + "\u0000" + m.message;
        at = input.heard?.get(k) ?? newest;
        if (at === null) return;
        input.heard?.set(k, at);
      }
      let driver = m.driver;
      if (driver === null) {
        const c = CAR_NUMBER.exec(m.message);
        if (c) driver = c[1];
      }
      push(at, m.lap ?? lapAt(at), tone === "penalty" ? 1 : 2, { type: "control", lap: m.lap, driver, text: m.message, tone }, driver !== null ? [driver] : []);
    });
    return out;
  }
}

// Pit windows of the followed car: a green window once per stint when a stop now keeps its
// place with a second spare, a cheap stop once per safety car or VSC.
class WindowTracker {
  private age = 0;
  private toldStint = false;
  private toldPeriods = new Set<Period>();
  private readonly cheap: Period[];
  constructor(private readonly input: MomentsInput) {
    this.cheap = input.periods.filter((p) => p.kind === "sc" || p.kind === "vsc");
  }
  at(l: Lap, latest: Map<string, Lap>, previous: Map<string, Lap>): Extract<MomentEvent, { type: "window" }> | null {
    if (l.pit_out || l.lap === 1) {
      this.age = 0;
      this.toldStint = false;
    }
    this.age++;
    if (isPitLap(l) || l.lap < 2 || !finite(l.position)) return null;
    const period = this.cheap.find((p) => covers(p, l)) ?? null;
    const left = this.input.total !== null ? this.input.total - l.lap : Infinity;
    if (period === null) {
      if (this.age < 5 || this.toldStint || left < 5) return null;
    } else if (this.toldPeriods.has(period) || left < 3) return null;
    const under: Condition = period === null ? "green" : period.kind === "sc" ? "sc" : "vsc";
    const entries = gapsOf(l, latest, previous);
    const me = entries.find((e) => e.car === l.driver);
    if (!me) return null;
    const loss = lossUnder(this.input.pitLoss, under);
    const r = rejoinAt(entries, l.driver, loss);
    if (!r) return null;
    const adjusted = (e: Entry) => (e.pit && finite(e.entry) ? Math.max(e.g, e.entry + loss) : e.g);
    let place = 1;
    let behindGap: number | null = null;
    for (const e of entries) {
      if (e.car === l.driver) continue;
      const g = adjusted(e);
      if (g < me.g) place++;
      if (e.car === r.behind) behindGap = g;
    }
    const spare = behindGap !== null ? behindGap - r.gap : null;
    if (period === null) {
      if (r.place > place || (spare !== null && spare < 1)) return null;
      this.toldStint = true;
    } else this.toldPeriods.add(period);
    return { type: "window", driver: l.driver, lap: l.lap, place, rejoin: r.place, ahead: r.ahead, behind: r.behind, spare, under, age: this.age, compound: l.compound };
  }
}

// Everyone's gap to the leader as of the followed car's lap, for the rejoin projection.
function gapsOf(me: Lap, latest: Map<string, Lap>, previous: Map<string, Lap>): Entry[] {
  let leader: Lap | null = null;
  for (const l of latest.values()) if (l.position === 1) leader = l;
  const out: Entry[] = [];
  const gapOf = (l: Lap): number | null => {
    if (l.position === 1) return 0;
    if (!finite(l.gap_leader_s)) return null;
    const j = finite(leader?.lap_time) ? leader!.lap_time! : finite(l.lap_time) ? l.lap_time : 90;
    return l.gap_leader_s + (finite(l.gap_leader_laps) ? l.gap_leader_laps : 0) * j;
  };
  for (const l of latest.values()) {
    if (me.lap - l.lap > 2) continue;
    const g = gapOf(l);
    if (g === null) continue;
    let entry: number | null = null;
    if (l.pit_in) {
      const p = previous.get(l.driver);
      entry = p ? gapOf(p) : null;
    }
    out.push({ car: l.driver, g, pit: l.pit_in, entry });
  }
  return out.sort((a, b) => a.g - b.g);
}

// ---- filtering ----

const NEAR_TYPES = new Set<MomentType>(["pit", "out", "pass", "duel", "forecast"]);
export function passes(m: Moment, followed: string | null, family: Family, places: PlaceIndex): boolean {
  if (followed === null) return true;
  const e = m.event;
  if (e.type === "status") return true;
  const mine = m.cars.includes(followed);
  if (e.type === "sector" || e.type === "cut" || e.type === "window") return mine;
  if (e.type === "top" && family === "practice") return mine;
  if (e.type === "fastest") return mine || m.lap >= 5;
  if (mine) return true;
  if (NEAR_TYPES.has(e.type)) {
    const f = places.at(followed, m.at);
    if (f !== null && m.cars.some((c) => Math.abs((places.at(c, m.at) ?? -99) - f) === 1)) return true;
  }
  if (e.type === "control") return e.tone === "penalty" && m.place !== null && m.place <= 3;
  return m.place !== null && m.place <= 3;
}

// ---- grouping and rate ----

export interface Group {
  type: MomentType;
  moments: Moment[];
}
export const GROUP_MS = 20_000;
export const ALLOWANCE = 3;
export const ALLOWANCE_MS = 60_000;

export function groupMoments(ms: readonly Moment[], followed: string | null): Group[] {
  const groups: Group[] = [];
  const starts: number[] = [];
  for (const m of ms) {
    const last = groups[groups.length - 1];
    const type = m.event.type;
    if (last && last.type === type && m.at - last.moments[last.moments.length - 1].at < GROUP_MS) {
      if (type === "pit" || type === "out") {
        last.moments.push(m);
        continue;
      }
      if (type === "fastest") {
        last.moments = [m];
        continue;
      }
    }
    let recent = 0;
    for (let i = starts.length - 1; i >= 0 && m.at - starts[i] < ALLOWANCE_MS; i--) recent++;
    if ((followed !== null && m.cars.includes(followed)) || m.prio === 1 || recent < ALLOWANCE) {
      groups.push({ type, moments: [m] });
      starts.push(m.at);
    }
  }
  return groups;
}

// A race-control message is known by its text: its time moves once the lap it names completes
// (it is first heard while that lap is under way), and it must not be told twice for that.
const momentKey = (m: Moment) =>
  m.event.type + "|" + m.cars.join(",") + "|" + m.lap + "|" + (m.event.type === "control" ? m.event.text : Math.round(m.at / 1000));
export const groupKey = (g: Group) => momentKey(g.moments[0]);
export const groupPrio = (g: Group): Prio => (g.moments.some((m) => m.prio === 1) ? 1 : 2);
export const groupLatest = (g: Group) => g.moments[g.moments.length - 1].at;

// ---- the feed ----

export interface FeedItem {
  key: string;
  group: Group;
}
export const FRESH_MS = 20_000;

export interface FeedInput extends Omit<MomentsInput, "heard"> {}

// The moments told so far for one store. Each update rebuilds everything and adds the groups
// not told yet that are still fresh; a clock moving back clears what was told.
export class MomentsFeed {
  feed: FeedItem[] = [];
  moments: Moment[] = [];
  groups: Group[] = [];
  private told = new Set<string>();
  private newest = -Infinity;
  private heard = new Map<string, number>();

  // What the last update was built from: the moments depend on nothing else.
  private built = "";
  private builder = new MomentBuilder();

  update(input: FeedInput): FeedItem[] {
    const laps = Array.isArray(input.laps) ? (input.laps as Lap[]) : [...input.laps];
    let newestEnd = -Infinity;
    for (const l of laps) if (finite(l.t_end) && l.t_end > newestEnd) newestEnd = l.t_end;
    const sig = [laps.length, newestEnd, input.family, input.total, input.entries.join(","), input.pitLoss, input.followed, JSON.stringify(input.periods), JSON.stringify(input.messages)].join("|");
    if (sig === this.built) return this.feed;
    this.built = sig;
    const ordered = lapsInOrder(laps);
    const newest = ordered.length > 0 ? ordered[ordered.length - 1].t_end! : -Infinity;
    if (newest < this.newest - 1000) this.clear();
    this.newest = newest;
    const moments = this.builder.build({ ...input, heard: this.heard }, ordered);
    const places = new PlaceIndex(ordered);
    const kept = moments.filter((m) => passes(m, input.followed, input.family, places));
    this.moments = moments;
    this.groups = groupMoments(kept, input.followed);
    let added = false;
    for (const g of this.groups) {
      const sig = g.moments.map(momentKey).join(";");
      if (this.told.has(sig) || groupLatest(g) < newest - FRESH_MS) continue;
      this.told.add(sig);
      this.feed.push({ key: groupKey(g), group: g });
      added = true;
    }
    if (added) this.feed = [...this.feed];
    return this.feed;
  }

  clear(): void {
    this.built = "";
    this.builder = new MomentBuilder();
    this.told.clear();
    this.heard.clear();
    this.feed = [];
    this.newest = -Infinity;
  }
}

// ---- texts ----

export type Accent = "p" | "g" | "y" | "r" | "n";
export interface MomentText {
  accent: Accent;
  kick: string;
  note: string | null;
  label: string;
  // a track-limits deletion's struck time
  struck?: string;
  // the badges a group shows and how many more
  badges?: string[];
  more?: number;
}
export type CodeOf = (driver: string) => string;

const laps = (n: number) => n + " " + (n === 1 ? "lap" : "laps");
const STATUS: Record<string, [string, Accent]> = { sc: ["Safety car deployed", "y"], vsc: ["Virtual safety car", "y"], red: ["Red flag", "r"], green: ["Green flag", "g"] };

export function momentText(m: Moment, code: CodeOf, family: Family): MomentText {
  const e = m.event;
  switch (e.type) {
    case "fastest":
      return { accent: "p", kick: family === "race" ? "Fastest lap" : "Session best", note: "Lap " + e.lap, label: code(e.driver) + (family === "race" ? " fastest lap " : " session best ") + lapText(e.time) };
    case "top":
      return { accent: "g", kick: "Personal best", note: "P" + e.place, label: code(e.driver) + " P" + e.place + " " + lapText(e.time) };
    case "pit":
      return { accent: "n", kick: "Pit stop", note: "Lap " + e.lap, label: code(e.driver) + " pits" };
    case "out":
      return { accent: "n", kick: "Pit exit", note: e.place !== null ? "P" + e.place : null, label: code(e.driver) + " out on " + (e.compound ? compoundName(e.compound) : "tyres") };
    case "duel":
      return { accent: "n", kick: "Battle · P" + e.place, note: e.laps + " laps", label: code(e.driver) + " " + e.gap.toFixed(1) + " s behind " + code(e.ahead) };
    case "forecast":
      return { accent: "n", kick: "Battle ahead", note: "~" + laps(e.eta), label: code(e.driver) + " catching " + code(e.ahead) + ", a battle in about " + e.eta + " laps" };
    case "pass":
      return { accent: "g", kick: "Overtake", note: "P" + e.place, label: code(e.driver) + " passes " + code(e.passed) + " for P" + e.place };
    case "status": {
      const [label, accent] = STATUS[e.status];
      return { accent, kick: "Race control", note: e.lap > 0 ? "Lap " + e.lap : null, label };
    }
    case "window":
      if (e.under === "green") return { accent: "g", kick: "Pit window", note: e.age + " laps", label: code(e.driver) + " can stop and stay P" + e.rejoin };
      return { accent: "y", kick: (e.under === "sc" ? "SC" : "VSC") + " · cheap stop", note: "Lap " + e.lap, label: code(e.driver) + " would rejoin P" + e.rejoin + " stopping now" };
    case "sector":
      return { accent: "p", kick: "Fastest sector " + e.sector, note: "Lap " + e.lap, label: code(e.driver) + " fastest sector " + e.sector + " " + lapText(e.time) };
    case "cut":
      return { accent: e.into ? "y" : "g", kick: e.into ? "Drop zone" : "Out of drop zone", note: "Q" + e.part + " · P" + e.place, label: code(e.driver) + (e.into ? " into " : " out of ") + "the drop zone, P" + e.place };
    case "control": {
      const tl = e.tone === "deleted" ? trackLimits(e.text) : null;
      if (tl) return { accent: "n", kick: "Lap deleted", note: "T" + tl.turn + " limits", label: (e.driver !== null ? code(e.driver) : "A car") + " lap deleted", struck: tl.time };
      return { accent: e.tone === "penalty" ? "y" : "n", kick: e.tone === "penalty" ? "Penalty" : "Race control", note: null, label: sentenceCase(e.text) };
    }
  }
}

export const MAX_BADGES = 4;
export function groupText(g: Group, code: CodeOf, family: Family): MomentText {
  if (g.moments.length === 1 || (g.type !== "pit" && g.type !== "out")) return momentText(g.moments[g.moments.length - 1], code, family);
  const cars = g.moments.map((m) => m.cars[0]);
  const outs = g.type === "out";
  return {
    accent: "n",
    kick: outs ? "Pit exit" : "Pit stops",
    note: "Lap " + g.moments[0].lap,
    label: cars.length + " " + (outs ? "out of the pits" : "pit stops") + ": " + cars.map(code).join(", "),
    badges: cars.slice(0, MAX_BADGES),
    more: Math.max(0, cars.length - MAX_BADGES),
  };
}

// What a line shows under its kick: badges, times, places and marks by the moment's type; empty
// where the label is the whole line (race control, status).
export interface LineContext {
  // the live interval of a car to the one directly ahead on the timing screen, when `ahead` is
  // still that car
  live?: (car: string, ahead: string) => number | null;
}
export function momentLine(g: Group, ctx: LineContext = {}): Piece[] {
  if (g.moments.length > 1 && (g.type === "pit" || g.type === "out")) {
    const cars = g.moments.map((m) => m.cars[0]);
    const out = cars.slice(0, MAX_BADGES).map(badge);
    if (cars.length > MAX_BADGES) out.push(txt("+" + (cars.length - MAX_BADGES)));
    return out;
  }
  const e = g.moments[g.moments.length - 1].event;
  switch (e.type) {
    case "fastest":
      return [badge(e.driver), txt(lapText(e.time), "p"), ...(finite(e.by) && e.by > 0 ? [txt(MINUS + e.by.toFixed(3))] : [])];
    case "sector":
      return [badge(e.driver), txt(lapText(e.time), "p"), ...(finite(e.by) && e.by > 0 ? [txt(MINUS + e.by.toFixed(3))] : [])];
    case "top":
      return [badge(e.driver), txt(lapText(e.time), "g"), txt(signedFixed(e.by, 3))];
    case "pit":
      return [badge(e.driver), txt("Stop " + e.stop), ...(e.place !== null ? [txt("P" + e.place)] : [])];
    case "out":
      return [badge(e.driver), { t: "tyre", compound: e.compound }, txt(e.fresh === true ? "New" : e.fresh === false ? "Used" : compoundPlural(e.compound) || "Tyres")];
    case "duel": {
      const live = ctx.live?.(e.driver, e.ahead) ?? null;
      const gap = finite(live) ? live : e.gap;
      return [badge(e.ahead), badge(e.driver), txt(gap.toFixed(3) + " s", gap < 0.5 ? "p" : gap < 1 ? "g" : null)];
    }
    case "forecast":
      return [badge(e.driver), badge(e.ahead), txt(e.gap.toFixed(1) + " s"), txt(MINUS + e.rate.toFixed(2) + "/lap")];
    case "pass":
      return [{ t: "swap", car: e.driver, passed: e.passed }];
    case "window": {
      const out: Piece[] = [txt("P" + e.place), { t: "arrow", dir: "right" }, txt("P" + e.rejoin, e.rejoin <= e.place ? "g" : null)];
      if (e.under === "green" && e.spare !== null) out.push(txt("+" + e.spare.toFixed(1) + " s"));
      return out;
    }
    case "cut": {
      const cars = e.by === e.driver ? [e.driver] : [e.by, e.driver];
      return [...cars.map(badge), ...(e.gap !== null ? [txt(signedFixed(e.gap, 3))] : [])];
    }
    case "control": {
      const tl = e.tone === "deleted" ? trackLimits(e.text) : null;
      if (!tl) return [];
      return [...(e.driver !== null ? [badge(e.driver)] : []), { t: "text", text: tl.time, struck: true }];
    }
    case "status":
      return [];
  }
}

// ---- the display queue ----

export const HOLD_MS: Record<Prio, number> = { 1: 6500, 2: 5000 };
export const STALE_MS = 10_000;
export const WASH_MS: Record<Accent, number> = { p: 2800, g: 1600, y: 6500, r: 6500, n: 900 };

export interface Queued {
  key: string;
  group: Group;
  prio: Prio;
  arrived: number;
}
export interface Line extends Queued {
  shown: number;
  since: number;
}

// The pill's current line and what waits behind it, on an injected clock.
export class DisplayQueue {
  current: Line | null = null;
  queue: Queued[] = [];
  private seen = 0;
  private last = Number.NaN;
  // who holds the line: every form of the pill on the same store shares its queue
  private holders = new Set<unknown>();

  // Feed items not merged yet; a shrunk feed (a new store) empties the queue.
  take(feed: readonly FeedItem[], now: number): void {
    if (feed.length < this.seen) {
      this.current = null;
      this.queue = [];
      this.seen = 0;
    }
    for (const it of feed.slice(this.seen)) this.merge(it, now);
    this.seen = feed.length;
    this.advance(now);
  }

  private merge(it: FeedItem, now: number): void {
    const prio = groupPrio(it.group);
    if (this.current && this.current.key === it.key) {
      this.current.group = it.group;
      return;
    }
    const q = this.queue.find((x) => x.key === it.key);
    if (q) {
      q.group = it.group;
      q.prio = prio;
      return;
    }
    const item: Queued = { key: it.key, group: it.group, prio, arrived: now };
    if (it.group.type === "fastest") {
      this.queue = this.queue.filter((x) => x.group.type !== "fastest");
      if (this.current && this.current.group.type === "fastest") {
        this.current = { ...item, shown: 0, since: now };
        return;
      }
    }
    this.queue.push(item);
    // urgent first, otherwise in arrival order (the sort is stable)
    this.queue.sort((a, b) => a.prio - b.prio);
  }

  // Hovering (or pressing) holds the current line's clock.
  hold(on: boolean, now: number, by: unknown = this): void {
    this.tick(now);
    if (on) this.holders.add(by);
    else this.holders.delete(by);
  }

  tick(now: number): void {
    if (this.current && this.holders.size === 0 && Number.isFinite(this.last)) this.current.shown += Math.max(0, now - this.last);
    this.last = now;
    this.advance(now);
  }

  // The next line at once (a click).
  next(now: number): void {
    if (this.current) this.drop(now);
    this.advance(now);
  }

  private drop(now: number): void {
    this.current = null;
    this.queue = this.queue.filter((q) => q.prio === 1 || now - q.arrived <= STALE_MS);
  }

  private advance(now: number): void {
    if (!Number.isFinite(this.last)) this.last = now;
    if (this.current && this.current.shown >= HOLD_MS[this.current.prio]) this.drop(now);
    if (!this.current && this.queue.length > 0) {
      const q = this.queue.shift()!;
      this.current = { ...q, shown: 0, since: now };
    }
  }

  // Whether the current line's highlight still shows.
  washing(now: number, accent: Accent): boolean {
    return this.current !== null && now - this.current.since < WASH_MS[accent];
  }
}
