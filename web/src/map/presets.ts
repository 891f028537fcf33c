// Camera presets of the 3D track view: the azimuth that frames the outline best for each of the
// three views, and the distance that fits it. Pure: the view recomputes them on resize.
import type { TrackModel } from "../track/model";

export type ViewName = "top" | "elevation" | "diagonal";
export interface Preset {
  view: ViewName;
  // horizontal look direction in radians, 0 along +z, growing toward +x
  azimuth: number;
  pitch: number;
  fov: number;
  need: number;
}

const DEG = Math.PI / 180;
const STEP = 2 * DEG;
const NEAR_BEST = 1.02;
const CLIMB_CONE = 60 * DEG;

export const PITCH: Record<ViewName, number> = { top: 90 * DEG, elevation: 14 * DEG, diagonal: 35 * DEG };
export const FOV: Record<ViewName, number> = { top: 14, elevation: 30, diagonal: 30 };

// Extents of the points across (right) and along (forward) the look direction az.
function extents(xs: ArrayLike<number>, zs: ArrayLike<number>, az: number): { width: number; depth: number } {
  const fx = Math.sin(az), fz = Math.cos(az);
  let lo = Infinity, hi = -Infinity, dlo = Infinity, dhi = -Infinity;
  for (let i = 0; i < xs.length; i++) {
    const r = -fz * xs[i] + fx * zs[i];
    const f = fx * xs[i] + fz * zs[i];
    if (r < lo) lo = r;
    if (r > hi) hi = r;
    if (f < dlo) dlo = f;
    if (f > dhi) dhi = f;
  }
  return { width: hi - lo, depth: dhi - dlo };
}

// The direction (x, z) from the centroid of the lowest quarter of the points to that of the
// highest quarter.
export function climb(xs: ArrayLike<number>, ys: ArrayLike<number>, zs: ArrayLike<number>): [number, number] {
  const order = Array.from({ length: ys.length }, (_, i) => i).sort((a, b) => ys[a] - ys[b]);
  const q = Math.max(1, Math.floor(order.length / 4));
  const mean = (ids: number[]) => {
    let x = 0, z = 0;
    for (const i of ids) (x += xs[i]), (z += zs[i]);
    return [x / ids.length, z / ids.length];
  };
  const [lx, lz] = mean(order.slice(0, q));
  const [hx, hz] = mean(order.slice(-q));
  return [hx - lx, hz - lz];
}

const angleBetween = (a: number, b: number) => {
  const d = Math.abs((((a - b) % (2 * Math.PI)) + 3 * Math.PI) % (2 * Math.PI) - Math.PI);
  return d;
};

// The preset of a view for the outline xs/ys/zs (model frame, y up), the start line at index 0
// and a viewport aspect (width / height).
export function presetFor(view: ViewName, xs: ArrayLike<number>, ys: ArrayLike<number>, zs: ArrayLike<number>, aspect: number): Preset {
  const pitch = PITCH[view];
  const fov = FOV[view];
  if (view === "top") {
    let best = Infinity, az = 0;
    for (let k = 0; k * STEP < Math.PI - 1e-9; k++) {
      const a = k * STEP;
      const { width, depth } = extents(xs, zs, a);
      const need = Math.max(width / aspect, depth);
      if (need < best - 1e-9) (best = need), (az = a);
    }
    return { view, azimuth: az, pitch, fov, need: best };
  }
  let yLo = Infinity, yHi = -Infinity;
  for (let i = 0; i < ys.length; i++) (yLo = Math.min(yLo, ys[i])), (yHi = Math.max(yHi, ys[i]));
  const range = yHi - yLo;
  const [cx, cz] = climb(xs, ys, zs);
  const up = Math.atan2(cx, cz);
  const hasClimb = Math.hypot(cx, cz) > 1e-6;
  const cands: { a: number; need: number; back: number }[] = [];
  for (let k = 0; k * STEP < 2 * Math.PI - 1e-9; k++) {
    const a = k * STEP;
    if (view === "elevation" && hasClimb && angleBetween(a, up) > CLIMB_CONE + 1e-9) continue;
    const { width, depth } = extents(xs, zs, a);
    const need = Math.max(width / aspect, depth * Math.sin(pitch) + range * Math.cos(pitch));
    // how far back (away from the camera) the start line lies, against the outline's centre
    const back = Math.sin(a) * xs[0] + Math.cos(a) * zs[0];
    cands.push({ a, need, back });
  }
  const least = Math.min(...cands.map((c) => c.need));
  let pick = cands[0];
  for (const c of cands) if (c.need <= least * NEAR_BEST && (pick.need > least * NEAR_BEST || c.back > pick.back + 1e-9)) pick = c;
  return { view, azimuth: pick.a, pitch, fov, need: pick.need };
}

export function presetOf(view: ViewName, m: TrackModel, aspect: number): Preset {
  const { xs, ys, zs } = outline(m);
  return presetFor(view, xs, ys, zs, aspect);
}

export function outline(m: TrackModel): { xs: Float64Array; ys: Float64Array; zs: Float64Array } {
  const xs = new Float64Array(m.n), ys = new Float64Array(m.n), zs = new Float64Array(m.n);
  for (let i = 0; i < m.n; i++) (xs[i] = m.pts[i * 3]), (ys[i] = m.pts[i * 3 + 1]), (zs[i] = m.pts[i * 3 + 2]);
  return { xs, ys, zs };
}

// The camera of a preset: its look direction and up vector and screen right, the position at
// distance d from target.
export function cameraAt(p: { azimuth: number; pitch: number }, target: [number, number, number], d: number) {
  const fx = Math.sin(p.azimuth), fz = Math.cos(p.azimuth);
  const cp = Math.cos(p.pitch), sp = Math.sin(p.pitch);
  const forward: [number, number, number] = [cp * fx, -sp, cp * fz];
  const right: [number, number, number] = [-fz, 0, fx];
  // up = right × forward
  const up: [number, number, number] = [right[1] * forward[2] - right[2] * forward[1], right[2] * forward[0] - right[0] * forward[2], right[0] * forward[1] - right[1] * forward[0]];
  const position: [number, number, number] = [target[0] - forward[0] * d, target[1] - forward[1] * d, target[2] - forward[2] * d];
  return { forward, right, up, position };
}

// The distance at which every sixth centreline point and its ground projection stay within 90 %
// of the half-width and 84 % (top) / 80 % (bottom) of the half-height; 90 % both on narrow
// screens (860 px or less). The target is the outline's bounding-box centre at its mean height.
export function fit(m: TrackModel, p: Preset, aspect: number, widthPx: number): { target: [number, number, number]; distance: number } {
  const { xs, ys, zs } = outline(m);
  let x0 = Infinity, x1 = -Infinity, z0 = Infinity, z1 = -Infinity, ySum = 0, yLo = Infinity;
  for (let i = 0; i < m.n; i++) {
    x0 = Math.min(x0, xs[i]), x1 = Math.max(x1, xs[i]), z0 = Math.min(z0, zs[i]), z1 = Math.max(z1, zs[i]);
    ySum += ys[i];
    yLo = Math.min(yLo, ys[i]);
  }
  const target: [number, number, number] = [(x0 + x1) / 2, ySum / m.n, (z0 + z1) / 2];
  const narrow = widthPx <= 860;
  const tanV = Math.tan((p.fov * DEG) / 2), tanH = tanV * aspect;
  const top = narrow ? 0.9 : 0.84, bottom = narrow ? 0.9 : 0.8;
  const fits = (d: number) => {
    const c = cameraAt(p, target, d);
    for (let i = 0; i < m.n; i += 6)
      for (const y of [ys[i], yLo]) {
        const rx = xs[i] - c.position[0], ry = y - c.position[1], rz = zs[i] - c.position[2];
        const depth = rx * c.forward[0] + ry * c.forward[1] + rz * c.forward[2];
        if (!(depth > 0)) return false;
        const sx = (rx * c.right[0] + rz * c.right[2]) / depth;
        const sy = (rx * c.up[0] + ry * c.up[1] + rz * c.up[2]) / depth;
        if (Math.abs(sx) > 0.9 * tanH || sy > top * tanV || sy < -bottom * tanV) return false;
      }
    return true;
  };
  let lo = 1, hi = 1;
  while (!fits(hi) && hi < 1e7) hi *= 2;
  for (let k = 0; k < 40; k++) {
    const mid = (lo + hi) / 2;
    if (fits(mid)) hi = mid;
    else lo = mid;
  }
  return { target, distance: hi };
}
