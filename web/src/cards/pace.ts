// Long-run race pace: fuel-corrected times of clean laps in stints of at least 5 such laps, per
// compound or all compounds put on the most-run one by alternating medians, and the pace
// comparison of two cars that the pill reads.
import { COMPOUNDS } from "../widgets/compounds";
import { median, medianSorted } from "./chart";

export const SE_K = 1.85814258;
export const LONG_RUN = 5;

export interface LapRow {
  driver: string;
  lap: number;
  stint: number | null;
  t: number | null;
  clean: boolean;
}
export interface StintRow {
  driver: string;
  stint: number;
  compound: string | null;
  clean_laps: number | null;
  deg: number | null;
}
export interface PaceRow {
  car: string;
  n: number;
  pace: number;
  mean: number;
  se: number;
  deg: number | null;
  gap: number;
  tone: "p" | "g" | "y";
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const num = (v: unknown): number | null => (finite(v) ? v : typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v)) ? Number(v) : null);
const key = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : null);

// Metric rows as they come: anything not a number where a number belongs reads as missing.
export function asLapRows(rows: unknown): LapRow[] {
  const out: LapRow[] = [];
  for (const r of Array.isArray(rows) ? rows : []) {
    const o = obj(r);
    const driver = key(o.driver);
    const lap = num(o.lap);
    if (driver === null || lap === null) continue;
    out.push({ driver, lap, stint: num(o.stint), t: num(o.fuel_corrected_s), clean: o.clean === true });
  }
  return out;
}
export function asStintRows(rows: unknown): StintRow[] {
  const out: StintRow[] = [];
  for (const r of Array.isArray(rows) ? rows : []) {
    const o = obj(r);
    const driver = key(o.driver);
    const stint = num(o.stint);
    if (driver === null || stint === null) continue;
    out.push({ driver, stint, compound: typeof o.compound === "string" && o.compound !== "" ? o.compound.toUpperCase() : null, clean_laps: num(o.clean_laps), deg: num(o.deg_s_per_lap) });
  }
  return out;
}

export interface PaceLap {
  car: string;
  stint: number;
  compound: string;
  t: number;
}
// The clean, timed laps of counting stints with their compound (the stint's, else the lap's
// own from the store's history); `stints` the counting stints.
export function countingLaps(laps: readonly LapRow[], stints: readonly StintRow[], lapCompound: (car: string, lap: number) => string | null): { laps: PaceLap[]; stints: StintRow[] } {
  const stintOf = new Map(stints.map((s) => [s.driver + "|" + s.stint, s]));
  const groups = new Map<string, PaceLap[]>();
  for (const l of laps) {
    if (!l.clean || l.t === null || l.stint === null) continue;
    const s = stintOf.get(l.driver + "|" + l.stint);
    const compound = s?.compound ?? lapCompound(l.driver, l.lap);
    if (!compound) continue;
    const k = l.driver + "|" + l.stint;
    let g = groups.get(k);
    if (!g) groups.set(k, (g = []));
    g.push({ car: l.driver, stint: l.stint, compound, t: l.t });
  }
  const out: PaceLap[] = [];
  const counted: StintRow[] = [];
  for (const [k, g] of groups) {
    if (g.length < LONG_RUN) continue;
    out.push(...g);
    const s = stintOf.get(k);
    counted.push(s ?? { driver: g[0].car, stint: g[0].stint, compound: g[0].compound, clean_laps: g.length, deg: null });
  }
  return { laps: out, stints: counted };
}

function rowOf(car: string, xs: number[], degs: StintRow[]): Omit<PaceRow, "gap" | "tone"> {
  const a = Float64Array.from(xs).sort();
  const m = medianSorted(a);
  const n = a.length;
  let sum = 0;
  for (const x of a) sum += x;
  const dev = Float64Array.from(a, (x) => Math.abs(x - m)).sort();
  let w = 0;
  let dw = 0;
  for (const s of degs)
    if (s.deg !== null && s.clean_laps !== null && s.clean_laps > 0) {
      w += s.clean_laps;
      dw += s.deg * s.clean_laps;
    }
  return { car, n, pace: m, mean: sum / n, se: (SE_K * medianSorted(dev)) / Math.sqrt(n), deg: w > 0 ? dw / w : null };
}
function ranked(rows: Omit<PaceRow, "gap" | "tone">[]): PaceRow[] {
  rows.sort((a, b) => a.pace - b.pace || (a.car < b.car ? -1 : 1));
  if (rows.length === 0) return [];
  const best = rows[0].pace;
  const mid = median(rows.map((r) => r.pace));
  return rows.map((r, i) => ({ ...r, gap: r.pace - best, tone: i === 0 ? "p" : r.pace <= mid ? "g" : "y" }));
}

export function compoundsRun(laps: readonly PaceLap[]): string[] {
  const have = new Set(laps.map((l) => l.compound));
  return COMPOUNDS.filter((c) => have.has(c));
}

export function paceOn(laps: readonly PaceLap[], stints: readonly StintRow[], compound: string): PaceRow[] {
  const by = new Map<string, number[]>();
  for (const l of laps) if (l.compound === compound) (by.get(l.car) ?? by.set(l.car, []).get(l.car)!).push(l.t);
  return ranked([...by].map(([car, xs]) => rowOf(car, xs, stints.filter((s) => s.driver === car && s.compound === compound))));
}

export interface Split {
  car: Map<string, number>;
  compound: Map<string, number>;
  base: string;
}
// Each time split additively into a car part and a compound part: from the raw times as
// residuals, 10 rounds of each car's residual median moved into its part, then each compound's.
export function alternatingMedians(laps: readonly PaceLap[], rounds = 10): Split {
  const n = laps.length;
  const res = new Float64Array(n);
  for (let i = 0; i < n; i++) res[i] = laps[i].t;
  const carIdx = new Map<string, number[]>();
  const cmpIdx = new Map<string, number[]>();
  laps.forEach((l, i) => {
    (carIdx.get(l.car) ?? carIdx.set(l.car, []).get(l.car)!).push(i);
    (cmpIdx.get(l.compound) ?? cmpIdx.set(l.compound, []).get(l.compound)!).push(i);
  });
  const car = new Map<string, number>([...carIdx.keys()].map((k) => [k, 0]));
  const compound = new Map<string, number>([...cmpIdx.keys()].map((k) => [k, 0]));
  const buf = new Float64Array(n);
  const step = (groups: Map<string, number[]>, parts: Map<string, number>) => {
    for (const [k, idx] of groups) {
      for (let i = 0; i < idx.length; i++) buf[i] = res[idx[i]];
      const m = medianSorted(buf.subarray(0, idx.length).sort());
      parts.set(k, parts.get(k)! + m);
      for (const i of idx) res[i] -= m;
    }
  };
  for (let r = 0; r < rounds; r++) {
    step(carIdx, car);
    step(cmpIdx, compound);
  }
  let base = "";
  let most = -1;
  for (const [k, idx] of cmpIdx) if (idx.length > most) (most = idx.length), (base = k);
  return { car, compound, base };
}

export function paceAll(laps: readonly PaceLap[], stints: readonly StintRow[]): { rows: PaceRow[]; base: string | null } {
  if (laps.length === 0) return { rows: [], base: null };
  const s = alternatingMedians(laps);
  const b = s.compound.get(s.base)!;
  const by = new Map<string, number[]>();
  for (const l of laps) (by.get(l.car) ?? by.set(l.car, []).get(l.car)!).push(l.t - s.compound.get(l.compound)! + b);
  return { rows: ranked([...by].map(([car, xs]) => rowOf(car, xs, stints.filter((x) => x.driver === car)))), base: s.base };
}

// ---- the pace comparison ----

export type CarLaps = Map<number, { stint: number | null; t: number | null; clean: boolean }>;
export function byCar(laps: readonly LapRow[]): Map<string, CarLaps> {
  const out = new Map<string, CarLaps>();
  for (const l of laps) (out.get(l.driver) ?? out.set(l.driver, new Map()).get(l.driver)!).set(l.lap, { stint: l.stint, t: l.t, clean: l.clean });
  return out;
}
// A − B over their last common laps in one stint each (at most 8 clean pairs), the differences
// within 0.8 s of their median weighted 0.8^k back from the latest; null with fewer than 3.
export function comparePace(a: CarLaps | undefined, b: CarLaps | undefined): number | null {
  if (!a || !b) return null;
  let last = -Infinity;
  for (const k of a.keys()) if (b.has(k) && k > last) last = k;
  if (!Number.isFinite(last)) return null;
  const sa = a.get(last)!.stint;
  const sb = b.get(last)!.stint;
  const d: number[] = [];
  for (let k = last; k >= 2 && d.length < 8; k--) {
    const x = a.get(k);
    const y = b.get(k);
    if (!x || !y) continue;
    if (x.stint !== sa || y.stint !== sb) break;
    if (x.clean && y.clean && finite(x.t) && finite(y.t)) d.push(x.t - y.t);
  }
  if (d.length < 3) return null;
  const m = median(d);
  let w = 0;
  let s = 0;
  d.forEach((v, k) => {
    if (Math.abs(v - m) > 0.8) return;
    const wk = 0.8 ** k;
    w += wk;
    s += wk * v;
  });
  return w > 0 ? s / w : null;
}
export function quicker(cars: Map<string, CarLaps>, car: string): string[] {
  const out: string[] = [];
  for (const o of cars.keys()) {
    if (o === car) continue;
    const c = comparePace(cars.get(o), cars.get(car));
    if (c !== null && c <= -0.3) out.push(o);
  }
  return out;
}
// Quickest: compared with at least 5 others, at least 0.1 s a lap quicker than each.
export function isQuickest(cars: Map<string, CarLaps>, car: string): boolean {
  let n = 0;
  let least = Infinity;
  for (const o of cars.keys()) {
    if (o === car) continue;
    const c = comparePace(cars.get(o), cars.get(car));
    if (c === null) continue;
    n++;
    least = Math.min(least, c);
  }
  return n >= 5 && least >= 0.1;
}
export function quickestOf(cars: Map<string, CarLaps>, order: readonly string[]): string | null {
  return order.find((c) => isQuickest(cars, c)) ?? null;
}

// The P1 battle: P2 against the leader, with P2's interval.
export function p1Battle(cars: Map<string, CarLaps>, order: readonly string[], interval: number | null): { leader: string; second: string; pace: number | null; interval: number | null } | null {
  if (order.length < 2) return null;
  return { leader: order[0], second: order[1], pace: comparePace(cars.get(order[1]), cars.get(order[0])), interval };
}
