// Top speeds at a speed point, and each car's runs on a set of tyres: the models of the "traps"
// and "tyres" cards.
import type { Lap } from "../live/laps";

export const POINTS = [
  ["speed_st", "Trap"],
  ["speed_fl", "Finish"],
  ["speed_i1", "I1"],
  ["speed_i2", "I2"],
] as const;
export type Point = (typeof POINTS)[number][0];
export const pointLabel = (p: string) => POINTS.find((x) => x[0] === p)?.[1] ?? "Trap";
export const asPoint = (p: unknown): Point => (POINTS.some((x) => x[0] === p) ? (p as Point) : "speed_st");

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export interface Top {
  car: string;
  value: number;
  lap: number;
  tone: "p" | "g" | "y";
}
// Each car's highest value at the point and its lap (the first lap on a tie), fastest first;
// purple for the fastest, green at or above the median (position floor(n ÷ 2)), else yellow.
export function topSpeeds(laps: Iterable<Lap>, point: Point): { rows: Top[]; median: number | null } {
  const best = new Map<string, { value: number; lap: number }>();
  for (const l of laps) {
    const v = (l as unknown as Record<string, unknown>)[point];
    if (!finite(v) || v <= 0) continue;
    const b = best.get(l.driver);
    if (!b || v > b.value || (v === b.value && l.lap < b.lap)) best.set(l.driver, { value: v, lap: l.lap });
  }
  const sorted = [...best].map(([car, b]) => ({ car, ...b })).sort((a, b) => b.value - a.value || a.lap - b.lap);
  if (sorted.length === 0) return { rows: [], median: null };
  const median = sorted[Math.floor(sorted.length / 2)].value;
  return { rows: sorted.map((r, i) => ({ ...r, tone: i === 0 ? "p" : r.value >= median ? "g" : "y" })), median };
}

export interface Run {
  car: string;
  n: number;
  compound: string | null;
  fresh: boolean | null;
  laps: Lap[];
  from: number;
  to: number;
  best: number | null;
}
// A car's laps cut into runs: a new run at its first lap, at the lap after a pit-in lap, at a
// pit-out lap and where the compound changes. A run takes its first lap's compound (else the
// previous run's) and new/used flag (a first lap without a tyre takes them from the run's next
// lap that has one), and spans lap − 1 to its last lap.
export function runsOf(car: string, laps: readonly Lap[]): Run[] {
  const sorted = [...laps].sort((a, b) => a.lap - b.lap);
  const out: Run[] = [];
  let prev: Lap | null = null;
  for (const l of sorted) {
    const cur = out[out.length - 1];
    const changed = cur && l.compound !== null && cur.compound !== null && l.compound !== cur.compound;
    if (!cur || (prev && prev.pit_in) || l.pit_out || changed) {
      out.push({ car, n: out.length + 1, compound: l.compound ?? cur?.compound ?? null, fresh: l.tyre_new, laps: [l], from: l.lap - 1, to: l.lap, best: null });
    } else {
      cur.laps.push(l);
      cur.to = l.lap;
      if (cur.compound === null && l.compound !== null) cur.compound = l.compound;
      if (cur.fresh === null && l.tyre_new !== null) cur.fresh = l.tyre_new;
    }
    prev = l;
  }
  for (const r of out)
    for (const l of r.laps)
      if (finite(l.lap_time) && !l.pit_in && !l.pit_out && !l.deleted && (r.best === null || l.lap_time < r.best)) r.best = l.lap_time;
  return out;
}

// Rows of the tyres card: the running order's cars with laps, then any others with laps, within
// the filter when one is given.
export function runRows(order: readonly string[], history: ReadonlyMap<string, readonly Lap[]>, only: readonly string[]): string[] {
  const withLaps = (d: string) => (history.get(d)?.length ?? 0) > 0;
  const rows = order.filter(withLaps);
  for (const d of history.keys()) if (!rows.includes(d) && withLaps(d)) rows.push(d);
  return only.length > 0 ? rows.filter((d) => only.includes(d)) : rows;
}
// Row height of the tyres card: all rows at 12 px each when they fit, else as many as fit.
export function runLayout(rows: number, height: number): { rowH: number; fit: number; bar: number } {
  const avail = height - 22;
  const fit = rows * 12 <= avail ? rows : Math.max(1, Math.floor(avail / 12));
  const rowH = Math.max(12, Math.min(40, Math.floor(avail / Math.max(1, fit))));
  return { rowH, fit, bar: rowH >= 20 ? 12 : rowH >= 16 ? 8 : 6 };
}
