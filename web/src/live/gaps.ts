// Gaps to the leader along the track, sampled once a second of the display clock: the leader's
// progress in laps is kept as an edge of (progress, time) points, and each car's gap is the time
// since the leader passed the progress the car is at now.
import { lowerBound } from "./bisect";
import type { Driver } from "./feed";
import type { LapBook } from "./laps";
import type { Series } from "./series";
import type { TrackView } from "./track";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// What of the store the gaps are read from and kept in.
export interface GapTrack {
  readonly track: TrackView | null;
  readonly playing: boolean;
  readonly clock: number;
  readonly sessionAt: number;
  readonly samples: Map<string, Series>;
  readonly drivers: Map<string, Driver>;
  readonly book: LapBook;
  gapAt: number;
  gapLines: Map<string, [number, number][]>;
  trackGap: Map<string, number>;
  front: { car: string; p: number } | null;
  edge: [number, number][];
  behind: Map<string, number>;
  smooth: Map<string, number>;
  pend: Map<string, number>;
  panelsVersion: number;
  fractionAt(driver: string, t: number): number | null;
  order(): string[];
  inPit(driver: string): boolean;
}

// Samples every whole second since the last one up to the clock (at most the last minute's).
export function gapsUpTo(s: GapTrack): void {
  if (!s.track || s.track.points.length < 2 || !s.playing) return;
  let t = finite(s.gapAt) ? Math.max(s.gapAt + 1000, s.clock - 60000) : s.clock;
  while (t <= s.clock) {
    sampleGaps(s, t);
    s.gapAt = t;
    t += 1000;
  }
}

function lapsDone(s: GapTrack, driver: string, t: number): number {
  const l = s.book.laps.get(driver);
  if (!l) return 0;
  const end = l.t_end !== null && finite(s.sessionAt) ? l.t_end + s.sessionAt : s.book.lapClock.get(driver) ?? -Infinity;
  return end > t ? l.lap - 1 : l.lap;
}

export function sampleGaps(s: GapTrack, t: number): void {
  const frac = new Map<string, number>();
  for (const d of s.samples.keys()) {
    const f = s.fractionAt(d, t);
    if (f !== null) frac.set(d, f);
  }
  let leader: string | null = null;
  for (const d of s.drivers.values()) if (d.line === 1) leader = d.driver;
  if (leader === null || !frac.has(leader)) return;
  const lf = frac.get(leader)!;
  let p: number;
  if (s.front && s.front.car !== leader) {
    const of = frac.get(s.front.car);
    let diff = of === undefined ? 0 : lf - of;
    diff = diff - Math.round(diff);
    p = s.front.p + diff;
    s.behind.clear();
  } else if (!s.front) {
    const done = lapsDone(s, leader, t);
    p = done + lf - (done === 0 && lf > 0.5 ? 1 : 0);
  } else {
    p = Math.floor(s.front.p) + lf;
    if (p - s.front.p > 0.5) p -= 1;
    else if (s.front.p - p > 0.5) p += 1;
  }
  s.front = { car: leader, p };
  if (s.edge.length === 0 || p > s.edge[s.edge.length - 1][0]) s.edge.push([p, t]);
  if (s.edge.length > 0 && t - s.edge[s.edge.length - 1][1] > 2000) return;
  const leaderLap = s.book.laps.get(leader);
  let largest = -Infinity;
  for (const d of s.order()) {
    if (d === leader || !frac.has(d)) continue;
    const fb = (((lf - frac.get(d)!) % 1) + 1) % 1;
    const l = s.book.laps.get(d);
    let whole: number | null = null;
    const lapTime = l?.lap_time ?? leaderLap?.lap_time ?? null;
    if (l && l.gap_leader_laps !== null && l.gap_leader_s !== null && lapTime) whole = Math.round(l.gap_leader_laps + l.gap_leader_s / lapTime);
    else if (l && l.gap_leader_laps !== null) whole = Math.round(l.gap_leader_laps + 0.5);
    else if (l && l.gap_leader_s !== null && lapTime) whole = Math.round(l.gap_leader_s / lapTime);
    else if (s.behind.has(d)) whole = Math.round(s.behind.get(d)! - fb);
    let v = fb + (whole ?? 0);
    if (v < 0) v = fb;
    if (!l && (v > 0.5 || v < largest)) continue;
    largest = Math.max(largest, v);
    s.behind.set(d, v);
    const arr = s.samples.get(d);
    if (!arr || arr.length === 0 || t - arr.lastT > 5000) continue;
    const passedAt = edgeTime(s.edge, p - v);
    if (passedAt === null) continue;
    let gap = Math.max(0, t - passedAt) / 1000;
    if (l?.gap_leader_s != null && gap < l.gap_leader_s - 12) continue;
    const sm = s.smooth.get(d);
    if (sm !== undefined && Math.abs(gap - sm) > 3) {
      const pend = s.pend.get(d);
      if (pend === undefined || Math.abs(gap - pend) > 3) {
        s.pend.set(d, gap);
        continue;
      }
      s.pend.delete(d);
    } else if (sm !== undefined) gap = sm + (gap - sm) * 0.35;
    s.smooth.set(d, gap);
    let line = s.gapLines.get(d);
    if (!line) {
      s.gapLines.set(d, (line = []));
      s.panelsVersion++;
    }
    line.push([p, gap]);
    if (!s.inPit(d)) s.trackGap.set(d, gap);
  }
}

// When the leader passed `progress`, between the edge's points; null before the first.
function edgeTime(e: readonly [number, number][], progress: number): number | null {
  if (e.length === 0 || progress < e[0][0]) return null;
  const i = lowerBound(e, progress, (x) => x[0]) - 1;
  const a = e[i];
  const b = e[i + 1];
  if (!b) return a[1];
  return a[1] + ((progress - a[0]) / (b[0] - a[0])) * (b[1] - a[1]);
}
