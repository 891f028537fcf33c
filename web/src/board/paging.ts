// Paging input without the page: the wheel's step rule on injected times, the tiles' size
// rules, and the glance's fitting of summary rows into a tile.
import type { CardDef, GlanceRow } from "./registry";

const LINE_PX = 16;
const PAGE_PX = 400;
const STEP_PX = 24;
const PAUSE_MS = 180;
const STRONGER_AFTER_MS = 300;
const RESET_MS = 1000;

// The wheel's paging: deltas in pixels summed to a step of 24 in one direction; after a step,
// input is ignored until a pause of more than 180 ms, or, more than 300 ms after the step, an
// event stronger than 1.5 × the previous one plus 4 (a new flick, not the tail of the last).
export class WheelPager {
  private sum = 0;
  private last = -Infinity;
  private stepAt = -Infinity;
  private locked = false;
  private prev = 0;

  // -1, +1 or 0 for an event of `delta` in `mode` (0 pixels, 1 lines, 2 pages) at `now` ms.
  feed(delta: number, mode: number, now: number): -1 | 0 | 1 {
    const px = delta * (mode === 1 ? LINE_PX : mode === 2 ? PAGE_PX : 1);
    const strength = Math.abs(px);
    const gap = now - this.last;
    this.last = now;
    if (this.locked) {
      const fresh = gap > PAUSE_MS || (now - this.stepAt > STRONGER_AFTER_MS && strength > 1.5 * this.prev + 4);
      this.prev = strength;
      if (!fresh) return 0;
      this.locked = false;
      this.sum = 0;
    }
    this.prev = strength;
    if (gap > RESET_MS || (this.sum !== 0 && Math.sign(px) !== Math.sign(this.sum))) this.sum = 0;
    this.sum += px;
    if (Math.abs(this.sum) >= STEP_PX) {
      const dir = this.sum > 0 ? 1 : -1;
      this.sum = 0;
      this.locked = true;
      this.stepAt = now;
      return dir;
    }
    return 0;
  }
}

export interface TileLook {
  tiny: boolean;
  padW: number;
  padH: number;
  head: number;
  content: { width: number; height: number };
  widget: boolean;
  glance: boolean;
}

const PICKER_PX = 26;

// How a card shows in a tile of w × h px, under a head of `headPx` (one line by default).
export function tileLook(card: CardDef, w: number, h: number, single: boolean, headPx?: number): TileLook {
  const tiny = w < 100 || h < 100;
  const padW = tiny ? 16 : 28;
  const padH = tiny ? 12 : 20;
  const head = Math.max(tiny ? 18 : 30, headPx ?? 0);
  let cw = Math.max(0, w - padW);
  const ch = Math.max(0, h - padH - head);
  if (single && card.widest) cw = Math.min(cw, card.widest);
  const widget = !!card.widget && (single || w < 200 || h < 200);
  const glance =
    !single && !card.widget && !!card.glance &&
    (h < 120 || (card.narrowest !== undefined && cw < card.narrowest) || (card.lowest !== undefined && ch - (card.picks ? PICKER_PX : 0) < card.lowest));
  return { tiny, padW, padH, head, content: { width: cw, height: ch }, widget, glance };
}

export interface GlanceFit {
  size: number;
  labels: boolean;
  rows: GlanceRow[][];
  shortened: boolean;
  dropped: boolean;
  // every item as label ": " value, one a line, when any was dropped or shortened
  title: string | null;
}

const SIZES = [26, 19, 15, 12];
const MARK_PX = 12;

// The glance's rows for a content box of w × h px: for each font size with and without labels,
// items laid in rows in order; the layout keeping most items wins (items × 40, labels 30, then
// the size). When nothing fits, the short values are tried.
export function fitGlance(items: readonly GlanceRow[], w: number, h: number): GlanceFit {
  const layout = (size: number, labels: boolean, short: boolean) => {
    const gap = size > 19 ? 24 : 14;
    const rowH = Math.ceil(1.35 * size) + (labels ? 15 : 0);
    const rows: GlanceRow[][] = [];
    let row: GlanceRow[] = [];
    let x = 0;
    for (const it of items) {
      const value = short && it.short ? it.short : it.value;
      let iw = 0.62 * size * value.length + (it.dot || it.tone ? MARK_PX : 0);
      if (labels) iw = Math.max(iw, 6.2 * it.label.length);
      if (iw > w) break;
      const shown = value === it.value ? it : { ...it, value };
      if (row.length === 0 || x + gap + iw <= w) {
        x = row.length === 0 ? iw : x + gap + iw;
        row.push(shown);
        continue;
      }
      // a new row, when it and the one before both fit
      if ((rows.length + 2) * rowH > h) break;
      rows.push(row);
      row = [shown];
      x = iw;
    }
    if (row.length > 0 && (rows.length + 1) * rowH <= h) rows.push(row);
    const kept = rows.reduce((n, r) => n + r.length, 0);
    return { size, labels, rows, kept, score: kept * 40 + (labels ? 30 : 0) + size };
  };
  let best: ReturnType<typeof layout> | null = null;
  let shortened = false;
  for (const short of [false, true]) {
    for (const size of SIZES)
      for (const labels of [true, false]) {
        const l = layout(size, labels, short);
        if (l.kept > 0 && (!best || l.score > best.score)) best = l;
      }
    if (best) {
      shortened = short && items.some((i) => i.short && i.short !== i.value);
      break;
    }
  }
  const chosen = best ?? { size: 12, labels: false, rows: [], kept: 0 };
  const dropped = chosen.kept < items.length;
  const title = dropped || shortened ? items.map((i) => i.label + ": " + i.value).join("\n") : null;
  return { size: chosen.size, labels: chosen.labels, rows: chosen.rows, shortened, dropped, title };
}
