// The season document as the home screen reads it: every member checked, so a document with
// missing members or mistyped fields yields what it can instead of throwing, and the tables
// derived from it (standing labels, the champion, teammates and their duel, the points chart).
export const NO_TEAM_COLOUR = "#8e8e93";
export const SEASON_WAITING = -32004; // the document isn't built yet: wait, no error
export const TRACK_FETCHING = -32010; // the circuit downloads: ask again
export const TRACK_RETRY_MS = 10_000;

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null);
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

export interface Team { name: string | null; colour: string | null }
export interface Driver {
  code: string; first: string; last: string; team: string; points: number; pos: number | null;
  wins: number; podiums: number; poles: number; form: (number | string | null)[]; trail: number[];
}
export interface Constructor { team: string; points: number; pos: number | null; wins: number; trail: number[] }
export interface Round {
  round: number; name: string; country: string; circuit: string; locality: string; date: string | null;
  sprint: boolean; winner: string | null; podium: string[]; pole: string | null;
}
export interface SheetEntry { code: string; team: string; q: number | null; qt: (number | null)[]; r: number | null; out: string | null }
export interface Sheet { round: number; entries: SheetEntry[] }
export interface Season {
  year: number | null; run: number; rounds: number; teams: Map<string, Team>; drivers: Driver[];
  constructors: Constructor[]; calendar: Round[]; next: Obj | null; last: Obj | null; sheets: Sheet[];
}

const nums = (v: unknown): number[] => arr(v).map((x) => num(x) ?? 0);
const count = (v: unknown): number => Math.max(0, num(v) ?? 0);

export function asSeason(v: unknown): Season | null {
  const o = obj(v);
  if (!o) return null;
  const teams = new Map<string, Team>();
  const t = obj(o.teams);
  if (t) for (const [id, x] of Object.entries(t)) teams.set(id, { name: str(obj(x)?.name), colour: str(obj(x)?.colour) });
  const drivers: Driver[] = [];
  for (const x of arr(o.drivers)) {
    const d = obj(x);
    const code = str(d?.code);
    if (!d || !code) continue;
    drivers.push({
      code, first: text(d.first), last: text(d.last), team: text(d.team), points: num(d.points) ?? 0, pos: num(d.pos),
      wins: count(d.wins), podiums: count(d.podiums), poles: count(d.poles),
      form: arr(d.form).slice(0, 5).map((f) => num(f) ?? str(f)), trail: nums(d.trail),
    });
  }
  const constructors: Constructor[] = [];
  for (const x of arr(o.constructors)) {
    const c = obj(x);
    const team = str(c?.team);
    if (!c || !team) continue;
    constructors.push({ team, points: num(c.points) ?? 0, pos: num(c.pos), wins: count(c.wins), trail: nums(c.trail) });
  }
  const calendar: Round[] = [];
  for (const x of arr(o.calendar)) {
    const r = obj(x);
    const round = num(r?.round);
    if (!r || round === null) continue;
    const date = str(r.date);
    calendar.push({
      round, name: text(r.name), country: text(r.country), circuit: text(r.circuit), locality: text(r.locality),
      date: date && /^\d{4}-\d\d-\d\d/.test(date) ? date.slice(0, 10) : null, sprint: r.sprint === true,
      winner: str(r.winner), podium: arr(r.podium).filter((p): p is string => typeof p === "string").slice(0, 3), pole: str(r.pole),
    });
  }
  calendar.sort((a, b) => a.round - b.round);
  const sheets: Sheet[] = [];
  for (const x of arr(o.sheets)) {
    const s = obj(x);
    const round = num(s?.round);
    if (!s || round === null) continue;
    const entries: SheetEntry[] = [];
    for (const y of arr(s.entries)) {
      const e = obj(y);
      const code = str(e?.code);
      if (!e || !code) continue;
      const qt = arr(e.qt).slice(0, 3).map(num);
      entries.push({ code, team: text(e.team), q: num(e.q), qt, r: num(e.r), out: str(e.out) });
    }
    sheets.push({ round, entries });
  }
  sheets.sort((a, b) => a.round - b.round);
  return {
    year: num(o.year), run: count(o.run), rounds: count(o.rounds), teams, drivers, constructors, calendar,
    next: obj(o.next), last: obj(o.last), sheets,
  };
}

export const teamColour = (s: Season, id: string): string => s.teams.get(id)?.colour ?? NO_TEAM_COLOUR;
export const teamName = (s: Season, id: string): string => s.teams.get(id)?.name ?? id;

// "=" and the first position of a tie when the points equal a neighbour's.
export function standingLabels(rows: readonly { points: number; pos: number | null }[]): string[] {
  return rows.map((r, i) => {
    const pos = r.pos ?? i + 1;
    const tiedAbove = i > 0 && rows[i - 1]!.points === r.points;
    const tiedBelow = i + 1 < rows.length && rows[i + 1]!.points === r.points;
    if (!tiedAbove && !tiedBelow) return String(pos);
    let first = i;
    while (first > 0 && rows[first - 1]!.points === r.points) first--;
    return `=${rows[first]!.pos ?? first + 1}`;
  });
}

// The gap to the row above: "−" the difference, "=" when level, nothing for the first row.
export function gapsAbove(rows: readonly { points: number }[]): (string | null)[] {
  return rows.map((r, i) => {
    if (i === 0) return null;
    const d = rows[i - 1]!.points - r.points;
    return d === 0 ? "=" : `−${d}`;
  });
}

export const DRIVER_POINTS = { race: 25, sprint: 8 };
export const CONSTRUCTOR_POINTS = { race: 43, sprint: 15 };

// The points the rounds after the ones run can still give.
export function pointsLeft(s: Season, per: { race: number; sprint: number }): number {
  let left = 0;
  for (let n = s.run + 1; n <= s.rounds; n++) {
    const r = s.calendar.find((c) => c.round === n);
    left += per.race + (r?.sprint ? per.sprint : 0);
  }
  return left;
}

export function championDecided(s: Season, rows: readonly { points: number }[], per: { race: number; sprint: number }): boolean {
  const lead = rows[0]?.points ?? 0;
  if (!(lead > 0)) return false;
  // A document that doesn't say how many rounds there are decides nothing.
  if (s.rounds === 0) return false;
  if (s.run >= s.rounds) return true;
  return lead - (rows[1]?.points ?? 0) > pointsLeft(s, per);
}

// A team's two drivers: the two codes with most entries for it (ties to more points), the one
// with more points first.
export function teamPair(s: Season, team: string): [string, string] | null {
  const entries = new Map<string, number>();
  for (const sh of s.sheets) for (const e of sh.entries) if (e.team === team) entries.set(e.code, (entries.get(e.code) ?? 0) + 1);
  const points = (c: string) => s.drivers.find((d) => d.code === c)?.points ?? 0;
  const two = [...entries.keys()].sort((a, b) => entries.get(b)! - entries.get(a)! || points(b) - points(a) || (a < b ? -1 : 1)).slice(0, 2);
  if (two.length < 2) return null;
  two.sort((a, b) => points(b) - points(a));
  return [two[0]!, two[1]!];
}

export interface DuelRow { round: number; qa: number | null; qb: number | null; ra: number | string | null; rb: number | string | null }
export interface Duel {
  a: string; b: string; rows: DuelRow[]; quali: [number, number]; race: [number, number]; podiums: [number, number];
  gap: number | null; // seconds, a less b, the median of the rounds both set a time
}

const median = (xs: number[]): number | null => {
  if (xs.length === 0) return null;
  const s = [...xs].sort((x, y) => x - y);
  const m = s.length >> 1;
  return s.length % 2 ? s[m]! : (s[m - 1]! + s[m]!) / 2;
};

export function duel(s: Season, team: string, a: string, b: string): Duel {
  const rows: DuelRow[] = [];
  const quali: [number, number] = [0, 0];
  const race: [number, number] = [0, 0];
  const podiums: [number, number] = [0, 0];
  const gaps: number[] = [];
  for (const sh of s.sheets) {
    const ea = sh.entries.find((e) => e.code === a && e.team === team);
    const eb = sh.entries.find((e) => e.code === b && e.team === team);
    if (!ea && !eb) continue;
    rows.push({ round: sh.round, qa: ea?.q ?? null, qb: eb?.q ?? null, ra: ea ? ea.out ?? ea.r : null, rb: eb ? eb.out ?? eb.r : null });
    for (const [i, e] of [ea, eb].entries()) if (e && !e.out && e.r !== null && e.r <= 3) podiums[i]!++;
    if (!ea || !eb) continue;
    if (ea.q !== null && eb.q !== null && ea.q !== eb.q) quali[ea.q < eb.q ? 0 : 1]++;
    for (let p = 2; p >= 0; p--) {
      const ta = ea.qt[p] ?? null;
      const tb = eb.qt[p] ?? null;
      if (ta !== null && tb !== null) {
        gaps.push(ta - tb);
        break;
      }
    }
    const skip = (o: string | null) => o === "DNS" || o === "DNQ";
    if (skip(ea.out) || skip(eb.out) || (ea.out && eb.out)) continue;
    if (ea.out) race[1]++;
    else if (eb.out) race[0]++;
    else if (ea.r !== null && eb.r !== null && ea.r !== eb.r) race[ea.r < eb.r ? 0 : 1]++;
  }
  const g = median(gaps);
  return { a, b, rows, quali, race, podiums, gap: g === null ? null : Math.round(g * 1000) / 1000 };
}

// The points chart of the dialogs: 720 × 150, round i of n = max(2, rounds run).
export function chartPoint(i: number, points: number, run: number, max: number): [number, number] {
  const n = Math.max(2, run);
  return [8 + (i / (n - 1)) * 562, 128 - (max > 0 ? points / max : 0) * 114];
}

const STEPS = [1, 2, 3, 5, 8, 10, 15, 20, 25, 30, 40, 50];
// The relief's height scale: the largest step that keeps the exaggerated rise within 12 % of
// the circuit's diameter; a flat circuit (rise of half a metre or less) is drawn as it is.
export function reliefScale(radius: number, rise: number): number {
  if (!(rise > 0.5) || !(radius > 0)) return 1;
  const limit = (0.12 * 2 * radius) / rise;
  let k = 1;
  for (const s of STEPS) if (s <= limit) k = s;
  return k;
}

// The race's recording path of a round: "2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race".
export function racePath(name: string, date: string | null): string | null {
  if (!date || !/^\d{4}-\d\d-\d\d$/.test(date) || !name) return null;
  const meeting = `${name.replace(/ Grand Prix$/, "")} Grand Prix`.replace(/ /g, "_");
  return `${date.slice(0, 4)}/${date}_${meeting}/${date}_Race`;
}

// The chart's end labels pushed apart to at least `gap` px, keeping their order and mean place.
export function spreadLabels(ys: readonly number[], gap = 14): number[] {
  const order = ys.map((y, i) => [y, i] as const).sort((a, b) => a[0] - b[0]);
  const out = order.map(([y]) => y);
  for (let pass = 0; pass < 50; pass++) {
    let moved = false;
    for (let k = 1; k < out.length; k++) {
      const d = out[k]! - out[k - 1]!;
      if (d < gap - 1e-9) {
        const push = (gap - d) / 2;
        out[k - 1]! -= push;
        out[k]! += push;
        moved = true;
      }
    }
    if (!moved) break;
  }
  const res = new Array<number>(ys.length);
  order.forEach(([, i], k) => (res[i] = out[k]!));
  return res;
}

// A strip button's aria: "Round 3, Japanese Grand Prix, won by VER" or ", next".
export function stripLabel(r: { round: number; name: string; winner: string | null }, next: boolean, winnerName: (code: string) => string): string {
  const base = `Round ${r.round}, ${r.name.replace(/ Grand Prix$/, "")} Grand Prix`;
  if (r.winner) return `${base}, won by ${winnerName(r.winner)}`;
  return next ? `${base}, next` : base;
}
