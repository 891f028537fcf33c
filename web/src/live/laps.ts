// Each driver's laps and stints, and the tones of sectors and laps against the personal and
// session bests: "p" session best, "g" personal best, "y" neither.
export type Tone = "p" | "g" | "y";

export interface Lap {
  run: number | null;
  path: string | null;
  driver: string;
  lap: number;
  t_start: number | null;
  t_end: number | null;
  lap_time: number | null;
  s1: number | null;
  s2: number | null;
  s3: number | null;
  pit_in: boolean;
  pit_out: boolean;
  compound: string | null;
  tyre_new: boolean | null;
  part: number | null;
  position: number | null;
  gap_leader_s: number | null;
  gap_leader_laps: number | null;
  interval_s: number | null;
  interval_laps: number | null;
  speed_st: number | null;
  // the other speed points, kept for the top-speeds card
  speed_i1?: number | null;
  speed_i2?: number | null;
  speed_fl?: number | null;
  personal_best: boolean | null;
  overall_best: boolean | null;
  deleted: boolean;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const bool = (v: unknown): boolean | null => (typeof v === "boolean" ? v : null);
const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

// A lap_completed's params, or null when it names no driver or lap number.
export function asLap(p: unknown): Lap | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  const driver = typeof o.driver === "number" && Number.isInteger(o.driver) ? String(o.driver) : text(o.driver);
  const lap = num(o.lap);
  if (driver === null || lap === null || !Number.isInteger(lap)) return null;
  // "UNKNOWN" is the feed's set before the team names it (its "new" flag a placeholder too):
  // read as no tyre, so it neither starts a stint nor changes one
  const compound = text(o.compound);
  const known = compound === "UNKNOWN" ? null : compound;
  return {
    run: num(o.run), path: text(o.path), driver, lap,
    t_start: num(o.t_start), t_end: num(o.t_end), lap_time: num(o.lap_time),
    s1: num(o.s1), s2: num(o.s2), s3: num(o.s3),
    pit_in: o.pit_in === true, pit_out: o.pit_out === true,
    compound: known ? known : null, tyre_new: known ? bool(o.tyre_new) : null, part: num(o.part), position: num(o.position),
    gap_leader_s: num(o.gap_leader_s), gap_leader_laps: num(o.gap_leader_laps),
    interval_s: num(o.interval_s), interval_laps: num(o.interval_laps), speed_st: num(o.speed_st),
    speed_i1: num(o.speed_i1), speed_i2: num(o.speed_i2), speed_fl: num(o.speed_fl),
    personal_best: bool(o.personal_best), overall_best: bool(o.overall_best), deleted: false,
  };
}

export interface Deleted {
  driver: string;
  lap: number | null;
  time: number | null;
}

export function asDeleted(list: unknown): Deleted[] {
  if (!Array.isArray(list)) return [];
  const out: Deleted[] = [];
  for (const d of list) {
    if (!d || typeof d !== "object") continue;
    const o = d as Record<string, unknown>;
    const driver = typeof o.driver === "number" ? String(o.driver) : text(o.driver);
    if (driver !== null) out.push({ driver, lap: num(o.lap), time: num(o.time) });
  }
  return out;
}

export const DELETED_MATCH_S = 0.0005;

export interface Bests {
  lap: number;
  s: [number, number, number];
}
export interface PersonalBests extends Bests {
  split: [number | null, number | null] | null;
}
export interface Tones {
  lap: Tone | null;
  s: [Tone | null, Tone | null, Tone | null];
}
export interface Stint {
  compound: string | null;
  from: number;
}

const unset = (): Bests => ({ lap: Infinity, s: [Infinity, Infinity, Infinity] });

export class LapBook {
  laps = new Map<string, Lap>();
  history = new Map<string, Lap[]>();
  stints = new Map<string, Stint[]>();
  timing = new Map<string, Tones>();
  pb = new Map<string, PersonalBests>();
  lapClock = new Map<string, number>();
  best: Bests = unset();
  bests: Lap[] = [];
  referenced = false;
  deleted: Deleted[] = [];
  lapEnd = -Infinity;
  private deletedText = "[]";
  private toneOf = new WeakMap<Lap, Tones>();
  private seen = new Set<string>();

  clear(): void {
    this.laps.clear();
    this.history.clear();
    this.stints.clear();
    this.timing.clear();
    this.pb.clear();
    this.lapClock.clear();
    this.best = unset();
    this.bests = [];
    this.referenced = false;
    this.deleted = [];
    this.deletedText = "[]";
    this.lapEnd = -Infinity;
    this.seen.clear();
  }

  isDeleted(l: Lap): boolean {
    for (const d of this.deleted) {
      if (d.driver !== l.driver) continue;
      if (d.time !== null) {
        if (l.lap_time !== null && Math.abs(d.time - l.lap_time) <= DELETED_MATCH_S + 1e-9) return true;
      } else if (d.lap !== null && d.lap === l.lap) return true;
    }
    return false;
  }

  // One completed lap; `clock` is the display clock at its arrival.
  add(l: Lap, clock: number): void {
    this.laps.set(l.driver, l);
    this.lapClock.set(l.driver, clock);
    let h = this.history.get(l.driver);
    if (!h) this.history.set(l.driver, (h = []));
    h.push(l);
    this.seen.add(l.driver + "/" + l.lap);
    if (l.t_end !== null) this.lapEnd = Math.max(this.lapEnd, l.t_end);
    let st = this.stints.get(l.driver);
    if (!st) this.stints.set(l.driver, (st = []));
    const prev = st.length > 0 ? st[st.length - 1] : null;
    if (!prev || l.pit_out || (l.compound !== null && l.compound !== prev.compound))
      st.push({ compound: l.compound ?? prev?.compound ?? null, from: l.lap });
    l.deleted = this.isDeleted(l);
    this.count(l);
  }

  has(driver: string, lap: number): boolean {
    return this.seen.has(driver + "/" + lap);
  }

  private count(l: Lap): void {
    const tones: Tones = { lap: null, s: [null, null, null] };
    this.timing.set(l.driver, tones);
    this.toneOf.set(l, tones);
    if (l.deleted) return;
    let pb = this.pb.get(l.driver);
    if (!pb) this.pb.set(l.driver, (pb = { ...unset(), split: null }));
    [l.s1, l.s2, l.s3].forEach((v, i) => {
      if (v === null) return;
      tones.s[i] = v <= this.best.s[i] ? "p" : v <= pb.s[i] ? "g" : "y";
      this.best.s[i] = Math.min(this.best.s[i], v);
      pb.s[i] = Math.min(pb.s[i], v);
    });
    const t = l.lap_time;
    if (t === null || l.pit_in || l.pit_out) return;
    tones.lap = t <= this.best.lap ? "p" : t <= pb.lap ? "g" : "y";
    if (t < this.best.lap) this.bests.push(l);
    if (t < pb.lap) pb.split = [l.s1, l.s2];
    this.best.lap = Math.min(this.best.lap, t);
    pb.lap = Math.min(pb.lap, t);
    if (l.lap >= 2) this.referenced = true;
  }

  // The timing screen's deleted laps; a changed list recounts every best from the start.
  setDeleted(list: unknown): boolean {
    const next = asDeleted(list);
    const t = JSON.stringify(next);
    if (t === this.deletedText) return false;
    this.deleted = next;
    this.deletedText = t;
    this.best = unset();
    this.bests = [];
    this.pb.clear();
    this.referenced = false;
    const all = [...this.history.values()].flat().sort((a, b) => (a.t_end ?? 0) - (b.t_end ?? 0));
    for (const l of all) {
      l.deleted = this.isDeleted(l);
      this.count(l);
    }
    this.tonesOfCurrent();
    return true;
  }

  // Each driver's current tones are those their current lap got when it was counted.
  private tonesOfCurrent(): void {
    for (const [d, l] of this.laps) this.timing.set(d, this.toneOf.get(l) ?? { lap: null, s: [null, null, null] });
  }

  // Laps fetched after the fact (a mirror joining late): the missing ones go through `add`, then
  // each driver's history is in lap order and the last is the current lap.
  backfill(list: unknown, clock: number): number {
    if (!Array.isArray(list)) return 0;
    let n = 0;
    for (const p of list) {
      const l = asLap(p);
      if (!l || this.has(l.driver, l.lap)) continue;
      this.add(l, clock);
      n++;
    }
    for (const [d, h] of this.history) {
      h.sort((a, b) => a.lap - b.lap);
      this.laps.set(d, h[h.length - 1]);
    }
    this.tonesOfCurrent();
    return n;
  }

  tyre(driver: string): { compound: string | null; laps: number | null } | null {
    const st = this.stints.get(driver);
    const l = this.laps.get(driver);
    if (!st || st.length === 0 || !l) return null;
    const s = st[st.length - 1];
    return { compound: s.compound, laps: l.lap - s.from + 1 };
  }

  // The latest lap that lowered the session best.
  latestBest(): Lap | null {
    return this.bests.length > 0 ? this.bests[this.bests.length - 1] : null;
  }

  leaderLap(): number {
    let n = 0;
    for (const l of this.laps.values()) n = Math.max(n, l.lap);
    return n;
  }
}
