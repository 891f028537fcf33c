// The circle card's model: the race on a clock of time. One turn of the ring is one lap of the
// leader's pace (j); a car sits at its gap to the leader ÷ j. Picking a car turns the ring into
// a pit-stop planner: `rejoinAt` says where it would come out after a stop now, and the pill
// and the moments feed ask it the same question.
export { pitLossOf } from "../tables/lookups";
import type { Lap } from "../live/laps";
import { nearest, onOutline, type Point } from "../live/track";

export const VSC_SHARE = 0.6;
export const SC_SHARE = 0.45;
export type Condition = "green" | "vsc" | "sc";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function lossUnder(f: number, c: Condition): number {
  return c === "sc" ? f * SC_SHARE : c === "vsc" ? f * VSC_SHARE : f;
}

// ---- one turn of the ring ----

export interface Reference {
  j: number;
  // green laps averaged; 0: the outline's lap (or 90 s)
  n: number;
}
// The leader's green laps after lap 1 (no pit laps) within 7 % of its best: the last 5 averaged;
// else the track view's lap time when above 30 s, else 90 s.
export function referenceLap(leaderLaps: readonly Lap[], green: (lap: number) => boolean, outlineLap: number | null | undefined): Reference {
  const ok = leaderLaps.filter((l) => l.lap > 1 && finite(l.lap_time) && l.lap_time > 0 && !l.pit_in && !l.pit_out && green(l.lap)).sort((a, b) => a.lap - b.lap);
  if (ok.length > 0) {
    const best = Math.min(...ok.map((l) => l.lap_time!));
    const near = ok.filter((l) => l.lap_time! <= best * 1.07).slice(-5);
    return { j: near.reduce((s, l) => s + l.lap_time!, 0) / near.length, n: near.length };
  }
  return { j: finite(outlineLap) && outlineLap > 30 ? outlineLap : 90, n: 0 };
}

// Lap periods of safety cars, VSCs and red flags from the control block, to tell green laps.
export function greenLaps(periods: unknown): (lap: number) => boolean {
  const spans: [number, number][] = [];
  for (const p of Array.isArray(periods) ? periods : []) {
    if (!p || typeof p !== "object") continue;
    const o = p as Record<string, unknown>;
    if (!finite(o.from_lap)) continue;
    spans.push([o.from_lap, finite(o.to_lap) ? o.to_lap : Infinity]);
  }
  return (lap) => !spans.some(([a, b]) => lap >= a && lap <= b);
}

// A lap fraction as the share of the lap's time, from the outline's points ([x, y, z, km/h,
// fraction]); with fewer than 20 points the fraction as it is.
export function timeFraction(points: readonly (readonly number[])[]): (f: number) => number {
  const n = points.length;
  if (n < 20) return (f) => f;
  const fr = new Float64Array(n + 1);
  const v = new Float64Array(n + 1);
  let first = Number.NaN;
  for (const p of points)
    if (finite(p[3]) && p[3] > 0) {
      first = p[3];
      break;
    }
  let prev = Number.isNaN(first) ? 200 : first;
  for (let i = 0; i < n; i++) {
    const s = points[i][3];
    if (finite(s) && s > 0) prev = s;
    v[i] = Math.max(40, prev);
    fr[i] = points[i][4];
  }
  fr[n] = 1;
  v[n] = v[0];
  const cum = new Float64Array(n + 1);
  // an outline whose first point lies past the line: the stretch from the line runs at its speed
  cum[0] = Math.max(0, fr[0]) / v[0];
  for (let i = 1; i <= n; i++) {
    const d = Math.max(0, fr[i] - fr[i - 1]);
    cum[i] = cum[i - 1] + (d * (1 / v[i - 1] + 1 / v[i])) / 2;
  }
  const total = cum[n];
  if (!(total > 0)) return (f) => f;
  return (f) => {
    const x = ((f % 1) + 1) % 1;
    let lo = 0;
    let hi = n;
    if (x <= fr[0]) return x / v[0] / total;
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (fr[mid] <= x) lo = mid;
      else hi = mid;
    }
    const span = fr[hi] - fr[lo];
    const u = span > 0 ? (x - fr[lo]) / span : 0;
    return (cum[lo] + (cum[hi] - cum[lo]) * u) / total;
  };
}

// ---- the pit lane ----

export const LANE_REACH_M = 60;

// The traced pit lane's span on the lap (entry to exit, clockwise, as lap fractions): only when
// both ends lie within 60 m of the outline and the lane covers less than half a lap, since a
// trace that doesn't meet the track, or meets it the wrong way round, would put cars anywhere.
export function laneSpan(points: readonly Point[], trace: readonly (readonly number[])[] | null | undefined): { from: number; to: number } | null {
  if (!trace || points.length < 2) return null;
  const ends = trace.filter((p) => Array.isArray(p) && finite(p[0]) && finite(p[1]));
  if (ends.length < 2) return null;
  const at = (p: readonly number[]) => onOutline(points, nearest(points, p[0], p[1]), p[0], p[1]);
  const a = at(ends[0]);
  const b = at(ends[ends.length - 1]);
  if (!(a.d <= LANE_REACH_M && b.d <= LANE_REACH_M)) return null;
  const span = (((b.f - a.f) % 1) + 1) % 1;
  return span > 0 && span < 0.5 ? { from: a.f, to: b.f } : null;
}

// A place on the ring held inside the arc from `from` clockwise to `to`: outside it, the nearer end.
export function clampToArc(f: number, from: number, to: number): number {
  const m = (v: number) => ((v % 1) + 1) % 1;
  const span = m(to - from);
  const into = m(f - from);
  if (into <= span) return m(f);
  // beyond the exit by (into − span), before the entry by (1 − into)
  return into - span <= 1 - into ? m(to) : m(from);
}

export const GHOST_SEEN_MS = 30_000;
export const GHOST_AFTER_MS = 10_000;
export type GhostPhase = "now" | "pits" | "out";

// The picked car's ghost over time. Running, it sits a stop's loss behind the car; once the car
// is in the pit its own place on the ring says nothing of where it comes out, so the ghost runs on
// from where the car was last seen on track (within 30 s) at one turn per j, a loss behind, until
// 10 s after the car leaves the pit.
export class StopGhost {
  private car: string | null = null;
  private seen: { t: number; f: number } | null = null;
  private stop: { t: number; f: number; left: number | null } | null = null;

  at(car: string, t: number, f: number | null, inPit: boolean, j: number, loss: number): { f: number; phase: GhostPhase } | null {
    if (car !== this.car || (this.seen && t < this.seen.t) || (this.stop && t < this.stop.t)) {
      this.car = car;
      this.seen = null;
      this.stop = null;
    }
    if (!finite(t) || !(j > 0)) return null;
    if (inPit) {
      if (this.stop) this.stop.left = null;
      else if (this.seen && t - this.seen.t <= GHOST_SEEN_MS) this.stop = { t: this.seen.t, f: this.seen.f, left: null };
    } else if (this.stop) {
      if (this.stop.left === null) this.stop.left = t;
      if (t - this.stop.left > GHOST_AFTER_MS) this.stop = null;
    }
    if (!inPit && f !== null && !this.stop) this.seen = { t, f };
    const m = (v: number) => ((v % 1) + 1) % 1;
    if (this.stop) return { f: m(this.stop.f + (t - this.stop.t) / 1000 / j - loss / j), phase: inPit ? "pits" : "out" };
    return f === null ? null : { f: m(f - loss / j), phase: inPit ? "pits" : "now" };
  }
}

// ---- ring entries ----

export interface Entry {
  car: string;
  g: number;
  pit: boolean;
  entry: number | null;
}
export interface CarInput {
  car: string;
  // retired, stopped or knocked out: left off the ring
  retired: boolean;
  // quiet (no positions) or in the pit lane
  out: boolean;
  inPit: boolean;
  // its last lap
  lap: Lap | null;
  // its last gap-line point [progress in laps, gap s]
  point: [number, number] | null;
  trackGap: number | null;
  // its last clean lap's gaps to the leader
  cleanGap: { s: number | null; laps: number | null } | null;
}

export function ringEntries(cars: readonly CarInput[], leaderLap: number, j: number): Entry[] {
  const kept = cars.filter((c) => !c.retired && !(c.lap && leaderLap - c.lap.lap > 3));
  let front = -Infinity;
  for (const c of kept) if (c.point && finite(c.point[0]) && finite(c.point[1])) front = Math.max(front, c.point[0]);
  // the chain down the running order of each car's last lap
  const chain = new Map<string, number>();
  const byPos = kept.filter((c) => c.lap && finite(c.lap.position)).sort((a, b) => a.lap!.position! - b.lap!.position!);
  let prev: number | null = null;
  byPos.forEach((c, i) => {
    const l = c.lap!;
    let g: number | null = null;
    if (i === 0 && l.position === 1) g = 0;
    else if (finite(l.gap_leader_s)) g = l.gap_leader_s + (l.gap_leader_laps ?? 0) * j;
    else if (prev !== null && finite(l.interval_s)) g = prev + l.interval_s + (l.interval_laps ?? 0) * j;
    else if (prev !== null && finite(l.interval_laps)) g = prev + l.interval_laps * j;
    else if (finite(l.gap_leader_laps)) g = l.gap_leader_laps * j;
    if (g !== null) chain.set(c.car, g);
    prev = g;
  });
  const out: Entry[] = [];
  for (const c of kept) {
    const pit = c.out || c.inPit;
    let g: number | null = null;
    const p = c.point;
    if (p && finite(p[0]) && finite(p[1]) && (pit || p[0] >= front - 0.05)) g = p[1];
    if (g === null) g = chain.get(c.car) ?? null;
    if (g === null && c.lap && finite(c.lap.gap_leader_s)) g = c.lap.gap_leader_s;
    if (g === null) continue;
    let entry: number | null = null;
    if (pit) {
      if (finite(c.trackGap)) entry = c.trackGap;
      else if (c.cleanGap && finite(c.cleanGap.s)) entry = c.cleanGap.s + (c.cleanGap.laps ?? 0) * j;
    }
    out.push({ car: c.car, g, pit, entry });
  }
  return out.sort((a, b) => a.g - b.g);
}

export interface Rejoin {
  place: number;
  gap: number;
  ahead: string | null;
  behind: string | null;
  // the cars that would be ahead, nearest last
  before: string[];
}
// Where `car` would come out after a stop now costing `loss`: its gap + loss against everyone
// else's gap, a car in the pit counted at max(its gap, its entry gap + loss).
export function rejoinAt(entries: readonly Entry[], car: string, loss: number): Rejoin | null {
  const me = entries.find((e) => e.car === car);
  if (!me) return null;
  const gap = me.g + loss;
  const others = entries
    .filter((e) => e.car !== car)
    .map((e) => ({ car: e.car, g: e.pit && finite(e.entry) ? Math.max(e.g, e.entry + loss) : e.g }))
    .sort((a, b) => a.g - b.g);
  const before = others.filter((o) => o.g <= gap);
  const after = others.find((o) => o.g > gap);
  return { place: before.length + 1, gap, ahead: before.length > 0 ? before[before.length - 1].car : null, behind: after?.car ?? null, before: before.map((o) => o.car) };
}

// Enough data for projections: more than one car running on the last 4 laps, and the entries
// cover all of them but at most 2.
export function projectable(entries: readonly Entry[], runningRecently: readonly string[]): boolean {
  if (runningRecently.length <= 1) return false;
  const have = new Set(entries.map((e) => e.car));
  return runningRecently.filter((c) => !have.has(c)).length <= 2;
}

// ---- texts ----

export function gapLabel(g: number, j: number, leader: boolean): string {
  if (leader) return "Leader";
  const n = j > 0 ? Math.floor(g / j + 1e-9) : 0;
  if (n >= 1) return n + "L +" + Math.max(0, g - n * j).toFixed(1);
  return "+" + g.toFixed(1);
}
const MINUS = "\u2212";
export const signedGap = (v: number) => (v < 0 ? MINUS : "+") + Math.abs(v).toFixed(1);

// ---- layout ----

export interface RingLayout {
  mode: "beside" | "above" | "alone";
  r: number;
  small: boolean;
  cx: number;
  cy: number;
  panel: { x: number; y: number; w: number; h: number } | null;
}
const ringAlone = (w: number, h: number) => Math.min(w / 2 - 84, Math.max(120, h) / 2 - 44);

export function ringLayout(w: number, h: number): RingLayout {
  const alone = ringAlone(w, h);
  if (alone < 90) {
    const r = Math.max(36, Math.min(w / 2 - 62, Math.max(120, h) / 2 - 30));
    return { mode: "alone", r, small: true, cx: w / 2, cy: h / 2, panel: null };
  }
  const pw = Math.min(480, Math.max(236, w - 2 * (alone + 84)));
  const beside = ringAlone(w - pw, h);
  if (beside >= 110 && beside >= 0.85 * alone) {
    const rw = w - pw;
    return { mode: "beside", r: beside, small: false, cx: rw / 2, cy: h / 2, panel: { x: rw, y: 0, w: pw, h } };
  }
  const above = Math.min(w / 2 - 84, (h - 180) / 2 - 44);
  if (above >= 90) {
    const ringH = 2 * (above + 44);
    return { mode: "above", r: above, small: false, cx: w / 2, cy: ringH / 2, panel: { x: 0, y: ringH, w, h: h - ringH } };
  }
  return { mode: "alone", r: alone, small: false, cx: w / 2, cy: h / 2, panel: null };
}

// ---- positions on the ring ----

const HISTORY_MS = 10_000;
const JUMP_MS = 60_000;

// Each car's time fractions as a continuous count of turns, fitted at a time by a tricube-
// weighted local linear fit (a weighted mean with fewer than 3 samples). `feed` takes a car's
// position samples as the store keeps them, each put on the outline once; `push` takes one
// already on it.
export const FIT_MS = 4000;
export const FIT_PIT_MS = 1200;
interface SampleRows {
  readonly data: readonly number[];
  readonly length: number;
  at(i: number): number;
  t(i: number): number;
  after(t: number): number;
}
export class RingTrack {
  private hist = new Map<string, { t: number[]; u: number[] }>();
  // per car: the newest sample taken, the time last asked for, and its outline hint
  private fed = new Map<string, { last: number; asked: number; hint: number | undefined }>();
  private points: unknown = null;

  // The car's samples up to `t` + 4 s (those a fit at `t` reads) onto its history. Going back in
  // time or jumping more than 60 s starts the history again from 10 s before `t`.
  feed(car: string, rows: SampleRows | undefined, points: readonly Point[], toTime: (f: number) => number, t: number): void {
    if (!finite(t)) return;
    if (points !== this.points) {
      this.points = points;
      this.hist.clear();
      this.fed.clear();
    }
    if (!rows || rows.length === 0 || points.length < 2) return;
    let f = this.fed.get(car);
    if (f && (t < f.asked - 1000 || t - f.asked > JUMP_MS)) {
      this.hist.delete(car);
      f = undefined;
    }
    if (!f) this.fed.set(car, (f = { last: t - HISTORY_MS, asked: t, hint: undefined }));
    f.asked = t;
    const d = rows.data;
    const upTo = t + FIT_MS;
    for (let i = rows.after(f.last); i < rows.length; i++) {
      const ts = rows.t(i);
      if (ts > upTo) break;
      const k = rows.at(i);
      const x = d[k + 1];
      const y = d[k + 2];
      f.last = ts;
      if (!finite(x) || !finite(y)) continue;
      const n = nearest(points, x, y, f.hint);
      f.hint = n;
      this.push(car, ts, toTime(onOutline(points, n, x, y).f));
    }
  }

  push(car: string, t: number, frac: number): void {
    if (!finite(t) || !finite(frac)) return;
    let h = this.hist.get(car);
    if (h && h.t.length > 0) {
      const lt = h.t[h.t.length - 1];
      if (t < lt || t - lt > JUMP_MS) h = undefined;
    }
    if (!h) this.hist.set(car, (h = { t: [], u: [] }));
    const n = h.t.length;
    let u = frac;
    if (n > 0) {
      const last = h.u[n - 1];
      if (t === h.t[n - 1]) return;
      let d = frac - (((last % 1) + 1) % 1);
      d -= Math.round(d);
      // a sample at the same place as the last is a repeat, not a car standing still
      if (d === 0) return;
      u = last + d;
    }
    h.t.push(t);
    h.u.push(u);
    let cut = 0;
    while (cut < h.t.length && t - h.t[cut] > HISTORY_MS) cut++;
    if (cut > 0) {
      h.t.splice(0, cut);
      h.u.splice(0, cut);
    }
  }
  clear(): void {
    this.hist.clear();
    this.fed.clear();
  }
  at(car: string, t: number, pit: boolean): number | null {
    const h = this.hist.get(car);
    if (!h || h.t.length === 0) return null;
    const w = pit ? FIT_PIT_MS : FIT_MS;
    let sw = 0, st = 0, su = 0, stt = 0, stu = 0, n = 0;
    for (let i = 0; i < h.t.length; i++) {
      const d = Math.abs(h.t[i] - t) / w;
      if (d >= 1) continue;
      const k = (1 - d * d * d) ** 3;
      const x = (h.t[i] - t) / 1000;
      sw += k; st += k * x; su += k * h.u[i]; stt += k * x * x; stu += k * x * h.u[i];
      n++;
    }
    if (n === 0 || sw === 0) return null;
    let v = su / sw;
    if (n >= 3) {
      const den = sw * stt - st * st;
      if (Math.abs(den) > 1e-12) {
        const b = (sw * stu - st * su) / den;
        v = (su - b * st) / sw;
      }
    }
    return ((v % 1) + 1) % 1;
  }
}

// ---- labels ----

export interface LabelIn {
  car: string;
  // wanted angle (radians, 0 at the top, clockwise)
  angle: number;
  // width in px
  width: number;
  // lower is more important
  prio: number;
}
export interface LabelOut {
  car: string;
  angle: number;
}
const TAU = Math.PI * 2;
const wrap = (a: number) => ((a % TAU) + TAU) % TAU;
const diff = (a: number, b: number) => {
  let d = wrap(a - b);
  if (d > Math.PI) d -= TAU;
  return d;
};

// Labels spread round a circle of radius r: 80 relaxation rounds push neighbours apart until
// their extents (plus 8 px) no longer overlap, the first 60 pulling each 15 % back toward its
// wanted angle. Labels beyond 98 % of the circle are dropped, lowest priority first.
export function relax(labels: readonly LabelIn[], r: number): LabelOut[] {
  const rr = Math.max(1, r);
  let keep = [...labels].sort((a, b) => a.prio - b.prio);
  const ext = (l: LabelIn) => (l.width + 8) / rr;
  while (keep.length > 0 && keep.reduce((s, l) => s + ext(l), 0) > 0.98 * TAU) keep = keep.slice(0, -1);
  const items = keep.map((l) => ({ l, a: wrap(l.angle), e: ext(l) }));
  if (items.length < 2) return items.map((i) => ({ car: i.l.car, angle: i.a }));
  for (let round = 0; round < 80; round++) {
    items.sort((a, b) => a.a - b.a);
    const n = items.length;
    for (let i = 0; i < n; i++) {
      const a = items[i];
      const b = items[(i + 1) % n];
      const need = (a.e + b.e) / 2;
      const gap = wrap(b.a - a.a);
      if (gap < need) {
        const push = (need - gap) / 2;
        a.a = wrap(a.a - push);
        b.a = wrap(b.a + push);
      }
    }
    if (round < 60) for (const it of items) it.a = wrap(it.a + diff(it.l.angle, it.a) * 0.15);
  }
  return items.map((i) => ({ car: i.l.car, angle: i.a }));
}

export const HIDE_HOLD_MS = 12_000;
export const SHOW_HOLD_MS = 5_000;
export const LABEL_EVERY_MS = 900;
export const NEAR_PX = 48;
export const SHOWN_NEAR_PX = 84;

// The label set over time: labels pushed further than 48 px from their car (84 px for those
// already shown) are hidden, lowest priority first; a hidden label stays hidden 12 s, a shown one
// stays 5 s; the set is recomputed at most every 900 ms unless its key changes.
export class LabelSet {
  private shownAt = new Map<string, number>();
  private hiddenAt = new Map<string, number>();
  private last: { at: number; key: string; out: LabelOut[] } | null = null;
  computed = 0;

  // whether a set placed now would be worked out afresh (for the same key)
  due(now: number): boolean {
    return !this.last || now - this.last.at >= LABEL_EVERY_MS;
  }
  // The set placed last, when it still holds at `now` for `key`: without the cars that have left
  // the ring meanwhile (those not in `on`). Null when a placing is due.
  held(on: { has(car: string): boolean }, now: number, key: string): LabelOut[] | null {
    if (!this.last || this.last.key !== key || now - this.last.at >= LABEL_EVERY_MS) return null;
    return this.last.out.every((o) => on.has(o.car)) ? this.last.out : this.last.out.filter((o) => on.has(o.car));
  }

  place(labels: readonly LabelIn[], r: number, now: number, key: string): LabelOut[] {
    const kept = this.held(new Set(labels.map((l) => l.car)), now, key);
    if (kept) return kept;
    this.computed++;
    const wasShown = (c: string) => this.shownAt.has(c);
    const held = (c: string) => {
      const h = this.hiddenAt.get(c);
      return h !== undefined && now - h < HIDE_HOLD_MS;
    };
    const pinned = (c: string) => {
      const s = this.shownAt.get(c);
      return s !== undefined && now - s < SHOW_HOLD_MS;
    };
    let cand = labels.filter((l) => !held(l.car));
    let out = relax(cand, r);
    for (let guard = labels.length; guard > 0; guard--) {
      const by = new Map(out.map((o) => [o.car, o]));
      const far = cand
        .filter((l) => {
          const o = by.get(l.car);
          if (!o) return false;
          const px = Math.abs(diff(o.angle, l.angle)) * r;
          return px > (wasShown(l.car) ? SHOWN_NEAR_PX : NEAR_PX) && !pinned(l.car);
        })
        .sort((a, b) => b.prio - a.prio);
      if (far.length === 0) break;
      cand = cand.filter((l) => l.car !== far[0].car);
      this.hiddenAt.set(far[0].car, now);
      this.shownAt.delete(far[0].car);
      out = relax(cand, r);
    }
    const shown = new Set(out.map((o) => o.car));
    for (const l of labels) {
      if (shown.has(l.car)) {
        if (!this.shownAt.has(l.car)) this.shownAt.set(l.car, now);
        this.hiddenAt.delete(l.car);
      } else if (this.shownAt.has(l.car)) {
        this.shownAt.delete(l.car);
        this.hiddenAt.set(l.car, now);
      }
    }
    this.last = { at: now, key, out };
    return out;
  }
}

// Turn numbers on the ring where they sit at least 28 px of arc from every mark already placed
// (the line at the top and the sector lines first, then earlier turns).
export function turnMarks(turns: readonly { n: string; at: number }[], toTime: (f: number) => number, r: number, marks: readonly number[]): { n: string; f: number }[] {
  const placed = [...marks];
  const out: { n: string; f: number }[] = [];
  const arc = (a: number, b: number) => {
    let d = Math.abs(a - b) % 1;
    if (d > 0.5) d = 1 - d;
    return d * 2 * Math.PI * r;
  };
  for (const t of turns) {
    if (!Number.isFinite(t.at)) continue;
    const f = toTime(t.at);
    if (placed.every((m) => arc(m, f) >= 28)) {
      out.push({ n: t.n, f });
      placed.push(f);
    }
  }
  return out;
}
