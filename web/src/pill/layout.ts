// How the pill shows: its state, the hover delay, its length, the facts cut into pages, and the
// board card's grid of cells.
export type PillState = "event" | "hug" | "open" | "gone";

export const OPEN_AFTER_MS = 160;
export const CLOSE_AFTER_MS = 900;
export const PAGE_MS = 8000;
export const MIN_LENGTH = 200;
export const MAX_LENGTH = 660;
export const DOCK_MIN = 150;
// the docked strip's place keeps this much from the bar's groups on either side (pill.css)
export const DOCK_MARGIN = 16;
export const CELL_W = 132;
export const CELL_H = 38;

export function pillState(s: { started: boolean; moment: boolean; urgent: boolean; live: boolean; rest: "hide" | "facts"; hoverOpen: boolean }): PillState {
  if (!s.started) return "gone";
  if (s.moment) return "event";
  if (s.urgent) return "hug";
  if (s.live || s.rest === "facts" || s.hoverOpen) return "open";
  return "gone";
}

// The pointer's arrival opens the pill a moment later, its leaving closes it a while after.
export class HoverOpen {
  private inside = false;
  private since = Number.NaN;
  enter(now: number): void {
    if (this.inside) return;
    this.inside = true;
    this.since = now;
  }
  leave(now: number): void {
    if (!this.inside) return;
    this.inside = false;
    this.since = now;
  }
  get over(): boolean {
    return this.inside;
  }
  open(now: number): boolean {
    if (Number.isNaN(this.since)) return false;
    return this.inside ? now - this.since >= OPEN_AFTER_MS : now - this.since < CLOSE_AFTER_MS;
  }
  // When the answer of `open` next changes, for a timer; null when it will not.
  nextChange(now: number): number | null {
    if (Number.isNaN(this.since)) return null;
    const at = this.since + (this.inside ? OPEN_AFTER_MS : CLOSE_AFTER_MS);
    return at > now ? at : null;
  }
}

// The room the pill has: the host's width − 24 within 200…660; a docked strip showing news may
// use the window's width − 48.
export function pillLength(host: number, wide: { window: number } | null = null): number {
  let l = Math.max(MIN_LENGTH, host - 24);
  if (wide) l = Math.max(l, wide.window - 48);
  return Math.min(MAX_LENGTH, l);
}
export const evenUp = (px: number) => 2 * Math.ceil(Math.max(0, px) / 2 - 1e-9);
// The drawn width: the content's, rounded up to even pixels, within the length.
export const drawnWidth = (content: number, length: number) => Math.min(evenUp(length), evenUp(content));

export interface Paged {
  pinned: number[];
  pages: number[][];
}
// Pinned facts first, in order, while they fit; the rest that fit the space left cut into pages
// greedily, with a separator of twice the column gap + 1 px between facts.
export function pageFacts(widths: readonly number[], pinned: readonly boolean[], space: number, gap: number): Paged {
  const sep = 2 * gap + 1;
  const out: Paged = { pinned: [], pages: [] };
  let used = 0;
  widths.forEach((w, i) => {
    if (!pinned[i]) return;
    const need = (out.pinned.length > 0 ? sep : 0) + w;
    if (used + need <= space) {
      out.pinned.push(i);
      used += need;
    }
  });
  const left = space - used - (out.pinned.length > 0 ? sep : 0);
  let page: number[] = [];
  let pw = 0;
  widths.forEach((w, i) => {
    if (pinned[i] || w > left) return;
    const need = (page.length > 0 ? sep : 0) + w;
    if (pw + need > left) {
      out.pages.push(page);
      page = [];
      pw = 0;
    }
    pw += (page.length > 0 ? sep : 0) + w;
    page.push(i);
  });
  if (page.length > 0) out.pages.push(page);
  return out;
}

export interface Grid {
  cols: number;
  rows: number;
  cellW: number;
  cellH: number;
}
// The card's cells, each at least 132 × 38 px.
export function cardGrid(w: number, h: number): Grid {
  const cols = Math.max(1, Math.floor(w / CELL_W));
  const rows = Math.max(1, Math.floor(h / CELL_H));
  return { cols, rows, cellW: Math.max(CELL_W, w / cols), cellH: Math.max(CELL_H, h / rows) };
}
export interface Placed {
  i: number;
  col: number;
  row: number;
  span: number;
}
// Pinned facts fill the first cells, each spanning the columns its width needs; the others
// make pages of the cells left.
export function cardPages(widths: readonly number[], pinned: readonly boolean[], g: Grid): { pinned: Placed[]; pages: Placed[][]; first: number } {
  const span = (w: number) => Math.min(g.cols, Math.max(1, Math.ceil(w / g.cellW - 1e-9)));
  const cells = g.cols * g.rows;
  let at = 0;
  const place = (i: number, start: number): Placed | null => {
    const s = span(widths[i]);
    let c = start;
    if ((c % g.cols) + s > g.cols) c += g.cols - (c % g.cols);
    if (c + s > cells) return null;
    return { i, col: c % g.cols, row: Math.floor(c / g.cols), span: s };
  };
  const pins: Placed[] = [];
  widths.forEach((_, i) => {
    if (!pinned[i]) return;
    const p = place(i, at);
    if (!p) return;
    pins.push(p);
    at = p.row * g.cols + p.col + p.span;
  });
  const first = at;
  const pages: Placed[][] = [];
  let page: Placed[] = [];
  let cur = first;
  widths.forEach((_, i) => {
    if (pinned[i]) return;
    let p = place(i, cur);
    if (!p && page.length > 0) {
      pages.push(page);
      page = [];
      cur = first;
      p = place(i, cur);
    }
    if (!p) return;
    page.push(p);
    cur = p.row * g.cols + p.col + p.span;
  });
  if (page.length > 0) pages.push(page);
  return { pinned: pins, pages, first };
}

// Pages turn every 8 s of time not held.
export class Pager {
  page = 0;
  private shown = 0;
  private last = Number.NaN;
  tick(now: number, held: boolean, count: number): number {
    if (!Number.isNaN(this.last) && !held) this.shown += Math.max(0, now - this.last);
    this.last = now;
    if (count <= 1) {
      this.page = 0;
      this.shown = 0;
    } else if (this.shown >= PAGE_MS) {
      this.page = (this.page + 1) % count;
      this.shown = 0;
    }
    if (this.page >= count) this.page = 0;
    return this.page;
  }
  next(count: number): void {
    this.page = count > 0 ? (this.page + 1) % count : 0;
    this.shown = 0;
  }
  get progress(): number {
    return Math.min(1, this.shown / PAGE_MS);
  }
}
