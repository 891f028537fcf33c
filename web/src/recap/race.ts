// The race computations the panels share: the undercut and overcut cases, the winning strategy,
// the stewards' decision texts and the race trace's reference.
import { inSpell, lapAt, num, obj, objs, str, key, type Ctx, type Lap, type Obj, type Spell } from "./doc";
import { compoundLetter } from "../widgets/compounds";

export interface Stint {
  n: number;
  compound: string | null;
  from: number;
  to: number;
  laps: number;
  new: boolean | null;
  age: number | null;
  deg: number | null;
}
export interface Pit {
  lap: number;
  stop: number | null;
  lane: number | null;
}
export interface Classified {
  n: string;
  pos: number | null;
  dnf: boolean;
  grid: number | null;
  gained: number | null;
  time: number | null;
  gap_s: number | null;
  gap_laps: number | null;
  stops: number | null;
  best: number | null;
  best_lap: number | null;
  laps: number | null;
  led: number | null;
  overtakes: number | null;
  stints: Stint[];
  pits: Pit[];
}

const read = new WeakMap<Obj, Classified[]>();
export function classification(race: Obj): Classified[] {
  let c = read.get(race);
  if (!c) read.set(race, (c = readClassification(race)));
  return c;
}
function readClassification(race: Obj): Classified[] {
  return objs(race.classification)
    .map((c) => ({
      n: key(c.n) ?? "",
      pos: num(c.pos),
      dnf: c.status === "dnf",
      grid: num(c.grid),
      gained: num(c.gained),
      time: num(c.time),
      gap_s: num(c.gap_s),
      gap_laps: num(c.gap_laps),
      stops: num(c.stops),
      best: num(c.best),
      best_lap: num(c.best_lap),
      laps: num(c.laps),
      led: num(c.led),
      overtakes: num(c.overtakes),
      stints: objs(c.stints)
        .map((s) => ({ n: num(s.n) ?? 0, compound: str(s.compound), from: num(s.from) ?? NaN, to: num(s.to) ?? NaN, laps: num(s.laps) ?? 0, new: typeof s.new === "boolean" ? s.new : null, age: num(s.age), deg: num(s.deg) }))
        .filter((s) => Number.isFinite(s.from) && Number.isFinite(s.to)),
      pits: objs(c.pits)
        .map((p) => ({ lap: num(p.lap) ?? NaN, stop: num(p.stop), lane: num(p.lane) }))
        .filter((p) => Number.isFinite(p.lap)),
    }))
    .filter((c) => c.n !== "");
}

export function stopsText(n: number): string {
  return n === 0 ? "no stop" : n === 1 ? "1 stop" : n + " stops";
}

// "Winning strategy: 1 stop, M → H"
export function winningStrategy(cls: readonly Classified[]): string | null {
  const w = cls.find((c) => c.pos === 1) ?? cls[0];
  if (!w) return null;
  const stops = w.stops ?? w.pits.length;
  const comps = w.stints.map((s) => compoundLetter(s.compound));
  return "Winning strategy: " + stopsText(stops) + (comps.length ? ", " + comps.join(" → ") : "");
}

export interface Undercut {
  lap: number;
  behind: string;
  ahead: string;
  kind: "Undercut" | "Overcut";
  neutral: boolean;
  before: number;
  after: number;
  worked: boolean;
  second: number;
}

const lapOf = lapAt;

// Pairs within 3.5 s at the first stop whose other car stopped within 8 laps after it.
export function undercuts(cls: readonly Classified[], ctx: Pick<Ctx, "laps" | "spells">): Undercut[] {
  const stopsOf = new Map(cls.map((c) => [c.n, c.pits.map((p) => p.lap)]));
  const seen = new Set<string>();
  const out: Undercut[] = [];
  const places = new Map<number, Map<number, string>>();
  const posAt = (l: number) => {
    let m = places.get(l);
    if (m) return m;
    places.set(l, (m = new Map<number, string>()));
    for (const [n, laps] of ctx.laps) {
      const x = lapOf(laps, l);
      if (x?.p != null) m.set(x.p, n);
    }
    return m;
  };
  const neutralLap = (l: number) => inSpell(ctx.spells, l) || inSpell(ctx.spells, l + 1);
  for (const c of cls) {
    for (const L of stopsOf.get(c.n) ?? []) {
      if (L < 2) continue;
      const mine = lapOf(ctx.laps.get(c.n), L - 1);
      const P = mine?.p;
      if (P == null || P < 2) continue;
      const at = posAt(L - 1);
      for (const other of [at.get(P - 1), at.get(P + 1)]) {
        if (!other || other === c.n) continue;
        const theirs = (stopsOf.get(other) ?? []).find((x) => x > L && x - L <= 8);
        if (theirs === undefined) continue;
        const cPos = P;
        const oPos = lapOf(ctx.laps.get(other), L - 1)?.p ?? null;
        if (oPos === null) continue;
        const behind = cPos > oPos ? c.n : other;
        const ahead = behind === c.n ? other : c.n;
        const id = behind + ">" + ahead + "@" + L;
        if (seen.has(id)) continue;
        const eb = lapOf(ctx.laps.get(behind), L - 1)?.e;
        const ea = lapOf(ctx.laps.get(ahead), L - 1)?.e;
        const eb2 = lapOf(ctx.laps.get(behind), theirs + 1)?.e;
        const ea2 = lapOf(ctx.laps.get(ahead), theirs + 1)?.e;
        if (eb == null || ea == null || eb2 == null || ea2 == null) continue;
        const before = eb - ea;
        if (!(before > 0 && before <= 3.5)) continue;
        seen.add(id);
        const after = eb2 - ea2;
        out.push({
          lap: L,
          behind,
          ahead,
          kind: behind === c.n ? "Undercut" : "Overcut",
          neutral: neutralLap(L) || neutralLap(theirs),
          before,
          after,
          worked: after < 0,
          second: theirs,
        });
      }
    }
  }
  return out.sort((a, b) => a.lap - b.lap || a.behind.localeCompare(b.behind));
}

// "10 second time penalty" → "10 s penalty" and the like; none → "penalty".
export function decisionText(what: unknown): string {
  const w = typeof what === "string" ? what.trim() : "";
  if (w === "") return "penalty";
  let m = /^(\d+) second time penalty/i.exec(w);
  if (m) return m[1] + " s penalty";
  m = /^(\d+) place grid penalty/i.exec(w);
  if (m) return m[1] + "-place grid drop";
  if (/^drive through penalty/i.test(w)) return "drive-through";
  if (/^stop and go penalty/i.test(w)) return "stop-go";
  return w;
}

export interface Call {
  n: string;
  penalty: boolean;
  dim: boolean;
  what: string;
  why: string;
  lap: number | null;
}
export function calls(stewards: unknown): Call[] {
  const list = objs(obj(stewards).calls).map((c) => {
    const what = str(c.what) ?? "";
    return {
      n: key(c.n) ?? "",
      penalty: c.kind === "penalty",
      dim: /no further|noted/i.test(what),
      what: c.kind === "penalty" ? decisionText(what) : what,
      why: str(c.why) ?? "",
      lap: num(c.lap),
    };
  });
  const group = (c: Call) => (c.dim ? 2 : c.penalty ? 0 : 1);
  return list.sort((a, b) => group(a) - group(b) || (a.lap ?? 0) - (b.lap ?? 0));
}
export function limits(stewards: unknown): { n: string; count: number }[] {
  return Object.entries(obj(obj(stewards).limits))
    .map(([n, v]) => ({ n, count: num(v) ?? 0 }))
    .filter((x) => x.count > 0)
    .sort((a, b) => b.count - a.count);
}

// The race trace: the reference advances by the winner's mean green lap, by his real lap
// otherwise; each car's value is reference − its elapsed time, held inside a spell after lap 1.
export function raceTrace(winner: string, ctx: Pick<Ctx, "laps" | "spells">): { mean: number; lines: Map<string, { l: number; v: number }[]> } | null {
  const wl = ctx.laps.get(winner);
  if (!wl || wl.length === 0) return null;
  const green = (x: Lap) => x.l > 1 && !x.f.includes("n") && !inSpell(ctx.spells as Spell[], x.l);
  const g = wl.filter((x) => green(x) && x.t !== null).map((x) => x.t!);
  if (g.length === 0) return null;
  const mean = g.reduce((a, b) => a + b, 0) / g.length;
  const ref = new Map<number, number>();
  let acc = 0;
  for (const x of wl) {
    if (x.l === 1) acc = x.e ?? x.t ?? 0;
    else acc += green(x) || x.t === null ? mean : x.t;
    ref.set(x.l, acc);
  }
  const lines = new Map<string, { l: number; v: number }[]>();
  for (const [n, laps] of ctx.laps) {
    const pts: { l: number; v: number }[] = [];
    for (const x of laps) {
      const r = ref.get(x.l);
      if (r === undefined || x.e === null) continue;
      const held = x.l > 1 && inSpell(ctx.spells as Spell[], x.l) && pts.length > 0;
      pts.push({ l: x.l, v: held ? pts[pts.length - 1].v : r - x.e });
    }
    lines.set(n, pts);
  }
  return { mean, lines };
}
