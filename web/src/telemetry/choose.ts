// What is compared: which drivers (at most four, never none) and which lap of each.
import { isCleanLap, type LapLike } from "../widgets/laps";

export const MOST = 4;

export interface Pick {
  driver: string;
  lap: number;
}

const timed = (l: LapLike) => isCleanLap(l);

// Drivers with timed clean laps: in a race in running order, otherwise by best lap.
export function candidates(history: ReadonlyMap<string, readonly LapLike[]>, order: readonly string[], race: boolean): string[] {
  const best = new Map<string, number>();
  for (const [d, laps] of history)
    for (const l of laps) if (timed(l) && l.lap_time! < (best.get(d) ?? Infinity)) best.set(d, l.lap_time!);
  const with_ = [...best.keys()];
  if (race) {
    const at = new Map(order.map((d, i) => [d, i]));
    return with_.sort((a, b) => (at.get(a) ?? 1e9) - (at.get(b) ?? 1e9) || best.get(a)! - best.get(b)!);
  }
  return with_.sort((a, b) => best.get(a)! - best.get(b)! || (a < b ? -1 : 1));
}

// The lap of a driver: the chosen one if it is still there with a time, else the latest clean
// lap in a race, else the best clean lap.
export function lapFor(laps: readonly LapLike[], chosen: number | null, race: boolean): number | null {
  if (chosen !== null && laps.some((l) => l.lap === chosen && typeof l.lap_time === "number" && Number.isFinite(l.lap_time))) return chosen;
  const clean = laps.filter(timed);
  if (clean.length === 0) return null;
  if (race) return clean.reduce((a, b) => (b.lap > a.lap ? b : a)).lap;
  return clean.reduce((a, b) => (b.lap_time! < a.lap_time! ? b : a)).lap;
}

// The drivers compared without a choice: the favourite (when it has laps) and the next, else the
// first two.
export function defaultDrivers(cands: readonly string[], favourite: string | null): string[] {
  const i = favourite === null ? -1 : cands.indexOf(favourite);
  if (i < 0) return cands.slice(0, 2);
  if (cands.length < 2) return [cands[i]];
  return [cands[i], cands[i + 1 < cands.length ? i + 1 : i - 1]];
}

// The picks shown: the chosen drivers still with laps (else the default), each with its lap.
export function picks(
  history: ReadonlyMap<string, readonly LapLike[]>,
  order: readonly string[],
  race: boolean,
  chosen: readonly Pick[] | null,
  favourite: string | null,
): Pick[] {
  const cands = candidates(history, order, race);
  const drivers = (chosen ?? []).map((p) => p.driver).filter((d, i, a) => cands.includes(d) && a.indexOf(d) === i).slice(0, MOST);
  const list = drivers.length > 0 ? drivers : defaultDrivers(cands, favourite);
  const out: Pick[] = [];
  for (const d of list) {
    const lap = lapFor(history.get(d) ?? [], chosen?.find((p) => p.driver === d)?.lap ?? null, race);
    if (lap !== null) out.push({ driver: d, lap });
  }
  return out;
}

// Adding a fifth is refused; so is removing the only one.
export function added(list: readonly Pick[], p: Pick): Pick[] {
  if (list.length >= MOST || list.some((q) => q.driver === p.driver)) return [...list];
  return [...list, p];
}
export function removed(list: readonly Pick[], driver: string): Pick[] {
  if (list.length <= 1) return [...list];
  return list.filter((p) => p.driver !== driver);
}
export function withLap(list: readonly Pick[], driver: string, lap: number): Pick[] {
  return list.map((p) => (p.driver === driver ? { driver, lap } : p));
}
