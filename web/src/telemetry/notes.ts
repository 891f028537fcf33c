// Notes on a comparison: highlighted stretches, callouts with values, free text and numbered
// markers, kept per comparison in browser storage, edited through a bounded undo history and
// the keys of annotation mode; the callout's snap to a corner's slowest point, a stretch's time
// gained or lost, the suggested notes and the stacking of labels.
import { signed } from "../widgets/numbers";
import { timeAt, type Band, type ComparedLap } from "./compare";

export type Ink = "ink" | "purple" | "green" | "yellow" | `car:${string}`;
export type Tool = "select" | "range" | "callout" | "text" | "marker";

interface Base {
  id: string;
  ink: Ink;
  label: string;
}
export interface RangeNote extends Base {
  kind: "range";
  f0: number;
  f1: number;
  stat: boolean;
}
export interface CalloutNote extends Base {
  kind: "callout";
  f: number;
  band: Band;
  driver: string;
  extreme: "min" | "max" | null;
  values: "all" | "one" | "none";
  dx: number;
  dy: number;
}
export interface TextNote extends Base {
  kind: "text";
  f: number;
  band: Band;
  value: number;
  size: 12 | 15 | 20;
}
export interface MarkerNote extends Base {
  kind: "marker";
  f: number;
}
export type Note = RangeNote | CalloutNote | TextNote | MarkerNote;

export const NOTES_PREFIX = "trelvane.notes.v1|";
export const HISTORY_STEPS = 100;
export const MIN_RANGE = 0.001;
export const TEXT_SIZES = [12, 15, 20] as const;
const BANDS: readonly string[] = ["delta", "speed", "throttle", "brake", "gear"];

// The key of a comparison: the session path and the sorted driver:lap pairs.
export function notesKey(path: string, picks: readonly { driver: string; lap: number }[]): string {
  return NOTES_PREFIX + path + "|" + picks.map((p) => p.driver + ":" + p.lap).sort().join(",");
}

const frac = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= 1;
const fin = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const str = (v: unknown): v is string => typeof v === "string";
const isInk = (v: unknown): v is Ink => v === "ink" || v === "purple" || v === "green" || v === "yellow" || (str(v) && /^car:[0-9A-Za-z]{1,4}$/.test(v));

// One stored entry, or null when it is not a valid note.
export function asNote(v: unknown): Note | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (!str(o.id) || o.id === "" || !isInk(o.ink) || !str(o.label)) return null;
  const base = { id: o.id, ink: o.ink, label: o.label };
  switch (o.kind) {
    case "range":
      if (!frac(o.f0) || !frac(o.f1) || o.f1 - o.f0 < MIN_RANGE - 1e-12) return null;
      return { ...base, kind: "range", f0: o.f0, f1: o.f1, stat: o.stat === true };
    case "callout":
      if (!frac(o.f) || !str(o.band) || !BANDS.includes(o.band) || !str(o.driver)) return null;
      if (o.extreme !== null && o.extreme !== "min" && o.extreme !== "max") return null;
      if (o.values !== "all" && o.values !== "one" && o.values !== "none") return null;
      return { ...base, kind: "callout", f: o.f, band: o.band as Band, driver: o.driver, extreme: o.extreme, values: o.values, dx: fin(o.dx) ? o.dx : 0, dy: fin(o.dy) ? o.dy : 0 };
    case "text":
      if (!frac(o.f) || !str(o.band) || !BANDS.includes(o.band) || !fin(o.value)) return null;
      return { ...base, kind: "text", f: o.f, band: o.band as Band, value: o.value, size: TEXT_SIZES.includes(o.size as 12) ? (o.size as 12) : 15 };
    case "marker":
      if (!frac(o.f)) return null;
      return { ...base, kind: "marker", f: o.f };
    default:
      return null;
  }
}

export function readNotes(storage: Pick<Storage, "getItem"> | null, key: string): Note[] {
  try {
    const v = JSON.parse(storage?.getItem(key) ?? "[]");
    if (!Array.isArray(v)) return [];
    const seen = new Set<string>();
    const out: Note[] = [];
    for (const x of v) {
      const n = asNote(x);
      if (n && !seen.has(n.id)) (seen.add(n.id), out.push(n));
    }
    return out;
  } catch {
    return [];
  }
}
export function writeNotes(storage: Pick<Storage, "setItem" | "removeItem"> | null, key: string, notes: readonly Note[]): void {
  try {
    if (notes.length === 0) storage?.removeItem(key);
    else storage?.setItem(key, JSON.stringify(notes));
  } catch {
    // kept for this page only
  }
}

// Edits with at most 100 undo steps; a new edit drops what was undone.
export class History {
  past: Note[][] = [];
  future: Note[][] = [];
  constructor(public now: Note[] = []) {}
  apply(next: Note[]): void {
    this.past.push(this.now);
    if (this.past.length > HISTORY_STEPS) this.past.shift();
    this.future = [];
    this.now = next;
  }
  undo(): boolean {
    const prev = this.past.pop();
    if (!prev) return false;
    this.future.push(this.now);
    this.now = prev;
    return true;
  }
  redo(): boolean {
    const next = this.future.pop();
    if (!next) return false;
    this.past.push(this.now);
    this.now = next;
    return true;
  }
}

let counter = 0;
export const newId = () => Date.now().toString(36) + "-" + (counter++).toString(36);

const clamp01 = (v: number) => Math.max(0, Math.min(1, v));

// A note moved along the lap by `by` (a range keeps its length inside the lap).
export function moved(n: Note, by: number): Note {
  if (n.kind === "range") {
    const len = n.f1 - n.f0;
    const f0 = Math.max(0, Math.min(1 - len, n.f0 + by));
    return { ...n, f0, f1: f0 + len };
  }
  return { ...n, f: clamp01(n.f + by) };
}

export interface EditState {
  notes: Note[];
  selected: string | null;
  tool: Tool;
  annotating: boolean;
  editing: boolean;
}
export interface KeyIn {
  key: string;
  shift: boolean;
  mod: boolean;
}
export type KeyOut =
  | { kind: "none" }
  | { kind: "state"; state: Partial<EditState> }
  | { kind: "edit"; notes: Note[]; selected: string | null }
  | { kind: "undo" }
  | { kind: "redo" };

const TOOL_KEYS: Record<string, Tool> = { v: "select", r: "range", a: "callout", t: "text", m: "marker" };

// An empty text note goes when it is deselected.
export function deselected(notes: readonly Note[], id: string | null): Note[] | null {
  const n = notes.find((x) => x.id === id);
  return n && n.kind === "text" && n.label.trim() === "" ? notes.filter((x) => x.id !== id) : null;
}

// What a key does in annotation mode; `span` is the visible part of the lap.
export function onKey(s: EditState, k: KeyIn, span: number): KeyOut {
  if (!s.annotating || s.editing) return { kind: "none" };
  const key = k.key.length === 1 ? k.key.toLowerCase() : k.key;
  if (k.mod) {
    if (key === "z") return { kind: k.shift ? "redo" : "undo" };
    if (key === "y") return { kind: "redo" };
    if (key === "d") {
      const n = s.notes.find((x) => x.id === s.selected);
      if (!n) return { kind: "none" };
      const copy = { ...moved(n, 0.02), id: newId() };
      return { kind: "edit", notes: [...s.notes, copy], selected: copy.id };
    }
    return { kind: "none" };
  }
  if (key === "Escape") {
    if (s.selected !== null) {
      const left = deselected(s.notes, s.selected);
      return left ? { kind: "edit", notes: left, selected: null } : { kind: "state", state: { selected: null } };
    }
    if (s.tool !== "select") return { kind: "state", state: { tool: "select" } };
    return { kind: "state", state: { annotating: false } };
  }
  if (TOOL_KEYS[key] && !k.shift) return { kind: "state", state: { tool: TOOL_KEYS[key] } };
  const sel = s.notes.find((x) => x.id === s.selected);
  if (!sel) return { kind: "none" };
  if (key === "Delete" || key === "Backspace") return { kind: "edit", notes: s.notes.filter((x) => x.id !== sel.id), selected: null };
  if (key === "Enter") return { kind: "state", state: { editing: true } };
  if (key === "ArrowLeft" || key === "ArrowRight") {
    const by = (key === "ArrowLeft" ? -1 : 1) * (k.shift ? 0.1 : 0.01) * span;
    return { kind: "edit", notes: s.notes.map((x) => (x.id === sel.id ? moved(x, by) : x)), selected: sel.id };
  }
  return { kind: "none" };
}

// --- the callout's snap ---

export const SNAP_WINDOW = 0.008;
export const SNAP_SIDE = 0.01;
export const SNAP_DEPTH = 8;
export const SNAP_REACH = 40;

// The nearest true local minimum or maximum of a speed trace (evenly spaced over the lap) within
// ±0.8 % of u: at least 8 km/h below or above the samples 1 % of the lap away on both sides, and
// within 40 km/h of the clicked value.
export function snap(speed: readonly (number | null)[], u: number, clicked: number): { f: number; extreme: "min" | "max"; value: number } | null {
  const n = speed.length;
  if (n < 3) return null;
  const at = (f: number) => Math.round(f * (n - 1));
  const side = Math.max(1, Math.round(SNAP_SIDE * (n - 1)));
  const k0 = Math.max(1, at(u - SNAP_WINDOW));
  const k1 = Math.min(n - 2, at(u + SNAP_WINDOW));
  let best: { f: number; extreme: "min" | "max"; value: number } | null = null;
  for (let k = k0; k <= k1; k++) {
    const v = speed[k];
    const a = speed[k - 1];
    const b = speed[k + 1];
    if (v === null || a === null || b === null) continue;
    const lo = k - side >= 0 ? speed[k - side] : null;
    const hi = k + side < n ? speed[k + side] : null;
    if (lo === null || hi === null) continue;
    let kind: "min" | "max" | null = null;
    if (v <= a && v <= b && lo - v >= SNAP_DEPTH && hi - v >= SNAP_DEPTH) kind = "min";
    else if (v >= a && v >= b && v - lo >= SNAP_DEPTH && v - hi >= SNAP_DEPTH) kind = "max";
    if (!kind || Math.abs(v - clicked) > SNAP_REACH) continue;
    const f = k / (n - 1);
    if (!best || Math.abs(f - u) < Math.abs(best.f - u)) best = { f, extreme: kind, value: v };
  }
  return best;
}

// Each lap's own extreme within ±3 % of the lap around f.
export function extremeNear(lap: ComparedLap, f: number, kind: "min" | "max"): number | null {
  const n = lap.speed.length;
  const k0 = Math.max(0, Math.round((f - 0.03) * (n - 1)));
  const k1 = Math.min(n - 1, Math.round((f + 0.03) * (n - 1)));
  let out: number | null = null;
  for (let k = k0; k <= k1; k++) {
    const v = lap.speed[k];
    if (v !== null && (out === null || (kind === "min" ? v < out : v > out))) out = v;
  }
  return out;
}

// --- a stretch's numbers ---

// Each other lap's time gained or lost through [f0, f1] against the first, and the length.
export function rangeNumbers(laps: readonly ComparedLap[], f0: number, f1: number): { gaps: { driver: string; tla: string; dt: number; text: string }[]; metres: number } {
  const first = laps[0];
  if (!first) return { gaps: [], metres: 0 };
  const through = (l: ComparedLap) => timeAt(l, f1) - timeAt(l, f0);
  const ref = through(first);
  return {
    gaps: laps.slice(1).map((l) => {
      const dt = through(l) - ref;
      return { driver: l.driver, tla: l.tla, dt, text: l.tla + " " + signed(dt) + " s" };
    }),
    metres: Math.round((f1 - f0) * first.length),
  };
}

// --- suggested notes ---

export interface TurnAt {
  at: number;
  name: string;
}

// Turns closer than 3 % of the lap are one group, named by its first and last turn.
export function turnGroups(turns: readonly TurnAt[]): { name: string; from: number; to: number }[] {
  const sorted = [...turns].filter((t) => frac(t.at)).sort((a, b) => a.at - b.at);
  const groups: { first: TurnAt; last: TurnAt }[] = [];
  for (const t of sorted) {
    const g = groups[groups.length - 1];
    if (g && t.at - g.last.at < 0.03) g.last = t;
    else groups.push({ first: t, last: t });
  }
  return groups.map((g, i) => ({
    name: g.first === g.last ? g.first.name : g.first.name + "–" + g.last.name,
    from: i === 0 ? 0 : (groups[i - 1].last.at + g.first.at) / 2,
    to: i === groups.length - 1 ? 1 : (g.last.at + groups[i + 1].first.at) / 2,
  }));
}

export const SUGGEST_LEAST = 0.005;

// The three stretches where the second lap's gap moved most (at least 0.005 s), as ranges
// labelled "T" + the group's name, yellow where time was lost and green where gained; labels
// already present are skipped.
export function suggest(laps: readonly ComparedLap[], turns: readonly TurnAt[], existing: readonly Note[]): RangeNote[] {
  const second = laps[1];
  if (!second) return [];
  const n = second.delta.length;
  const dAt = (f: number) => {
    const x = clamp01(f) * (n - 1);
    const i = Math.min(n - 2, Math.floor(x));
    return second.delta[i] + (x - i) * (second.delta[i + 1] - second.delta[i]);
  };
  const have = new Set(existing.map((x) => x.label));
  return turnGroups(turns)
    .map((g) => ({ ...g, change: dAt(g.to) - dAt(g.from), label: "T" + g.name }))
    .filter((g) => Math.abs(g.change) >= SUGGEST_LEAST && !have.has(g.label))
    .sort((a, b) => Math.abs(b.change) - Math.abs(a.change))
    .slice(0, 3)
    .map((g) => ({ id: newId(), kind: "range", ink: g.change > 0 ? "yellow" : "green", f0: g.from, f1: g.to, label: g.label, stat: false }));
}

// --- labels stacked in rows ---

export const ROW_PX = 30;
export const LABEL_GAP = 8;

// Labels in order of their start go to the first of three rows where they start at least 8 px
// after the previous label there ends, else to the row that frees up first.
export function labelRows(labels: readonly { x: number; w: number }[], rows = 3): number[] {
  const ends: number[] = Array(rows).fill(-Infinity);
  const order = labels.map((l, i) => i).sort((a, b) => labels[a].x - labels[b].x);
  const out: number[] = new Array(labels.length);
  for (const i of order) {
    const l = labels[i];
    let r = ends.findIndex((e) => l.x >= e + LABEL_GAP);
    if (r < 0) r = ends.indexOf(Math.min(...ends));
    out[i] = r;
    ends[r] = l.x + l.w;
  }
  return out;
}
