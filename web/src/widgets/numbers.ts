// Number texts and small list helpers shared by the cards.
const MINUS = "\u2212";

// +1.234, −1.500, ±0.000 (zero after rounding).
export function signed(v: number, decimals = 3): string {
  if (!Number.isFinite(v)) return "";
  const r = Number(Math.abs(v).toFixed(decimals));
  const text = r.toFixed(decimals);
  if (r === 0) return "\u00b1" + text;
  return (v < 0 ? MINUS : "+") + text;
}

// The first n (at least 1) of a list, with `keep` put in place of the last when it is not
// among them; `more` counts what is left out.
export function listCut<T>(items: readonly T[], n: number, keep?: T): { shown: T[]; more: number } {
  if (items.length <= n) return { shown: [...items], more: 0 };
  const k = Math.max(1, Math.floor(n));
  const shown = items.slice(0, k);
  if (keep !== undefined && items.includes(keep) && !shown.includes(keep)) shown[k - 1] = keep;
  return { shown, more: items.length - k };
}

export function quantilePick<T>(sorted: readonly T[], q: number): T | undefined {
  if (sorted.length === 0) return undefined;
  const i = Math.floor(Math.min(1, Math.max(0, q)) * (sorted.length - 1));
  return sorted[i];
}

