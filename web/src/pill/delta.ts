// The pill's live delta: which car on a quick lap is shown, and for how long. A car counts as
// under when its delta to the session best (or, for the followed car, to its own best) is below
// a threshold that starts at 0.10 s and narrows to 0.02 s by 30 % of the lap.
import { lapSeconds } from "../live/profile";
import type { LiveSessionStore } from "../live/store";
import { tracesOf, deltaTimesOf } from "../track/DeltaCard";
import { segmentStatuses } from "./pieces";

export const CHECK_MS = 200;
export const SHOW_AFTER_MS = 2000;
export const KEEP_MS = 3000;
export const DROP_ABOVE_S = 0.1;

export interface DeltaSample {
  car: string;
  // share of the lap done, null when unknown
  fraction: number | null;
  toBest: number | null;
  toOwn: number | null;
  // its last lap was clean and within 2 % of its best
  nearBest: boolean;
  // the sector the car is in (1–3), when known
  sector: number | null;
  // the lap's mini-sector marks so far, and the car's place, from the timing screen
  marks?: string[];
  place?: number | null;
}

export function threshold(fraction: number | null): number {
  if (fraction === null || !Number.isFinite(fraction)) return 0.02;
  return Math.max(0.02, 0.02 + 0.08 * (1 - fraction / 0.3));
}
// No delta counts before 12 % of the lap, 40 % after a lap near the car's best.
export const earliest = (nearBest: boolean) => (nearBest ? 0.4 : 0.12);

export function underOf(s: DeltaSample, followed: boolean): "p" | "g" | null {
  if (s.fraction !== null && s.fraction < earliest(s.nearBest)) return null;
  const t = threshold(s.fraction);
  if (s.toBest !== null && Number.isFinite(s.toBest) && s.toBest < -t) return "p";
  if (followed && s.toOwn !== null && Number.isFinite(s.toOwn) && s.toOwn < -t) return "g";
  return null;
}

interface Track {
  underSince: number | null;
  lastUnder: number;
  shown: boolean;
}
export interface Shown {
  sample: DeltaSample;
  tone: "p" | "g";
}

// Shown after 2 s under (at once with the fraction unknown), kept until the delta rises above
// 0.1 s or 3 s after it stopped being under; the followed car first, then the one shown, then
// the one furthest into its lap.
export class DeltaPicker {
  private cars = new Map<string, Track>();
  private current: string | null = null;
  private tones = new Map<string, "p" | "g">();

  update(now: number, samples: readonly DeltaSample[], followed: string | null): Shown | null {
    const seen = new Set<string>();
    const shown: DeltaSample[] = [];
    for (const s of samples) {
      seen.add(s.car);
      let tr = this.cars.get(s.car);
      if (!tr) this.cars.set(s.car, (tr = { underSince: null, lastUnder: -Infinity, shown: false }));
      const tone = underOf(s, s.car === followed);
      if (s.fraction !== null && s.fraction < earliest(s.nearBest)) {
        // a lap just begun: no delta counts yet, so none is shown (the lap before is over)
        tr.underSince = null;
        tr.shown = false;
      } else if (tone) {
        if (tr.underSince === null) tr.underSince = now;
        tr.lastUnder = now;
        this.tones.set(s.car, tone);
        if (s.fraction === null || now - tr.underSince >= SHOW_AFTER_MS) tr.shown = true;
      } else {
        tr.underSince = null;
        const d = s.toBest ?? Infinity;
        const own = s.car === followed ? s.toOwn ?? Infinity : Infinity;
        if (tr.shown && (Math.min(d, own) > DROP_ABOVE_S || now - tr.lastUnder >= KEEP_MS)) tr.shown = false;
      }
      if (tr.shown) shown.push(s);
    }
    for (const k of [...this.cars.keys()]) if (!seen.has(k)) this.cars.delete(k);
    if (shown.length === 0) {
      this.current = null;
      return null;
    }
    const pick =
      shown.find((s) => s.car === followed) ??
      shown.find((s) => s.car === this.current) ??
      [...shown].sort((a, b) => (b.fraction ?? 0) - (a.fraction ?? 0))[0];
    this.current = pick.car;
    return { sample: pick, tone: this.tones.get(pick.car) ?? "p" };
  }
}

type Obj = Record<string, any>;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The candidates' deltas now: from the track view's lap traces when it has a live point, else
// at the end of sector 1 or 2 from the timing screen's sector times and the best splits.
export function deltaSamples(store: LiveSessionStore, followed: string | null, race: boolean): DeltaSample[] {
  if (!store.hasReference) return [];
  const cars: string[] = [];
  if (followed !== null) cars.push(followed);
  if (!race) for (const d of store.drivers.keys()) if (d !== followed && store.line(d) && !store.gone(d)) cars.push(d);
  const traces = tracesOf(store);
  const out: DeltaSample[] = [];
  for (const car of cars) {
    const last = store.book.laps.get(car) ?? null;
    const pb = store.bestLap(car);
    const nearBest = !!last && finite(last.lap_time) && !last.pit_in && !last.pit_out && !last.deleted && pb !== null && last.lap_time <= pb * 1.02;
    let got: DeltaSample | null = null;
    if (traces) {
      try {
        // only the point reached counts: one point of the trace is enough
        const tr = traces.trace(car, deltaTimesOf(store, car, traces), 1, 0);
        const p = tr && tr.held === null ? tr.pts[tr.pts.length - 1] : null;
        if (p && finite(p[0])) {
          const f = Math.min(1, Math.max(0, p[0]));
          got = { car, fraction: f, toBest: p[1], toOwn: p[2], nearBest, sector: f < 1 / 3 ? 1 : f < 2 / 3 ? 2 : 3 };
        }
      } catch {
        got = null;
      }
    }
    if (!got) got = sectorDelta(store, car, nearBest);
    if (got) out.push({ ...got, ...screenOf(store, car) });
  }
  return out;
}

function screenOf(store: LiveSessionStore, car: string): { marks: string[]; place: number | null } {
  const line = store.line(car) as Obj | null;
  const sectors: unknown[] = Array.isArray(line?.sectors) ? line!.sectors : [];
  const pos = Number(line?.position);
  return { marks: sectors.flatMap(segmentStatuses), place: Number.isFinite(pos) && pos > 0 ? pos : null };
}

function sectorDelta(store: LiveSessionStore, car: string, nearBest: boolean): DeltaSample | null {
  const line = store.line(car) as Obj | null;
  const sectors: Obj[] = Array.isArray(line?.sectors) ? line!.sectors : [];
  if (sectors.length < 3) return null;
  const s = sectors.map((x) => (x && typeof x === "object" && x.value !== "" ? lapSeconds(x.value) : null));
  // a lap in progress: its third sector is not set yet
  if (s[2] !== null || s[0] === null) return null;
  const best = store.bestSplit();
  const own = store.bestSplit(car);
  const n = s[1] !== null ? 2 : 1;
  if (n === 1 && nearBest) return null;
  const sum = (a: readonly (number | null)[] | null) => {
    if (!a) return null;
    let t = 0;
    for (let i = 0; i < n; i++) {
      const v = a[i];
      if (!finite(v)) return null;
      t += v;
    }
    return t;
  };
  const mine = sum(s);
  const b = sum(best);
  const o = sum(own);
  if (mine === null) return null;
  return { car, fraction: null, toBest: b !== null ? mine - b : null, toOwn: o !== null ? mine - o : null, nearBest, sector: n + 1 };
}
