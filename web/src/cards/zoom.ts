// The charts' shared zoom: a horizontal window over the chart's range. Wheel zooms around the
// pointer, horizontal scroll and drags pan when zoomed, a double click shows everything; the
// window never shrinks below the minimum span and stays inside the range.
export type Span = [number, number];

export const DRAG_PX = 4;
export const WHEEL_MOD = 0.01;
export const WHEEL_PLAIN = 0.002;

export function clampWindow(w: Span, range: Span, minSpan: number): Span {
  const full = range[1] - range[0];
  if (!(full > 0)) return [range[0], range[1]];
  const least = Math.min(full, Math.max(minSpan, 0));
  let span = Math.max(least, Math.min(full, w[1] - w[0]));
  if (!Number.isFinite(span)) span = full;
  let a = w[0];
  if (!Number.isFinite(a)) a = range[0];
  a = Math.max(range[0], Math.min(range[1] - span, a));
  return [a, a + span];
}
export const minSpanOf = (range: Span, minSpan?: number) => minSpan ?? (range[1] - range[0]) * 0.01;

// Zoom by e^(delta × k) around `at` (a value inside the window).
export function zoomAt(w: Span, range: Span, delta: number, modifier: boolean, at: number, minSpan: number): Span {
  const f = Math.exp(delta * (modifier ? WHEEL_MOD : WHEEL_PLAIN));
  const span = w[1] - w[0];
  const u = span > 0 ? (at - w[0]) / span : 0.5;
  const full = range[1] - range[0];
  const next = Math.max(Math.min(full, minSpan), Math.min(full, span * f));
  return clampWindow([at - u * next, at - u * next + next], range, minSpan);
}
export function panBy(w: Span, range: Span, by: number, minSpan: number): Span {
  return clampWindow([w[0] + by, w[1] + by], range, minSpan);
}
export const isZoomed = (w: Span, range: Span) => w[0] > range[0] + 1e-9 || w[1] < range[1] - 1e-9;

export interface WheelIn {
  deltaX: number;
  deltaY: number;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
}
export type WheelAct = { kind: "zoom"; delta: number; modifier: boolean } | { kind: "pan"; delta: number } | null;
// What a wheel turn does: zoom with Command or Control (or a vertical scroll when the page
// cannot scroll), pan on a horizontal scroll or Shift + vertical when zoomed.
export function wheelAct(e: WheelIn, pageScrolls: boolean, zoomed: boolean): WheelAct {
  const mod = e.ctrl || e.meta;
  if (mod) return { kind: "zoom", delta: e.deltaY, modifier: true };
  const horizontal = Math.abs(e.deltaX) > Math.abs(e.deltaY) || (e.shift && e.deltaY !== 0);
  if (horizontal) return zoomed ? { kind: "pan", delta: Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY } : null;
  if (!pageScrolls && e.deltaY !== 0) return { kind: "zoom", delta: e.deltaY, modifier: false };
  return null;
}

// A drag pans once it moves more than 4 px; the click that ends it is swallowed.
export class Drag {
  private from: number | null = null;
  private start: Span | null = null;
  moved = false;
  down(x: number, w: Span): void {
    this.from = x;
    this.start = w;
    this.moved = false;
  }
  move(x: number, pxPerUnit: number, range: Span, minSpan: number): Span | null {
    if (this.from === null || this.start === null) return null;
    if (!this.moved && Math.abs(x - this.from) <= DRAG_PX) return null;
    this.moved = true;
    return panBy(this.start, range, -(x - this.from) / (pxPerUnit || 1), minSpan);
  }
  up(): boolean {
    const swallow = this.moved;
    this.from = null;
    this.start = null;
    return swallow;
  }
}
