// A card's driver filter: the top 3, 5 or 10 of the running order, everyone, or the picked
// drivers (at most 4; a card that takes one driver replaces its pick).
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

export const asFilter = (v: unknown): Filter => (FILTERS.some((f) => f[0] === v) ? (v as Filter) : DEFAULT_FILTER);

export function filtered(filter: unknown, order: readonly string[], picked: readonly string[]): string[] {
  const f = asFilter(filter);
  if (f === "all") return [...order];
  if (f === "picked") return [...picked];
  return order.slice(0, f === "top3" ? 3 : f === "top5" ? 5 : 10);
}
export function addPick(picked: readonly string[], d: string, one: boolean): string[] {
  if (one) return [d];
  if (picked.includes(d) || picked.length >= MOST_PICKED) return [...picked];
  return [...picked, d];
}
export const removePick = (picked: readonly string[], d: string) => picked.filter((x) => x !== d);
