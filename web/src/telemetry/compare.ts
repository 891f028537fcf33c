// The laps compared: the engine's `telemetry` answer read defensively, each lap resampled onto
// one point count along its own length, the time gap to the fastest, the shares of the lap at
// full throttle and on the brake, the stretches each driver was quickest through, and the axis
// ranges and texts of the stacked traces.
import { ticks } from "../cards/chart";
import { signed } from "../widgets/numbers";

export interface RawLap {
  driver: string;
  tla: string;
  lap: number;
  lapTime: number;
  compound: string | null;
  length: number;
  t: number[];
  speed: (number | null)[] | null;
  throttle: (number | null)[] | null;
  gear: (number | null)[] | null;
  brake: (boolean | null)[] | null;
}

export interface ComparedLap {
  driver: string;
  tla: string;
  lap: number;
  lapTime: number;
  compound: string | null;
  length: number;
  // n points evenly spaced over the lap's own length; frac[k] = k / (n − 1)
  t: Float64Array;
  delta: Float64Array;
  speed: (number | null)[];
  throttle: (number | null)[];
  gear: (number | null)[];
  brake: (boolean | null)[];
  full: number;
  braking: number;
  top: number | null;
}

export interface Comparison {
  n: number;
  // sorted by lap time: laps[0] is the fastest
  laps: ComparedLap[];
  // the driver quickest through each of the 24 stretches
  dominance: string[];
}

export const STRETCHES = 24;
export const FULL_THROTTLE = 98;
export const MIN_POINTS = 200;

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export type Read = { ok: true; step: number; laps: RawLap[] } | { ok: false; message: string };

// A list of n numbers (null or anything else not finite as null), or null for a null list; a list
// of another length is bad input.
function numbers(v: unknown, n: number, what: string, who: string): (number | null)[] | null | string {
  if (v === null || v === undefined) return null;
  if (!Array.isArray(v)) return `${who}'s ${what} isn't a list`;
  if (v.length !== n) return `${who}'s ${what} has ${v.length} points for ${n} times`;
  return v.map((x) => (finite(x) ? x : null));
}

// The answer of `telemetry` for `asked` laps, or the reason it can't be drawn.
export function readTelemetry(answer: unknown, asked: number): Read {
  const a = obj(answer);
  const step = a.step;
  if (!finite(step) || step <= 0) return { ok: false, message: "the traces have no usable step" };
  if (!Array.isArray(a.laps)) return { ok: false, message: "the traces have no laps" };
  if (a.laps.length < asked) return { ok: false, message: `the traces hold ${a.laps.length} of the ${asked} laps asked for` };
  const laps: RawLap[] = [];
  for (const raw of a.laps) {
    const o = obj(raw);
    const driver = typeof o.driver === "string" ? o.driver : finite(o.driver) ? String(o.driver) : "";
    const tla = typeof o.tla === "string" && o.tla !== "" ? o.tla : driver;
    const who = tla || "a lap";
    if (driver === "") return { ok: false, message: "a lap names no driver" };
    if (!finite(o.lap)) return { ok: false, message: `${who}'s lap has no number` };
    if (!finite(o.lap_time) || o.lap_time <= 0) return { ok: false, message: `${who}'s lap has no lap time` };
    if (!finite(o.length_m) || o.length_m <= 0) return { ok: false, message: `${who}'s lap has no length` };
    if (!Array.isArray(o.t) || o.t.length < 2) return { ok: false, message: `${who}'s lap has too few points` };
    const n = o.t.length;
    const t: number[] = [];
    for (const x of o.t) {
      if (!finite(x) || (t.length > 0 && x < t[t.length - 1])) return { ok: false, message: `${who}'s times aren't increasing numbers` };
      t.push(x);
    }
    const lists: Record<string, (number | null)[] | null> = {};
    for (const key of ["speed", "throttle", "gear"]) {
      const r = numbers(o[key], n, key, who);
      if (typeof r === "string") return { ok: false, message: r };
      lists[key] = r;
    }
    let brake: (boolean | null)[] | null = null;
    if (o.brake !== null && o.brake !== undefined) {
      if (!Array.isArray(o.brake) || o.brake.length !== n) return { ok: false, message: `${who}'s brake doesn't match its times` };
      brake = o.brake.map((b) => (typeof b === "boolean" ? b : null));
    }
    laps.push({
      driver, tla, lap: o.lap, lapTime: o.lap_time, compound: typeof o.compound === "string" ? o.compound : null,
      length: o.length_m, t, speed: lists.speed, throttle: lists.throttle, gear: lists.gear, brake,
    });
  }
  return { ok: true, step, laps };
}

// Linear between two values that may be missing: the present one when only one is.
function mix(a: number | null, b: number | null, f: number): number | null {
  if (a !== null && b !== null) return a + f * (b - a);
  return a ?? b;
}

// One lap onto n points over its own length: the samples sit every `step` metres, and the lap
// ends at its length with its lap time.
export function resample(raw: RawLap, step: number, n: number): ComparedLap {
  const m = raw.t.length;
  const dist = (j: number) => (j < m ? j * step : raw.length);
  const timeAt = (j: number) => (j < m ? raw.t[j] : raw.lapTime);
  const last = raw.length > (m - 1) * step ? m : m - 1;
  const t = new Float64Array(n);
  const speed: (number | null)[] = new Array(n);
  const throttle: (number | null)[] = new Array(n);
  const gear: (number | null)[] = new Array(n);
  const brake: (boolean | null)[] = new Array(n);
  let j = 1;
  for (let k = 0; k < n; k++) {
    const x = n === 1 ? 0 : (k / (n - 1)) * raw.length;
    while (j < last && dist(j) < x) j++;
    const d0 = dist(j - 1);
    const d1 = dist(j);
    const f = Math.max(0, Math.min(1, d1 > d0 ? (x - d0) / (d1 - d0) : 0));
    t[k] = timeAt(j - 1) + f * (timeAt(j) - timeAt(j - 1));
    // the lap's end has no sample of its own: the last sample's values hold there
    const a = j - 1;
    const b = Math.min(j, m - 1);
    speed[k] = raw.speed ? mix(raw.speed[a], raw.speed[b], f) : null;
    throttle[k] = raw.throttle ? mix(raw.throttle[a], raw.throttle[b], f) : null;
    const near = f < 0.5 ? a : b;
    gear[k] = raw.gear ? raw.gear[near] : null;
    brake[k] = raw.brake ? raw.brake[near] : null;
  }
  if (n > 1) t[n - 1] = raw.lapTime;
  // shares over the samples as sent, each sample's value held to the next (the last to the line)
  let full = 0;
  let braking = 0;
  for (let i = 0; i < m; i++) {
    const dt = (i + 1 < m ? raw.t[i + 1] : raw.lapTime) - raw.t[i];
    if (!(dt > 0)) continue;
    if ((raw.throttle?.[i] ?? -1) >= FULL_THROTTLE) full += dt;
    if (raw.brake?.[i] === true) braking += dt;
  }
  let top: number | null = null;
  for (const v of raw.speed ?? []) if (v !== null && (top === null || v > top)) top = v;
  return {
    driver: raw.driver, tla: raw.tla, lap: raw.lap, lapTime: raw.lapTime, compound: raw.compound, length: raw.length,
    t, delta: new Float64Array(n), speed, throttle, gear, brake,
    full: full / raw.lapTime, braking: braking / raw.lapTime, top,
  };
}

export function pointCount(first: RawLap, step: number): number {
  return Math.max(MIN_POINTS, Math.round(first.length / step));
}

// The time at lap fraction u on a lap's evenly spaced points.
export function timeAt(lap: { t: ArrayLike<number> }, u: number): number {
  const n = lap.t.length;
  const x = Math.max(0, Math.min(1, u)) * (n - 1);
  const i = Math.min(n - 2, Math.floor(x));
  return lap.t[i] + (x - i) * (lap.t[i + 1] - lap.t[i]);
}

// The driver quickest through each of `count` equal stretches of the lap.
export function dominance(laps: readonly ComparedLap[], count = STRETCHES): string[] {
  const out: string[] = [];
  for (let s = 0; s < count; s++) {
    let best: ComparedLap | null = null;
    let bestDt = Infinity;
    for (const l of laps) {
      const dt = timeAt(l, (s + 1) / count) - timeAt(l, s / count);
      if (dt < bestDt) (bestDt = dt), (best = l);
    }
    if (best) out.push(best.driver);
  }
  return out;
}

// The laps as read, compared: all on the first lap's point count, sorted by lap time, each with
// its gap to the fastest at every point.
export function compare(raws: readonly RawLap[], step: number): Comparison {
  if (raws.length === 0) return { n: 0, laps: [], dominance: [] };
  const n = pointCount(raws[0], step);
  const laps = raws.map((r) => resample(r, step, n)).sort((a, b) => a.lapTime - b.lapTime);
  const ref = laps[0].t;
  for (const l of laps) for (let k = 0; k < n; k++) l.delta[k] = l.t[k] - ref[k];
  return { n, laps, dominance: dominance(laps) };
}

// --- axes ---

export type Band = "delta" | "speed" | "throttle" | "brake" | "gear";
export const BANDS: Band[] = ["delta", "speed", "throttle", "brake", "gear"];

export function bandTitle(b: Band, fastest: string): string {
  switch (b) {
    case "delta":
      return "Time to " + fastest + ", s";
    case "speed":
      return "Speed, km/h";
    case "throttle":
      return "Throttle, %";
    case "brake":
      return "Brake";
    case "gear":
      return "Gear";
  }
}

// Heights in px: [wide, narrow]; the brake band is 8 px a driver and 4.
export function bandHeight(b: Band, drivers: number, narrow: boolean): number {
  if (b === "brake") return 8 * drivers + 4;
  const h = { delta: [120, 90], speed: [210, 150], throttle: [80, 60], gear: [80, 60] }[b];
  return narrow ? h[1] : h[0];
}

// The bands shown: hidden ones left out, the gap only with two laps or more.
export function bandsShown(laps: number, hidden: readonly string[]): Band[] {
  return BANDS.filter((b) => !hidden.includes(b) && (b !== "delta" || laps >= 2));
}

function extent(values: Iterable<number | null>, from = 0, to = Infinity): [number, number] | null {
  let lo = Infinity;
  let hi = -Infinity;
  let k = 0;
  for (const v of values) {
    if (k >= from && k <= to && v !== null && Number.isFinite(v)) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    k++;
  }
  return lo <= hi ? [lo, hi] : null;
}

export function deltaRange(lo: number, hi: number): [number, number] {
  const a = Math.min(0, lo);
  const b = Math.max(0, hi);
  const pad = Math.max(0.05, 0.1 * (b - a));
  return [a - pad, b + pad];
}
export function speedRange(lo: number, hi: number): [number, number] {
  return [Math.floor((lo - 30) / 20) * 20, Math.ceil((hi + 5) / 20) * 20];
}

export function range(b: Band, laps: readonly ComparedLap[], from = 0, to = Infinity): [number, number] {
  if (b === "throttle") return [0, 100];
  if (b === "gear") return [0.5, 8.5];
  if (b === "brake") return [0, 1];
  let lo = Infinity;
  let hi = -Infinity;
  for (const l of laps) {
    const e = extent(b === "delta" ? l.delta : l.speed, from, to);
    if (e) (lo = Math.min(lo, e[0])), (hi = Math.max(hi, e[1]));
  }
  if (!(lo <= hi)) return b === "delta" ? deltaRange(0, 0) : speedRange(100, 300);
  return b === "delta" ? deltaRange(lo, hi) : speedRange(lo, hi);
}

// Ticks at 1, 2 or 5 × a power of ten, about `most` of them.
export function niceTicks(lo: number, hi: number, most = 5): number[] {
  const span = hi - lo;
  if (!(span > 0)) return [];
  const raw = span / Math.max(1, most);
  const p = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw) ?? 10 * p;
  return ticks(lo, hi, step);
}

export function distanceText(m: number): string {
  return m >= 1000 ? (m / 1000).toFixed(1) + " km" : Math.round(m) + " m";
}

// The hover's value of one driver on one band.
export function valueText(b: Band, v: number | boolean | null): string {
  if (v === null || (typeof v === "number" && !Number.isFinite(v))) return "—";
  switch (b) {
    case "delta":
      return signed(v as number, 3) + " s";
    case "speed":
      return Math.round(v as number) + " km/h";
    case "throttle":
      return Math.round(v as number) + " %";
    case "gear":
      return "Gear " + Math.round(v as number);
    case "brake":
      return v ? "On" : "Off";
  }
}
export const HOVER_NAMES: Record<Band, string> = { delta: "Time", speed: "Speed", throttle: "Throttle", brake: "Brake", gear: "Gear" };

// A lap's value on a band at lap fraction u (the nearer point).
export function valueAt(l: ComparedLap, b: Band, u: number): number | boolean | null {
  const n = l.t.length;
  const k = Math.max(0, Math.min(n - 1, Math.round(u * (n - 1))));
  if (b === "delta") return l.delta[k];
  return l[b][k];
}
