// The ranked bar list's arithmetic: row heights, the rows shown, the bar scale, the axis ticks
// and the columns that fit.
import { listCut } from "../widgets/numbers";
import { quantile, stepFor, ticks } from "./chart";

export const AXIS_STEPS = [0.05, 0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10, 20, 25, 50, 100];

export interface BarsLayout {
  rowH: number;
  big: boolean;
  shown: number[];
  more: number;
}
// Rows of 24 px (18 dense); when all fit they grow to fill the height, up to 30 px (22 dense,
// 44 on touch screens); otherwise the first that fit, the followed row kept in view.
export function barsLayout(n: number, height: number, o: { dense?: boolean; touch?: boolean; followed?: number | null } = {}): BarsLayout {
  const base = o.dense ? 18 : 24;
  const most = o.touch ? 44 : o.dense ? 22 : 30;
  const all = Array.from({ length: n }, (_, i) => i);
  if (n === 0) return { rowH: base, big: false, shown: [], more: 0 };
  if (n * base <= height) {
    const rowH = Math.max(base, Math.min(most, Math.floor(height / n)));
    return { rowH, big: rowH > 30, shown: all, more: 0 };
  }
  const fit = Math.max(1, Math.floor(height / base));
  const f = o.followed ?? null;
  const { shown, more } = listCut(all, fit, f !== null && f >= 0 ? f : undefined);
  return { rowH: base, big: false, shown, more };
}

// Bars scaled to the 0.9 quantile of the gaps (the largest when that is 0).
export function barScale(gaps: readonly number[]): number {
  const q = quantile(gaps, 0.9);
  if (q > 0) return q;
  const m = Math.max(0, ...gaps.filter((g) => Number.isFinite(g)));
  return m > 0 ? m : 1;
}
export function barFraction(gap: number, scale: number): number {
  if (!(gap > 0) || !(scale > 0)) return 0;
  return Math.min(1, gap / scale);
}

// Ticks from 0 to the scale: the first step giving at most n intervals, n = clamp(axis
// width ÷ 48, 1, 4).
export function axisTicks(scale: number, axisWidth: number): { step: number; ticks: number[] } {
  const n = Math.max(1, Math.min(4, Math.floor(axisWidth / 48)));
  const step = stepFor(scale, n, AXIS_STEPS);
  return { step, ticks: ticks(0, scale, step) };
}
// Pace ticks: "0", then "+" with 1 decimal on multiples of 0.1, else 2.
export function gapTick(v: number): string {
  if (v === 0) return "0";
  const tenth = Math.abs(v * 10 - Math.round(v * 10)) < 1e-9;
  return "+" + v.toFixed(tenth ? 1 : 2);
}

// How many of the extra columns fit, dropping from the right.
export function columnsThatFit(widths: readonly number[], width: number, fixed: number): number {
  let used = fixed;
  let k = 0;
  for (const w of widths) {
    if (used + w > width) break;
    used += w;
    k++;
  }
  return k;
}
