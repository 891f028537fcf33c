// A circuit's model from the engine's track view: an evenly spaced smoothed centreline in a
// local frame (x and z on the ground, y up, heights ×3), the road's edges pulled in on the inside
// of tight corners, a racing line relaxed between the edges, the lap's speed profile, a grid for
// nearest-point search and the traced pit lane joined to the track. Built once per circuit.
import { pitLaneOf } from "../tables/lookups";
import type { PitLanes } from "../../data/pitLanes";
import { lengths, resample, sampleCurve } from "./curve";
import { widthOf } from "./widths";

export type ViewPoint = readonly number[]; // [x, y, z, km/h, lap fraction]
export interface TrackViewLike {
  path?: unknown;
  points?: unknown;
}

export interface Road {
  fine: number;
  // the fine curve (4 points per centreline point), its edges, turn rates and the room each side
  mid: Float64Array;
  left: Float64Array;
  right: Float64Array;
  turn: Float64Array;
  ol: Float64Array;
  or: Float64Array;
}

export interface PitLaneModel {
  pts: Float64Array;
  dir: Float64Array;
  step: number;
  length: number;
  from: number;
  to: number;
  span: number;
  near(x: number, z: number): { u: number; e: number };
  at(distance: number): { x: number; y: number; z: number; yaw: number; pitch: number };
}

// The model as plain data (typed arrays and numbers), which a worker can hand over.
export interface PitLaneData {
  pts: Float64Array;
  dir: Float64Array;
  step: number;
  length: number;
  from: number;
  to: number;
  span: number;
}
export interface TrackData {
  n: number;
  pts: Float64Array;
  step: number;
  dir: Float64Array;
  width: number;
  left: Float64Array;
  right: Float64Array;
  road: Road;
  line: Float64Array;
  lo: Float64Array;
  hi: Float64Array;
  speed: Float64Array;
  rise: number;
  hilly: boolean;
  frame: { cx: number; cy: number; z0: number };
  pit: PitLaneData | null;
}

export interface TrackModel {
  n: number;
  pts: Float64Array;
  step: number;
  dir: Float64Array; // [dx, dz] per point
  width: number;
  left: Float64Array;
  right: Float64Array;
  road: Road;
  line: Float64Array;
  lo: Float64Array;
  hi: Float64Array;
  speed: Float64Array;
  rise: number;
  hilly: boolean;
  frame: { cx: number; cy: number; z0: number };
  world(x: number, y: number, z: number): [number, number, number];
  nearest(x: number, z: number, hint?: number): number;
  pit: PitLaneModel | null;
}

const worldOf = ({ cx, cy, z0 }: { cx: number; cy: number; z0: number }) => (x: number, y: number, z: number): [number, number, number] => [x - cx, (z - z0) * HEIGHT_GAIN, -(y - cy)];

// The model's searches and transforms put back onto its data.
export function assemble(d: TrackData): TrackModel {
  const m: TrackModel = { ...d, world: worldOf(d.frame), nearest: nearestSearch(d.pts, d.n), pit: null };
  m.pit = d.pit ? lane(d.pit) : null;
  return m;
}

// The model's data alone, for a worker to post.
export function dataOf(m: TrackModel): TrackData {
  const { world: _w, nearest: _n, pit, ...rest } = m;
  return { ...rest, pit: pit ? { pts: pit.pts, dir: pit.dir, step: pit.step, length: pit.length, from: pit.from, to: pit.to, span: pit.span } : null };
}

export const HEIGHT_GAIN = 3;
export const HILLY_M = 15;
const CELL_M = 40;
const CELL_KEY = 100003;
const COARSE_PASSES = 4000;
const FINE_PASSES = 1500;
const MOMENTUM = 0.95;
const RATE = 0.05;
const EDGE_KEEP_M = 1.2;

const mod = (i: number, n: number) => ((i % n) + n) % n;
const clamp = (v: number, a: number, b: number) => (v < a ? a : v > b ? b : v);
export const smoothstep = (x: number, a = 0, b = 1) => {
  const t = clamp((x - a) / (b - a), 0, 1);
  return t * t * (3 - 2 * t);
};
const wrapAngle = (a: number) => a - 2 * Math.PI * Math.round(a / (2 * Math.PI));

// The view's points that are whole: five finite numbers each.
// A point's speed may be null (an outline drawn from a circuit's layout has none): NaN here, a
// speed the profile does not know.
export function viewPoints(view: TrackViewLike | null | undefined): ViewPoint[] {
  const pts = view && Array.isArray(view.points) ? view.points : [];
  const out: ViewPoint[] = [];
  for (const p of pts) {
    if (!Array.isArray(p) || p.length < 5 || ![0, 1, 2, 4].every((k) => typeof p[k] === "number" && Number.isFinite(p[k]))) continue;
    // (NaN as well: what a worker is posted after the page read the view)
    if (p[3] === null) out.push([p[0], p[1], p[2], Number.NaN, p[4]]);
    else if (typeof p[3] === "number" && (Number.isFinite(p[3]) || Number.isNaN(p[3]))) out.push(p);
  }
  return out;
}

// A track view counts as hilly when its own heights span at least 15 m.
export function isHilly(view: TrackViewLike | null | undefined): boolean {
  const pts = viewPoints(view);
  if (pts.length === 0) return false;
  let lo = Infinity, hi = -Infinity;
  for (const p of pts) (lo = Math.min(lo, p[2])), (hi = Math.max(hi, p[2]));
  return hi - lo >= HILLY_M;
}

// Circular weighted average of one coordinate (stride 3, component c).
function smoothLoop(src: Float64Array, c: number, w: number[]): Float64Array {
  const n = src.length / 3;
  const half = (w.length - 1) / 2;
  const sum = w.reduce((a, b) => a + b, 0);
  // the coordinate padded by `half` on each side, so the inner loop needs no wrapping
  const pad = new Float64Array(n + 2 * half);
  for (let i = 0; i < pad.length; i++) pad[i] = src[mod(i - half, n) * 3 + c];
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    let s = 0;
    for (let k = 0; k < w.length; k++) s += w[k] * pad[i + k];
    out[i] = s / sum;
  }
  return out;
}

function padded(v: Float64Array, half: number): Float64Array {
  const n = v.length;
  const pad = new Float64Array(n + 2 * half);
  for (let i = 0; i < pad.length; i++) pad[i] = v[mod(i - half, n)];
  return pad;
}

function movingLoop(v: Float64Array, half: number): Float64Array {
  const n = v.length;
  const pad = padded(v, half);
  const out = new Float64Array(n);
  const k = 2 * half + 1;
  for (let i = 0; i < n; i++) {
    let s = 0;
    for (let j = 0; j < k; j++) s += pad[i + j];
    out[i] = s / k;
  }
  return out;
}

function minLoop(v: Float64Array, half: number): Float64Array {
  const n = v.length;
  const pad = padded(v, half);
  const out = new Float64Array(n);
  const k = 2 * half + 1;
  for (let i = 0; i < n; i++) {
    let m = Infinity;
    for (let j = 0; j < k; j++) if (pad[i + j] < m) m = pad[i + j];
    out[i] = m;
  }
  return out;
}

// Edges with curvature-limited room: on the inside of a corner of radius r the edge comes in
// to 0.6 r, so the drawn road never folds over itself.
export function roadEdges(pts: Float64Array, step: number, width: number): Road {
  const fine = 4;
  const mid = sampleCurve(pts, true, fine);
  const m = mid.length / 3;
  const fstep = step / fine;
  const head = new Float64Array(m);
  for (let i = 0; i < m; i++) {
    const a = mod(i - 1, m) * 3, b = mod(i + 1, m) * 3;
    head[i] = Math.atan2(mid[b + 2] - mid[a + 2], mid[b] - mid[a]);
  }
  const raw = new Float64Array(m);
  for (let i = 0; i < m; i++) raw[i] = wrapAngle(head[mod(i + 2, m)] - head[mod(i - 2, m)]) / (4 * fstep);
  const turn = movingLoop(raw, 4);
  const half = width / 2;
  const roomL = new Float64Array(m), roomR = new Float64Array(m);
  for (let i = 0; i < m; i++) {
    const tight = Math.min(half, 0.6 / Math.max(Math.abs(turn[i]), 1e-6));
    roomL[i] = turn[i] < 0 ? tight : half;
    roomR[i] = turn[i] > 0 ? tight : half;
  }
  const ol = movingLoop(minLoop(roomL, 8), 6);
  const or = movingLoop(minLoop(roomR, 8), 6);
  const left = new Float64Array(m * 3), right = new Float64Array(m * 3);
  for (let i = 0; i < m; i++) {
    const nx = Math.sin(head[i]), nz = -Math.cos(head[i]);
    const o = i * 3;
    left[o] = mid[o] + nx * ol[i];
    left[o + 1] = mid[o + 1];
    left[o + 2] = mid[o + 2] + nz * ol[i];
    right[o] = mid[o] - nx * or[i];
    right[o + 1] = mid[o + 1];
    right[o + 2] = mid[o + 2] - nz * or[i];
  }
  return { fine, mid, left, right, turn, ol, or };
}

// Gradient descent with momentum on the line's fourth difference (its curvature's change),
// offsets clamped to [lo, hi] after every pass. cx/cz are the centre points, nx/nz the normals.
export function relax(cx: Float64Array, cz: Float64Array, nx: Float64Array, nz: Float64Array, lo: Float64Array, hi: Float64Array, start: Float64Array, passes: number): Float64Array {
  const n = cx.length;
  const o = Float64Array.from(start);
  const v = new Float64Array(n);
  const la = new Float64Array(n);
  const px = new Float64Array(n), pz = new Float64Array(n);
  const dx = new Float64Array(n), dz = new Float64Array(n);
  for (let it = 0; it < passes; it++) {
    for (let i = 0; i < n; i++) {
      const a = o[i] + MOMENTUM * v[i];
      la[i] = a;
      px[i] = cx[i] + nx[i] * a;
      pz[i] = cz[i] + nz[i] * a;
    }
    for (let i = 0; i < n; i++) {
      const p = i === 0 ? n - 1 : i - 1, q = i === n - 1 ? 0 : i + 1;
      dx[i] = px[p] - 2 * px[i] + px[q];
      dz[i] = pz[p] - 2 * pz[i] + pz[q];
    }
    for (let i = 0; i < n; i++) {
      const p = i === 0 ? n - 1 : i - 1, q = i === n - 1 ? 0 : i + 1;
      const fx = dx[p] - 2 * dx[i] + dx[q];
      const fz = dz[p] - 2 * dz[i] + dz[q];
      const force = fx * nx[i] + fz * nz[i];
      let next = la[i] - RATE * force;
      next = next < lo[i] ? lo[i] : next > hi[i] ? hi[i] : next;
      v[i] = next - o[i];
      o[i] = next;
    }
  }
  return o;
}

function racingLine(pts: Float64Array, dir: Float64Array, road: Road, n: number) {
  const lo = new Float64Array(n), hi = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    lo[i] = Math.min(0, -road.or[4 * i] + EDGE_KEEP_M);
    hi[i] = Math.max(0, road.ol[4 * i] - EDGE_KEEP_M);
  }
  const take = (idx: number[], f: (i: number) => number) => Float64Array.from(idx, f);
  const k = Math.max(4, Math.floor(n / 4));
  const idx = Array.from({ length: k }, (_, j) => mod(Math.round((j * n) / k), n));
  const normX = (i: number) => dir[i * 2 + 1], normZ = (i: number) => -dir[i * 2];
  const coarse = relax(
    take(idx, (i) => pts[i * 3]), take(idx, (i) => pts[i * 3 + 2]), take(idx, normX), take(idx, normZ),
    take(idx, (i) => lo[i]), take(idx, (i) => hi[i]), new Float64Array(k), COARSE_PASSES,
  );
  // back to every point: linear between the coarse points, around the loop
  const start = new Float64Array(n);
  for (let j = 0; j < k; j++) {
    const a = idx[j], b = idx[(j + 1) % k];
    const span = mod(b - a, n) || n;
    for (let s = 0; s < span; s++) {
      const i = mod(a + s, n);
      start[i] = clamp(coarse[j] + ((coarse[(j + 1) % k] - coarse[j]) * s) / span, lo[i], hi[i]);
    }
  }
  const all = Array.from({ length: n }, (_, i) => i);
  const line = relax(take(all, (i) => pts[i * 3]), take(all, (i) => pts[i * 3 + 2]), take(all, normX), take(all, normZ), lo, hi, start, FINE_PASSES);
  return { line, lo, hi };
}

// Nearest centreline point: a window around a hint first, then the grid's 3 × 3 cells, then all.
function nearestSearch(pts: Float64Array, n: number) {
  const grid = new Map<number, number[]>();
  const key = (cx: number, cz: number) => cx * CELL_KEY + cz;
  for (let i = 0; i < n; i++) {
    const k = key(Math.floor(pts[i * 3] / CELL_M), Math.floor(pts[i * 3 + 2] / CELL_M));
    const cell = grid.get(k);
    if (cell) cell.push(i);
    else grid.set(k, [i]);
  }
  const d2 = (i: number, x: number, z: number) => (pts[i * 3] - x) ** 2 + (pts[i * 3 + 2] - z) ** 2;
  return (x: number, z: number, hint = -1): number => {
    if (!Number.isFinite(x) || !Number.isFinite(z)) return Number.isInteger(hint) && hint >= 0 ? mod(hint, n) : 0;
    let best = -1, bd = Infinity;
    if (Number.isInteger(hint) && hint >= 0) {
      for (let k = -50; k <= 50; k++) {
        const i = mod(hint + k, n);
        const d = d2(i, x, z);
        if (d < bd) (bd = d), (best = i);
      }
      if (bd <= 400) return best;
    }
    best = -1;
    bd = Infinity;
    const cx = Math.floor(x / CELL_M), cz = Math.floor(z / CELL_M);
    for (let a = -1; a <= 1; a++)
      for (let b = -1; b <= 1; b++)
        for (const i of grid.get(key(cx + a, cz + b)) ?? []) {
          const d = d2(i, x, z);
          if (d < bd || (d === bd && i < best)) (bd = d), (best = i);
        }
    if (best >= 0) return best;
    for (let i = 0; i < n; i++) {
      const d = d2(i, x, z);
      if (d < bd) (bd = d), (best = i);
    }
    return best;
  };
}

export interface BuildOptions {
  width?: number;
  pitLanes?: PitLanes;
  // a traced lane given directly, in the feed's frame (tests)
  pitTrace?: readonly (readonly number[])[] | null;
}

// The model of a track view, or null when it has fewer than 4 whole points or no length.
export function buildTrackModel(view: TrackViewLike | null | undefined, opts: BuildOptions = {}): TrackModel | null {
  const vp = viewPoints(view);
  if (vp.length < 4) return null;
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity, z0 = Infinity, z1 = -Infinity;
  for (const p of vp) {
    x0 = Math.min(x0, p[0]), x1 = Math.max(x1, p[0]);
    y0 = Math.min(y0, p[1]), y1 = Math.max(y1, p[1]);
    z0 = Math.min(z0, p[2]), z1 = Math.max(z1, p[2]);
  }
  const frame = { cx: (x0 + x1) / 2, cy: (y0 + y1) / 2, z0 };
  const world = worldOf(frame);
  const src = new Float64Array(vp.length * 3);
  vp.forEach((p, i) => src.set(world(p[0], p[1], p[2]), i * 3));
  // 1–2: the closed curve, sampled evenly by arc length
  const table = sampleCurve(src, true, 20);
  const curveLen = lengths(table, true)[table.length / 3];
  if (!(curveLen > 0)) return null;
  const n = Math.max(200, Math.round(curveLen / 4));
  const even = resample(table, true, n);
  // 3: smoothing (ground 1-2-3-2-1, height Gaussian σ = 15 samples over 91 weights)
  const gauss = Array.from({ length: 91 }, (_, k) => Math.exp(-((k - 45) ** 2) / (2 * 15 * 15)));
  const sx = smoothLoop(even, 0, [1, 2, 3, 2, 1]);
  const sy = smoothLoop(even, 1, gauss);
  const sz = smoothLoop(even, 2, [1, 2, 3, 2, 1]);
  const smooth = new Float64Array(n * 3);
  for (let i = 0; i < n; i++) (smooth[i * 3] = sx[i]), (smooth[i * 3 + 1] = sy[i]), (smooth[i * 3 + 2] = sz[i]);
  // 4–5: even again along the ground, the step and the directions
  const pts = resample(smooth, true, n, true);
  const step = lengths(pts, true, true)[n] / n;
  const dir = new Float64Array(n * 2);
  for (let i = 0; i < n; i++) {
    const a = mod(i - 3, n) * 3, b = mod(i + 3, n) * 3;
    const dx = pts[b] - pts[a], dz = pts[b + 2] - pts[a + 2];
    const len = Math.sqrt(dx * dx + dz * dz) || 1;
    dir[i * 2] = dx / len;
    dir[i * 2 + 1] = dz / len;
  }
  // 6: the reference lap's speed at each point's lap fraction
  const fr = vp.map((p) => p[4]);
  const speed = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const f = clamp(i / n, 0, 1);
    let lo = 0, hi = vp.length - 1;
    if (f <= fr[0]) speed[i] = vp[0][3];
    else if (f >= fr[hi]) speed[i] = vp[hi][3];
    else {
      while (hi - lo > 1) {
        const m = (lo + hi) >> 1;
        if (fr[m] <= f) lo = m;
        else hi = m;
      }
      const span = fr[hi] - fr[lo];
      const u = span > 0 ? (f - fr[lo]) / span : 0;
      speed[i] = vp[lo][3] + (vp[hi][3] - vp[lo][3]) * u;
    }
    if (!Number.isFinite(speed[i])) speed[i] = i > 0 ? speed[i - 1] : 0;
  }
  const width = opts.width ?? widthOf(view?.path);
  const half = width / 2;
  const left = new Float64Array(n * 3), right = new Float64Array(n * 3);
  for (let i = 0; i < n; i++) {
    const nx = dir[i * 2 + 1], nz = -dir[i * 2];
    for (const [arr, s] of [[left, 1], [right, -1]] as const) {
      arr[i * 3] = pts[i * 3] + nx * half * s;
      arr[i * 3 + 1] = pts[i * 3 + 1];
      arr[i * 3 + 2] = pts[i * 3 + 2] + nz * half * s;
    }
  }
  const road = roadEdges(pts, step, width);
  const { line, lo, hi } = racingLine(pts, dir, road, n);
  let r0 = Infinity, r1 = -Infinity;
  for (let i = 0; i < n; i++) (r0 = Math.min(r0, pts[i * 3 + 1])), (r1 = Math.max(r1, pts[i * 3 + 1]));
  const model: TrackModel = {
    n, pts, step, dir, width, left, right, road, line, lo, hi, speed,
    rise: r1 - r0,
    hilly: z1 - z0 >= HILLY_M,
    frame,
    world,
    nearest: nearestSearch(pts, n),
    pit: null,
  };
  const trace = opts.pitTrace !== undefined ? opts.pitTrace : pitLaneOf(view?.path, opts.pitLanes)?.points ?? null;
  model.pit = trace ? pitLane(model, trace) : null;
  return model;
}

// Continuous track index of a ground point: the nearest point plus the projection on its
// direction, in points.
export function progressOf(m: TrackModel, x: number, z: number, hint = -1): number {
  const i = m.nearest(x, z, hint);
  const along = (x - m.pts[i * 3]) * m.dir[i * 2] + (z - m.pts[i * 3 + 2]) * m.dir[i * 2 + 1];
  return mod(i + along / m.step, m.n);
}

// Lateral offset of a ground point from the centreline at its nearest point, positive to the left.
export function offsetOf(m: TrackModel, x: number, z: number, i: number): number {
  return (x - m.pts[i * 3]) * m.dir[i * 2 + 1] - (z - m.pts[i * 3 + 2]) * m.dir[i * 2];
}

// Track point at fractional index s with lateral offset d (left positive) into out.
export function placeOn(m: TrackModel, s: number, d: number, out: Float64Array | number[]): void {
  const n = m.n;
  const f = mod(s, n);
  const i = Math.floor(f) % n, j = (i + 1) % n, u = f - Math.floor(f);
  const nxi = m.dir[i * 2 + 1], nzi = -m.dir[i * 2], nxj = m.dir[j * 2 + 1], nzj = -m.dir[j * 2];
  const nx = nxi + (nxj - nxi) * u, nz = nzi + (nzj - nzi) * u;
  out[0] = m.pts[i * 3] + (m.pts[j * 3] - m.pts[i * 3]) * u + nx * d;
  out[1] = m.pts[i * 3 + 1] + (m.pts[j * 3 + 1] - m.pts[i * 3 + 1]) * u;
  out[2] = m.pts[i * 3 + 2] + (m.pts[j * 3 + 2] - m.pts[i * 3 + 2]) * u + nz * d;
}

// A per-point array read at fractional index s, linearly, around the loop.
export function across(values: ArrayLike<number>, s: number): number {
  const n = values.length;
  const f = mod(s, n);
  const i = Math.floor(f) % n;
  const u = f - Math.floor(f);
  return values[i] + (values[(i + 1) % n] - values[i]) * u;
}

// Signed distance in points from a to b, wrapped into −n/2…n/2.
export const wrapDelta = (a: number, b: number, n: number) => {
  const d = mod(b - a, n);
  return d > n / 2 ? d - n : d;
};

// The traced pit lane joined to the track, or null when it doesn't fit: ends further than
// width/2 + 20 m off the centreline or entry to exit over half a lap.
export function pitLane(m: TrackModel, trace: readonly (readonly number[])[]): PitLaneModel | null {
  const n = m.n;
  let raw = trace
    .filter((p) => Array.isArray(p) && p.length >= 3 && p.slice(0, 3).every((v) => typeof v === "number" && Number.isFinite(v)))
    .map((p) => m.world(p[0], p[1], p[2]));
  if (raw.length < 4) return null;
  // trimming: from each end, up to 12 points in, drop what runs against the track's direction
  const prog = raw.map((p) => progressOf(m, p[0], p[2]));
  let first = 0;
  for (let k = 1; k <= Math.min(12, raw.length - 1); k++) if (wrapDelta(prog[k - 1], prog[k], n) <= 0) first = k;
  let last = raw.length - 1;
  for (let k = raw.length - 2; k >= Math.max(0, raw.length - 13); k--) if (wrapDelta(prog[k], prog[k + 1], n) <= 0) last = k;
  if (last - first + 1 < 4) return null;
  raw = raw.slice(first, last + 1);
  let progs = prog.slice(first, last + 1);
  // a trace stitched from two passes steps back on itself here and there (Mexico City's does,
  // 4 m at the garages): each point must move on along the lane, or the strip folds over
  const keep = [0];
  for (let i = 1; i < raw.length; i++) {
    const a = raw[keep[keep.length - 1]];
    const b = keep.length > 1 ? raw[keep[keep.length - 2]] : null;
    const ref = b ? [a[0] - b[0], a[2] - b[2]] : [raw[raw.length - 1][0] - a[0], raw[raw.length - 1][2] - a[2]];
    if ((raw[i][0] - a[0]) * ref[0] + (raw[i][2] - a[2]) * ref[1] > 0) keep.push(i);
  }
  if (keep.length < 4) return null;
  raw = keep.map((i) => raw[i]);
  progs = keep.map((i) => progs[i]);
  const off = (p: [number, number, number]) => {
    const i = m.nearest(p[0], p[2]);
    return Math.hypot(p[0] - m.pts[i * 3], p[2] - m.pts[i * 3 + 2]);
  };
  const reach = m.width / 2 + 20;
  if (off(raw[0]) > reach || off(raw[raw.length - 1]) > reach) return null;
  const from = progs[0], to = progs[progs.length - 1];
  const span = mod(to - from, n);
  if (span > n / 2) return null;
  // blending the ends onto the racing line over 50 m of trace
  const tl = [0];
  for (let i = 1; i < raw.length; i++) tl.push(tl[i - 1] + Math.hypot(raw[i][0] - raw[i - 1][0], raw[i][2] - raw[i - 1][2]));
  const total = tl[tl.length - 1];
  const flat = new Float64Array(raw.length * 3);
  const on = [0, 0, 0];
  raw.forEach((p, i) => {
    const dist = Math.min(tl[i], total - tl[i]);
    let q = p;
    if (dist < 50) {
      placeOn(m, progs[i], across(m.line, progs[i]), on);
      const w = smoothstep(dist, 0, 50);
      q = [on[0] + (p[0] - on[0]) * w, p[1], on[2] + (p[2] - on[2]) * w];
    }
    flat.set(q, i * 3);
  });
  // an open curve sampled every metre or so (at least 8 intervals)
  const dense = sampleCurve(flat, false, 16);
  const len = lengths(dense, false, true);
  const length = len[len.length - 1];
  if (!(length > 0)) return null;
  const count = Math.max(8, Math.round(length)) + 1;
  const pts = resample(dense, false, count, true);
  const spacing = length / (count - 1);
  const h = new Float64Array(count);
  for (let i = 0; i < count; i++) h[i] = m.pts[m.nearest(pts[i * 3], pts[i * 3 + 2]) * 3 + 1];
  for (let i = 0; i < count; i++) {
    let s = 0, c = 0;
    for (let k = Math.max(0, i - 10); k <= Math.min(count - 1, i + 10); k++) (s += h[k]), c++;
    pts[i * 3 + 1] = s / c;
  }
  const dir = new Float64Array(count * 2);
  for (let i = 0; i < count; i++) {
    const a = Math.max(0, i - 3) * 3, b = Math.min(count - 1, i + 3) * 3;
    const dx = pts[b] - pts[a], dz = pts[b + 2] - pts[a + 2];
    const l = Math.sqrt(dx * dx + dz * dz) || 1;
    dir[i * 2] = dx / l;
    dir[i * 2 + 1] = dz / l;
  }
  return lane({ pts, dir, step: spacing, length, from, to, span });
}

// A pit lane's nearest-point search and its points by distance, over its data.
function lane(p: PitLaneData): PitLaneModel {
  const { pts, dir, step: spacing, length } = p;
  const count = pts.length / 3;
  const d2 = (i: number, x: number, z: number) => (pts[i * 3] - x) ** 2 + (pts[i * 3 + 2] - z) ** 2;
  return {
    ...p,
    near(x, z) {
      let best = 0, bd = Infinity;
      for (let i = 0; i < count; i += 4) {
        const d = d2(i, x, z);
        if (d < bd) (bd = d), (best = i);
      }
      for (let i = Math.max(0, best - 4); i <= Math.min(count - 1, best + 4); i++) {
        const d = d2(i, x, z);
        if (d < bd) (bd = d), (best = i);
      }
      const rx = x - pts[best * 3], rz = z - pts[best * 3 + 2];
      return { u: best * spacing + rx * dir[best * 2] + rz * dir[best * 2 + 1], e: rx * dir[best * 2 + 1] - rz * dir[best * 2] };
    },
    at(distance) {
      const d = clamp(Number.isFinite(distance) ? distance : 0, 0, length);
      const f = d / spacing;
      const i = Math.min(count - 2, Math.floor(f));
      const u = f - i;
      const lerp = (a: number, b: number) => a + (b - a) * u;
      const dx = lerp(dir[i * 2], dir[(i + 1) * 2]), dz = lerp(dir[i * 2 + 1], dir[(i + 1) * 2 + 1]);
      const a = Math.max(0, i - 2), b = Math.min(count - 1, i + 3);
      return {
        x: lerp(pts[i * 3], pts[(i + 1) * 3]),
        y: lerp(pts[i * 3 + 1], pts[(i + 1) * 3 + 1]),
        z: lerp(pts[i * 3 + 2], pts[(i + 1) * 3 + 2]),
        yaw: Math.atan2(dx, dz),
        pitch: b > a ? Math.atan((pts[b * 3 + 1] - pts[a * 3 + 1]) / ((b - a) * spacing)) : 0,
      };
    },
  };
}

// The same model built off the page's thread where workers exist (the build takes tens to
// hundreds of ms), on it otherwise or when the worker fails.
export function buildTrackModelAsync(view: TrackViewLike | null | undefined, opts: BuildOptions = {}): Promise<TrackModel | null> {
  if (typeof Worker === "undefined" || opts.pitLanes) return Promise.resolve(buildTrackModel(view, opts));
  return new Promise((resolve) => {
    let w: Worker;
    const fallback = () => {
      w?.terminate();
      resolve(buildTrackModel(view, opts));
    };
    try {
      w = new Worker(new URL("./model.worker.ts", import.meta.url), { type: "module" });
    } catch {
      fallback();
      return;
    }
    w.onmessage = (e: MessageEvent<TrackData | null>) => {
      w.terminate();
      resolve(e.data ? assemble(e.data) : null);
    };
    w.onerror = fallback;
    w.postMessage({ view: { path: view?.path, points: viewPoints(view) }, width: opts.width, pitTrace: opts.pitTrace });
  });
}
