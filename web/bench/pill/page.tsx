// The pill benchmark's page: the moments of the whole 71-lap sample race rebuilt, beside sorting
// the same laps by their end with Array.prototype.sort and one pass over them; the pill's content
// recomputed on a store change at lap 60, beside structuredClone of the store's lap history.
import { sampleRace } from "../../data/sampleRace";
import { sampleStore } from "../../src/cards/preview";
import { buildMoments, lapsInOrder, messagesOf, periodsOf } from "../../src/pill/moments";
import { pillContent } from "../../src/pill/content";
import type { Lap } from "../../src/live/laps";

const now = () => performance.now();
const all = (store: ReturnType<typeof sampleStore>): Lap[] => [...store.book.history.values()].flat();

export function moments(rounds: number) {
  const store = sampleStore(sampleRace);
  const laps = all(store);
  const control = store.control();
  const input = { laps, family: "race" as const, total: store.totalLaps(), entries: [], periods: periodsOf(control), messages: messagesOf(control), pitLoss: 23.99, followed: null };
  const ours: number[] = [];
  const ref: number[] = [];
  let built = 0;
  let sink = 0;
  for (let i = 0; i < rounds; i++) {
    let t = now();
    built = buildMoments(input, lapsInOrder(laps)).length;
    ours.push(now() - t);
    t = now();
    const sorted = [...laps].sort((a, b) => (a.t_end ?? 0) - (b.t_end ?? 0));
    for (const l of sorted) sink += (l.position ?? 0) + (l.lap_time ?? 0);
    ref.push(now() - t);
  }
  return { ours, ref, laps: laps.length, built, sink };
}

export function content(rounds: number) {
  const race = { ...sampleRace, laps: sampleRace.laps.filter((l) => Number(l.lap) <= 60) };
  const store = sampleStore(race);
  const followed = store.order()[4] ?? null;
  const ours: number[] = [];
  const ref: number[] = [];
  let sink = 0;
  for (let i = 0; i < rounds; i++) {
    // a store change: the content is worked out again from the whole history
    store.panelsVersion++;
    let t = now();
    const c = pillContent(store, { followed, now: store.book.lapEnd, pace: null, undercut: null });
    ours.push(now() - t);
    sink += c.rest.facts.length;
    t = now();
    const copy = structuredClone([...store.book.history.values()]);
    ref.push(now() - t);
    sink += copy.length;
  }
  return { ours, ref, laps: all(store).length, sink };
}
