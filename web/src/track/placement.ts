// Car placement: the feed's late, irregular and sometimes wrong position fixes turned into a
// smooth position on the track model at any display time. A long fit of the fixes against the
// reference lap's pace carries the car between fixes; a short quadratic fit pulls it onto the
// fixes when the two part by more than 0.4 reference seconds. Cars in the pit follow the traced
// lane, or a side lane beside the road where none is traced. Progress s is lap × N + index.
import type { Series } from "../live/series";
import { GpsTrust } from "./gps";
import { across, placeOn, smoothstep, wrapDelta, type TrackModel } from "./model";

export interface Sample {
  t: number;
  x: number;
  y: number;
  z: number;
}
// A list of samples, or the store's own rows of t, x, y, z.
export type Samples = readonly Sample[] | Series;
export type SpeedSource = (driver: string, t: number) => number | null;

interface Kept {
  t: number;
  s: number;
  p: number;
  d: number;
  u: number;
  e: number;
  pit: boolean;
}

interface Car {
  fixes: Kept[];
  last: number;
  kept: number;
  kx: number;
  kz: number;
  at: number;
  lap: number;
  local: number;
  drawn: number;
  off: number;
  held: boolean;
  pace: number;
  lane: number;
  laneAt: number;
  side: number;
  pw: number;
  yaw: number;
  pitch: number;
  inLane: boolean;
  visit: { first: number; last: number } | null;
  clock: { out: number } | null;
  drift: number;
}

const LONG_MS = 5000;
const SHORT_MS = 1500;
const STALE_MS = 5600;
const KEEP_MS = 120000;
const RAMP_MS = 1400;
const EASE_MS = 300;
const MARKER_MS = 15000;
// A fix this far from both the road and the pit lane is a glitch, not a car.
const WILD_M = 150;
// How far from the pit lane's line a fix with the pit flag still counts as in the lane.
const LANE_FLAG_M = 25;
// How far from it a drawn car is still on it: about a car's width either side of the line.
const LANE_DRAWN_M = 3;

const clamp = (v: number, a: number, b: number) => (v < a ? a : v > b ? b : v);
export const tricube = (x: number) => (x >= 0 && x < 1 ? (1 - x * x * x) ** 3 : 0);
const towards = (v: number, target: number, by: number) => (v < target ? Math.min(target, v + by) : Math.max(target, v - by));

// Weighted quadratic fit y − origin ≈ a + b x + c x² over the first m entries by Cramer's rule;
// a, or null when singular.
function quad(xs: ArrayLike<number>, ys: ArrayLike<number>, ws: ArrayLike<number>, m = xs.length, origin = 0): number | null {
  let s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, t0 = 0, t1 = 0, t2 = 0;
  for (let i = 0; i < m; i++) {
    const x = xs[i], w = ws[i], y = ys[i] - origin;
    const x2 = x * x;
    s0 += w, s1 += w * x, s2 += w * x2, s3 += w * x2 * x, s4 += w * x2 * x2;
    t0 += w * y, t1 += w * y * x, t2 += w * y * x2;
  }
  const det3 = (a: number, b: number, c: number, d: number, e: number, f: number, g: number, h: number, i: number) => a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  const det = det3(s0, s1, s2, s1, s2, s3, s2, s3, s4);
  if (!(det > 1e-9)) return null;
  return det3(t0, s1, s2, t1, s2, s3, t2, s3, s4) / det;
}

export class CarPlacement {
  readonly trust = new GpsTrust();
  pitSide = 0;
  private readonly pace: Float64Array;
  private readonly lapPace: number;
  private cars = new Map<string, Car>();
  private readonly tmp2 = [0, 0, 0];
  private readonly tmp3 = [0, 0, 0];
  private xs = new Float64Array(32);
  private ss = new Float64Array(32);
  private ds = new Float64Array(32);
  private ws = new Float64Array(32);

  private grow(): void {
    const g = (a: Float64Array) => {
      const b = new Float64Array(a.length * 2);
      b.set(a);
      return b;
    };
    this.xs = g(this.xs);
    this.ss = g(this.ss);
    this.ds = g(this.ds);
    this.ws = g(this.ws);
  }

  constructor(
    readonly model: TrackModel,
    private readonly speedOf: SpeedSource,
  ) {
    const n = model.n;
    this.pace = new Float64Array(n + 1);
    for (let i = 0; i < n; i++) this.pace[i + 1] = this.pace[i] + model.step / (Math.max(model.speed[i], 40) / 3.6);
    this.lapPace = this.pace[n];
  }

  // The reference time in seconds to reach progress s (laps included).
  paceAt(s: number): number {
    const n = this.model.n;
    const lap = Math.floor(s / n);
    const r = s - lap * n;
    const i = Math.min(n - 1, Math.floor(r));
    return lap * this.lapPace + this.pace[i] + (this.pace[i + 1] - this.pace[i]) * (r - i);
  }

  // The progress whose reference time is p.
  progressAt(p: number): number {
    const n = this.model.n;
    const lap = Math.floor(p / this.lapPace);
    const r = p - lap * this.lapPace;
    let lo = 0, hi = n;
    while (hi - lo > 1) {
      const m = (lo + hi) >> 1;
      if (this.pace[m] <= r) lo = m;
      else hi = m;
    }
    const seg = this.pace[lo + 1] - this.pace[lo];
    return lap * n + lo + (seg > 0 ? (r - this.pace[lo]) / seg : 0);
  }

  private car(driver: string): Car {
    let c = this.cars.get(driver);
    if (!c) {
      c = {
        fixes: [], last: -Infinity, kept: -Infinity, kx: NaN, kz: NaN, at: -1, lap: 0, local: NaN, drawn: NaN, off: 0, held: false,
        pace: NaN, lane: 0, laneAt: NaN, side: 0, pw: 0, yaw: 0, pitch: 0, inLane: false, visit: null, clock: null, drift: 0,
      };
      this.cars.set(driver, c);
    }
    return c;
  }

  private add(driver: string, c: Car, ft: number, fx: number, fy: number, fz: number, inPit: boolean): void {
    const m = this.model;
    if (!(Number.isFinite(ft) && Number.isFinite(fx) && Number.isFinite(fy) && Number.isFinite(fz))) return;
    // the feed's all-zero entry is a car without a fix (in the garage), not a car at the origin
    if (fx === 0 && fy === 0 && fz === 0) return;
    const [x, , z] = m.world(fx, fy, fz);
    const kmh = this.speedOf(driver, ft);
    const lastFix = c.fixes[c.fixes.length - 1];
    if (x === c.kx && z === c.kz && lastFix) {
      const drop = kmh !== null && Number.isFinite(kmh) ? kmh > 20 : ft - c.kept < 1000;
      if (drop) {
        this.trust.fix(driver, ft, lastFix.s * m.step, kmh, inPit);
        return;
      }
    }
    const i = m.nearest(x, z, c.at);
    const dx = x - m.pts[i * 3], dz = z - m.pts[i * 3 + 2];
    const d = dx * m.dir[i * 2 + 1] - dz * m.dir[i * 2];
    let u = Number.NaN, e = Number.NaN;
    if (m.pit) {
      const near = m.pit.near(x, z);
      e = near.e;
      if (near.u >= 0 && near.u <= m.pit.length) u = near.u;
    }
    if (dx * dx + dz * dz > WILD_M * WILD_M && !(Math.abs(e) < WILD_M && Number.isFinite(u))) return;
    const n = m.n;
    const local = (((i + (dx * m.dir[i * 2] + dz * m.dir[i * 2 + 1]) / m.step) % n) + n) % n;
    if (Number.isFinite(c.local)) {
      if (local - c.local < -n / 2) c.lap++;
      else if (local - c.local > n / 2) c.lap--;
    }
    c.local = local;
    c.at = i;
    c.kx = x;
    c.kz = z;
    c.kept = ft;
    const s = c.lap * n + local;
    c.fixes.push({ t: ft, s, p: this.paceAt(s), d, u, e, pit: inPit });
    let drop = 0;
    while (c.fixes.length - drop > 2 && c.fixes[drop].t < ft - KEEP_MS) drop++;
    if (drop) c.fixes.splice(0, drop);
    this.trust.fix(driver, ft, s * m.step, kmh, inPit);
  }

  // Places the car at feed time t into out (x, y, z of the model's frame); false when it has no
  // usable fixes or t is not a number.
  at(driver: string, samples: Samples, t: number, out: Float64Array | number[], inPit = false, pitOut = false): boolean {
    if (!Number.isFinite(t)) return false;
    const m = this.model;
    const n = m.n;
    const c = this.car(driver);
    // The samples newer than the last looked at, oldest first, up to the long window ahead of
    // t: a fix is judged (its car-data speed, the pit flag) when taken in, and at high replay
    // speeds the store holds a minute or more of fixes beyond the car data that has arrived and
    // beyond the timing screen, which is shown at t. Taken in early, such a fix would be judged
    // on whatever had happened to arrive by then.
    const upTo = t + LONG_MS;
    if (Array.isArray(samples)) {
      const list = samples as readonly Sample[];
      let k = list.length;
      while (k > 0 && list[k - 1].t > c.last) k--;
      for (; k < list.length && list[k].t < upTo; k++) {
        const f = list[k];
        if (!(f.t > c.last)) continue;
        c.last = f.t;
        this.add(driver, c, f.t, f.x, f.y, f.z, inPit);
      }
    } else {
      const rows = samples as Series;
      const d = rows.data;
      for (let k = rows.after(c.last); k < rows.length && d[rows.at(k)] < upTo; k++) {
        const o = rows.at(k);
        if (!(d[o] > c.last)) continue;
        c.last = d[o];
        this.add(driver, c, d[o], d[o + 1], d[o + 2], d[o + 3], inPit);
      }
    }
    const fx = c.fixes;
    if (fx.length === 0) return false;
    while (fx.length > 2 && fx[1].t <= t - LONG_MS) fx.shift();
    // At high replay speeds the store holds minutes of fixes ahead of the display clock; only
    // those within the long window (the first `end`) count.
    let end = fx.length;
    for (let lo = 0, hi = fx.length; lo < hi; ) {
      const mid = (lo + hi) >> 1;
      if (fx[mid].t < t + LONG_MS) lo = mid + 1;
      else hi = end = mid;
    }
    const since = t - c.laneAt;
    const stale = !(since >= 0 && since <= STALE_MS);
    const dt = stale ? 0 : since;

    // long fit: pace time against time
    let W = 0, Wp = 0, Sx = 0, Sy = 0, Sxx = 0, Sxy = 0, count = 0;
    const p0 = fx[0].p;
    for (let j = 0; j < end; j++) {
      const f = fx[j];
      const dl = f.t - t;
      if (Math.abs(dl) >= LONG_MS) continue;
      const w = tricube(Math.abs(dl) / LONG_MS);
      if (w <= 0) continue;
      const xs = dl / 1000, y = f.p - p0;
      W += w, Sx += w * xs, Sy += w * y, Sxx += w * xs * xs, Sxy += w * xs * y;
      if (dl > 0) Wp += w;
      count++;
    }
    let estimate = Number.NaN;
    if (W > 0) {
      const det = W * Sxx - Sx * Sx;
      const balance = Math.min(1, Math.min(Wp, W - Wp) / W / 0.25);
      const slope = det > 1e-9 ? (W * Sxy - Sx * Sy) / det : Number.NaN;
      if (Number.isFinite(slope) && ((count >= 3 && balance === 1) || stale || !Number.isFinite(c.pace))) c.pace = slope;
      if (Number.isFinite(c.pace)) {
        const k2 = Number.isFinite(slope) ? c.pace + (slope - c.pace) * balance : c.pace;
        estimate = this.progressAt(p0 + (Sy - k2 * Sx) / W);
      }
    }

    // short fit: progress and lateral offset against time (scratch arrays: this runs per car
    // per frame)
    let m2 = 0;
    let before = false, after = false;
    for (let j = 0; j < end; j++) {
      const f = fx[j];
      const dl = f.t - t;
      if (Math.abs(dl) >= SHORT_MS) continue;
      const w = tricube(Math.abs(dl) / SHORT_MS);
      if (w <= 0) continue;
      if (m2 === this.xs.length) this.grow();
      this.xs[m2] = dl / 1000, this.ss[m2] = f.s, this.ds[m2] = f.d, this.ws[m2] = w;
      m2++;
      if (dl <= 0) before = true;
      if (dl >= 0) after = true;
    }
    let direct = Number.NaN, lateral = Number.NaN;
    if (m2 > 0) {
      const X = this.xs, S = this.ss, D = this.ds, Wt = this.ws;
      const s0 = S[0];
      let wsum = 0, smean = 0, dmean = 0;
      for (let j = 0; j < m2; j++) (wsum += Wt[j]), (smean += Wt[j] * (S[j] - s0)), (dmean += Wt[j] * D[j]);
      const fit = m2 >= 4 && before && after;
      const qs = fit ? quad(X, S, Wt, m2, s0) : null;
      if (qs !== null) direct = s0 + qs;
      else if (before && after) direct = s0 + smean / wsum;
      const qd = fit ? quad(X, D, Wt, m2, 0) : null;
      lateral = qd !== null ? qd : dmean / wsum;
    }

    // blending the two estimates
    let progress = Number.NaN;
    if (Number.isFinite(estimate)) {
      if (c.held && !stale) {
        const o = c.drawn - estimate;
        c.off = Math.abs(o) < 50 ? o : 0;
      }
      if (Number.isFinite(direct)) {
        const g = Math.abs(this.paceAt(estimate) - this.paceAt(direct));
        const F = (direct - estimate) * clamp((g - 0.4) / (1 - 0.4), 0, 1);
        c.off = stale ? F : c.off + (F - c.off) * (1 - Math.exp(-dt / EASE_MS));
      } else if (stale) c.off = 0;
      progress = estimate + c.off;
    } else progress = direct;
    c.held = false;
    if (!Number.isFinite(progress) || !Number.isFinite(lateral)) {
      let last: Kept | undefined;
      for (let j = 0; j < end; j++) if (fx[j].t <= t) last = fx[j];
      if (!last) return false;
      const ahead = c.drawn - last.s;
      progress = !stale && ahead >= 0 && ahead < n / 2 ? c.drawn : last.s;
      lateral = last.d;
      c.held = true;
    }

    // the side lane, for pit stops seen only as leaving the road
    const half = m.width / 2;
    const excess = Math.abs(lateral) - half - 1.5;
    let pitFlag = inPit, outFlag = pitOut;
    if (m.pit) {
      outFlag = false;
      pitFlag = inPit && c.visit === null && Math.abs(lateral) - half > 25;
    }
    if (pitFlag && excess >= 3) this.pitSide += Math.sign(lateral);
    const target = pitFlag ? 1 : outFlag ? clamp(excess / 3, 0, 1) : 0;
    c.lane = stale ? target : towards(c.lane, target, dt / RAMP_MS);
    if (c.lane === 0) c.side = 0;
    else if (c.side === 0) c.side = Math.sign(this.pitSide) || Math.sign(lateral) || 1;
    const ln = smoothstep(c.lane);
    const line = across(m.line, progress);
    const off = line + (c.side * (half + 2.5) - line) * ln;
    c.drift = Math.atan((across(m.line, progress + 0.5) - across(m.line, progress - 0.5)) / m.step) * (1 - ln);
    placeOn(m, progress, off, out);

    // the traced pit lane
    let pitted = c.lane > 0.5;
    c.inLane = false;
    if (m.pit) {
      const pit = m.pit;
      let first = Infinity, last = -Infinity, count2 = 0;
      for (let j = 0; j < end; j++) {
        const f = fx[j];
        if (Math.abs(f.t - t) > LONG_MS) continue;
        if (Number.isFinite(f.u) && Math.abs(f.d) > half + 1 && Math.abs(f.e) < (f.pit ? LANE_FLAG_M : 6)) {
          count2++;
          first = Math.min(first, f.t);
          last = Math.max(last, f.t);
        }
      }
      if (count2 >= 3) {
        c.visit = c.visit ? { first: Math.min(c.visit.first, first), last: Math.max(c.visit.last, last) } : { first, last };
        c.pw = stale ? 1 : towards(c.pw, 1, dt / RAMP_MS);
      } else if (c.visit && c.pw > 0) c.pw = stale ? 0 : towards(c.pw, 0, dt / RAMP_MS);
      else (c.visit = null), (c.pw = 0);
      if (c.visit) {
        const v = c.visit;
        // the lane coordinate level with a track position k points past the lane's start
        const laneLevel = (k: number) => (k <= 0 ? k * m.step : k <= pit.span ? (k * pit.length) / pit.span : pit.length + (k - pit.span) * m.step);
        const lx: number[] = [], ly: number[] = [], lw: number[] = [];
        let nearest = Number.NaN, nearDt = Infinity, b2 = false, a2 = false;
        for (let j = 0; j < end; j++) {
          const f = fx[j];
          const dl = f.t - t;
          let q = Number.NaN;
          const loc = ((f.s % n) + n) % n;
          // Outside the visit's times the fix is taken as on the track: ahead of the lane's start
          // or past its end, by track distance; alongside the lane, at the lane's distance level
          // with it (the lane's length spread over its span, as the lane's progress is mapped
          // back). A car already waiting in the lane when the pit flag comes (the flag widens
          // what counts as in it) is so brought to the lane beside where it waits.
          if (f.t < v.first) q = laneLevel(wrapDelta(pit.from, loc, n));
          else if (f.t > v.last) q = laneLevel(pit.span + wrapDelta(pit.to, loc, n));
          else if (Number.isFinite(f.u)) q = f.u;
          if (!Number.isFinite(q)) continue;
          if (Math.abs(dl) < nearDt) (nearDt = Math.abs(dl)), (nearest = q);
          if (Math.abs(dl) >= SHORT_MS) continue;
          lx.push(dl / 1000), ly.push(q), lw.push(tricube(Math.abs(dl) / SHORT_MS));
          if (dl <= 0) b2 = true;
          if (dl >= 0) a2 = true;
        }
        let q = lx.length >= 4 && b2 && a2 ? quad(lx, ly, lw) : null;
        if (q === null && lw.length > 0) q = ly.reduce((a, y, i) => a + y * lw[i], 0) / lw.reduce((a, w) => a + w, 0);
        if (q === null) q = nearest;
        if (Number.isFinite(q)) {
          const lane = this.tmp2;
          let laneProg: number;
          let yaw = c.yaw, pitch = c.pitch;
          if (q < 0 || q > pit.length) {
            laneProg = q < 0 ? pit.from + q / m.step : pit.to + (q - pit.length) / m.step;
            this.road(laneProg, lane);
          } else {
            const a = pit.at(q);
            lane[0] = a.x, lane[1] = a.y, lane[2] = a.z;
            yaw = a.yaw, pitch = a.pitch;
            laneProg = pit.from + (pit.span * q) / pit.length;
          }
          c.yaw = yaw;
          c.pitch = pitch;
          let w = smoothstep(c.pw);
          const track = this.tmp3;
          for (let j = 0; j < 3; j++) (track[j] = out[j]), (out[j] = out[j] + (lane[j] - out[j]) * w);
          // Where the lane runs apart from the road (a car found in it only midway, or leaving
          // it before its end), the straight blend between the two would draw the car on the
          // ground between them: there the blend ends at once.
          if (w > 0 && w < 1 && !this.onRoad(out, c.at) && !(Math.abs(pit.near(out[0], out[2]).e) <= LANE_DRAWN_M)) {
            c.pw = count2 >= 3 ? 1 : 0;
            w = c.pw;
            for (let j = 0; j < 3; j++) out[j] = track[j] + (lane[j] - track[j]) * w;
          }
          if (!(q < 0 || q > pit.length)) c.inLane = c.pw > 0.5;
          if (w > 0.5) progress = laneProg + n * Math.round((progress - laneProg) / n);
        }
      }
      pitted = pitted || c.inLane;
    }
    // A stopped or crawling car's estimates wobble by a few centimetres to decimetres, and the
    // progress switching between the lane's and the road's as a car blends off the traced lane
    // beyond its ends differs by as much; on the road such a step back is held. A real reverse
    // (a spin) is longer and passes.
    if (!stale && !pitted && progress < c.drawn && c.drawn - progress < 2) progress = c.drawn;
    c.drawn = progress;

    // the pit marker
    if (stale) c.clock = null;
    if (pitted) {
      if (!c.clock || Number.isFinite(c.clock.out)) c.clock = { out: Number.NaN };
    } else if (c.clock && !Number.isFinite(c.clock.out)) c.clock = { out: t };
    if (c.clock && Number.isFinite(c.clock.out) && t - c.clock.out >= MARKER_MS) c.clock = null;
    c.laneAt = t;
    return true;
  }

  // Whether a point of the model's frame lies on the road (within half its width of the
  // centreline), the nearest point searched from hint.
  private onRoad(p: ArrayLike<number>, hint: number): boolean {
    const m = this.model;
    const i = m.nearest(p[0], p[2], hint);
    const d = (p[0] - m.pts[i * 3]) * m.dir[i * 2 + 1] - (p[2] - m.pts[i * 3 + 2]) * m.dir[i * 2];
    return Math.abs(d) <= m.width / 2;
  }

  // Heading (yaw about the up axis, 0 along +z) and pitch at the drawn position, or null.
  attitude(driver: string): { yaw: number; pitch: number } | null {
    const c = this.cars.get(driver);
    if (!c || !Number.isFinite(c.drawn)) return null;
    const m = this.model;
    const n = m.n;
    const f = ((c.drawn % n) + n) % n;
    const i = Math.floor(f), u = f - i;
    const w = [(1 - u) ** 3 / 6, (3 * u ** 3 - 6 * u * u + 4) / 6, (-3 * u ** 3 + 3 * u * u + 3 * u + 1) / 6, u ** 3 / 6];
    let dx = 0, dz = 0, slope = 0;
    for (let k = 0; k < 4; k++) {
      const j = (((i - 1 + k) % n) + n) % n;
      dx += w[k] * m.dir[j * 2];
      dz += w[k] * m.dir[j * 2 + 1];
      slope += (w[k] * (m.pts[((j + 1) % n) * 3 + 1] - m.pts[((j - 1 + n) % n) * 3 + 1])) / (2 * m.step);
    }
    let yaw = Math.atan2(dx, dz) + c.drift;
    let pitch = Math.atan(slope);
    if (c.pw > 0) {
      const b = smoothstep(c.pw);
      yaw = blendAngle(yaw, c.yaw, b);
      pitch += (c.pitch - pitch) * b;
    }
    return { yaw, pitch };
  }

  // The car's relative pace (1 at the reference lap's speed) and how many fixes it keeps.
  paceOf(driver: string): number {
    return this.cars.get(driver)?.pace ?? Number.NaN;
  }
  fixCount(driver: string): number {
    return this.cars.get(driver)?.fixes.length ?? 0;
  }

  where(driver: string): number {
    return this.cars.get(driver)?.drawn ?? Number.NaN;
  }
  pitted(driver: string): boolean {
    const c = this.cars.get(driver);
    return !!c && (c.inLane || c.lane > 0.5);
  }
  clock(driver: string): { out: number } | null {
    return this.cars.get(driver)?.clock ?? null;
  }
  // The racing-line point at progress s.
  road(s: number, out: Float64Array | number[]): void {
    placeOn(this.model, s, across(this.model.line, s), out);
  }
  place(s: number, d: number, out: Float64Array | number[]): void {
    placeOn(this.model, s, d, out);
  }
  across(values: ArrayLike<number>, s: number): number {
    return across(values, s);
  }
  clear(): void {
    this.cars.clear();
    this.trust.clear();
    this.pitSide = 0;
  }
}

// a blended toward b by w along the shorter way round.
export function blendAngle(a: number, b: number, w: number): number {
  let d = (b - a) % (2 * Math.PI);
  if (d > Math.PI) d -= 2 * Math.PI;
  if (d < -Math.PI) d += 2 * Math.PI;
  return a + d * w;
}
