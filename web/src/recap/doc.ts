// Reading a recap document defensively: it is outside input, so every field is checked for its
// type where it is read and anything else reads as missing.
import { lineStyles } from "../widgets/lines";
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

// The drivers by number and each one's line style in the charts (widgets/lines: teammates and
// close colours apart).
export interface Ctx {
  drivers: Map<string, Driver>;
  order: string[];
  lines: Map<string, number>;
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
  if (!Array.isArray(v)) return [];
  const out: Lap[] = [];
  for (const x of v) {
    if (!isObj(x)) continue;
    const l = num(x.l);
    if (l === null) continue;
    const f = x.f;
    out.push({
      l,
      p: num(x.p),
      e: num(x.e),
      t: num(x.t),
      c: typeof x.c === "string" ? x.c : null,
      a: num(x.a),
      f: typeof f === "string" ? f : "",
      q: num(x.q),
      s: Array.isArray(x.s) ? x.s.map(num) : NO_SECTORS,
    });
  }
  return out;
}
const NO_SECTORS: (number | null)[] = [];

// One reading per document: the page, its numbers and its panels share it.
const contexts = new WeakMap<Obj, Ctx>();
export function context(doc: Obj): Ctx {
  let c = contexts.get(doc);
  if (!c) contexts.set(doc, (c = readContext(doc)));
  return c;
}
function readContext(doc: Obj): Ctx {
  const drivers = new Map<string, Driver>();
  const order: string[] = [];
  for (const x of objs(doc.drivers)) {
    const d = readDriver(x);
    if (!d || drivers.has(d.n)) continue;
    drivers.set(d.n, d);
    order.push(d.n);
  }
  const laps = new Map<string, Lap[]>();
  for (const [n, v] of Object.entries(obj(doc.laps))) {
    const ls = readLaps(v);
    // the engine writes them in order; anything else is put in order
    if (ls.some((x, i) => i > 0 && x.l < ls[i - 1].l)) ls.sort((a, b) => a.l - b.l);
    laps.set(n, ls);
  }
  const spells = objs(doc.spells)
    .map((s) => ({ kind: str(s.kind) ?? "", from: num(s.from_lap) ?? NaN, to: num(s.to_lap) ?? NaN }))
    .filter((s) => ["SC", "VSC", "RED"].includes(s.kind) && Number.isFinite(s.from) && Number.isFinite(s.to));
  const k = doc.kind;
  const lines = lineStyles(order.map((n) => ({ driver: n, team: drivers.get(n)!.team, colour: drivers.get(n)!.colour })));
  return { drivers, order, lines, laps, spells, kind: k === "race" || k === "qualifying" || k === "practice" ? k : null };
}

// A car's record of lap l: at its place when the list has no gaps, else found.
export function lapAt(laps: readonly Lap[] | undefined, l: number): Lap | null {
  if (!laps) return null;
  const i = l - laps[0]?.l;
  const guess = laps[i];
  if (guess && guess.l === l) return guess;
  return laps.find((x) => x.l === l) ?? null;
}

export const spellLabel = (k: string) => (k === "RED" ? "Red" : k);
export const inSpell = (spells: readonly Spell[], lap: number) => spells.some((s) => lap >= s.from && lap <= s.to);
