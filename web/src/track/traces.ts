// Lap traces: every car timed through every point of the track model from its placed
// progress, so a live delta to the session's fastest lap and to the car's own best can be shown
// while the car is out on a lap. Times are feed ms; progress is the placement's lap × N + index.
import type { TrackModel } from "./model";

export interface DeltaTimes {
  best?: number | null; // session best lap, s
  own?: number | null; // the car's best, s
  split?: { best?: readonly (number | null)[] | null; own?: readonly (number | null)[] | null } | null;
  cuts?: readonly number[] | null;
}

interface LapState {
  lap: number;
  start: number;
  trace: Float64Array;
  ok: boolean;
  zero: number;
  from: number;
  refs: Refs | null;
}
interface Done {
  lap: number;
  trace: Float64Array;
  refs: Refs | null;
  end: number;
  whole: boolean;
  measured: number;
}
interface Best {
  trace: Float64Array;
  time: number;
  stale: boolean;
  car: string;
}
interface Refs {
  key: string;
  best: Float64Array | null;
  own: Float64Array | null;
}
interface CarLaps {
  last: { s: number; t: number } | null;
  seen: { s: number; t: number }[];
  state: LapState | null;
  held: Done | null;
  late: Done | null;
  timed: { time: number; end: number; split: readonly (number | null)[] | null } | null;
  pending: number | null;
  refs: Refs | null;
}

export interface TracePoint {
  lap: number;
  at: number;
  pts: [number, number | null, number | null][];
  held: number | null;
}

const SEEN_MS = 30000;
const NEAR_END_MS = 3000;
const LINE_KEEP = 31;
const CUT_KEEP = 61;
const LINE_MOVE = 0.75;

const median = (v: number[]) => {
  const s = [...v].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const mod = (v: number, n: number) => ((v % n) + n) % n;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// Linear read of a per-point array at fractional point p (0…N), NaN where unknown.
function read(a: Float64Array, p: number): number {
  const n = a.length - 1;
  const q = Math.max(0, Math.min(n, p));
  const i = Math.min(n - 1, Math.floor(q));
  return a[i] + (a[i + 1] - a[i]) * (q - i);
}

// The fractional point at which a trace reaches time t, NaN when it never does.
function reach(a: Float64Array, t: number): number {
  for (let i = 1; i < a.length; i++) if (a[i] >= t && a[i - 1] <= t) return i - 1 + (a[i] > a[i - 1] ? (t - a[i - 1]) / (a[i] - a[i - 1]) : 0);
  return Number.NaN;
}

export class LapTraces {
  readonly n: number;
  readonly ref: Float64Array;
  zero = 0;
  fastest = Number.POSITIVE_INFINITY;
  cuts: [number, number] | null = null;
  own = new Map<string, Best>();
  best: Best | null = null;
  private cars = new Map<string, CarLaps>();
  private lines: number[] = [];
  private cut1: number[] = [];
  private cut2: number[] = [];
  private version = 0;

  constructor(model: Pick<TrackModel, "n" | "step" | "speed">) {
    this.n = model.n;
    this.ref = new Float64Array(model.n + 1);
    for (let i = 0; i < model.n; i++) this.ref[i + 1] = this.ref[i] + (model.step / (Math.max(model.speed[i], 40) / 3.6)) * 1000;
  }

  // Reference ms to reach continuous progress s (laps included).
  private refAt(s: number): number {
    const lap = Math.floor(s / this.n);
    return lap * this.lapRef + read(this.ref, s - lap * this.n);
  }

  get lapRef(): number {
    return this.ref[this.n];
  }

  // The slowest plausible time to reach point p of a lap.
  slowest(p: number): number {
    const factor = Number.isFinite(this.fastest) ? Math.max(1, this.fastest / this.lapRef) : 1;
    return read(this.ref, p) * factor * 1.15 + 1000;
  }

  private car(c: string): CarLaps {
    let k = this.cars.get(c);
    if (!k) this.cars.set(c, (k = { last: null, seen: [], state: null, held: null, late: null, timed: null, pending: null, refs: null }));
    return k;
  }

  // Progress at time t from the samples kept, NaN when they don't reach it.
  private progressAt(k: CarLaps, t: number): number {
    const s = k.seen;
    for (let i = 1; i < s.length; i++)
      if (s[i - 1].t <= t && t <= s[i].t) return s[i].t > s[i - 1].t ? s[i - 1].s + ((s[i].s - s[i - 1].s) * (t - s[i - 1].t)) / (s[i].t - s[i - 1].t) : s[i].s;
    return Number.NaN;
  }

  private lineSample(progress: number): void {
    const n = this.n;
    let v = mod(progress, n);
    if (v > n / 2) v -= n;
    if (Math.abs(v) > 0.05 * n) return;
    this.lines.push(v);
    if (this.lines.length > LINE_KEEP) this.lines.shift();
    const m = median(this.lines);
    if (Math.abs(m - this.zero) >= LINE_MOVE) this.zero = m;
  }

  private newLap(c: string, k: CarLaps, lap: number, start: number, ok: boolean, from: number): LapState {
    const trace = new Float64Array(this.n + 1).fill(Number.NaN);
    if (from === 0) trace[0] = 0;
    return { lap, start, trace, ok, zero: this.zero, from, refs: k.refs ?? null };
  }

  // One placement of car c: progress s at feed time t.
  at(c: string, s: number, t: number): void {
    if (!finite(s) || !finite(t)) return;
    const n = this.n;
    const k = this.car(c);
    const prev = k.last;
    if (prev && t < prev.t) {
      k.seen = [];
      k.state = null;
      k.last = null;
      k.pending = null;
    }
    if (prev && t === prev.t) return;
    k.seen.push({ s, t });
    while (k.seen.length > 2 && k.seen[0].t < t - SEEN_MS) k.seen.shift();
    const last = k.last;
    k.last = { s, t };
    if (k.pending !== null && last && last.t <= k.pending && k.pending <= t) {
      const p = this.progressAt(k, k.pending);
      if (finite(p)) this.lineSample(p);
      k.pending = null;
    }
    if (!last) return;
    const ds = s - last.s;
    const st = k.state;
    if (st && (ds < 0 || ds > n / 4)) st.ok = false;
    if (ds <= 0 || ds > n / 4) return;
    if (st && t - last.t < 0.5 * (this.refAt(s) - this.refAt(last.s))) st.ok = false;
    // every point passed, against the line the lap runs on
    const zero = st ? st.zero : this.zero;
    const r0 = last.s - zero;
    const r1 = s - zero;
    for (let q = Math.floor(r0) + 1; q <= r1; q++) {
      const tq = last.t + ((q - r0) / (r1 - r0)) * (t - last.t);
      const lapNo = Math.floor(q / n);
      const p = q - lapNo * n;
      const cur = k.state;
      if (p === 0) {
        if (cur && cur.lap === lapNo - 1) {
          cur.trace[n] = tq - cur.start;
          if (cur.ok) this.done(c, k, cur, tq);
        }
        k.state = this.newLap(c, k, lapNo, tq, true, 0);
        if (this.zero !== zero) {
          // the line moved: restart from where it is now, from the samples kept
          const at = lapNo * n + this.zero;
          const tl = this.progressTime(k, at);
          k.state = finite(tl) ? this.newLap(c, k, lapNo, tl, true, 0) : this.newLap(c, k, lapNo, tq, false, 0);
          this.refill(k);
          return;
        }
      } else if (cur && cur.lap === lapNo && p >= cur.from) cur.trace[p] = tq - cur.start;
    }
  }

  // The time the kept samples reach progress s, NaN when they don't.
  private progressTime(k: CarLaps, s: number): number {
    const v = k.seen;
    for (let i = 1; i < v.length; i++)
      if (v[i - 1].s <= s && s <= v[i].s && v[i].s > v[i - 1].s) return v[i - 1].t + ((s - v[i - 1].s) * (v[i].t - v[i - 1].t)) / (v[i].s - v[i - 1].s);
    return Number.NaN;
  }

  private refill(k: CarLaps): void {
    const st = k.state!;
    const n = this.n;
    for (let p = 1; p < n; p++) {
      const tp = this.progressTime(k, st.lap * n + st.zero + p);
      if (finite(tp) && tp >= st.start) st.trace[p] = tp - st.start;
    }
  }

  private done(c: string, k: CarLaps, st: LapState, end: number): void {
    const time = st.trace[this.n];
    if (!(time > 0)) return;
    const floor = 0.6 * Math.min(this.best ? this.best.time : Infinity, this.lapRef);
    if (time < floor) return;
    const lap: Done = { lap: st.lap, trace: Float64Array.from(st.trace), refs: st.refs, end, whole: st.from === 0, measured: time };
    if (time > this.slowest(this.n)) {
      k.late = lap;
      if (k.timed && Math.abs(k.timed.end - end) <= NEAR_END_MS) this.settleLate(c, k);
      return;
    }
    this.take(c, k, lap);
  }

  private settleLate(c: string, k: CarLaps): void {
    const late = k.late;
    k.late = null;
    if (late && late.measured <= this.slowest(this.n)) this.take(c, k, late);
  }

  private take(c: string, k: CarLaps, lap: Done): void {
    k.held = lap;
    if (lap.whole) {
      const own = this.own.get(c);
      if (!own || own.stale || lap.measured < own.time) this.own.set(c, { trace: Float64Array.from(lap.trace), time: lap.measured, stale: false, car: c });
      if (!this.best || this.best.stale || lap.measured < this.best.time) this.best = { trace: Float64Array.from(lap.trace), time: lap.measured, stale: false, car: c };
      this.version++;
    }
    if (k.timed && Math.abs(k.timed.end - lap.end) <= NEAR_END_MS) this.rescale(k.timed.time, k.timed.split, lap);
  }

  private rescale(official: number, split: readonly (number | null)[] | null, lap: Done): void {
    const measured = lap.trace[this.n];
    if (!(measured > 0) || Math.abs(measured - official) > 0.01 * official) return;
    const f = official / measured;
    for (let i = 0; i <= this.n; i++) lap.trace[i] *= f;
    const s1 = split?.[0], s2 = split?.[1];
    if (!lap.whole || !finite(s1) || !finite(s2)) return;
    const a = reach(lap.trace, s1 * 1000) / this.n;
    const b = reach(lap.trace, (s1 + s2) * 1000) / this.n;
    if (a >= 0.05 && a <= 0.95) this.cut1.push(a);
    if (b >= 0.05 && b <= 0.95) this.cut2.push(b);
    if (this.cut1.length > CUT_KEEP) this.cut1.shift();
    if (this.cut2.length > CUT_KEEP) this.cut2.shift();
    if (this.cut1.length >= 3 && this.cut2.length >= 3) {
      const c1 = median(this.cut1), c2 = median(this.cut2);
      if (c1 < c2) {
        this.cuts = [c1, c2];
        this.version++;
      }
    }
  }

  // A lap_completed of car c: its end in feed ms, its official time (s) and splits.
  line(c: string, end: number, lapTime: number | null, split: readonly (number | null)[] | null = null): void {
    if (!finite(end)) return;
    const k = this.car(c);
    if (k.last && k.last.t >= end) {
      const p = this.progressAt(k, end);
      if (finite(p)) this.lineSample(p);
    } else k.pending = end;
    if (!finite(lapTime) || lapTime <= 0) return;
    const ms = lapTime * 1000;
    if (ms >= 0.6 * this.lapRef && ms <= 1.6 * this.lapRef && ms < this.fastest) {
      this.fastest = ms;
      this.version++;
    }
    k.timed = { time: ms, end, split };
    if (k.late && Math.abs(k.late.end - end) <= NEAR_END_MS) this.settleLate(c, k);
    else if (k.held && Math.abs(k.held.end - end) <= NEAR_END_MS) this.rescale(ms, split, k.held);
  }

  // A car first seen mid-lap: a partial lap from the official end when its time fits.
  join(c: string, end: number): void {
    const k = this.car(c);
    if (k.state || !k.last || !finite(end) || k.last.t <= end) return;
    const n = this.n;
    const r = k.last.s - this.zero;
    const lapNo = Math.floor(r / n);
    const p = r - lapNo * n;
    const elapsed = k.last.t - end;
    if (elapsed < 0.6 * read(this.ref, p) || elapsed > this.slowest(p)) return;
    k.state = this.newLap(c, k, lapNo, end, true, Math.ceil(p));
  }

  // The lap fraction of the car's last sample.
  where(c: string): number {
    const l = this.cars.get(c)?.last;
    return l ? mod(l.s - this.zero, this.n) / this.n : Number.NaN;
  }

  private refsOf(c: string, dt: DeltaTimes): Refs {
    const k = this.car(c);
    const cuts = dt.cuts && dt.cuts.length >= 2 && finite(dt.cuts[0]) && finite(dt.cuts[1]) ? [dt.cuts[0], dt.cuts[1]] : this.cuts;
    const own = this.own.get(c);
    const key = JSON.stringify([dt.best, dt.own, dt.split?.best, dt.split?.own, cuts, this.version, own?.time, this.best?.time]);
    if (k.refs && k.refs.key === key) return k.refs;
    const sb = this.best;
    const make = (base: Best | null, total: number | null | undefined, split: readonly (number | null)[] | null | undefined) => {
      const trace = base ? base.trace : this.ref;
      let T = finite(total) ? total * 1000 : base && !base.stale ? base.time : Number.NaN;
      if (!finite(T)) return null;
      return this.fit(trace, T, cuts, split);
    };
    const refs: Refs = {
      key,
      best: make(sb, dt.best, dt.split?.best),
      own: make(own ?? sb, dt.own, dt.split?.own),
    };
    k.refs = refs;
    return refs;
  }

  // The trace scaled to the total, or warped through the official splits at the cuts.
  private fit(trace: Float64Array, total: number, cuts: readonly number[] | null, split: readonly (number | null)[] | null | undefined): Float64Array {
    const n = this.n;
    const T0 = trace[n];
    const out = new Float64Array(n + 1);
    const s1 = split?.[0], s2 = split?.[1];
    if (cuts && finite(s1) && finite(s2) && cuts[0] < cuts[1]) {
      const a = read(trace, cuts[0] * n), b = read(trace, cuts[1] * n);
      const k = total / T0;
      const o = [s1 * 1000, s2 * 1000, total - (s1 + s2) * 1000];
      const m = [a * k, (b - a) * k, (T0 - b) * k];
      if (o[2] > 0 && m.every((v, i) => Math.abs(v - o[i]) <= 0.04 * o[i])) {
        for (let i = 0; i <= n; i++) {
          const v = trace[i];
          out[i] = v <= a ? (v * o[0]) / a : v <= b ? o[0] + ((v - a) * o[1]) / (b - a) : o[0] + o[1] + ((v - b) * o[2]) / (T0 - b);
        }
        return out;
      }
    }
    for (let i = 0; i <= n; i++) out[i] = (trace[i] * total) / T0;
    return out;
  }

  private live(c: string): LapState | null {
    const st = this.cars.get(c)?.state;
    return st && st.ok ? st : null;
  }

  // Delta of the lap in progress at progress s and time t: to the session best and to the car's
  // own best, in ms (null where that reference is missing); null when there is no trusted lap.
  lapDelta(c: string, s: number, t: number, dt: DeltaTimes): { best: number | null; own: number | null } | null {
    const st = this.live(c);
    if (!st || !finite(s) || !finite(t)) return null;
    const p = s - st.zero - st.lap * this.n;
    if (p < 0 || p > this.n) return null;
    const elapsed = t - st.start;
    if (elapsed > this.slowest(p)) return null;
    const refs = (st.refs = this.refsOf(c, dt));
    const at = (r: Float64Array | null) => (r ? elapsed - read(r, p) : null);
    return { best: at(refs.best), own: at(refs.own) };
  }

  // The lap so far (or, within `hold` ms of its end, the last one completed), sampled every
  // max(1, floor(N / points)) points; deltas in s.
  trace(c: string, dt: DeltaTimes, points = 240, hold = 0): TracePoint | null {
    const k = this.cars.get(c);
    if (!k) return null;
    const n = this.n;
    const every = Math.max(1, Math.floor(n / points));
    const t = k.last?.t ?? Number.NaN;
    const held = k.held;
    const st = this.live(c);
    const sample = (trace: Float64Array, refs: Refs | null, upto: number) => {
      const pts: TracePoint["pts"] = [];
      const add = (p: number) => {
        const v = read(trace, p);
        if (!finite(v)) return;
        const d = (r: Float64Array | null) => (r ? (v - read(r, p)) / 1000 : null);
        pts.push([p / n, d(refs?.best ?? null), d(refs?.own ?? null)]);
      };
      for (let p = 0; p < upto; p += every) add(p);
      add(upto);
      return pts;
    };
    if (held && (!st || (hold > 0 && t - held.end < hold))) {
      return { lap: held.lap, at: 1, pts: sample(held.trace, held.refs ?? this.refsOf(c, dt), n), held: held.end };
    }
    if (!st || !k.last) return null;
    const refs = (st.refs = this.refsOf(c, dt));
    const p = Math.min(n, Math.max(0, k.last.s - st.zero - st.lap * n));
    const pts = sample(st.trace, refs, Math.floor(p));
    // the current point itself, at the last sample's time
    const el = k.last.t - st.start;
    const d = (r: Float64Array | null) => (r ? (el - read(r, p)) / 1000 : null);
    if (p > Math.floor(p)) pts.push([p / n, d(refs.best), d(refs.own)]);
    return { lap: st.lap, at: p / n, pts, held: null };
  }

  // The held lap of a car: its number, end, measured time (ms, before any rescaling) and
  // whether it ran from the line.
  held(c: string): { lap: number; end: number; time: number; scaled: number; whole: boolean } | null {
    const h = this.cars.get(c)?.held;
    return h ? { lap: h.lap, end: h.end, time: h.measured, scaled: h.trace[this.n], whole: h.whole } : null;
  }

  // The live lap of a car: its number and start, or null.
  lap(c: string): { lap: number; start: number } | null {
    const st = this.live(c);
    return st ? { lap: st.lap, start: st.start } : null;
  }

  // A jump: cars start afresh; the bests are kept but stale until a new whole lap replaces them.
  clear(): void {
    this.cars.clear();
    for (const b of this.own.values()) b.stale = true;
    if (this.best) this.best.stale = true;
    this.version++;
  }
}
