// The weekend's weather: the temperature unit shared app-wide, the forecast's words, icons and
// wind names, and the hours that make a session's forecast. Every value from the engine is
// checked here, so a forecast with gaps, nulls or NaN leaves blanks instead of throwing.
import { useSyncExternalStore } from "react";
import type { EventHost, StorageLike } from "../widgets/favourite";

export const TEMP_KEY = "trelvane.temp";
export type TempUnit = "c" | "f";

// Regions whose people read Fahrenheit.
const FAHRENHEIT_REGIONS = new Set(["US", "LR", "MM", "BS", "BZ", "KY", "PW", "FM", "MH"]);

export function defaultUnit(language: string | null | undefined): TempUnit {
  if (typeof language !== "string") return "c";
  const cut = language.search(/[-_]/);
  if (cut < 0) return "c";
  // "en-US", "en_US" and "es-US-x" all carry the region as their second piece.
  const region = language.slice(cut + 1).split(/[-_]/)[0]!.toUpperCase();
  return FAHRENHEIT_REGIONS.has(region) ? "f" : "c";
}

const validUnit = (v: unknown): TempUnit | null => (v === "c" || v === "f" ? v : null);

export class TempSetting {
  private value: TempUnit;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly storage: StorageLike | null, private readonly language: string | null, host: EventHost | null) {
    let stored: TempUnit | null = null;
    try {
      stored = validUnit(storage?.getItem(TEMP_KEY));
    } catch {
      stored = null;
    }
    this.value = stored ?? defaultUnit(language);
    host?.addEventListener("storage", (e) => {
      if (e.key !== TEMP_KEY && e.key !== null) return;
      const next = (e.key === null ? null : validUnit(e.newValue)) ?? defaultUnit(this.language);
      if (next !== this.value) {
        this.value = next;
        this.notify();
      }
    });
  }

  get = (): TempUnit => this.value;

  set(unit: TempUnit): void {
    if (!validUnit(unit)) return;
    this.value = unit;
    try {
      this.storage?.setItem(TEMP_KEY, unit);
    } catch {
      // kept in memory for this window
    }
    this.notify();
  }

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private notify(): void {
    for (const cb of [...this.listeners]) cb();
  }
}

let shared: TempSetting | null = null;
export function tempSetting(): TempSetting {
  if (!shared) {
    let storage: StorageLike | null = null;
    try {
      storage = globalThis.localStorage ?? null;
    } catch {
      storage = null;
    }
    const lang = typeof navigator === "undefined" ? null : navigator.language ?? null;
    shared = new TempSetting(storage, lang, typeof window === "undefined" ? null : (window as unknown as EventHost));
  }
  return shared;
}

export function useTempUnit(): [TempUnit, (u: TempUnit) => void] {
  const s = tempSetting();
  const v = useSyncExternalStore(s.subscribe, s.get, s.get);
  return [v, (u) => s.set(u)];
}

const finite = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// Fahrenheit comes from the Celsius value itself, not from a rounded Celsius.
export function tempIn(celsius: unknown, unit: TempUnit): number | null {
  const c = finite(celsius);
  if (c === null) return null;
  return unit === "f" ? Math.round((c * 9) / 5 + 32) : Math.round(c);
}

export function tempText(celsius: unknown, unit: TempUnit): string {
  const v = tempIn(celsius, unit);
  return v === null ? "–" : `${v}${unit === "f" ? "°F" : "°C"}`;
}

const WORDS: [number, string][] = [
  [0, "Clear"], [1, "Mostly clear"], [2, "Partly cloudy"], [3, "Overcast"], [45, "Fog"],
  [51, "Light drizzle"], [53, "Drizzle"], [55, "Heavy drizzle"], [56, "Freezing drizzle"],
  [61, "Light rain"], [63, "Rain"], [65, "Heavy rain"], [66, "Freezing rain"], [71, "Light snow"],
  [73, "Snow"], [75, "Heavy snow"], [77, "Snow grains"], [80, "Light showers"], [81, "Showers"],
  [82, "Heavy showers"], [85, "Snow showers"], [95, "Thunderstorm"], [96, "Thunderstorm, hail"],
];

// The words of the highest threshold not above the code; "" for no code.
export function weatherWords(code: unknown): string {
  const c = finite(code);
  if (c === null || c < 0) return "";
  let words = "";
  for (const [at, w] of WORDS) if (at <= c) words = w;
  return words;
}

// The icon set's name for a code by day or night.
export function weatherIconName(code: unknown, day: boolean): string {
  const c = finite(code) ?? 0;
  const dn = day ? "day" : "night";
  if (c >= 95) return "thunderstorms-rain";
  if ((c >= 71 && c <= 77) || c === 85 || c === 86) return "snow";
  if (c === 56 || c === 57 || c === 66 || c === 67) return "sleet";
  if (c === 65 || c === 82) return "extreme-rain";
  if (c >= 61) return "rain";
  if (c >= 51) return "drizzle";
  if (c >= 45) return `fog-${dn}`;
  if (c >= 3) return `overcast-${dn}`;
  if (c >= 2) return `partly-cloudy-${dn}`;
  if (c >= 1) return `mostly-clear-${dn}`;
  return `clear-${dn}`;
}

const WIND = ["N", "NE", "E", "SE", "S", "SW", "W", "NW"];
export function windName(dir: unknown): string {
  const d = finite(dir);
  if (d === null) return "";
  const i = ((Math.round(d / 45) % 8) + 8) % 8;
  return WIND[i]!;
}

export const isWet = (rain: unknown): boolean => (finite(rain) ?? 0) >= 50;

const LENGTHS: Record<string, number> = {
  "Practice 1": 60, "Practice 2": 60, "Practice 3": 60, "Sprint Qualifying": 45, Sprint: 45, Qualifying: 60, Race: 120,
};
export const sessionMinutes = (name: string): number => LENGTHS[name] ?? 60;

const SHORT: Record<string, string> = {
  "Practice 1": "FP1", "Practice 2": "FP2", "Practice 3": "FP3", "Sprint Qualifying": "SQ", Sprint: "Sprint", Qualifying: "Quali", Race: "Race",
};
export const weatherShortName = (name: string): string => SHORT[name] ?? name;

export interface Hour {
  t: number; // ms since the epoch, UTC
  temp: number | null;
  humidity: number | null;
  wind: number | null;
  gusts: number | null;
  dir: number | null;
  rain: number | null;
  mm: number | null;
  code: number | null;
}
export interface Now {
  t: number | null;
  temp: number | null;
  feels: number | null;
  humidity: number | null;
  wind: number | null;
  gusts: number | null;
  dir: number | null;
  mm: number | null;
  code: number | null;
  day: boolean;
}
export interface Forecast {
  now: Now | null;
  hours: Hour[];
}

// Open-Meteo's hours come in UTC without a zone ("2026-03-08T04:00"); a zone, when given, holds.
export function timeOf(v: unknown): number | null {
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v !== "string" || v.length < 10) return null;
  const zoned = /(Z|[+-]\d\d:?\d\d)$/.test(v) || v.length === 10 ? v : `${v}Z`;
  const ms = Date.parse(zoned);
  return Number.isFinite(ms) ? ms : null;
}

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

export function asForecast(v: unknown): Forecast {
  const o = obj(v);
  const hours: Hour[] = [];
  for (const h of Array.isArray(o?.hours) ? (o!.hours as unknown[]) : []) {
    const r = obj(h);
    const t = r ? timeOf(r.t) : null;
    if (!r || t === null) continue;
    hours.push({
      t, temp: finite(r.temp), humidity: finite(r.humidity), wind: finite(r.wind), gusts: finite(r.gusts),
      dir: finite(r.dir), rain: finite(r.rain), mm: finite(r.mm), code: finite(r.code),
    });
  }
  hours.sort((a, b) => a.t - b.t);
  const n = obj(o?.now);
  const now: Now | null = n
    ? {
        t: timeOf(n.t), temp: finite(n.temp), feels: finite(n.feels), humidity: finite(n.humidity), wind: finite(n.wind),
        gusts: finite(n.gusts), dir: finite(n.dir), mm: finite(n.mm), code: finite(n.code), day: n.day !== false && n.day !== 0,
      }
    : null;
  return { now, hours };
}

export interface SessionForecast {
  hours: Hour[];
  temp: number | null;
  humidity: number | null;
  wind: number | null;
  dir: number | null;
  gusts: number | null;
  rain: number | null;
  mm: number | null;
  code: number | null;
}

const maxOf = (xs: (number | null)[]): number | null => {
  let m: number | null = null;
  for (const x of xs) if (x !== null && (m === null || x > m)) m = x;
  return m;
};

// The hours that start after an hour before the session and before its end: an hour that ends
// exactly as the session starts is left out.
export function sessionForecast(hours: readonly Hour[], start: number, name: string): SessionForecast | null {
  const end = start + sessionMinutes(name) * 60_000;
  const in_ = hours.filter((h) => h.t > start - 3_600_000 && h.t < end);
  if (in_.length === 0) return null;
  const first = in_[0]!;
  return {
    hours: in_,
    temp: first.temp, humidity: first.humidity, wind: first.wind, dir: first.dir,
    gusts: maxOf(in_.map((h) => h.gusts)), rain: maxOf(in_.map((h) => h.rain)),
    mm: maxOf(in_.map((h) => h.mm)), code: maxOf(in_.map((h) => h.code)),
  };
}
