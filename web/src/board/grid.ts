// The board's grid: pages of 12 columns and about-square cells, places in cells over all pages
// (x runs across pages), and the rules that place, fill, assemble, add, split, replace and grow
// cards. Pure functions of plain rectangles; none of them changes a stored place in place.
export const COLS = 12;
export const MIN_ROWS = 4;
// Stored places come from storage and links: a place beyond these is treated as no place
// rather than laid out (a height of a billion rows would make every cell vanish).
export const MAX_PAGES = 64;
export const MAX_ROWS = 96;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Px {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const pageOf = (x: number) => Math.floor(x / COLS);
export const area = (r: Rect) => r.w * r.h;
export const overlaps = (a: Rect, b: Rect) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const same = (a: Rect, b: Rect) => a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;

// Rows that fit a board of this size: cells about square, at least MIN_ROWS.
export function rowsFit(width: number, height: number): number {
  if (!(width > 0) || !(height > 0)) return MIN_ROWS;
  return Math.max(MIN_ROWS, Math.round(height / (width / COLS)));
}

// A size in registry units as [columns, rows].
export function cellsOf([w, h]: readonly [number, number]): [number, number] {
  return [Math.min(COLS, w * 3), Math.ceil(h * 1.5)];
}

export function onOnePage(r: Rect): boolean {
  return r.w <= COLS && pageOf(r.x) === pageOf(r.x + r.w - 1);
}

// "x,y,w,h" in cells, or null when empty, malformed or out of bounds.
export function parseAt(s: string | undefined): Rect | null {
  if (typeof s !== "string") return null;
  const m = /^(-?\d+),(-?\d+),(\d+),(\d+)$/.exec(s.trim());
  if (!m) return null;
  const [x, y, w, h] = m.slice(1).map(Number);
  if (w < 1 || h < 1 || w > COLS || h > MAX_ROWS || Math.abs(x) >= MAX_PAGES * COLS || Math.abs(y) >= MAX_ROWS) return null;
  return { x, y, w, h };
}
export const atText = (r: Rect) => [r.x, r.y, r.w, r.h].join(",");

export interface Item {
  id: string;
  at: Rect | null;
  start: [number, number];
}
export interface Placement {
  pages: number;
  cols: number;
  rows: number;
  fit: number;
  cellW: number;
  cellH: number;
  places: Map<string, Rect>;
  px: Map<string, Px>;
}

function free(r: Rect, placed: Iterable<Rect>): boolean {
  for (const p of placed) if (overlaps(r, p)) return false;
  return true;
}

// The first free rectangle of size w × h on page `from` or later, rows from the top and columns
// from the left within a page; past the last page it lies on a new one.
export function firstFree(w: number, h: number, rows: number, placed: readonly Rect[], pages: number, from = 0): Rect {
  w = Math.min(COLS, Math.max(1, w));
  h = Math.min(rows, Math.max(1, h));
  for (let p = from; p < pages; p++)
    for (let y = 0; y + h <= rows; y++)
      for (let c = 0; c + w <= COLS; c++) {
        const r = { x: p * COLS + c, y, w, h };
        if (free(r, placed)) return r;
      }
  return { x: Math.max(pages, from) * COLS, y: 0, w, h };
}

export function pixels(r: Rect, cellW: number, cellH: number): Px {
  const left = Math.round(r.x * cellW);
  const top = Math.round(r.y * cellH);
  return { left, top, width: Math.round((r.x + r.w) * cellW) - left, height: Math.round((r.y + r.h) * cellH) - top };
}

// Cards in board order with their stored places at a board of width × height px.
export function placeCards(items: readonly Item[], width: number, height: number, storedPages: number): Placement {
  const fit = rowsFit(width, height);
  const places = new Map<string, Rect>();
  const kept: Rect[] = [];
  const later: Item[] = [];
  for (const it of items) {
    let r = it.at;
    if (r && r.w <= COLS && !onOnePage(r)) r = { ...r, x: (pageOf(r.x) + 1) * COLS - r.w };
    if (r && onOnePage(r) && r.x >= 0 && r.y >= 0 && free(r, kept)) {
      kept.push(r);
      places.set(it.id, r);
    } else later.push(it);
  }
  let pages = Math.max(1, Math.min(MAX_PAGES, storedPages || 1));
  for (const r of kept) pages = Math.max(pages, pageOf(r.x) + 1);
  const placed = [...kept];
  for (const it of later) {
    const r = firstFree(it.start[0], it.start[1], fit, placed, pages);
    placed.push(r);
    places.set(it.id, r);
    pages = Math.max(pages, pageOf(r.x) + 1);
  }
  let rows = fit;
  for (const r of placed) rows = Math.max(rows, r.y + r.h);
  const cellW = width / COLS;
  const cellH = height / rows;
  const px = new Map<string, Px>();
  for (const [id, r] of places) px.set(id, pixels(r, cellW, cellH));
  return { pages, cols: pages * COLS, rows, fit, cellW, cellH, places, px };
}

// Each page's cards grown over the empty strips beside them, for drawing: repeatedly the
// largest empty strip one cell thick along a card's edge (ties to the card grown fewer times,
// then the earlier card), until none fits.
export function fillPages(places: ReadonlyMap<string, Rect>, rows: number): Map<string, Rect> {
  const out = new Map<string, Rect>();
  const byPage = new Map<number, string[]>();
  for (const [id, r] of places) {
    const p = pageOf(r.x);
    if (!byPage.has(p)) byPage.set(p, []);
    byPage.get(p)!.push(id);
  }
  for (const [page, ids] of byPage) {
    const rs = ids.map((id) => ({ ...places.get(id)! }));
    const grown = ids.map(() => 0);
    const left = page * COLS;
    const right = left + COLS;
    for (;;) {
      let best: { i: number; strip: Rect; grow: Rect } | null = null;
      rs.forEach((r, i) => {
        const cands: [Rect, Rect][] = [
          [{ x: r.x + r.w, y: r.y, w: 1, h: r.h }, { ...r, w: r.w + 1 }],
          [{ x: r.x, y: r.y + r.h, w: r.w, h: 1 }, { ...r, h: r.h + 1 }],
          [{ x: r.x - 1, y: r.y, w: 1, h: r.h }, { ...r, x: r.x - 1, w: r.w + 1 }],
          [{ x: r.x, y: r.y - 1, w: r.w, h: 1 }, { ...r, y: r.y - 1, h: r.h + 1 }],
        ];
        for (const [strip, grow] of cands) {
          if (strip.x < left || strip.x + strip.w > right || strip.y < 0 || strip.y + strip.h > rows) continue;
          if (!rs.every((o) => !overlaps(o, strip))) continue;
          const a = area(strip);
          if (!best || a > area(best.strip) || (a === area(best.strip) && grown[i] < grown[best.i])) best = { i, strip, grow };
        }
      });
      if (!best) break;
      const b: { i: number; grow: Rect } = best;
      rs[b.i] = b.grow;
      grown[b.i]++;
    }
    ids.forEach((id, i) => out.set(id, rs[i]));
  }
  return out;
}

// The layout of a new board still filling: the map at full height on the left, the other cards
// dealt round-robin into one or two columns on the right, sharing the rows evenly.
export function assemble(ids: readonly string[], rows: number, mapId = "map"): Map<string, Rect> {
  const out = new Map<string, Rect>();
  const hasMap = ids.includes(mapId);
  const others = ids.filter((id) => id !== mapId);
  const n = others.length;
  const right = n === 0 ? 0 : !hasMap ? COLS : n > 3 ? 6 : 4;
  if (hasMap) out.set(mapId, { x: 0, y: 0, w: COLS - right, h: rows });
  if (n === 0) return out;
  const columns = n > 3 ? 2 : 1;
  const colW = right / columns;
  const dealt: string[][] = Array.from({ length: columns }, () => []);
  others.forEach((id, k) => dealt[k % columns].push(id));
  dealt.forEach((col, c) => {
    const m = col.length;
    col.forEach((id, i) => {
      const top = Math.round((i * rows) / m);
      const bottom = Math.max(top + 1, Math.round(((i + 1) * rows) / m));
      out.set(id, { x: COLS - right + c * colW, y: top, w: colW, h: bottom - top });
    });
  });
  return out;
}

// The largest free place on `page` for a card wanting `want` cells with small size `small`,
// from the wanted size down (down to 1 × 1 when a chosen empty `cell` must be covered); a
// summed-area table of the page's occupied cells answers each "is it free". Null when none.
export function largestFree(page: number, rows: number, placed: readonly Rect[], want: [number, number], small: [number, number], cell?: { x: number; y: number }): Rect | null {
  const W = COLS + 1;
  const sat = new Int32Array(W * (rows + 1));
  const left = page * COLS;
  const occ = new Uint8Array(COLS * rows);
  for (const r of placed)
    for (let y = Math.max(0, r.y); y < Math.min(rows, r.y + r.h); y++)
      for (let x = Math.max(left, r.x); x < Math.min(left + COLS, r.x + r.w); x++) occ[y * COLS + x - left] = 1;
  for (let y = 0; y < rows; y++)
    for (let x = 0; x < COLS; x++) sat[(y + 1) * W + x + 1] = occ[y * COLS + x] + sat[y * W + x + 1] + sat[(y + 1) * W + x] - sat[y * W + x];
  const used = (x: number, y: number, w: number, h: number) => sat[(y + h) * W + x + w] - sat[y * W + x + w] - sat[(y + h) * W + x] + sat[y * W + x];
  const wantW = Math.min(COLS, Math.max(1, want[0]));
  const wantH = Math.min(rows, Math.max(1, want[1]));
  const minW = cell ? 1 : Math.min(wantW, Math.max(1, small[0]));
  const minH = cell ? 1 : Math.min(wantH, Math.max(1, small[1]));
  let best: Rect | null = null;
  for (let y = 0; y < rows; y++)
    for (let x = 0; x < COLS; x++)
      for (let w = wantW; w >= minW; w--)
        for (let h = wantH; h >= minH; h--) {
          if (x + w > COLS || y + h > rows) continue;
          if (best && w * h <= area(best)) continue;
          if (cell && !(cell.x - left >= x && cell.x - left < x + w && cell.y >= y && cell.y < y + h)) continue;
          if (used(x, y, w, h) === 0) best = { x: left + x, y, w, h };
        }
  return best;
}

export interface Split {
  other: string;
  old: Rect;
  added: Rect;
}

// Room for a new card by splitting one already on the page, or null: each card in reading
// order, along its longer side first; the split giving the new card the largest area wins,
// on equal area the larger old card.
export function makeRoom(page: number, rows: number, cards: readonly { id: string; r: Rect; small: [number, number] }[], want: [number, number], small: [number, number]): Split | null {
  const on = cards.filter((c) => pageOf(c.r.x) === page).sort((a, b) => a.r.y - b.r.y || a.r.x - b.r.x);
  const newSmallW = Math.min(COLS, small[0]);
  const newSmallH = Math.min(rows, small[1]);
  let best: (Split & { oldArea: number }) | null = null;
  for (const c of on) {
    const r = c.r;
    const sides: ("w" | "h")[] = r.w >= r.h ? ["w", "h"] : ["h", "w"];
    for (const side of sides) {
      let s: Split;
      if (side === "w") {
        const len = Math.max(newSmallW, Math.min(want[0], Math.floor(r.w / 2)));
        if (r.w - len < c.small[0] || r.h < newSmallH) continue;
        s = { other: c.id, old: { ...r, w: r.w - len }, added: { x: r.x + r.w - len, y: r.y, w: len, h: r.h } };
      } else {
        const len = Math.max(newSmallH, Math.min(want[1], Math.floor(r.h / 2)));
        if (r.h - len < c.small[1] || r.w < newSmallW) continue;
        s = { other: c.id, old: { ...r, h: r.h - len }, added: { x: r.x, y: r.y + r.h - len, w: r.w, h: len } };
      }
      const a = area(s.added);
      if (!best || a > area(best.added) || (a === area(best.added) && area(r) > best.oldArea)) best = { ...s, oldArea: area(r) };
    }
  }
  if (!best) return null;
  const { oldArea: _, ...split } = best;
  return split;
}

// A place kept between 1 × 1 and the full page, inside the page it is on.
export function clampToPage(r: Rect, rows: number): Rect {
  const w = Math.min(COLS, Math.max(1, r.w));
  const h = Math.min(rows, Math.max(1, r.h));
  const start = pageOf(Math.max(0, r.x)) * COLS;
  return { x: Math.min(Math.max(r.x, start), start + COLS - w), y: Math.min(Math.max(r.y, 0), rows - h), w, h };
}

// Grown towards `want` from its current size: one column at a time (rightwards, else leftwards)
// while the wider place is free and on its page, then one row at a time (downwards, else
// upwards) likewise. The same rectangle when nothing could grow.
export function growTo(r: Rect, want: [number, number], rows: number, others: readonly Rect[]): Rect {
  let cur = { ...r };
  const left = pageOf(r.x) * COLS;
  const ok = (c: Rect) => c.x >= left && c.x + c.w <= left + COLS && c.y >= 0 && c.y + c.h <= rows && free(c, others);
  while (cur.w < want[0]) {
    const a = { ...cur, w: cur.w + 1 };
    const b = { ...cur, x: cur.x - 1, w: cur.w + 1 };
    if (ok(a)) cur = a;
    else if (ok(b)) cur = b;
    else break;
  }
  while (cur.h < want[1]) {
    const a = { ...cur, h: cur.h + 1 };
    const b = { ...cur, y: cur.y - 1, h: cur.h + 1 };
    if (ok(a)) cur = a;
    else if (ok(b)) cur = b;
    else break;
  }
  return same(cur, r) ? r : cur;
}
