// Editing a board: each action takes the board shown and its placement and returns the new
// board with the toast and the announcement it makes. Every place shown is written down first,
// so an edit never moves a card it does not touch.
import { assemble, cellsOf, clampToPage, COLS, firstFree, growTo, largestFree, makeRoom, overlaps, pageOf, parseAt, placeCards, atText, type Placement, type Rect } from "./grid";
import { CARD, exists, startSize } from "./registry";
import { rowOf, treeCards, type Kind, type Opts, type Tree } from "./setups";

export interface Board {
  tree: Tree;
  opts: Opts;
}
export interface Outcome {
  board: Board;
  toast: string | null;
  announce: string;
  reveal?: string;
  page?: number;
  undo?: boolean;
}

export const title = (id: string) => CARD.get(id)?.title ?? id;
const titles = (ids: readonly string[]) => {
  const t = ids.map(title);
  return t.length <= 1 ? t.join("") : t.slice(0, -1).join(", ") + " and " + t[t.length - 1];
};

// The cards of the board shown for a kind, in board order.
export function shownCards(b: Board, kind: Kind): string[] {
  return treeCards(b.tree).filter((id) => exists(id, kind) && !CARD.get(id)!.screen);
}
export function storedPages(b: Board): number {
  const n = Number(b.opts._pages?.n);
  return Number.isInteger(n) && n >= 1 ? n : 1;
}

export function place(b: Board, ids: readonly string[], width: number, height: number): Placement {
  const items = ids.map((id) => ({ id, at: parseAt(b.opts[id]?.at), start: cellsOf(startSize(CARD.get(id)!)) }));
  return placeCards(items, width, height, storedPages(b));
}

// The assembling placement: the same shape as `place`, on one page.
export function placeAssembling(ids: readonly string[], width: number, height: number, rows: number): Placement {
  const places = assemble(ids, rows);
  const cellW = width / COLS;
  const cellH = height / rows;
  const px = new Map([...places].map(([id, r]) => {
    const left = Math.round(r.x * cellW);
    const top = Math.round(r.y * cellH);
    return [id, { left, top, width: Math.round((r.x + r.w) * cellW) - left, height: Math.round((r.y + r.h) * cellH) - top }];
  }));
  return { pages: 1, cols: COLS, rows, fit: rows, cellW, cellH, places, px };
}

// The board with every shown place written, unknown cards dropped, the shown cards first.
function settle(b: Board, kind: Kind, p: Placement, ids: string[] = treeCards(b.tree)): Board {
  const known = ids.filter((id) => CARD.has(id));
  const shown = known.filter((id) => exists(id, kind));
  const hidden = known.filter((id) => !exists(id, kind));
  const opts: Opts = {};
  for (const [k, v] of Object.entries(b.opts)) opts[k] = { ...v };
  for (const id of shown) {
    const r = p.places.get(id);
    if (r) opts[id] = { ...opts[id], at: atText(r) };
  }
  opts._pages = { n: String(p.pages) };
  return { tree: rowOf([...shown, ...hidden]), opts };
}
function setAt(b: Board, id: string, r: Rect | null): void {
  const o = { ...(b.opts[id] ?? {}) };
  if (r) o.at = atText(r);
  else delete o.at;
  b.opts[id] = o;
}
const setPages = (b: Board, n: number) => (b.opts._pages = { n: String(Math.max(1, n)) });
const rectOf = (b: Board, id: string) => parseAt(b.opts[id]?.at);

// The place a card would go on `page`: the largest free place, else a split, else a new page.
function room(b: Board, ids: readonly string[], id: string, p: Placement, page: number, cell?: { x: number; y: number }) {
  const def = CARD.get(id)!;
  const want = cellsOf(startSize(def));
  const small = cellsOf(def.sizes[0]);
  const others = ids.filter((o) => o !== id);
  const placed = others.map((o) => rectOf(b, o)).filter((r): r is Rect => r !== null);
  const free = largestFree(page, p.rows, placed, want, small, cell);
  if (free) return { kind: "free" as const, r: free };
  const split = makeRoom(page, p.rows, others.map((o) => ({ id: o, r: rectOf(b, o)!, small: cellsOf(CARD.get(o)!.sizes[0]) })).filter((c) => c.r), want, small);
  if (split) return { kind: "split" as const, r: split.added, other: split.other, old: split.old };
  const pages = Math.max(storedPages(b), ...placed.map((r) => pageOf(r.x) + 1));
  return { kind: "page" as const, r: { x: pages * COLS, y: 0, w: want[0], h: Math.min(want[1], p.fit) } };
}

export function add(b0: Board, kind: Kind, p: Placement, id: string, target: { page: number; cell?: { x: number; y: number } }): Outcome {
  const ids = [...shownCards(b0, kind)];
  const b = settle(b0, kind, p);
  const r = room(b, ids, id, p, target.page, target.cell);
  if (r.kind === "split") setAt(b, r.other, r.old);
  setAt(b, id, r.r);
  const page = pageOf(r.r.x);
  setPages(b, Math.max(storedPages(b), page + 1));
  const out = settle({ tree: rowOf([...treeCards(b.tree), id]), opts: b.opts }, kind, { ...p, places: new Map(), pages: storedPages(b) });
  const t = r.kind === "split" ? "Added " + title(id) + " beside " + title(r.other) : r.kind === "page" ? "Added " + title(id) + " on a new page" : "Added " + title(id);
  return { board: out, toast: t, announce: t, reveal: id, page, undo: true };
}

// In the single-column layout a card is appended at the end: below every card of the last
// used page when it fits there, else on a page of its own after it, so it also reads last.
export function append(b0: Board, kind: Kind, p: Placement, id: string): Outcome {
  const b = settle(b0, kind, p);
  const placed = shownCards(b, kind).map((o) => rectOf(b, o)).filter((r): r is Rect => r !== null);
  const want = cellsOf(startSize(CARD.get(id)!));
  const last = placed.length === 0 ? 0 : Math.max(...placed.map((r) => pageOf(r.x)));
  const bottom = Math.max(0, ...placed.filter((r) => pageOf(r.x) === last).map((r) => r.y + r.h));
  const h = Math.min(want[1], p.fit);
  const r = bottom + h <= p.fit ? { x: last * COLS, y: bottom, w: want[0], h } : firstFree(want[0], h, p.fit, [], last + 1, last + 1);
  setAt(b, id, r);
  setPages(b, Math.max(storedPages(b), pageOf(r.x) + 1));
  return { board: { tree: rowOf([...treeCards(b.tree), id]), opts: b.opts }, toast: null, announce: "Added " + title(id), reveal: id, undo: true };
}

export function remove(b0: Board, kind: Kind, p: Placement, id: string): Outcome {
  const b = settle(b0, kind, p);
  setAt(b, id, null);
  const t = "Removed " + title(id);
  return { board: { tree: rowOf(treeCards(b.tree).filter((x) => x !== id)), opts: b.opts }, toast: t, announce: t, undo: true };
}

// `incoming` takes `outgoing`'s place; a card already on the board swaps with it instead.
export function replace(b0: Board, kind: Kind, p: Placement, outgoing: string, incoming: string): Outcome {
  const b = settle(b0, kind, p);
  const ids = treeCards(b.tree);
  const a = rectOf(b, outgoing)!;
  if (ids.includes(incoming)) {
    const c = rectOf(b, incoming)!;
    setAt(b, incoming, clampToPage(a, p.rows));
    setAt(b, outgoing, clampToPage(c, p.rows));
    const t = "Swapped " + title(outgoing) + " and " + title(incoming);
    return { board: b, toast: t, announce: t, reveal: incoming, undo: true };
  }
  setAt(b, incoming, clampToPage(a, p.rows));
  setAt(b, outgoing, null);
  const t = "Replaced " + title(outgoing) + " with " + title(incoming);
  return { board: { tree: rowOf(ids.map((x) => (x === outgoing ? incoming : x))), opts: b.opts }, toast: t, announce: t, reveal: incoming, undo: true };
}

// A card put at `r` (after a resize or a move): every card it overlaps is taken off its place.
export function putAt(b0: Board, kind: Kind, p: Placement, id: string, r: Rect, resized: boolean): Outcome {
  const b = settle(b0, kind, p);
  const ids = shownCards(b, kind);
  const off = ids.filter((o) => o !== id && rectOf(b, o) && overlaps(rectOf(b, o)!, r));
  for (const o of off) setAt(b, o, null);
  setAt(b, id, r);
  setPages(b, Math.max(storedPages(b), pageOf(r.x) + 1));
  const what = resized ? title(id) + ", " + r.w + " by " + r.h : title(id) + " moved";
  const announce = what + (off.length > 0 ? "; took off " + titles(off) : "");
  return { board: b, toast: off.length > 0 ? "Took off " + titles(off) : null, announce, undo: true, reveal: id };
}

// A held card dropped on a page dot: onto that page by the adding rule ("new": a new page).
export function toPage(b0: Board, kind: Kind, p: Placement, id: string, page: number | "new"): Outcome {
  const b = settle(b0, kind, p);
  const ids = shownCards(b, kind);
  const n = page === "new" ? storedPages(b) : page;
  const r = room({ ...b, opts: { ...b.opts, [id]: { ...b.opts[id], at: "" } } }, ids, id, p, n);
  if (r.kind === "split") setAt(b, r.other, r.old);
  setAt(b, id, r.r);
  const landed = pageOf(r.r.x);
  setPages(b, Math.max(storedPages(b), landed + 1));
  const t = title(id) + " to page " + (landed + 1);
  return { board: b, toast: null, announce: t, page: landed, reveal: id, undo: true };
}

// Grown towards its usual (start) size by whole cells while the space is free.
export function grow(b0: Board, kind: Kind, p: Placement, id: string, want?: [number, number]): Outcome {
  const b = settle(b0, kind, p);
  const r = rectOf(b, id)!;
  const target = want ?? cellsOf(startSize(CARD.get(id)!));
  const others = shownCards(b, kind).filter((o) => o !== id).map((o) => rectOf(b, o)).filter((x): x is Rect => x !== null);
  const g = growTo(r, target, p.rows, others);
  if (g === r) return { board: b0, toast: null, announce: title(id) + " can't grow there: a card is in the way" };
  setAt(b, id, g);
  return { board: b, toast: null, announce: title(id) + ": " + g.w + " by " + g.h, undo: true };
}

export function clear(b: Board): Outcome {
  const opts: Opts = { _pages: { n: "1" } };
  if (b.opts._view) opts._view = { ...b.opts._view };
  return { board: { tree: rowOf([]), opts }, toast: "Cleared the board", announce: "Cleared the board", page: 0, undo: true };
}

export function newPage(b0: Board, kind: Kind, p: Placement): Outcome {
  const b = settle(b0, kind, p);
  const n = storedPages(b) + 1;
  setPages(b, n);
  return { board: b, toast: null, announce: "Page " + n, page: n - 1 };
}

// Page `page` (empty) goes; cards on later pages move 12 columns left.
export function removePage(b0: Board, kind: Kind, p: Placement, page: number): Outcome {
  const b = settle(b0, kind, p);
  for (const id of shownCards(b, kind)) {
    const r = rectOf(b, id);
    if (r && pageOf(r.x) > page) setAt(b, id, { ...r, x: r.x - COLS });
  }
  setPages(b, storedPages(b) - 1);
  const t = "Removed page " + (page + 1);
  return { board: b, toast: t, announce: t, page: Math.max(0, page - 1), undo: true };
}

export function setOption(b: Board, id: string, key: string, value: string): Board {
  return { tree: b.tree, opts: { ...b.opts, [id]: { ...(b.opts[id] ?? {}), [key]: value } } };
}
