// The timing cards' models: gap lines with their ranges and ticks, the lap-time scatter, one
// driver's lap list with the columns that fit, and the best sectors per driver.
import type { Lap } from "../live/laps";
import { lapText } from "../live/profile";
import { isCleanLap, summarise } from "../widgets/laps";
import { quantile, spread, stepAbove, thin } from "./chart";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// ---- gaps ----

export interface GapLine {
  car: string;
  pts: [number, number][];
}
// A driver's official gaps to the leader (the leader 0) for the laps before its first gap-line
// point, then the gap-line points thinned to one per max(1/120, visible laps ÷ max(200, width)).
export function gapLine(car: string, laps: readonly Lap[], line: readonly [number, number][] | undefined, visibleLaps: number, width: number): GapLine {
  const first = line && line.length > 0 ? line[0][0] : Infinity;
  const pts: [number, number][] = [];
  for (const l of [...laps].sort((a, b) => a.lap - b.lap)) {
    if (l.lap >= first) break;
    if (l.position === 1) pts.push([l.lap, 0]);
    // a lapped car's seconds are within its lap, not to the leader; 0 laps is the engine's not lapped
    else if (finite(l.gap_leader_s) && !(finite(l.gap_leader_laps) && l.gap_leader_laps > 0)) pts.push([l.lap, l.gap_leader_s]);
  }
  const every = Math.max(1 / 120, visibleLaps / Math.max(200, width));
  if (line && line.length > 0) pts.push(...thin(line.filter((p) => finite(p[0]) && finite(p[1])) as [number, number][], every));
  return { car, pts };
}
export function gapLines(cars: readonly string[], history: ReadonlyMap<string, readonly Lap[]>, lines: ReadonlyMap<string, readonly [number, number][]>, visibleLaps: number, width: number): GapLine[] {
  return cars.map((c) => gapLine(c, history.get(c) ?? [], lines.get(c), visibleLaps, width)).filter((l) => l.pts.length >= 2);
}
// y range of the gaps: with a filter from the smallest to the largest visible gap, else from 0
// to the 90th (98th when tall) percentile capped at 90 s (150 s); at least 5 s, 5 % headroom.
export function gapRange(values: readonly number[], filteredCard: boolean, tall: boolean): [number, number] {
  const vs = values.filter(finite);
  let lo = 0;
  let hi: number;
  if (vs.length === 0) hi = 5;
  else if (filteredCard) {
    lo = Math.min(...vs);
    hi = Math.max(...vs);
  } else hi = Math.min(tall ? 150 : 90, quantile(vs, tall ? 0.98 : 0.9));
  if (hi - lo < 5) hi = lo + 5;
  return [lo, hi + (hi - lo) * 0.05];
}
export const gapGrid = (span: number) => stepAbove(span, [[80, 40], [40, 20], [15, 10], [6, 5]], 2);
// Lap ticks: every lap when at most 12 laps show, else every 5, or 10 when 5 laps are narrower
// than 28 px.
export function lapTickStep(laps: number, pxPerLap: number): number {
  if (laps <= 12) return 1;
  return 5 * pxPerLap < 28 ? 10 : 5;
}
// End labels 13 px apart.
export const endLabels = (ys: readonly number[], lo: number, hi: number) => spread(ys, 13, lo, hi);

// ---- lap times ----

export interface LapsQuery {
  only: ReadonlySet<string> | null;
  compound: string;
  push: boolean;
}
export function lapDots(laps: readonly Lap[], q: LapsQuery, deleted: (l: Lap) => boolean): Lap[] {
  const clean = laps.filter((l) => isCleanLap({ ...l, deleted: deleted(l) }) && l.lap_time! > 0);
  let fastest = Infinity;
  for (const l of clean) fastest = Math.min(fastest, l.lap_time!);
  let shown = clean.filter((l) => !q.only || q.only.has(l.driver));
  if (q.compound === "wet") shown = shown.filter((l) => l.compound === "INTERMEDIATE" || l.compound === "WET");
  else if (q.compound !== "all") shown = shown.filter((l) => l.compound === q.compound);
  if (q.push) shown = shown.filter((l) => l.lap_time! <= fastest * 1.03);
  let f = Infinity;
  for (const l of shown) f = Math.min(f, l.lap_time!);
  return shown.filter((l) => l.lap_time! <= f * 1.1);
}
export function lapRange(times: readonly number[]): [number, number] {
  const f = Math.min(...times);
  const s = Math.max(...times);
  return [f - 0.3, Math.max(f + 1, s)];
}
export const lapGrid = (span: number) => stepAbove(span, [[6, 2], [3, 1]], 0.5);
export const lapAxisStep = (span: number) => stepAbove(span, [[40, 10], [12, 5], [6, 2]], 1);
// A driver's laps as runs: a new run at a pit-out lap or a change of compound.
export function lapRuns(laps: readonly Lap[]): Lap[][] {
  const out: Lap[][] = [];
  let prev: Lap | null = null;
  for (const l of [...laps].sort((a, b) => a.lap - b.lap)) {
    if (!prev || l.pit_out || (l.compound !== null && prev.compound !== null && l.compound !== prev.compound)) out.push([]);
    out[out.length - 1].push(l);
    prev = l;
  }
  return out;
}
export const dotScale = (pxPerLap: number) => Math.max(0.5, Math.min(1, pxPerLap / 16));

// ---- one driver's lap list ----

export type LapCol = "Lap" | "Tyre" | "Time" | "To best" | "S1" | "S2" | "S3" | "Place";
const WIDTH: Record<LapCol, number> = { Lap: 34, Tyre: 52, Time: 74, "To best": 62, S1: 56, S2: 56, S3: 56, Place: 34 };
// Columns that fit: Place goes first, then Tyre, then the sectors from the right.
export function lapColumns(width: number, race: boolean): LapCol[] {
  let cols: LapCol[] = ["Lap", "Tyre", "Time", "To best", "S1", "S2", "S3", ...(race ? (["Place"] as LapCol[]) : [])];
  const drop: LapCol[] = ["Place", "Tyre", "S3", "S2", "S1"];
  const w = () => cols.reduce((s, c) => s + WIDTH[c], 0);
  for (const d of drop) {
    if (w() <= width) break;
    cols = cols.filter((c) => c !== d);
  }
  return cols;
}
export interface LapLine {
  lap: Lap;
  tyre: { compound: string | null; age: number };
  tone: "p" | "g" | null;
  deleted: boolean;
  toBest: number | null;
  isBest: boolean;
  note: "In" | "Out" | null;
  sectors: ("p" | "g" | null)[];
}
export function lapLines(laps: readonly Lap[], deleted: (l: Lap) => boolean, fieldBest: readonly (number | null)[], current: string | null): LapLine[] {
  const sorted = [...laps].sort((a, b) => a.lap - b.lap);
  const best = summarise(sorted.map((l) => ({ ...l, deleted: deleted(l) }))).values().next().value;
  const bestLap = best?.best ?? null;
  const out: LapLine[] = [];
  let since = sorted[0]?.lap ?? 1;
  let runningFrom = sorted[0]?.lap ?? 1;
  for (const l of sorted) if (l.pit_out) runningFrom = l.lap;
  sorted.forEach((l) => {
    if (l.pit_out) since = l.lap;
    const del = deleted(l);
    const tone = del ? null : l.overall_best ? "p" : l.personal_best ? "g" : null;
    const clean = !del && !l.pit_in && !l.pit_out && finite(l.lap_time);
    out.push({
      lap: l,
      tyre: { compound: l.compound ?? (l.lap >= runningFrom ? current : null), age: l.lap - since + 1 },
      tone,
      deleted: del,
      toBest: clean && bestLap !== null ? l.lap_time! - bestLap : null,
      isBest: clean && bestLap !== null && l.lap_time === bestLap,
      note: l.pit_in ? "In" : l.pit_out ? "Out" : null,
      sectors: [l.s1, l.s2, l.s3].map((v, k) => {
        if (!finite(v) || del) return null;
        if (fieldBest[k] !== null && v === fieldBest[k]) return "p";
        return best && v === best.sectors[k] ? "g" : null;
      }),
    });
  });
  return out.reverse();
}

// ---- best sectors ----

export type SectorCol = "lap" | "s1" | "s2" | "s3" | "ideal";
export interface SectorRow {
  car: string;
  values: Record<SectorCol, number | null>;
}
export interface SectorCell {
  text: string;
  tone: "p" | "g" | "y" | null;
  bar: number;
}
export function sectorRows(laps: readonly Lap[], deleted: (l: Lap) => boolean): SectorRow[] {
  const sums = summarise(laps.map((l) => ({ ...l, deleted: deleted(l) })));
  return [...sums.values()]
    .filter((s) => s.best !== null || s.sectors.some((v) => v !== null))
    .map((s) => ({ car: s.driver, values: { lap: s.best, s1: s.sectors[0], s2: s.sectors[1], s3: s.sectors[2], ideal: s.ideal } }));
}
export function sortSectors(rows: readonly SectorRow[], col: SectorCol): SectorRow[] {
  return [...rows].sort((a, b) => (a.values[col] ?? Infinity) - (b.values[col] ?? Infinity) || (a.values.lap ?? Infinity) - (b.values.lap ?? Infinity));
}
// The best lap's own sectors are the sector columns' reference.
export function sectorCells(rows: readonly SectorRow[], laps: readonly Lap[], deleted: (l: Lap) => boolean): { ref: string | null; refs: Record<SectorCol, number | null>; cells: Map<string, Record<SectorCol, SectorCell | null>> } {
  const cols: SectorCol[] = ["lap", "s1", "s2", "s3", "ideal"];
  let refRow: SectorRow | null = null;
  for (const r of rows) if (r.values.lap !== null && (!refRow || r.values.lap < refRow.values.lap!)) refRow = r;
  const refLap = refRow ? laps.find((l) => l.driver === refRow!.car && l.lap_time === refRow!.values.lap && !deleted(l) && isCleanLap({ ...l, deleted: false })) ?? null : null;
  const ref: Record<SectorCol, number | null> = {
    lap: refRow?.values.lap ?? null, s1: refLap?.s1 ?? null, s2: refLap?.s2 ?? null, s3: refLap?.s3 ?? null, ideal: refRow?.values.lap ?? null,
  };
  const cells = new Map<string, Record<SectorCol, SectorCell | null>>();
  const bestOf = (c: SectorCol) => Math.min(...rows.map((r) => r.values[c] ?? Infinity));
  const scaleOf = (c: SectorCol) => {
    const b = bestOf(c);
    const diffs = rows.map((r) => r.values[c]).filter(finite).map((v) => v - b);
    return Math.max(0.05, quantile(diffs, 0.8) || 0);
  };
  const bests = Object.fromEntries(cols.map((c) => [c, bestOf(c)])) as Record<SectorCol, number>;
  const scales = Object.fromEntries(cols.map((c) => [c, scaleOf(c)])) as Record<SectorCol, number>;
  for (const r of rows) {
    const out = {} as Record<SectorCol, SectorCell | null>;
    for (const c of cols) {
      const v = r.values[c];
      if (v === null) {
        out[c] = null;
        continue;
      }
      const isRef = refRow !== null && r.car === refRow.car;
      const rv = ref[c];
      const text = isRef || rv === null ? lapText(v) : signed3(v - rv);
      const tone = v === bests[c] ? "p" : rv !== null && v < rv ? "g" : rv !== null && v > rv ? "y" : null;
      out[c] = { text, tone, bar: Math.min(1, (v - bests[c]) / scales[c]) };
    }
    cells.set(r.car, out);
  }
  return { ref: refRow?.car ?? null, refs: ref, cells };
}

const SECTOR_NAME: Record<SectorCol, string> = { lap: "Best lap", s1: "Sector 1", s2: "Sector 2", s3: "Sector 3", ideal: "Best three sectors" };
export interface SectorTipRow {
  label: string;
  value: string;
  tone?: "p" | null;
  // a driver the row is measured against
  against?: string;
}
// A cell's tooltip: its time, for a sector the difference to the best lap's own sector time,
// the difference to the column's best and to the followed car, its place, for Best 3 what is
// left in the lap, then the row's other columns.
export function sectorTip(rows: readonly SectorRow[], car: string, col: SectorCol, ref: { car: string | null; values: Record<SectorCol, number | null> }, followed: string | null): SectorTipRow[] {
  const r = rows.find((x) => x.car === car);
  if (!r) return [];
  const v = r.values[col];
  const best = Math.min(...rows.map((x) => x.values[col] ?? Infinity));
  const holder = rows.find((x) => x.values[col] === best)?.car ?? null;
  const signed = (d: number) => signed3(d);
  const out: SectorTipRow[] = [{ label: "Time", value: v === null ? "\u2013" : lapText(v), tone: v !== null && v === best ? "p" : null }];
  const own = ref.values[col];
  if (v !== null && (col === "s1" || col === "s2" || col === "s3") && own !== null && ref.car !== null && ref.car !== car) out.push({ label: "To the best lap's", value: signed(v - own), against: ref.car });
  if (v !== null && holder) out.push({ label: "To the best", value: signed(v - best), against: holder });
  if (followed && followed !== car) {
    const f = rows.find((x) => x.car === followed)?.values[col] ?? null;
    if (v !== null && f !== null) out.push({ label: "To", value: signed(v - f), against: followed });
  }
  const sorted = rows.map((x) => x.values[col]).filter(finite).sort((a, b) => a - b);
  if (v !== null) out.push({ label: "Place", value: "P" + (sorted.indexOf(v) + 1) + " of " + sorted.length });
  if (col === "ideal" && v !== null && r.values.lap !== null) out.push({ label: "Left in the lap", value: (r.values.lap - v).toFixed(3) });
  for (const c of ["lap", "s1", "s2", "s3", "ideal"] as SectorCol[]) if (c !== col) out.push({ label: SECTOR_NAME[c], value: r.values[c] === null ? "\u2013" : lapText(r.values[c]) });
  return out;
}
function signed3(v: number): string {
  const r = Number(Math.abs(v).toFixed(3));
  return (r === 0 ? "\u00b1" : v < 0 ? "\u2212" : "+") + r.toFixed(3);
}
// Columns kept while they fit: 84 px for the best lap, 70 each other; the position column
// goes below 520 px.
export function sectorColumns(width: number): { cols: SectorCol[]; position: boolean } {
  const position = width >= 520;
  let room = width - 40 - (position ? 28 : 0);
  const cols: SectorCol[] = [];
  for (const c of ["lap", "s1", "s2", "s3", "ideal"] as SectorCol[]) {
    const w = c === "lap" ? 84 : 70;
    if (room < w) break;
    room -= w;
    cols.push(c);
  }
  return { cols, position };
}
