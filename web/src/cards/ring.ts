// The circle card's figures read off the store: one turn, the entries, the current loss and the
// picked car's rejoin. The card, its glance and the pill read the same.
import type { LiveSessionStore } from "../live/store";
import type { Point } from "../live/track";
import { circuitMarksOf, pitLaneOf, raceMarksOf } from "../tables/lookups";
import { greenLaps, laneSpan, lossUnder, pitLossOf, referenceLap, rejoinAt, ringEntries, timeFraction, type CarInput, type Condition, type Entry, type Reference, type Rejoin } from "./circle";
import { finite, obj, periodsOf, sessionOf } from "./common";

export interface Ring {
  // a new number for each ring worked out: two frames with the same ring draw the same figures
  id: number;
  ref: Reference;
  entries: Entry[];
  f: number;
  condition: Condition;
  loss: number;
  leader: string | null;
  toTime: (f: number) => number;
  sectors: [number, number] | null;
  turns: { n: string; at: number }[];
  // the traced pit lane as time fractions of the ring (entry, exit), when it fits the outline
  lane: { from: number; to: number } | null;
}

export function conditionOf(store: LiveSessionStore): Condition {
  const st = obj(sessionOf(store).control).status;
  return st === "sc" ? "sc" : st === "vsc" ? "vsc" : "green";
}

export function carInputs(store: LiveSessionStore): CarInput[] {
  const out: CarInput[] = [];
  for (const d of store.drivers.keys()) {
    const line = store.line(d);
    // history arrives in lap order; the latest lap is the book's own
    const laps = store.book.history.get(d) ?? [];
    const last = store.book.laps.get(d) ?? null;
    const pts = store.gapLines.get(d);
    const p = pts && pts.length > 0 ? pts[pts.length - 1] : null;
    let clean: CarInput["cleanGap"] = null;
    for (let i = laps.length - 1; i >= 0; i--) {
      const l = laps[i];
      if (l.lap_time !== null && !l.pit_in && !l.pit_out && !l.deleted) {
        clean = { s: l.gap_leader_s, laps: l.gap_leader_laps };
        break;
      }
    }
    out.push({
      car: d,
      retired: !!line && (line.retired === true || line.stopped === true || line.knocked_out === true),
      out: store.isOut(d),
      inPit: store.inPit(d),
      lap: last,
      point: p ? [p[0], p[1]] : null,
      trackGap: store.trackGap.get(d) ?? null,
      cleanGap: clean,
    });
  }
  return out;
}

// The leader by the laps: the car that last crossed the line in P1. The timing screen's list
// need not be in running order (a feed without line numbers lists the cars by number).
export function leaderOf(cars: readonly CarInput[]): string | null {
  let best: CarInput | null = null;
  for (const c of cars) if (!c.retired && c.lap?.position === 1 && (!best || c.lap.lap > best.lap!.lap)) best = c;
  return best?.car ?? null;
}

let ringIds = 0;
export function ringOf(store: LiveSessionStore): Ring {
  const inputs = carInputs(store);
  const leader = leaderOf(inputs) ?? store.order()[0] ?? null;
  const ref = referenceLap(leader ? store.book.history.get(leader) ?? [] : [], greenLaps(periodsOf(store)), store.track?.lap_time ?? null);
  const entries = ringEntries(inputs, store.leaderLap(), ref.j);
  const path = store.screen?.path ?? store.livePath ?? store.status.path;
  const f = pitLossOf(path);
  const condition = conditionOf(store);
  const marks = raceMarksOf(path);
  const cuts = (store.lapTiming?.splits as { cuts?: [number, number] | null } | undefined)?.cuts ?? null;
  const sectors = marks?.sectors ?? (cuts && finite(cuts[0]) && finite(cuts[1]) ? cuts : null);
  const points = store.track?.points ?? NO_POINTS;
  const toTime = toTimeOf(points);
  return {
    id: ++ringIds, ref, entries, f, condition, loss: lossUnder(f, condition), leader: entries[0]?.car ?? leader, toTime, sectors, turns: circuitMarksOf(path)?.turns ?? NO_TURNS,
    lane: laneOf(points, path, toTime),
  };
}
const NO_TURNS: Ring["turns"] = [];

// The pit lane's span as time fractions of the ring, worked out once per outline and circuit.
const lanes = new WeakMap<object, { path: unknown; span: { from: number; to: number } | null }>();
function laneOf(points: readonly Point[], path: unknown, toTime: (f: number) => number): { from: number; to: number } | null {
  const had = lanes.get(points);
  if (had && had.path === path) return had.span;
  const lap = laneSpan(points, pitLaneOf(path)?.points);
  const span = lap ? { from: toTime(lap.from), to: toTime(lap.to) } : null;
  lanes.set(points, { path, span });
  return span;
}

const NO_POINTS: readonly Point[] = [];
// The outline's time fraction, worked out once per outline.
const toTimes = new WeakMap<object, (f: number) => number>();
function toTimeOf(points: readonly (readonly number[])[]): (f: number) => number {
  let f = toTimes.get(points);
  if (!f) toTimes.set(points, (f = timeFraction(points)));
  return f;
}

// Everything the ring reads. The store's version moves with every tick of its clock, but the
// ring's figures change only with its data: the timing screen, laps and drivers (the panels'
// version), the gap lines (sampled as the clock passes each second), the outline, and cars
// going quiet as the clock runs on.
function stampOf(store: LiveSessionStore): unknown[] {
  const out: unknown[] = [store.panelsVersion, store.screen, store.track, store.lapTiming, store.runId, store.gapAt, store.gapLines, store.trackGap, store.drivers, store.status, store.livePath, store.book];
  for (const d of store.drivers.keys()) out.push(store.isOut(d));
  return out;
}
const same = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

// The ring once per change of what it reads: a frame with nothing new draws from the same figures.
const rings = new WeakMap<LiveSessionStore, { version: number; stamp: unknown[]; ring: Ring }>();
export function ringNow(store: LiveSessionStore): Ring {
  const r = rings.get(store);
  if (r && r.version === store.version) return r.ring;
  const stamp = stampOf(store);
  if (r && same(r.stamp, stamp)) {
    r.version = store.version;
    return r.ring;
  }
  const ring = ringOf(store);
  rings.set(store, { version: store.version, stamp, ring });
  return ring;
}

export function rejoinOf(ring: Ring, car: string | null): Rejoin | null {
  return car ? rejoinAt(ring.entries, car, ring.loss) : null;
}
