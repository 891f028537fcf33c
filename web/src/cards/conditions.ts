// The conditions card's model: rain state, the track temperature's trend and line, wind, and
// the strip of safety-car, VSC and red-flag spells.
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
type Obj = Record<string, unknown>;

export function rainState(weather: Obj, compounds: readonly (string | null)[]): "Raining" | "Wet" | "Dry" {
  if (weather.rain === true) return "Raining";
  if (compounds.some((c) => c === "INTERMEDIATE" || c === "WET")) return "Wet";
  if (finite(weather.rain_ago) && weather.rain_ago < 30) return "Wet";
  return "Dry";
}
// The change over the last 10 minutes of the per-minute series, with its arrow from 0.05°.
export function trend(series: readonly unknown[]): { change: number; arrow: "\u25b2" | "\u25bc" | null } | null {
  const s = series.filter(finite);
  if (s.length < 2) return null;
  const last = s[s.length - 1];
  const then = s[Math.max(0, s.length - 11)];
  const change = last - then;
  return { change, arrow: Math.abs(change) + 1e-9 >= 0.05 ? (change > 0 ? "\u25b2" : "\u25bc") : null };
}
export function movingAverage(series: readonly unknown[]): number[] {
  const s = series.map((v) => (finite(v) ? v : Number.NaN));
  return s.map((_, i) => {
    const w = [s[i - 1], s[i], s[i + 1]].filter((v) => v !== undefined && Number.isFinite(v)) as number[];
    return w.length > 0 ? w.reduce((a, b) => a + b, 0) / w.length : Number.NaN;
  });
}
const COMPASS = ["N", "NE", "E", "SE", "S", "SW", "W", "NW"];
export const compass = (deg: number) => COMPASS[((Math.round((((deg % 360) + 360) % 360) / 45) % 8) + 8) % 8];

export interface Spell {
  kind: "sc" | "vsc" | "red";
  from: number;
  to: number;
  text: string;
}
const KIND: Record<string, Spell["kind"]> = { sc: "sc", vsc: "vsc", red: "red" };
// In a race the periods in laps ("Lap n" or "Laps a–b"), otherwise in minutes from the first
// lap's start ("a′–b′").
export function spells(periods: readonly Obj[], race: boolean, startMs: number | null, nowLap: number, nowMs: number | null): Spell[] {
  const out: Spell[] = [];
  for (const p of periods) {
    const kind = KIND[String(p.kind)];
    if (!kind) continue;
    if (race) {
      if (!finite(p.from_lap)) continue;
      const to = finite(p.to_lap) ? p.to_lap : nowLap;
      out.push({ kind, from: p.from_lap, to, text: to === p.from_lap ? "Lap " + to : "Laps " + p.from_lap + "\u2013" + to });
    } else {
      if (!finite(p.from_t) || startMs === null) continue;
      const a = Math.max(0, Math.floor((p.from_t - startMs) / 60000));
      const endT = finite(p.to_t) ? p.to_t : nowMs ?? p.from_t;
      const b = Math.max(a, Math.ceil((endT - startMs) / 60000));
      out.push({ kind, from: a, to: b, text: a + "\u2032\u2013" + b + "\u2032" });
    }
  }
  return out;
}
// "2 SC · 1 VSC", or "No SC, VSC or red".
export function spellCounts(periods: readonly Obj[]): string {
  const n = { sc: 0, vsc: 0, red: 0 };
  for (const p of periods) if (KIND[String(p.kind)]) n[KIND[String(p.kind)]]++;
  const parts = (["sc", "vsc", "red"] as const).filter((k) => n[k] > 0).map((k) => n[k] + " " + (k === "red" ? "red" : k.toUpperCase()));
  return parts.length > 0 ? parts.join(" \u00b7 ") : "No SC, VSC or red";
}

// What of the card fits at its size (before the scaling up of large cards), dropped in this order
// as room runs out: the spell strip (140 px wide), the track temperature's line (120 px), the
// air and wind row, the track temperature; the flag and the rain state always stay.
export function conditionsParts(width: number, height: number): { track: boolean; air: boolean; line: boolean; spells: boolean } {
  return { track: height >= 60, air: height >= 80, line: height >= 90 && width >= 150, spells: height >= 110 && width >= 150 };
}
