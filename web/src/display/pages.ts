// A screen's pages, shared by the device and the desktop's preview: how many cards a page, how a
// card list is cut into pages, how a page is divided, the pill's band and the tower's rows. Plain
// functions of sizes in CSS px.
import { CARD } from "../board/registry";
import { DEFAULT_BOARDS, SCREEN_CARDS, treeCards, validTree, type Kind, type Tree } from "../board/setups";

export const UNKNOWN_SCREEN = { w: 390, h: 844 };
export const BAR_PX = 48;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// Cards a page when none is set: 1 on small screens, 4 on large ones, else 2.
export function autoPer(w: number, h: number): number {
  if (Math.min(w, h) < 600) return 1;
  if (w >= 1200 && h >= 800) return 4;
  return 2;
}

export function perOf(per: number, w: number, h: number): number {
  return Number.isInteger(per) && per >= 1 && per <= 4 ? per : autoPer(w, h);
}

export const landscape = (w: number, h: number) => w >= 640 && w > 1.6 * h;

// The pill's band: its height, and whether it lies at the bottom of the page or the top.
export function pillBand(w: number, h: number): { h: number; at: "top" | "bottom" } {
  const wide = landscape(w, h);
  const px = w >= 700 && h >= 600 ? 112 : wide ? 96 : 132;
  return { h: px, at: wide ? "bottom" : "top" };
}

const PICKER_PX = 26;
const HEAD_PX = 30;
const PAD_PX = 20;
const WIDGET_MIN_PX = 300;

// The height a card wants for `drivers` rows, or null when it can't say.
export function wantedHeight(id: string, drivers: number): number | null {
  const c = CARD.get(id);
  if (!c || !c.most) return null;
  const px = c.most(drivers) + HEAD_PX + PAD_PX + (c.picks ? PICKER_PX : 0);
  return c.widget ? Math.max(WIDGET_MIN_PX, px) : px;
}

type Wanted = (id: string) => number | null;

function cutPlain(ids: readonly string[], per: number): string[][] {
  const out: string[][] = [];
  for (let i = 0; i < ids.length; i += per) out.push(ids.slice(i, i + per));
  return out;
}

function cutWanted(ids: readonly string[], w: number, h: number, wanted: Wanted): string[][] {
  const out: string[][] = [];
  let page: string[] = [];
  let sum = 0;
  const flush = () => {
    if (page.length > 0) out.push(page);
    page = [];
    sum = 0;
  };
  if (landscape(w, h)) {
    const across = Math.max(1, Math.floor(w / 340));
    for (const id of ids) {
      const want = wanted(id);
      if (want === null || want > 1.1 * h) {
        flush();
        out.push([id]);
        continue;
      }
      if (page.length >= across) flush();
      page.push(id);
    }
    flush();
    return out;
  }
  for (const id of ids) {
    const want = wanted(id);
    if (want === null || want > 0.6 * h) {
      flush();
      out.push([id]);
      continue;
    }
    if (page.length > 0 && sum + want > h) flush();
    page.push(id);
    sum += want;
  }
  flush();
  return out;
}

// The list cut into pages. `wanted` is used only when the automatic count is 1 and none is set.
// The pill is placed first on the page of the card standing at its place in the list.
export function cutPages(ids: readonly string[], w: number, h: number, per: number, wanted?: Wanted): string[][] {
  const byHeight = wanted !== undefined && autoPer(w, h) === 1 && !(per >= 1 && per <= 4);
  const count = perOf(per, w, h);
  const at = ids.indexOf("pill");
  const rest = ids.filter((id) => id !== "pill");
  const cut = (list: readonly string[], height: number) => (byHeight ? cutWanted(list, w, height, wanted) : cutPlain(list, count));
  const pages = cut(rest, h);
  if (at < 0) return pages;
  if (rest.length === 0) return [["pill"]];
  const beside = rest[Math.min(at, rest.length - 1)];
  const n = pages.findIndex((p) => p.includes(beside));
  if (!byHeight) {
    pages[n] = ["pill", ...pages[n]];
    return pages;
  }
  const again = cut(pages[n], h - pillBand(w, h).h);
  again[0] = ["pill", ...again[0]];
  return [...pages.slice(0, n), ...again, ...pages.slice(n + 1)];
}

// The places of a page's cards in order; the pill's band first when the page starts with it.
export function dividePage(ids: readonly string[], w: number, h: number, wanted?: (number | null)[] | null): Rect[] {
  const out: Rect[] = [];
  let area: Rect = { x: 0, y: 0, w, h };
  let cards = ids.length;
  let heights = wanted ?? null;
  if (ids[0] === "pill") {
    const band = pillBand(w, h);
    const bandH = Math.min(band.h, h);
    out.push({ x: 0, y: band.at === "top" ? 0 : h - bandH, w, h: bandH });
    area = { x: 0, y: band.at === "top" ? bandH : 0, w, h: h - bandH };
    cards -= 1;
    if (heights) heights = heights.slice(1);
  }
  if (cards === 0) return out;
  const { x, y, w: aw, h: ah } = area;
  if (heights && cards > 1) {
    if (landscape(w, h)) {
      for (let i = 0; i < cards; i++) out.push({ x: x + (aw * i) / cards, y, w: aw / cards, h: ah });
      return out;
    }
    const want = heights.slice(0, cards).map((v) => v ?? 0);
    const spare = Math.max(0, ah - want.reduce((a, b) => a + b, 0)) / cards;
    let at = y;
    for (const v of want) {
      out.push({ x, y: at, w: aw, h: v + spare });
      at += v + spare;
    }
    return out;
  }
  const wide = aw >= ah;
  const hw = aw / 2;
  const hh = ah / 2;
  if (cards === 1) out.push({ x, y, w: aw, h: ah });
  else if (cards === 2) out.push(...(wide ? [{ x, y, w: hw, h: ah }, { x: x + hw, y, w: hw, h: ah }] : [{ x, y, w: aw, h: hh }, { x, y: y + hh, w: aw, h: hh }]));
  else if (cards === 3)
    out.push(
      ...(wide
        ? [{ x, y, w: hw, h: ah }, { x: x + hw, y, w: hw, h: hh }, { x: x + hw, y: y + hh, w: hw, h: hh }]
        : [{ x, y, w: aw, h: hh }, { x, y: y + hh, w: hw, h: hh }, { x: x + hw, y: y + hh, w: hw, h: hh }]),
    );
  else out.push({ x, y, w: hw, h: hh }, { x: x + hw, y, w: hw, h: hh }, { x, y: y + hh, w: hw, h: hh }, { x: x + hw, y: y + hh, w: hw, h: hh });
  return out;
}

export const ASSUMED_DRIVERS = 22;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// The tower's rows in a card of w × h px: one column, or on a device two when the card is wide
// enough and one column's rows would be too low.
export function towerRows(w: number, h: number, drivers: number, device: boolean): { cols: 1 | 2; rows: number; rowPx: number } {
  const n = drivers > 0 ? drivers : ASSUMED_DRIVERS;
  const one = Math.floor((h - 52) / n);
  if (device && w >= 600 && one < 24) {
    const rows = Math.ceil(n / 2);
    return { cols: 2, rows, rowPx: clamp(Math.floor((h - 44) / rows), 18, 48) };
  }
  return { cols: 1, rows: n, rowPx: clamp(one, 22, 48) };
}

export interface DeskBoard {
  board: unknown;
  tower: boolean;
}

const cardsOf = (board: unknown): string[] | null => (validTree(board) ? treeCards(board as Tree) : null);

// The cards a device shows: the desktop's shared board when mirroring (its tower first when the
// desktop shows one and the board lacks it), else its own board, else the default screen list of
// the session's kind.
// A desktop that shares no board shows the default board of the session's kind, with its tower
// unless it says the tower is off.
export function deviceCards(shows: string, own: { board?: unknown } | null | undefined, desk: DeskBoard | null | undefined, kind: Kind = "race"): string[] {
  if (shows === "mirror") {
    const board = desk?.board ?? null;
    const list = board === null ? treeCards(DEFAULT_BOARDS[kind].board) : (cardsOf(board) ?? []);
    const tower = desk ? desk.tower === true : true;
    return tower && !list.includes("tower") ? ["tower", ...list] : list;
  }
  const mine = own ? cardsOf(own.board) : null;
  // the default list is the one of the session shown: a qualifying has no circle of doom
  return mine && mine.length > 0 ? mine : [...SCREEN_CARDS[kind]];
}

// "just now", minutes, hours or days since a time.
export function timeSince(ms: number, now: number): string {
  const s = Math.max(0, (now - ms) / 1000);
  if (s < 90) return "just now";
  if (s < 3600) return Math.round(s / 60) + " min ago";
  if (s < 86400) return Math.round(s / 3600) + " h ago";
  return Math.round(s / 86400) + " days ago";
}

// The pairing countdown as m:ss, from the seconds left when read and the time since.
export function countdown(leftS: number, sinceMs: number): string {
  const left = Math.max(0, Math.floor(leftS) - Math.floor(Math.max(0, sinceMs) / 1000));
  return Math.floor(left / 60) + ":" + String(left % 60).padStart(2, "0");
}
