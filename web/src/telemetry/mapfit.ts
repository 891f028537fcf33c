// The flat lap map's geometry: the outline turned to fill its box best, placed in the box, and
// the colour ramp of the speed and gear modes.
export type Xy = [number, number];

function bounds(pts: readonly Xy[], a: number): { w: number; h: number; x0: number; y0: number } {
  const c = Math.cos(a);
  const s = Math.sin(a);
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const [x, y] of pts) {
    const u = x * c - y * s;
    const v = x * s + y * c;
    if (u < x0) x0 = u;
    if (u > x1) x1 = u;
    if (v < y0) y0 = v;
    if (v > y1) y1 = v;
  }
  return { w: x1 - x0, h: y1 - y0, x0, y0 };
}

// The turn in degrees (tried every 3° over 180°): a turn is taken when it scales the outline up
// by more than 2 %, or by any amount while matching the box's orientation.
export function bestTurn(pts: readonly Xy[], boxW: number, boxH: number): number {
  if (pts.length < 2 || !(boxW > 0) || !(boxH > 0)) return 0;
  const fit = (deg: number) => {
    const b = bounds(pts, (deg * Math.PI) / 180);
    return { k: Math.min(boxW / Math.max(b.w, 1e-9), boxH / Math.max(b.h, 1e-9)), wide: b.w >= b.h };
  };
  const wideBox = boxW >= boxH;
  let best = 0;
  let bestK = fit(0).k;
  for (let deg = 3; deg < 180; deg += 3) {
    const f = fit(deg);
    if (f.k > bestK * 1.02 || (f.k > bestK && f.wide === wideBox)) (best = deg), (bestK = f.k);
  }
  return best;
}

// The outline turned by `deg` and scaled into the box with `pad` px around it; y grows down.
export function place(pts: readonly Xy[], deg: number, boxW: number, boxH: number, pad = 12): Xy[] {
  const a = (deg * Math.PI) / 180;
  const b = bounds(pts, a);
  const k = Math.min((boxW - 2 * pad) / Math.max(b.w, 1e-9), (boxH - 2 * pad) / Math.max(b.h, 1e-9));
  const ox = (boxW - b.w * k) / 2;
  const oy = (boxH - b.h * k) / 2;
  const c = Math.cos(a);
  const s = Math.sin(a);
  return pts.map(([x, y]) => [ox + (x * c - y * s - b.x0) * k, boxH - (oy + (x * s + y * c - b.y0) * k)]);
}

// The point at lap fraction u along outline points with their fractions.
export function pointAt(placed: readonly Xy[], fracs: readonly number[], u: number): Xy | null {
  const n = placed.length;
  if (n === 0) return null;
  const w = ((u % 1) + 1) % 1;
  let i = 0;
  while (i + 1 < n && fracs[i + 1] <= w) i++;
  const f0 = fracs[i];
  const j = (i + 1) % n;
  const f1 = j === 0 ? 1 : fracs[j];
  const t = f1 > f0 ? (w - f0) / (f1 - f0) : 0;
  return [placed[i][0] + t * (placed[j][0] - placed[i][0]), placed[i][1] + t * (placed[j][1] - placed[i][1])];
}

// Blue through green and yellow to red for 0…1.
const RAMP: [number, number, number][] = [[59, 91, 219], [32, 178, 170], [120, 200, 80], [240, 192, 48], [229, 72, 77]];
export function ramp(u: number): string {
  const x = Math.max(0, Math.min(1, Number.isFinite(u) ? u : 0)) * (RAMP.length - 1);
  const i = Math.min(RAMP.length - 2, Math.floor(x));
  const f = x - i;
  const c = RAMP[i].map((v, k) => Math.round(v + f * (RAMP[i + 1][k] - v)));
  return `rgb(${c[0]},${c[1]},${c[2]})`;
}

// Turn labels kept `gap` px apart: a label too close to one already kept is dropped.
export function spacedLabels<T extends { x: number; y: number }>(labels: readonly T[], gap = 18): T[] {
  const kept: T[] = [];
  for (const l of labels) if (kept.every((k) => Math.hypot(k.x - l.x, k.y - l.y) >= gap)) kept.push(l);
  return kept;
}
