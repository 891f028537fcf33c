// The circle card's figures read off the store: one turn, the entries, the current loss and the
// picked car's rejoin. The card, its glance and the pill read the same.
import type { LiveSessionStore } from "../live/store";
import { raceMarksOf } from "../tables/lookups";
import { greenLaps, lossUnder, pitLossOf, referenceLap, rejoinAt, ringEntries, timeFraction, type CarInput, type Condition, type Entry, type Reference, type Rejoin } from "./circle";
import { finite, lapsOf, obj, periodsOf, sessionOf } from "./common";

export interface Ring {
  ref: Reference;
  entries: Entry[];
  f: number;
  condition: Condition;
  loss: number;
  leader: string | null;
  toTime: (f: number) => number;
  sectors: [number, number] | null;
}

export function conditionOf(store: LiveSessionStore): Condition {
  const st = obj(sessionOf(store).control).status;
  return st === "sc" ? "sc" : st === "vsc" ? "vsc" : "green";
}

export function carInputs(store: LiveSessionStore): CarInput[] {
  const out: CarInput[] = [];
  for (const d of store.drivers.keys()) {
    const line = store.line(d);
    const laps = lapsOf(store, d);
    const last = laps[laps.length - 1] ?? null;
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

export function ringOf(store: LiveSessionStore): Ring {
  const order = store.order();
  const leader = order[0] ?? null;
  const ref = referenceLap(leader ? lapsOf(store, leader) : [], greenLaps(periodsOf(store)), store.track?.lap_time ?? null);
  const entries = ringEntries(carInputs(store), store.leaderLap(), ref.j);
  const path = store.screen?.path ?? store.livePath ?? store.status.path;
  const f = pitLossOf(path);
  const condition = conditionOf(store);
  const marks = raceMarksOf(path);
  const cuts = (store.lapTiming?.splits as { cuts?: [number, number] | null } | undefined)?.cuts ?? null;
  const sectors = marks?.sectors ?? (cuts && finite(cuts[0]) && finite(cuts[1]) ? cuts : null);
  return { ref, entries, f, condition, loss: lossUnder(f, condition), leader: entries[0]?.car ?? leader, toTime: timeFraction(store.track?.points ?? []), sectors };
}

export function rejoinOf(ring: Ring, car: string | null): Rejoin | null {
  return car ? rejoinAt(ring.entries, car, ring.loss) : null;
}
