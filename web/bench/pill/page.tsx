// The pill benchmark's page: the moments of the whole 71-lap sample race rebuilt, beside sorting
// the same laps by their end with Array.prototype.sort and one pass over them; the pill's content
// recomputed when a lap arrives at lap 60, beside structuredClone of the store's lap history.
import { sampleRace } from "../../data/sampleRace";
import { sampleStore } from "../../src/cards/preview";
import { buildMoments, lapsInOrder, messagesOf, periodsOf } from "../../src/pill/moments";
import { pillContent } from "../../src/pill/content";
import { asLap, type Lap } from "../../src/live/laps";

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
  // each sample times a batch: the page's clock ticks in 100 µs steps
  const BATCH = 5;
  for (let i = 0; i < rounds; i++) {
    let t = now();
    for (let j = 0; j < BATCH; j++) built = buildMoments(input, lapsInOrder(laps)).length;
    ours.push((now() - t) / BATCH);
    t = now();
    for (let j = 0; j < BATCH; j++) {
      const sorted = [...laps].sort((a, b) => (a.t_end ?? 0) - (b.t_end ?? 0));
      for (const l of sorted) sink += (l.position ?? 0) + (l.lap_time ?? 0);
    }
    ref.push((now() - t) / BATCH);
  }
  return { ours, ref, laps: laps.length, built, sink };
}

// Each round a store at lap 60 whose pill content has been worked out once; then the next lap
// to end arrives (a store change) and the content is worked out again, moments and all.
export function content(rounds: number) {
  const end = (l: (typeof sampleRace.laps)[number]) => asLap(l)?.t_end ?? Infinity;
  const byEnd = [...sampleRace.laps].sort((a, b) => end(a) - end(b));
  // the leader's lap 60 and everything that ended before it
  const at60 = byEnd.findIndex((l) => Number(l.lap) === 60) + 1;
  const ours: number[] = [];
  const ref: number[] = [];
  let sink = 0;
  let laps = 0;
  for (let i = 0; i < rounds; i++) {
    const k = at60 + (i % 20);
    const store = sampleStore({ ...sampleRace, laps: byEnd.slice(0, k) });
    const followed = store.order()[4] ?? null;
    sink += pillContent(store, { followed, now: store.book.lapEnd, pace: null, undercut: null }).rest.facts.length;
    const l = asLap(byEnd[k]);
    if (l) store.book.add(l, store.newest);
    store.panelsVersion++;
    let t = now();
    const c = pillContent(store, { followed, now: store.book.lapEnd, pace: null, undercut: null });
    ours.push(now() - t);
    sink += c.rest.facts.length + c.feed.length;
    t = now();
    const copy = structuredClone([...store.book.history.values()]);
    ref.push(now() - t);
    sink += copy.length;
    laps = all(store).length;
  }
  return { ours, ref, laps, sink };
}
