// The app-wide tooltip layer's rules: which titles carry key caps and where a tip or a hint goes.
export const TIP_DELAY_MS = 450;
export const TIP_EDGE = 6;
export const TIP_GAP = 8;
export const HINT_GAP = 10;
export const HINT_EDGE = 8;
export const HINT_MS = 12_000;
export const HINTS_KEY = "trelvane.hints";

export type TipPart = { text: string } | { keys: string[] };

const WORD_KEYS = new Set(["esc", "space", "enter", "tab"]);
const ARROWS = /^[←→↑↓]$/u;
// A modifier sign (or, on Linux, a modifier's name and "+") before one to three characters.
const MODIFIED = /^(?:[⌘⌥⇧⌃]|(?:Ctrl|Alt|Shift|Super)\+)+.{1,3}$/u;

function isKey(k: string): boolean {
  return MODIFIED.test(k) || WORD_KEYS.has(k.toLowerCase()) || ARROWS.test(k) || /^[\p{L}\p{N}]$/u.test(k) || /^[^\p{L}\p{N}\s]$/u.test(k);
}

const capital = (k: string) => (/^\p{L}{2,}$/u.test(k) ? k[0].toUpperCase() + k.slice(1) : k);

// A title split into text and key caps: a trailing "(…)" whose first alternative looks like a key.
export function tipParts(title: string): TipPart[] {
  const m = /^(.*?)\s*\(([^()]+)\)\s*$/su.exec(title);
  if (!m) return [{ text: title }];
  const alts = m[2].split(" or ");
  if (!isKey(alts[0])) return [{ text: title }];
  const parts: TipPart[] = [];
  if (m[1] !== "") parts.push({ text: m[1] });
  parts.push({ keys: alts.map(capital) });
  return parts;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}

// A tip: centred on the pointer over a wide element, else on the element; 8 px below it (above
// when it does not fit), kept 6 px inside the window.
export function tipPlacement(el: Rect, pointerX: number | null, tip: Size, win: Size): { left: number; top: number } {
  const cx = pointerX !== null && el.width > 2 * tip.width ? pointerX : el.left + el.width / 2;
  const left = Math.max(TIP_EDGE, Math.min(cx - tip.width / 2, win.width - TIP_EDGE - tip.width));
  let top = el.top + el.height + TIP_GAP;
  if (top + tip.height > win.height - TIP_EDGE) top = el.top - TIP_GAP - tip.height;
  top = Math.max(TIP_EDGE, Math.min(top, win.height - TIP_EDGE - tip.height));
  return { left, top };
}

export function hintPlacement(anchor: Rect, hint: Size, win: Size): { left: number; top: number } {
  const left = Math.max(HINT_EDGE, Math.min(anchor.left + anchor.width / 2 - hint.width / 2, win.width - HINT_EDGE - hint.width));
  const top = Math.max(HINT_EDGE, Math.min(anchor.top + anchor.height + HINT_GAP, win.height - HINT_EDGE - hint.height));
  return { left, top };
}

export type HintId = "live" | "add" | "setups";
export const HINTS: Record<HintId, { anchor: string; text: string }> = {
  add: { anchor: '[data-hint-anchor="add"]', text: "Add, move and resize cards here" },
  live: { anchor: '[data-hint-anchor="live"]', text: "A session is live: switch over to follow it" },
  setups: { anchor: '[data-hint-anchor="setups"]', text: "Save this board to keep it" },
};

export function wantedHints(growing: boolean): HintId[] {
  return growing ? ["live", "add", "setups"] : ["add", "setups"];
}

// The hint to show: the first wanted one never shown whose anchor is there.
export function nextHint(wanted: readonly HintId[], shown: readonly string[], present: (id: HintId) => boolean): HintId | null {
  return wanted.find((id) => !shown.includes(id) && present(id)) ?? null;
}

export function readShown(text: string | null): string[] {
  if (text === null) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}
