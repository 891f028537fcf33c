// The cards' own small chart arithmetic: medians, quantiles, tick steps and thinning. Every
// chart of the board draws with these; no charting library.
import { quantilePick } from "../widgets/numbers";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The median of the finite values (the mean of the two middle ones for an even count); NaN
// when there are none. `xs` is not changed.
export function median(xs: ArrayLike<number>): number {
  const a = Float64Array.from(Array.prototype.filter.call(xs, finite) as number[]).sort();
  return medianSorted(a);
}
export function medianSorted(a: ArrayLike<number>): number {
  const n = a.length;
  if (n === 0) return Number.NaN;
  const h = n >> 1;
  return n % 2 === 1 ? a[h] : (a[h - 1] + a[h]) / 2;
}
// The element at floor(q × (n − 1)) of the sorted finite values (the cards' one quantile rule).
export function quantile(xs: Iterable<number>, q: number): number {
  const a = Float64Array.from([...xs].filter(finite)).sort();
  const v = quantilePick(a as unknown as number[], q);
  return v === undefined ? Number.NaN : v;
}

// The first step from `steps` that cuts `span` into at most `most` intervals; the largest
// step when none does.
export function stepFor(span: number, most: number, steps: readonly number[]): number {
  const n = Math.max(1, Math.floor(most));
  for (const s of steps) if (span / s <= n + 1e-9) return s;
  return steps[steps.length - 1];
}
// The first step whose span-threshold is passed: `table` as [above, step] from the largest
// threshold down, with the last step for everything smaller.
export function stepAbove(span: number, table: readonly [number, number][], least: number): number {
  for (const [above, step] of table) if (span > above) return step;
  return least;
}
// Multiples of `step` within [from, to] (a small tolerance keeps an end that is a multiple).
export function ticks(from: number, to: number, step: number): number[] {
  if (!(step > 0) || !finite(from) || !finite(to) || to < from) return [];
  const out: number[] = [];
  const eps = step * 1e-9;
  for (let k = Math.ceil((from - eps) / step); k * step <= to + eps; k++) out.push(Number((k * step).toPrecision(12)));
  return out;
}

// A linear scale from [d0, d1] to [r0, r1].
export function scale(d0: number, d1: number, r0: number, r1: number): (v: number) => number {
  const k = d1 === d0 ? 0 : (r1 - r0) / (d1 - d0);
  return (v) => r0 + (v - d0) * k;
}

// Points thinned to at least one per `every` along x, the last one always kept.
export function thin(points: readonly [number, number][], every: number): [number, number][] {
  if (points.length <= 2 || !(every > 0)) return [...points];
  const out: [number, number][] = [points[0]];
  let cell = Math.floor(points[0][0] / every);
  for (let i = 1; i < points.length - 1; i++) {
    const c = Math.floor(points[i][0] / every);
    if (c !== cell) {
      out.push(points[i]);
      cell = c;
    }
  }
  out.push(points[points.length - 1]);
  return out;
}

// Labels at wanted positions (px along one axis) pushed apart to at least `gap`, keeping their
// order; the group is shifted back to stay inside [lo, hi] where it can.
export function spread(wanted: readonly number[], gap: number, lo = -Infinity, hi = Infinity): number[] {
  const idx = wanted.map((_, i) => i).sort((a, b) => wanted[a] - wanted[b]);
  const pos = idx.map((i) => wanted[i]);
  for (let i = 1; i < pos.length; i++) pos[i] = Math.max(pos[i], pos[i - 1] + gap);
  if (pos.length > 0 && pos[pos.length - 1] > hi) {
    pos[pos.length - 1] = hi;
    for (let i = pos.length - 2; i >= 0; i--) pos[i] = Math.min(pos[i], pos[i + 1] - gap);
  }
  if (pos.length > 0 && pos[0] < lo) {
    pos[0] = lo;
    for (let i = 1; i < pos.length; i++) pos[i] = Math.max(pos[i], pos[i - 1] + gap);
  }
  const out = new Array<number>(wanted.length);
  idx.forEach((i, k) => (out[i] = pos[k]));
  return out;
}

// m:ss.s for chart axes, 1:18 or 1:18.5.
export function clockText(s: number, decimals = 0): string {
  if (!finite(s)) return "";
  const m = Math.floor(s / 60);
  const r = s - m * 60;
  const t = r.toFixed(decimals);
  return m + ":" + (Number(t) < 10 ? "0" : "") + t;
}
