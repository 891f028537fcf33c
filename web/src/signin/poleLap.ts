// The sign-in screen's animated pole lap: times along the lap from distance and speed, scaled to
// the lap's own time, and what each frame shows.
import type { PoleLap } from "../../data/poleLap";

export const TRAIL_SHARE = 0.09;
const MISSING_KMH = 200;
const MIN_MS = 10;

// Seconds from the lap's start at each point.
export function pointTimes(points: PoleLap["points"], lapTime: number): number[] {
  const t = [0];
  for (let i = 1; i < points.length; i++) {
    const [x0, y0, , v0] = points[i - 1];
    const [x1, y1, , v1] = points[i];
    const kmh = ((v0 ?? MISSING_KMH) + (v1 ?? MISSING_KMH)) / 2;
    const speed = Math.max(MIN_MS, kmh / 3.6);
    t.push(t[i - 1] + Math.hypot(x1 - x0, y1 - y0) / speed);
  }
  const last = t[t.length - 1];
  return last > 0 ? t.map((v) => (v / last) * lapTime) : t;
}

// The last point reached `elapsed` seconds into the lap (laps repeat).
export function pointAt(times: readonly number[], lapTime: number, elapsed: number): number {
  if (times.length === 0) return -1;
  const t = lapTime > 0 ? ((elapsed % lapTime) + lapTime) % lapTime : 0;
  let lo = 0;
  let hi = times.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (times[mid] <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The points the glowing trail covers behind point i, oldest first (wrapping over the line).
export function trail(count: number, i: number): number[] {
  const n = Math.max(1, Math.round(count * TRAIL_SHARE));
  const out: number[] = [];
  for (let k = n - 1; k >= 0; k--) out.push((((i - k) % count) + count) % count);
  return out;
}

export function lapClock(s: number): string {
  const total = Math.round(s * 1000);
  const m = Math.floor(total / 60000);
  const rest = (total - m * 60000) / 1000;
  return m + ":" + rest.toFixed(3).padStart(6, "0");
}

export function caption(lap: PoleLap): string {
  return lap.code + " · pole · " + lap.circuit;
}

export function figureLabel(lap: PoleLap): string {
  return lap.code + "'s pole lap at " + lap.circuit + ", " + lapClock(lap.lapTime);
}

export function speedText(kmh: number | null): string {
  return kmh === null ? "– km/h" : kmh + " km/h";
}
