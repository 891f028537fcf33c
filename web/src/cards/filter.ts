// A card's driver filter: the top 3, 5 or 10 of the running order, everyone, or the picked
// drivers (at most 4 added here; a card that takes one driver replaces its pick).
export const FILTERS = [
  ["top3", "Top 3"],
  ["top5", "Top 5"],
  ["top10", "Top 10"],
  ["all", "All drivers"],
  ["picked", "Picked drivers"],
] as const;
export type Filter = (typeof FILTERS)[number][0];
export const DEFAULT_FILTER: Filter = "top10";
export const MOST_PICKED = 4;
// the card option that holds the menu's choice
export const FILTER_KEY = "filter";

export const asFilter = (v: unknown): Filter => (FILTERS.some((f) => f[0] === v) ? (v as Filter) : DEFAULT_FILTER);

export function filtered(filter: unknown, order: readonly string[], picked: readonly string[]): string[] {
  const f = asFilter(filter);
  if (f === "all") return [...order];
  if (f === "picked") return [...picked];
  return order.slice(0, f === "top3" ? 3 : f === "top5" ? 5 : 10);
}

// The filter a card's stored options choose. Boards saved before the menu existed hold only the
// drivers the card was set to, and the card drew exactly those (or everyone for "-"): such a
// setup keeps reading that way.
export function storedFilter(opts: Readonly<Record<string, string>> | undefined): Filter {
  const v = opts?.[FILTER_KEY];
  if (v !== undefined) return asFilter(v);
  const d = opts?.drivers;
  if (d === "-") return "all";
  if (d !== undefined && d !== "") return "picked";
  return DEFAULT_FILTER;
}

// The card's filter set: the picked drivers first, then those the filter adds; none (the card
// draws everyone) for "All drivers".
export function filterSet(filter: Filter, order: readonly string[], picked: readonly string[]): string[] {
  if (filter === "all") return [];
  const out = [...picked];
  for (const d of filtered(filter, order, picked)) if (!out.includes(d)) out.push(d);
  return out;
}

export function addPick(picked: readonly string[], d: string, one: boolean): string[] {
  if (one) return [d];
  if (picked.includes(d) || picked.length >= MOST_PICKED) return [...picked];
  return [...picked, d];
}
export const removePick = (picked: readonly string[], d: string) => picked.filter((x) => x !== d);
