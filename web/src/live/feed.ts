// The feed's samples as the store keeps and reads them: its time texts, the driver list, one
// car's positions at a time and its car data between two readings.
import type { SampleLog, Series } from "./series";

export interface Driver {
  driver: string;
  tla: string;
  line: number | null;
  first: string;
  last: string;
  team: string;
  colour: string;
}
export interface Fix {
  t: number;
  x: number;
  y: number;
  z: number;
}
export interface Reading {
  t: number;
  rpm: number;
  kmh: number;
  gear: number;
  throttle: number;
  brake: number;
}

type Obj = Record<string, any>;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown) => (typeof v === "string" ? v : "");

// Columns of a positions row: t, x, y, z.
const FIX_WIDTH = 4 as const;

// A sample's UTC time text in ms. The feed's texts are "YYYY-MM-DDTHH:MM:SS.sssZ" and run
// through the same minute for a while: the minute's start is parsed once and the seconds are
// read from the digits; any other text goes to Date.parse.
let minuteText = "";
let minuteMs = Number.NaN;
const digit = (s: string, i: number) => s.charCodeAt(i) - 48;
export function feedTime(s: string): number {
  if (s.length === 24 && s.charCodeAt(19) === 46 && s.charCodeAt(23) === 90) {
    const a = digit(s, 17), b = digit(s, 18), c = digit(s, 20), d = digit(s, 21), e = digit(s, 22);
    if (a >= 0 && a <= 5 && b >= 0 && b <= 9 && c >= 0 && c <= 9 && d >= 0 && d <= 9 && e >= 0 && e <= 9) {
      if (!s.startsWith(minuteText) || minuteText === "") {
        const m = s.slice(0, 17);
        const ms = Date.parse(m + "00.000Z");
        if (!finite(ms)) return Date.parse(s);
        minuteText = m;
        minuteMs = ms;
      }
      return minuteMs + (a * 10 + b) * 1000 + c * 100 + d * 10 + e;
    }
  }
  return Date.parse(s);
}

// A car-data entry [rpm, km/h, gear, throttle, brake] as a reading: throttle within 0 to 100
// (the feed's 104 is a sentinel), brake on or off; null for anything else.
export function asReading(t: number, v: unknown): Reading | null {
  if (!Array.isArray(v) || v.length < 5 || !finite(v[0]) || !finite(v[1]) || !finite(v[2]) || !finite(v[3]) || !finite(v[4])) return null;
  return { t, rpm: v[0], kmh: v[1], gear: v[2], throttle: Math.min(100, Math.max(0, v[3])), brake: v[4] > 0 ? 100 : 0 };
}

// The engine's driver list by car number; entries without a number are left out.
export function asDrivers(list: readonly unknown[]): Map<string, Driver> {
  const next = new Map<string, Driver>();
  for (const d of list) {
    const o = obj(d);
    const n = typeof o.driver === "number" ? String(o.driver) : str(o.driver);
    if (n === "") continue;
    next.set(n, { driver: n, tla: str(o.tla), line: finite(o.line) ? o.line : null, first: str(o.first), last: str(o.last), team: str(o.team), colour: str(o.colour) });
  }
  return next;
}

// A car's kept positions as a list (made on each call: the store keeps them as rows).
export function fixesOf(arr: Series | undefined): Fix[] {
  const out: Fix[] = [];
  if (!arr) return out;
  const d = arr.data;
  for (let i = 0; i < arr.length; i++) {
    const k = arr.at(i);
    out.push({ t: d[k], x: d[k + 1], y: d[k + 2], z: d[k + 3] });
  }
  return out;
}

// A car's position at t, between the rows either side; null before its first row or more than
// 5 s past the last one before t.
export function positionIn(arr: Series | undefined, t: number): { x: number; y: number } | null {
  if (!arr || arr.length === 0) return null;
  const i = arr.after(t) - 1;
  if (i < 0 || t - arr.t(i) > 5000) return null;
  const d = arr.data;
  const a = arr.at(i);
  if (i + 1 >= arr.length) return { x: d[a + 1], y: d[a + 2] };
  const b = a + FIX_WIDTH;
  const f = (t - d[a]) / (d[b] - d[a]);
  return { x: d[a + 1] + (d[b + 1] - d[a + 1]) * f, y: d[a + 2] + (d[b + 2] - d[a + 2]) * f };
}

// A car's reading at t from the car data as sent, mixed between its good readings either side.
export function readingAt(log: SampleLog<unknown>, driver: string, t: number): Reading | null {
  if (log.length === 0 || !finite(t)) return null;
  // the car's last good reading at or before t, within 3 s, and its next one
  let a: Reading | null = null;
  let i = log.after(t) - 1;
  for (; i >= 0 && t - log.time(i) <= 3000; i--) if ((a = asReading(log.time(i), log.entry(i, driver)))) break;
  if (!a) return null;
  let b: Reading | null = null;
  for (let j = i + 1; j < log.length && log.time(j) - t <= 3000; j++) if ((b = asReading(log.time(j), log.entry(j, driver)))) break;
  if (!b) return a;
  const f = (t - a.t) / (b.t - a.t);
  const mix = (u: number, v: number) => u + (v - u) * f;
  return { t, rpm: mix(a.rpm, b.rpm), kmh: mix(a.kmh, b.kmh), gear: a.gear, throttle: mix(a.throttle, b.throttle), brake: mix(a.brake, b.brake) };
}
