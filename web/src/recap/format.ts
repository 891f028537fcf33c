// Number and name texts, tones, axis ticks and label spreading shared by every recap chart.
import { signed } from "../widgets/numbers";
import { lapText } from "../live/profile";

export { signed };
export const DASH = "\u2013";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// 83.5 → "1:23.500", 42.1 → "42.100"; a time that is whole seconds after rounding to
// milliseconds drops its decimals ("1:00", never "60.000").
export function lapTime(v: unknown): string {
  if (!finite(v) || v < 0) return DASH;
  const ms = Math.round(v * 1000);
  if (ms % 1000 === 0) {
    const m = Math.floor(ms / 60000);
    return `${m}:${String((ms - m * 60000) / 1000).padStart(2, "0")}`;
  }
  // the one lap-time text of every screen
  return lapText(v);
}

export const fixed = (v: unknown, d: number): string => (finite(v) ? v.toFixed(d) : DASH);

// Title case for the feed's capitals ("VERSTAPPEN" → "Verstappen", "DE VRIES" → "De Vries").
export function titleCase(s: string): string {
  if (s !== s.toUpperCase()) return s;
  return s.toLowerCase().replace(/(^|[\s\-'])(\p{L})/gu, (_, a: string, b: string) => a + b.toUpperCase());
}

export interface Named {
  n?: unknown;
  tla?: unknown;
  first?: unknown;
  last?: unknown;
}
export function shortName(d: Named | null | undefined, n?: string): string {
  if (d && typeof d.tla === "string" && d.tla !== "") return d.tla;
  if (d && typeof d.last === "string" && d.last !== "") return titleCase(d.last);
  return n ?? (d && typeof d.n === "string" ? d.n : "?");
}
export function fullName(d: Named | null | undefined): string {
  const first = d && typeof d.first === "string" ? d.first : "";
  const last = d && typeof d.last === "string" ? titleCase(d.last) : "";
  return (first + " " + last).trim() || shortName(d);
}

// The team colour with its "#", or null when it is not a colour.
export function teamColour(c: unknown): string | null {
  if (typeof c !== "string") return null;
  const v = c.startsWith("#") ? c : "#" + c;
  return /^#[0-9a-fA-F]{3,8}$/.test(v) ? v : null;
}

export type Tone = "p" | "g" | "y";
// Purple at or below the session best, green at or below the driver's own best, else yellow.
export function tone(v: number, sessionBest: number | null, ownBest: number | null): Tone {
  if (sessionBest !== null && v <= sessionBest) return "p";
  if (ownBest !== null && v <= ownBest) return "g";
  return "y";
}

// The smallest step of 1, 2, 2.5, 5 or 10 × 10ⁿ not below range ÷ count, and its multiples in
// [lo, hi].
export function tickStep(range: number, count: number): number {
  if (!(range > 0) || !(count > 0)) return 1;
  const raw = range / count;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw * (1 - 1e-12)) return m * p;
  return 10 * p;
}
export function ticks(lo: number, hi: number, count = 5): number[] {
  if (!finite(lo) || !finite(hi) || hi < lo) return [];
  if (hi === lo) return [lo];
  const step = tickStep(hi - lo, count);
  const out: number[] = [];
  const first = Math.ceil(lo / step - 1e-9);
  for (let i = first; i * step <= hi + step * 1e-9; i++) out.push(Number((i * step).toPrecision(12)));
  return out;
}

// Label positions pushed apart to `gap`: sorted by position, first downwards from the top, then
// upwards from the bottom bound, all inside [lo, hi]. Returned in the input's order.
export function spread(ys: readonly number[], gap: number, lo: number, hi: number): number[] {
  const order = ys.map((y, i) => [y, i] as const).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const pos = order.map(([y]) => Math.min(hi, Math.max(lo, y)));
  for (let i = 0; i < pos.length; i++) {
    if (i === 0) pos[i] = Math.max(lo, pos[i]);
    else pos[i] = Math.max(pos[i], pos[i - 1] + gap);
  }
  for (let i = pos.length - 1; i >= 0; i--) {
    if (i === pos.length - 1) pos[i] = Math.min(hi, pos[i]);
    else pos[i] = Math.min(pos[i], pos[i + 1] - gap);
  }
  const out = new Array<number>(ys.length);
  order.forEach(([, i], k) => (out[i] = Math.max(lo, pos[k])));
  return out;
}

// Offsets in steps for points closer than `threshold` to the previous kept one: 1, −1, 2, −2 …
export function jitter(xs: readonly number[], threshold: number): number[] {
  const order = xs.map((x, i) => [x, i] as const).sort((a, b) => a[0] - b[0]);
  const out = new Array<number>(xs.length).fill(0);
  let anchor = -Infinity;
  let k = 0;
  for (const [x, i] of order) {
    if (x - anchor < threshold) {
      k += 1;
      out[i] = k % 2 === 1 ? (k + 1) / 2 : -k / 2;
    } else {
      anchor = x;
      k = 0;
    }
  }
  return out;
}

export function quantile(sorted: readonly number[], q: number): number | null {
  if (sorted.length === 0) return null;
  const p = Math.min(1, Math.max(0, q)) * (sorted.length - 1);
  const i = Math.floor(p);
  const f = p - i;
  return i + 1 < sorted.length ? sorted[i] + f * (sorted[i + 1] - sorted[i]) : sorted[i];
}
export function median(xs: readonly number[]): number | null {
  return quantile([...xs].sort((a, b) => a - b), 0.5);
}

let dateFormat: Intl.DateTimeFormat | null = null;
// The date line: weekday, day, short month and year in the track's offset ("-04:00:00"), else UTC.
// A start without a zone is the track's own wall-clock time (as the feed gives it) and is shown
// as it is; one with a zone is moved into the offset.
export function startDate(start: unknown, gmtOffset: unknown): string | null {
  if (typeof start !== "string") return null;
  const zoned = /(Z|[+-]\d{2}:?\d{2})$/i.test(start);
  const t = Date.parse(zoned ? start : start + "Z");
  if (!Number.isFinite(t)) return null;
  let shift = 0;
  const m = zoned && typeof gmtOffset === "string" ? /^([+-])?(\d{1,2}):(\d{2})/.exec(gmtOffset) : null;
  if (m) shift = (m[1] === "-" ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3])) * 60000;
  const parts = (dateFormat ??= new Intl.DateTimeFormat("en-GB", { weekday: "short", day: "numeric", month: "short", year: "numeric", timeZone: "UTC" })).formatToParts(new Date(t + shift));
  const part = (k: string) => parts.find((p) => p.type === k)?.value ?? "";
  return `${part("weekday")} ${part("day")} ${part("month")} ${part("year")}`;
}

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
