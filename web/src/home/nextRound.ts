// The next round's clock: each session's state from now, the countdown's parts, the figures
// row, and the race's hour-by-hour strip with its summary.
import { sessionMinutes, type Hour } from "./weather";

export type SessionState = "done" | "live" | "later";
export interface TimedSession { name: string; start: number }

export function readSessions(v: unknown): TimedSession[] {
  const out: TimedSession[] = [];
  for (const s of Array.isArray(v) ? v : []) {
    const o = s as { name?: unknown; start?: unknown } | null;
    const start = typeof o?.start === "string" ? Date.parse(o.start) : Number.NaN;
    if (typeof o?.name === "string" && Number.isFinite(start)) out.push({ name: o.name, start });
  }
  return out.sort((a, b) => a.start - b.start);
}

export const sessionEnd = (s: TimedSession): number => s.start + sessionMinutes(s.name) * 60_000;

export function sessionState(s: TimedSession, now: number): SessionState {
  if (now >= sessionEnd(s)) return "done";
  return now >= s.start ? "live" : "later";
}

export type Countdown =
  | { kind: "live"; session: TimedSession; ends: number; left: number }
  | { kind: "next"; session: TimedSession; left: number }
  | { kind: "race"; date: string | null };

export function countdown(sessions: readonly TimedSession[], now: number, raceDate: string | null): Countdown {
  const live = sessions.find((s) => sessionState(s, now) === "live");
  if (live) return { kind: "live", session: live, ends: sessionEnd(live), left: sessionEnd(live) - now };
  const next = sessions.find((s) => s.start > now);
  if (next) return { kind: "next", session: next, left: next.start - now };
  return { kind: "race", date: raceDate };
}

// The clock: days only when at least one is left, then hours, minutes and seconds of two digits.
export function clockParts(ms: number): { label: string; value: string }[] {
  const s = Math.max(0, Math.floor(ms / 1000));
  const days = Math.floor(s / 86_400);
  const two = (n: number) => String(n).padStart(2, "0");
  const parts = [
    { label: "hrs", value: two(Math.floor((s % 86_400) / 3_600)) },
    { label: "min", value: two(Math.floor((s % 3_600) / 60)) },
    { label: "sec", value: two(s % 60) },
  ];
  return days > 0 ? [{ label: "days", value: String(days) }, ...parts] : parts;
}

const finite = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : null);

// "Lap", "Laps" and "Distance": given figures first, else the drawn circuit's; "–" when unknown.
export function figures(next: { length_km?: unknown; laps?: unknown; distance_km?: unknown }, drawnKm: number | null): { lap: string; laps: string; distance: string } {
  const given = finite(next.length_km);
  const lapKm = given ?? finite(drawnKm);
  const laps = finite(next.laps);
  const dist = finite(next.distance_km);
  return {
    lap: lapKm === null ? "–" : `${lapKm.toFixed(3)} km`,
    laps: laps === null ? "–" : String(Math.round(laps)),
    distance: dist !== null ? `${dist.toFixed(3)} km` : laps !== null && lapKm !== null ? `${(laps * lapKm).toFixed(1)} km` : "–",
  };
}

// The strip around the race: from three hours before its start to four after, leaving out
// hours that start more than an hour before it; the race's own hours flagged.
export function raceHours(hours: readonly Hour[], start: number): { hour: Hour; race: boolean }[] {
  const end = start + sessionMinutes("Race") * 60_000;
  // Three hours before, less those starting more than an hour before: an hour before it is.
  const from = Math.max(start - 3 * 3_600_000, start - 3_600_000);
  return hours
    .filter((h) => h.t >= from && h.t <= start + 4 * 3_600_000)
    .map((h) => ({ hour: h, race: h.t > start - 3_600_000 && h.t < end }));
}

export interface RaceSummary { air: [number, number] | null; rain: number | null; mm: number | null; gust: number | null }
export function raceSummary(strip: readonly { hour: Hour; race: boolean }[]): RaceSummary {
  const hs = strip.filter((s) => s.race).map((s) => s.hour);
  const vals = (k: keyof Hour) => hs.map((h) => h[k]).filter((v): v is number => typeof v === "number");
  const temps = vals("temp");
  const rain = vals("rain");
  const mm = vals("mm");
  const gust = vals("gusts");
  return {
    air: temps.length ? [Math.min(...temps), Math.max(...temps)] : null,
    rain: rain.length ? Math.max(...rain) : null,
    mm: mm.length ? Math.round(mm.reduce((a, b) => a + b, 0) * 10) / 10 : null,
    gust: gust.length ? Math.max(...gust) : null,
  };
}

// The hour dialog's rows: from two hours before the session to an hour after its end, the
// session's own hours (those of its forecast) shaded.
export function dialogHours(hours: readonly Hour[], s: TimedSession): { hour: Hour; shaded: boolean }[] {
  const end = sessionEnd(s);
  return hours
    .filter((h) => h.t >= s.start - 2 * 3_600_000 && h.t <= end + 3_600_000)
    .map((h) => ({ hour: h, shaded: h.t > s.start - 3_600_000 && h.t < end }));
}
