// Lap summaries the cards share.
export interface LapLike {
  driver: string;
  lap: number;
  lap_time: number | null;
  s1: number | null;
  s2: number | null;
  s3: number | null;
  t_start?: number | null;
  t_end?: number | null;
  pit_in?: boolean;
  pit_out?: boolean;
  deleted?: boolean;
  speed_st?: number | null;
  part?: number | null;
}

const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export const isCleanLap = (l: LapLike) => num(l.lap_time) && !l.pit_in && !l.pit_out && !l.deleted;

export function sessionSpan(laps: readonly LapLike[]): { from: number; to: number; minutes: number } | null {
  let from = Infinity;
  let to = -Infinity;
  for (const l of laps) {
    if (num(l.t_start)) from = Math.min(from, l.t_start);
    if (num(l.t_end)) to = Math.max(to, l.t_end);
  }
  if (!Number.isFinite(from) || !Number.isFinite(to)) return null;
  return { from, to, minutes: (to - from) / 60000 };
}

export function qualifyingParts(profileParts: readonly string[], partStarts: unknown): unknown[] {
  if (profileParts.length > 0) return [...profileParts];
  return Array.isArray(partStarts) ? partStarts : [];
}

export interface Summary {
  driver: string;
  best: number | null;
  sectors: [number | null, number | null, number | null];
  ideal: number | null;
  trap: number | null;
  timed: number;
}

// Per driver over the given laps: best clean lap, best sectors of undeleted laps, their sum,
// the highest trap speed and the laps with a time.
export function summarise(laps: readonly LapLike[]): Map<string, Summary> {
  const out = new Map<string, Summary>();
  for (const l of laps) {
    let s = out.get(l.driver);
    if (!s) out.set(l.driver, (s = { driver: l.driver, best: null, sectors: [null, null, null], ideal: null, trap: null, timed: 0 }));
    if (num(l.lap_time)) s.timed += 1;
    if (isCleanLap(l) && (s.best === null || l.lap_time! < s.best)) s.best = l.lap_time;
    if (!l.deleted)
      [l.s1, l.s2, l.s3].forEach((v, i) => {
        if (num(v) && (s.sectors[i] === null || v < s.sectors[i]!)) s.sectors[i] = v;
      });
    if (num(l.speed_st) && (s.trap === null || l.speed_st > s.trap)) s.trap = l.speed_st;
  }
  for (const s of out.values()) s.ideal = s.sectors.every((v) => v !== null) ? s.sectors[0]! + s.sectors[1]! + s.sectors[2]! : null;
  return out;
}

// Drivers with any lap or sector, by best lap; those without a best lap last.
export function ranking(summaries: Iterable<Summary>): Summary[] {
  return [...summaries]
    .filter((s) => s.best !== null || s.sectors.some((v) => v !== null))
    .sort((a, b) => (a.best ?? Infinity) - (b.best ?? Infinity));
}
