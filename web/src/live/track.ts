// The track view's outline as the store uses it: nearest points and lap fractions.
export type Point = [number, number, number, number, number];

export interface TrackView {
  path?: string;
  points: Point[];
  laps: [number, number][];
  lap_time?: number;
}

export function asTrack(v: unknown): TrackView | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  // a null speed (an outline drawn from the circuit's layout) is NaN: the rest of the point holds
  const points: Point[] = [];
  for (const p of Array.isArray(o.points) ? o.points : []) {
    if (!Array.isArray(p) || p.length < 5 || ![0, 1, 2, 4].every((k) => typeof p[k] === "number" && Number.isFinite(p[k]))) continue;
    if (p[3] === null || (typeof p[3] === "number" && Number.isFinite(p[3]))) points.push([p[0], p[1], p[2], p[3] ?? Number.NaN, p[4]]);
  }
  const laps = (Array.isArray(o.laps) ? o.laps : []).filter(
    (l): l is [number, number] => Array.isArray(l) && Number.isFinite(l[0]) && Number.isFinite(l[1]),
  );
  return { path: typeof o.path === "string" ? o.path : undefined, points, laps, lap_time: typeof o.lap_time === "number" ? o.lap_time : undefined };
}

const NEAR_SQ = 1600;

// Index of the outline point nearest (x, y); with a hint, a window from 20 behind to 80 ahead
// is tried first.
export function nearest(points: readonly Point[], x: number, y: number, hint?: number): number {
  const n = points.length;
  if (n === 0) return -1;
  const d2 = (i: number) => (points[i][0] - x) ** 2 + (points[i][1] - y) ** 2;
  if (hint !== undefined && hint >= 0 && hint < n) {
    let best = -1;
    let bd = Infinity;
    for (let k = -20; k <= 80; k++) {
      const i = (((hint + k) % n) + n) % n;
      const d = d2(i);
      if (d < bd) (bd = d), (best = i);
    }
    if (bd < NEAR_SQ) return best;
  }
  let best = 0;
  let bd = Infinity;
  for (let i = 0; i < n; i++) {
    const d = d2(i);
    if (d < bd) (bd = d), (best = i);
  }
  return best;
}

function project(a: Point, b: Point, x: number, y: number): { d: number; f: number } {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len = dx * dx + dy * dy;
  let u = len > 0 ? ((x - a[0]) * dx + (y - a[1]) * dy) / len : 0;
  u = Math.max(0, Math.min(1, u));
  let fb = b[4];
  if (fb < a[4]) fb += 1;
  return { d: (a[0] + dx * u - x) ** 2 + (a[1] + dy * u - y) ** 2, f: a[4] + (fb - a[4]) * u };
}

// The lap fraction of (x, y) on the outline, near point i.
export function fractionAt(points: readonly Point[], i: number, x: number, y: number): number {
  return onOutline(points, i, x, y).f;
}

// The lap fraction of (x, y) on the outline near point i, and its distance from the outline.
export function onOutline(points: readonly Point[], i: number, x: number, y: number): { f: number; d: number } {
  const n = points.length;
  const prev = project(points[(i - 1 + n) % n], points[i], x, y);
  const next = project(points[i], points[(i + 1) % n], x, y);
  const best = next.d <= prev.d ? next : prev;
  return { f: ((best.f % 1) + 1) % 1, d: Math.sqrt(best.d) };
}
