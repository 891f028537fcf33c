// Reading a recap document defensively: it is outside input, so every field is checked for its
// type where it is read and anything else reads as missing.
import { teamColour } from "./format";

export type Obj = Record<string, unknown>;
export const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
export const obj = (v: unknown): Obj => (isObj(v) ? v : {});
export const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const objs = (v: unknown): Obj[] => arr(v).filter(isObj);
export const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
export const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
export const key = (v: unknown): string | null => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : null);

export interface Driver {
  n: string;
  tla: string | null;
  first: string | null;
  last: string | null;
  team: string | null;
  colour: string | null;
  reach: number | null;
}

export interface Lap {
  l: number;
  p: number | null;
  e: number | null;
  t: number | null;
  c: string | null;
  a: number | null;
  f: string;
  q: number | null;
  s: (number | null)[];
}

export interface Spell {
  kind: string;
  from: number;
  to: number;
}

// The drivers by number and the second car of each team (dashed in the charts).
export interface Ctx {
  drivers: Map<string, Driver>;
  order: string[];
  seconds: Set<string>;
  laps: Map<string, Lap[]>;
  spells: Spell[];
  kind: "race" | "qualifying" | "practice" | null;
}

export function readDriver(v: Obj): Driver | null {
  const n = key(v.n);
  if (n === null) return null;
  return { n, tla: str(v.tla), first: str(v.first), last: str(v.last), team: str(v.team), colour: teamColour(v.colour), reach: num(v.reach) };
}

export function readLaps(v: unknown): Lap[] {
  return objs(v)
    .map((x) => ({
      l: num(x.l) ?? NaN,
      p: num(x.p),
      e: num(x.e),
      t: num(x.t),
      c: str(x.c),
      a: num(x.a),
      f: str(x.f) ?? "",
      q: num(x.q),
      s: arr(x.s).map(num),
    }))
    .filter((x) => Number.isFinite(x.l));
}

export function context(doc: Obj): Ctx {
  const drivers = new Map<string, Driver>();
  const order: string[] = [];
  const seconds = new Set<string>();
  const teams = new Set<string>();
  for (const x of objs(doc.drivers)) {
    const d = readDriver(x);
    if (!d || drivers.has(d.n)) continue;
    drivers.set(d.n, d);
    order.push(d.n);
    const t = d.team ?? d.colour ?? "car " + d.n;
    if (teams.has(t)) seconds.add(d.n);
    teams.add(t);
  }
  const laps = new Map<string, Lap[]>();
  for (const [n, v] of Object.entries(obj(doc.laps))) laps.set(n, readLaps(v).sort((a, b) => a.l - b.l));
  const spells = objs(doc.spells)
    .map((s) => ({ kind: str(s.kind) ?? "", from: num(s.from_lap) ?? NaN, to: num(s.to_lap) ?? NaN }))
    .filter((s) => ["SC", "VSC", "RED"].includes(s.kind) && Number.isFinite(s.from) && Number.isFinite(s.to));
  const k = doc.kind;
  return { drivers, order, seconds, laps, spells, kind: k === "race" || k === "qualifying" || k === "practice" ? k : null };
}

export const spellLabel = (k: string) => (k === "RED" ? "Red" : k);
export const inSpell = (spells: readonly Spell[], lap: number) => spells.some((s) => lap >= s.from && lap <= s.to);
