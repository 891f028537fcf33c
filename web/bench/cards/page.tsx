// The cards benchmark's page: the sample race at lap 60 with 20 cars; each card's work beside an
// outside reference doing the same drawing (or sorting) from precomputed inputs, in one run.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { sampleRace } from "../../data/sampleRace";
import type { CardProps } from "../../src/board/cardProps";
import { CircleCard } from "../../src/cards/CircleCard";
import { GapsCard, gapPath, gapsView } from "../../src/cards/GapsCard";
import { LabelSet, type LabelIn } from "../../src/cards/circle";
import { sampleStore } from "../../src/cards/preview";
import { asLapRows, asStintRows, countingLaps, paceAll } from "../../src/cards/pace";
import { scale } from "../../src/cards/chart";
import "../../src/index.css";

const AT_LAP = 60;
const race = { ...sampleRace, laps: sampleRace.laps.filter((l) => Number(l.lap) <= AT_LAP) };
const store = sampleStore(race);
const noop = () => {};
const props = (w: number, h: number): CardProps => ({
  store, kind: "race", profile: store.profile(), order: store.order(), followed: null, setFollowed: noop, focused: null, setFocused: noop,
  opts: {}, picked: [], only: [], fit: { width: w, height: h }, openFull: noop, widget: false,
});

function host() {
  const el = document.createElement("div");
  el.style.cssText = "position:fixed;left:0;top:0;width:1000px;height:600px;overflow:hidden";
  document.body.append(el);
  return { el, root: createRoot(el) };
}
const now = () => performance.now();

// The outside reference of the circle: the same ring, dots and labels from coordinates worked
// out before the clock starts.
function RingRef({ dots, labels, k }: { dots: { x: number; y: number; c: string }[]; labels: { x: number; y: number; t: string }[]; k: number }) {
  return (
    <svg width={900} height={500} data-k={k}>
      <circle cx={334} cy={250} r={206} fill="none" stroke="#444" strokeWidth={2} />
      {labels.map((l, i) => <text key={i} x={l.x} y={l.y}>{l.t}</text>)}
      {dots.map((d, i) => <circle key={i} cx={d.x} cy={d.y} r={5} fill={d.c} />)}
    </svg>
  );
}

// The card's frames as a screen runs them, one after another: each frame the store's clock
// moves on by a 60 Hz frame and its version changes (as the store's tick does), then the card's
// own frame callback runs with the frame's time and is timed (any full drawing it asks for
// happens inside it). Over the ten seconds before the sample's newest time. The frames run
// back to back, as the reference's drawings do, with the frame times they would have had.
const base = store.time;
const FRAME_MS = 1000 / 60;
export async function circle(frames: number) {
  const a = host();
  const raf = window.requestAnimationFrame;
  let queue: FrameRequestCallback[] = [];
  window.requestAnimationFrame = (cb) => (queue.push(cb), queue.length);
  let at = now();
  const frame = (t: number) => {
    store.clock = t;
    store.version++;
    const run = queue;
    queue = [];
    at += FRAME_MS;
    const t0 = now();
    for (const cb of run) cb(at);
    return now() - t0;
  };
  const card: number[] = [];
  const full: number[] = [];
  let shots: { dots: { x: number; y: number; c: string }[]; labels: { x: number; y: number; t: string }[] }[];
  try {
    flushSync(() => a.root.render(<CircleCard key="c" {...props(900, 500)} store={store} />));
    for (let i = 0; i < frames; i++) card.push(frame(Math.min(base, base - 10_000 + i * FRAME_MS)));
    // a full drawing: the card drawn again with new figures (here its size, a pixel apart)
    for (let i = 0; i < Math.min(200, frames); i++) {
      const t0 = now();
      flushSync(() => a.root.render(<CircleCard key="c" {...props(900 - (i % 2), 500)} store={store} />));
      full.push(now() - t0);
    }
    // the reference draws what the card drew, at two of its frames 400 ms apart
    const grab = (t: number) => {
      frame(t);
      return {
        dots: [...a.el.querySelectorAll("circle.card-circle-dot")].map((c) => ({ x: Number(c.getAttribute("cx")), y: Number(c.getAttribute("cy")), c: c.getAttribute("fill") ?? "#888" })),
        labels: [...a.el.querySelectorAll(".card-ring-label text")].map((t) => ({ x: Number(t.getAttribute("x")), y: Number(t.getAttribute("y")), t: t.textContent ?? "" })),
      };
    };
    shots = [grab(base - 400), grab(base)];
  } finally {
    window.requestAnimationFrame = raf;
  }
  const { dots, labels } = shots[0];
  a.root.unmount();
  a.el.remove();
  const b = host();
  const ref: number[] = [];
  for (let i = 0; i < frames; i++) {
    const t0 = now();
    flushSync(() => b.root.render(<RingRef dots={shots[i % 2].dots} labels={shots[i % 2].labels} k={i} />));
    ref.push(now() - t0);
  }
  b.root.unmount();
  b.el.remove();
  // the label set alone, computed afresh each time (a new key)
  const set = new LabelSet();
  const items: LabelIn[] = Array.from({ length: 20 }, (_, i) => ({ car: String(i), angle: (i * 0.29) % 6.28, width: 60, prio: i }));
  const lab: number[] = [];
  for (let i = 0; i < frames; i++) {
    const t0 = now();
    set.place(items, 224, i * 1000, "k" + i);
    lab.push(now() - t0);
  }
  return { card, full, ref, lab, dots: dots.length, labels: labels.length };
}

export function pace(rounds: number) {
  const lapRows = asLapRows(race.metrics.lap.rows.filter((r) => Number(r.lap) <= AT_LAP));
  const stintRows = asStintRows(race.metrics.stint.rows);
  const { laps, stints } = countingLaps(lapRows, stintRows, () => null);
  const byCar = new Map<string, number[]>();
  const byCmp = new Map<string, number[]>();
  for (const l of laps) {
    (byCar.get(l.car) ?? byCar.set(l.car, []).get(l.car)!).push(l.t);
    (byCmp.get(l.compound) ?? byCmp.set(l.compound, []).get(l.compound)!).push(l.t);
  }
  const groups = [...byCar.values(), ...byCmp.values()].map((g) => Float64Array.from(g));
  const finals = [...byCar.values()].map((g) => Float64Array.from(g));
  const ours: number[] = [];
  const bare: number[] = [];
  let sink = 0;
  for (let i = 0; i < rounds; i++) {
    let t0 = now();
    sink += paceAll(laps, stints).rows.length;
    ours.push(now() - t0);
    t0 = now();
    // the sorts its medians need: 10 rounds over every car and compound, then each car's moved
    // times, and the spread's deviations
    for (let r = 0; r < 10; r++) for (const g of groups) sink += Float64Array.from(g).sort()[0];
    for (const g of finals) sink += Float64Array.from(g).sort()[0] + Float64Array.from(g).sort()[0];
    bare.push(now() - t0);
  }
  return { ours, bare, laps: laps.length, cars: byCar.size, sink };
}

// The outside reference of the gaps card: one SVG path per driver from points worked out before
// (in px), the path text made on each draw.
function GapsRef({ pts, k }: { pts: Float64Array[]; k: number }) {
  return (
    <svg width={700} height={360} data-k={k}>
      {pts.map((p, i) => {
        let d = "";
        for (let j = 0; j < p.length; j += 2) d += (j === 0 ? "M" : "L") + p[j].toFixed(1) + " " + (p[j + 1] - (k % 2)).toFixed(1);
        return <path key={i} d={d} stroke="#888" fill="none" />;
      })}
    </svg>
  );
}

export function gaps(rounds: number) {
  const full = sampleStore(sampleRace);
  const a = host();
  const card: number[] = [];
  const p = { ...props(700, 360), store: full, order: full.order() };
  for (let i = 0; i < rounds; i++) {
    const t0 = now();
    flushSync(() => a.root.render(<GapsCard {...p} fit={{ width: 700, height: 360 - (i % 2) }} />));
    card.push(now() - t0);
  }
  a.root.unmount();
  a.el.remove();
  // the card's own points, in px
  const lines = gapsView(full, full.order(), 626);
  const x = scale(1, 71, 34, 660);
  const y = scale(0, 90, 8, 330);
  const pts = lines.map((l) => Float64Array.from(l.pts.flatMap(([a, b]) => [x(a), y(b)])));
  const b = host();
  const ref: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = now();
    flushSync(() => b.root.render(<GapsRef pts={pts} k={i} />));
    ref.push(now() - t0);
  }
  b.root.unmount();
  b.el.remove();
  return { card, ref, lines: lines.length };
}

