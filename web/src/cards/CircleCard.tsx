// The circle card ("Circle of doom"): the race on a clock of time, and with a picked car a
// pit-stop planner. Positions redraw every animation frame (once a second with reduced motion);
// the label set changes at most every 900 ms.
import { memo, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { CardProps } from "../board/cardProps";
import { flagOf } from "../widgets/flags";
import { FlagMark } from "../widgets/FlagPanel";
import { TeamBadge } from "../widgets/TeamBadge";
import { Tip, driverHead, type TipRow } from "../widgets/Tip";
import { clampToArc, gapLabel, LabelSet, StopGhost, type GhostPhase, lossUnder, RingTrack, ringLayout, signedGap, turnMarks, type Condition, type LabelIn } from "./circle";
import { codeOf, colourOf, finite, lapsOf, lapTotal, reducedMotion } from "./common";
import { rejoinOf, ringNow, type Ring } from "./ring";
import "./cards.css";

const TAU = Math.PI * 2;
const COND_NAME: Record<Condition, string> = { green: "Green", vsc: "VSC", sc: "SC" };
const HELP = [
  "One lap of time, the line at the top. The cars run clockwise; the space between two is the gap in seconds.",
  "Click a driver to pick them: every gap reads to them. Again, × or Esc to clear.",
  "Behind them, as far as a stop costs: these drivers get ahead if the picked driver stops now.",
  "Ahead, as far: these drivers rejoin behind the picked driver if they stop now.",
  "Where the picked driver would come out after a stop now.",
  "Where it would come out under the safety car or the VSC: a cheaper stop.",
  "The pit lane: a car in it runs along it.",
  "Turns and sector lines, where a lap reaches them.",
];

const NO_POINTS: never[] = [];
// Each car's place on the ring (a fraction of a turn, clockwise from the top): from its position
// samples when it has them near the time, else from its gap behind the leader.
export function positionsOf(store: CardProps["store"], ring: Ring, track: RingTrack, t: number): Map<string, number> {
  const out = new Map<string, number>();
  const j = ring.ref.j;
  const points = store.track?.points ?? NO_POINTS;
  const where = (car: string, pit: boolean) => {
    track.feed(car, store.samples.get(car), points, ring.toTime, t);
    return track.at(car, t, pit);
  };
  let lead: number | null = null;
  if (ring.leader) {
    lead = where(ring.leader, false);
    if (lead === null) {
      const share = store.share(ring.leader);
      if (share !== null) lead = ring.toTime(share);
    }
    if (lead === null) {
      const last = lapsOf(store, ring.leader).at(-1);
      // a session without positions has no clock: the latest timing screen's time stands in,
      // and without any time the leader sits on the line, so the gaps still read
      const screenT = store.screen?.t;
      const at = finite(store.sessionTime) ? store.sessionTime : finite(screenT) ? screenT : null;
      lead = last && finite(last.t_end) && at !== null ? ((((at - last.t_end) / 1000 / j) % 1) + 1) % 1 : 0;
    }
  }
  for (const e of ring.entries) {
    let p = e.car === ring.leader && !e.pit ? track.at(e.car, t, false) : where(e.car, e.pit);
    // no samples near the time: the store's own share of the lap, else behind the leader
    if (p === null) {
      const share = store.share(e.car);
      if (share !== null) p = ring.toTime(share);
    }
    if (p === null && e.car === ring.leader) p = lead;
    if (p === null && lead !== null) p = ((((lead - e.g / j) % 1) + 1) % 1);
    if (p !== null && ring.lane && store.inPit(e.car)) p = clampToArc(p, ring.lane.from, ring.lane.to);
    if (p !== null) out.set(e.car, p);
  }
  return out;
}

// The side panel changes with the figures, not with every frame: drawn again only when its
// content does.
const Panel = memo(function Panel({ store, ring, me, phase, box, pick }: { store: CardProps["store"]; ring: Ring; me: string | null; phase: GhostPhase; box: NonNullable<ReturnType<typeof ringLayout>["panel"]>; pick(d: string): void; stamp: string }) {
  const L = { panel: box };
  const rejoin = rejoinOf(ring, me);
  const otherConds = (["green", "vsc", "sc"] as Condition[]).filter((c) => c !== ring.condition);
  const text = (car: string, g: number) => {
    const mine = me ? ring.entries.find((e) => e.car === me) : null;
    return mine ? (car === me ? "" : signedGap(g - mine.g)) : gapLabel(g, ring.ref.j, car === ring.leader);
  };
  return (
        <div className="card-circle-panel" style={{ position: "absolute", left: L.panel.x, top: L.panel.y, width: L.panel.w, height: L.panel.h }}>
      {me && rejoin && (
        <section>
          <h4>
            <TeamBadge team={store.drivers.get(me)?.team} colour={colourOf(store, me)} /> {"A stop for " + codeOf(store, me)}
            <small> {phase === "pits" ? "in the pits" : phase === "out" ? "out of the stop" : "if it stops now"}</small>
          </h4>
          <table>
            <thead><tr><th /><th>Rejoins</th><th>Pit loss</th></tr></thead>
            <tbody>
              {[ring.condition, ...otherConds].map((c) => {
                const r = rejoinOf({ ...ring, loss: lossUnder(ring.f, c) }, me)!;
                return (
                  <tr key={c}>
                    <td>{c !== ring.condition ? COND_NAME[c] : c === "green" ? "Now" : <FlagMark control={store.control() as never} />}</td>
                    <td>{"P" + r.place}</td>
                    <td>{lossUnder(ring.f, c).toFixed(1) + " s"}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </section>
      )}
      <section>
        <h4>{me ? "Gaps to " + codeOf(store, me) : "Gaps to the leader"}</h4>
        <ol className="card-circle-list">
          {ring.entries.map((e, i) => (
            <li key={e.car} className={e.car === me ? "card-picked" : undefined}>
              {rejoin && rejoin.behind === e.car && <div className="card-after-stop">{"after a stop +" + ring.loss.toFixed(1)}</div>}
              <button type="button" aria-label={e.car === me ? "Clear " + codeOf(store, e.car) + ": gaps to the leader" : "Pick " + codeOf(store, e.car)} onClick={() => pick(e.car)}>
                <span className="pos">{i + 1}</span>
                <TeamBadge team={store.drivers.get(e.car)?.team} colour={colourOf(store, e.car)} />
                <span className="card-code">{codeOf(store, e.car)}</span>
                {e.pit && <span className="card-pit">PIT</span>}
                <span className="card-gap">{text(e.car, e.g)}</span>
              </button>
            </li>
          ))}
        </ol>
      </section>
    </div>
        );
}, (a, b) => a.stamp === b.stamp && a.box.w === b.box.w && a.box.h === b.box.h && a.box.x === b.box.x && a.box.y === b.box.y);

// The ring and what sits on it for good (the line at the top, sector lines, turn numbers, the
// pit lane): drawn again only when the ring's size or circuit changes, not with every frame.
const RingMarks = memo(function RingMarks({ cx, cy, r, laneR, small, toTime, sectors, turns, lane }: { cx: number; cy: number; r: number; laneR: number; small: boolean; toTime: (f: number) => number; sectors: Ring["sectors"]; turns: Ring["turns"]; lane: Ring["lane"] }) {
  const xy = (f: number, rr: number) => [cx + rr * Math.sin(f * TAU), cy - rr * Math.cos(f * TAU)] as const;
  const marks = sectors ? ([["S2", sectors[0]], ["S3", sectors[1]]] as const) : [];
  const laneArc = () => {
    const span = (((lane!.to - lane!.from) % 1) + 1) % 1;
    const [x0, y0] = xy(lane!.from, laneR);
    const [x1, y1] = xy(lane!.from + span, laneR);
    return `M${x0} ${y0} A${laneR} ${laneR} 0 ${span > 0.5 ? 1 : 0} 1 ${x1} ${y1}`;
  };
  return (
    <>
      <circle cx={cx} cy={cy} r={r} className="card-ring" fill="none" />
      <line x1={cx} y1={cy - r - 8} x2={cx} y2={cy - r + 8} className="card-ring-top" />
      {marks.map(([name, f]) => {
        const [x0, y0] = xy(toTime(f), r - 6);
        const [x1, y1] = xy(toTime(f), r + 6);
        const [tx, ty] = xy(toTime(f), r - 16);
        return (
          <g key={name} className="card-ring-sector">
            <line x1={x0} y1={y0} x2={x1} y2={y1} />
            {!small && <text x={tx} y={ty} textAnchor="middle" dominantBaseline="middle">{name}</text>}
          </g>
        );
      })}
      {!small &&
        turnMarks(turns, toTime, r, [0, ...marks.map(([, f]) => toTime(f))]).map((t) => {
          const [x, y] = xy(t.f, r - 12);
          return <text key={"t" + t.n} x={x} y={y} className="ring-turn" textAnchor="middle" dominantBaseline="middle">{t.n}</text>;
        })}
      {lane && <path d={laneArc()} className="card-pit-lane" fill="none" />}
    </>
  );
});

type Store = CardProps["store"];
const xyOf = (cx: number, cy: number, f: number, r: number) => [cx + r * Math.sin(f * TAU), cy - r * Math.cos(f * TAU)] as const;
const anchorOf = (a: number): "start" | "end" | "middle" => (Math.sin(a) > 0.2 ? "start" : Math.sin(a) < -0.2 ? "end" : "middle");
const arcPath = (cx: number, cy: number, from: number, to: number, r: number) => {
  const [x0, y0] = xyOf(cx, cy, from, r);
  const [x1, y1] = xyOf(cx, cy, to, r);
  const large = Math.abs(to - from) > 0.5 ? 1 : 0;
  return `M${x0} ${y0} A${r} ${r} 0 ${large} ${to > from ? 1 : 0} ${x1} ${y1}`;
};

interface SceneIn {
  store: Store;
  width: number;
  height: number;
  picked: string | null;
  followed: string | null;
  track: RingTrack;
  labels: LabelSet;
  ghosts: StopGhost;
  now: number;
}
// What the card draws at the store's time. `key` holds everything but the places that move
// from frame to frame (dots, leader lines, label places, bands, the ghost and its plates): a
// frame whose key matches the drawn one only moves those; any other is drawn again in full.
function sceneOf(s: SceneIn) {
  const { store } = s;
  const ring = ringNow(store);
  if (ring.entries.length < 2) return null;
  const L = ringLayout(s.width, s.height);
  const j = ring.ref.j;
  const t = store.clock;
  const pos = positionsOf(store, ring, s.track, t);
  const picked = s.picked;
  const me = picked && ring.entries.some((e) => e.car === picked) ? picked : null;
  const mine = me ? ring.entries.find((e) => e.car === me)! : null;
  const rejoin = rejoinOf(ring, me);
  const R = L.r;
  const text = (car: string, g: number) => (mine ? (car === me ? "" : signedGap(g - mine.g)) : gapLabel(g, j, car === ring.leader));
  const mePos = me ? pos.get(me) ?? null : null;
  const inBehind = (g: number) => mine !== null && g > mine.g && g - mine.g <= ring.loss;
  const inAhead = (g: number) => mine !== null && g < mine.g && mine.g - g <= ring.f;
  // label priorities: picked, followed, neighbours of the car and its ghost, bands, running order
  const prio = (car: string, i: number) =>
    car === me ? 0 : car === s.followed ? 1 : rejoin && (car === rejoin.ahead || car === rejoin.behind) ? 2 : mine && (inAhead(ring.entries[i].g) || inBehind(ring.entries[i].g)) ? 3 : 4 + i;
  const labelR = R + 18;
  const laneR = R - 14;
  const labelKey = [me, L.small, Math.round(R)].join("|");
  // a held label set needs no widths: the labels are worked out only when a placing is due
  const placed =
    s.labels.held(pos, s.now, labelKey) ??
    s.labels.place(
      L.small ? [] : ring.entries.flatMap((e, i) => (pos.has(e.car) ? [{ car: e.car, angle: pos.get(e.car)! * TAU, width: 10 + 6.5 * (codeOf(store, e.car).length + 1 + text(e.car, e.g).length), prio: prio(e.car, i) }] : [])),
      labelR, s.now, labelKey,
    );
  const stopping = me !== null && store.inPit(me);
  const held = me ? s.ghosts.at(me, t, mePos, stopping, j, ring.loss) : null;
  const ghost = held?.f ?? null;
  // the bands belong to a car that is running: one in the pit has nothing left to decide
  const bands = mePos !== null && !stopping;
  const otherConds = (["green", "vsc", "sc"] as Condition[]).filter((c) => c !== ring.condition);
  const onLane = new Set(ring.lane !== null ? ring.entries.filter((e) => store.inPit(e.car)).map((e) => e.car) : []);
  const dots = ring.entries.flatMap((e) => {
    const f = pos.get(e.car);
    if (f === undefined) return [];
    const [x, y] = xyOf(L.cx, L.cy, f, onLane.has(e.car) ? laneR : R);
    return [{ e, x, y }];
  });
  const labelAt = placed.map((o) => {
    const f = pos.get(o.car)!;
    const [dx, dy] = xyOf(L.cx, L.cy, f, R + 6);
    return { car: o.car, dx, dy, lx: L.cx + labelR * Math.sin(o.angle), ly: L.cy - labelR * Math.cos(o.angle), anchor: anchorOf(o.angle), moved: Math.abs(o.angle - f * TAU) * labelR > 4 };
  });
  const bandF = ring.f / j;
  const band = bands && mePos !== null ? { ahead: arcPath(L.cx, L.cy, mePos, mePos + bandF, R), behind: arcPath(L.cx, L.cy, mePos - bandF, mePos, R) } : null;
  const ghostAt = ghost !== null ? xyOf(L.cx, L.cy, ghost, R) : null;
  // a tick across the ring for each other condition, the safety cars' with a plate inside it
  const plates =
    bands && mePos !== null
      ? otherConds.map((c) => {
          const f = mePos - lossUnder(ring.f, c) / j;
          return { c, at: xyOf(L.cx, L.cy, f, R - 14), a: xyOf(L.cx, L.cy, f, R - 5), b: xyOf(L.cx, L.cy, f, R + 5) };
        })
      : [];
  const lapNow = Math.min(store.leaderLap() + 1, lapTotal(store) ?? Infinity);
  const flagText = flagOf(store.control() as never)?.text ?? "Track clear";
  // the ring's figures, codes, colours, the lap and the flag all come with the ring itself
  const key = [
    ring.id, me, s.followed, L.mode, L.r, L.cx, L.cy, L.small,
    dots.map((d) => d.e.car).join(","), placed.map((o) => o.car).join(","), held?.phase ?? "", ghost !== null, bands, plates.length,
  ].join("|");
  return { key, ring, L, j, pos, me, mine, rejoin, R, text, inBehind, inAhead, laneR, onLane, dots, labelAt, held, stopping, band, ghostAt, plates, lapNow, flagText, otherConds };
}
type Scene = NonNullable<ReturnType<typeof sceneOf>>;

// The lengths that move, found once per full drawing. They are written through the elements'
// own length objects: an attribute written as text is parsed again (and read back, printed
// again), many times the cost of the move itself.
type XY = [SVGLength, SVGLength];
interface Moving {
  dots: Map<string, XY>;
  codes: Map<string, XY>;
  lines: Map<string, { el: Element; a: XY; b: XY }>;
  texts: Map<string, { el: Element; at: XY }>;
  ahead: Element | null;
  behind: Element | null;
  ghost: XY | null;
  plates: Map<string, XY>;
  ticks: Map<string, { a: XY; b: XY }>;
}
const centre = (c: SVGCircleElement): XY => [c.cx.baseVal, c.cy.baseVal];
const start = (t: SVGTextElement): XY | null => (t.x.baseVal.numberOfItems > 0 && t.y.baseVal.numberOfItems > 0 ? [t.x.baseVal.getItem(0), t.y.baseVal.getItem(0)] : null);
function movingIn(svg: SVGSVGElement | null): Moving | null {
  if (!svg) return null;
  const m: Moving = { dots: new Map(), codes: new Map(), lines: new Map(), texts: new Map(), ahead: svg.querySelector("path.card-band-ahead"), behind: svg.querySelector("path.card-band-behind"), ghost: null, plates: new Map(), ticks: new Map() };
  for (const c of svg.querySelectorAll<SVGCircleElement>("circle.card-circle-dot[data-car]")) m.dots.set(c.getAttribute("data-car")!, centre(c));
  for (const t of svg.querySelectorAll<SVGTextElement>("text.card-lane-code[data-car]")) {
    const at = start(t);
    if (at) m.codes.set(t.getAttribute("data-car")!, at);
  }
  for (const l of svg.querySelectorAll<SVGLineElement>("line[data-line]")) m.lines.set(l.getAttribute("data-line")!, { el: l, a: [l.x1.baseVal, l.y1.baseVal], b: [l.x2.baseVal, l.y2.baseVal] });
  for (const t of svg.querySelectorAll<SVGTextElement>("text[data-text]")) {
    const at = start(t);
    if (at) m.texts.set(t.getAttribute("data-text")!, { el: t, at });
  }
  const g = svg.querySelector<SVGCircleElement>(".card-ghost > circle");
  if (g) m.ghost = centre(g);
  for (const l of svg.querySelectorAll<SVGLineElement>("line[data-tick]")) m.ticks.set(l.getAttribute("data-tick")!, { a: [l.x1.baseVal, l.y1.baseVal], b: [l.x2.baseVal, l.y2.baseVal] });
  for (const t of svg.querySelectorAll<SVGTextElement>("text.card-plate-mark[data-cond]")) {
    const at = start(t);
    if (at) m.plates.set(t.getAttribute("data-cond")!, at);
  }
  return m;
}
const put = (xy: XY | null | undefined, x: number, y: number) => {
  if (!xy) return;
  if (xy[0].value !== x) xy[0].value = x;
  if (xy[1].value !== y) xy[1].value = y;
};
// words change seldom: only when they do is the attribute written
const attr = (el: Element | null | undefined, name: string, v: string) => {
  if (el && el.getAttribute(name) !== v) el.setAttribute(name, v);
};
// A frame's places written straight onto the drawn elements.
function move(m: Moving, sc: Scene): void {
  for (const d of sc.dots) {
    put(m.dots.get(d.e.car), d.x, d.y);
    put(m.codes.get(d.e.car), d.x, d.y - 9);
  }
  for (const l of sc.labelAt) {
    const line = m.lines.get(l.car);
    if (line) {
      put(line.a, l.dx, l.dy);
      put(line.b, l.lx, l.ly);
      attr(line.el, "display", l.moved ? "inline" : "none");
    }
    const tx = m.texts.get(l.car);
    if (tx) {
      put(tx.at, l.lx, l.ly);
      attr(tx.el, "text-anchor", l.anchor);
    }
  }
  if (sc.band) {
    attr(m.ahead, "d", sc.band.ahead);
    attr(m.behind, "d", sc.band.behind);
  }
  if (sc.ghostAt) put(m.ghost, sc.ghostAt[0], sc.ghostAt[1]);
  for (const p of sc.plates) {
    put(m.plates.get(p.c), p.at[0], p.at[1]);
    const tick = m.ticks.get(p.c);
    if (tick) {
      put(tick.a, p.a[0], p.a[1]);
      put(tick.b, p.b[0], p.b[1]);
    }
  }
}

// Every animation frame (once a second with reduced motion) the card looks at the store: when
// only places moved it moves the drawn elements; when anything else changed it draws again.
const nowMs = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

// `step` gets the frame's time (the page clock's, as performance.now() reads it).
function useFrames(step: (at: number) => void): void {
  const ref = useRef(step);
  ref.current = step;
  useEffect(() => {
    if (reducedMotion() || typeof requestAnimationFrame !== "function") {
      const id = setInterval(() => ref.current(nowMs()), 1000);
      return () => clearInterval(id);
    }
    let id = requestAnimationFrame(function frame(at) {
      id = requestAnimationFrame(frame);
      ref.current(at);
    });
    return () => cancelAnimationFrame(id);
  }, []);
}


// Drawn again only when the store, the size, the picked or the followed driver change: the board
// draws its tiles with every tick of the store, and the card's own frames keep it moving.
export const CircleCard = memo(CircleCardBody, (a, b) => a.store === b.store && a.fit.width === b.fit.width && a.fit.height === b.fit.height && a.picked[0] === b.picked[0] && a.followed === b.followed);

function CircleCardBody(p: CardProps) {
  const { store } = p;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const track = useMemo(() => new RingTrack(), [store, store.runId]);
  const labels = useMemo(() => new LabelSet(), [store]);
  const ghosts = useMemo(() => new StopGhost(), [store, store.runId]);
  const [picked, setPicked] = useState<string | null>(p.picked[0] ?? null);
  const [hover, setHover] = useState<{ car: string | "ghost"; x: number; y: number } | null>(null);
  const [help, setHelp] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const svg = useRef<SVGSVGElement>(null);
  const moving = useRef<Moving | null>(null);
  const drawn = useRef<{ key: string | null; version: number; clock: number }>({ key: null, version: -1, clock: Number.NaN });
  useEffect(() => setPicked(p.picked[0] ?? null), [p.picked[0]]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && setPicked(null);
    addEventListener("keydown", key);
    return () => removeEventListener("keydown", key);
  }, []);
  const input = (now = nowMs()): SceneIn => ({ store, width: p.fit.width, height: p.fit.height, picked, followed: p.followed, track, labels, ghosts, now });
  const sc = sceneOf(input());
  useLayoutEffect(() => {
    moving.current = movingIn(svg.current);
    // React writes only what changed since its own last drawing, and frames have moved things
    // since: the places are written again so the elements hold this drawing's
    if (moving.current && sc) move(moving.current, sc);
    drawn.current = { key: sc?.key ?? null, version: store.version, clock: store.clock };
  });
  useFrames((at) => {
    const d = drawn.current;
    // nothing new and no label due: nothing to do
    if (d.version === store.version && Object.is(d.clock, store.clock) && !labels.due(at)) return;
    const next = sceneOf(input(at));
    if (next === null && d.key === null) return void (drawn.current = { key: null, version: store.version, clock: store.clock });
    if (next === null || next.key !== d.key || !moving.current) return flushSync(redraw);
    move(moving.current, next);
    drawn.current = { key: d.key, version: store.version, clock: store.clock };
  });
  if (!sc) return <p className="card-empty">The ring draws from the second lap</p>;
  const { ring, L, j, me, mine, rejoin, R, text, inBehind, inAhead, laneR, onLane, held, stopping } = sc;
  const { width, height } = p.fit;
  const pick = (d: string) => setPicked((x) => (x === d ? null : d));
  const aria = me && rejoin ? codeOf(store, me) + " would rejoin P" + rejoin.place + " after a stop now" : "The race on a clock of time";
  const tipRows = (car: string): TipRow[] => {
    const e = ring.entries.find((x) => x.car === car)!;
    const rows: TipRow[] = [{ label: "To leader", value: car === ring.leader ? "Leads" : "+" + e.g.toFixed(1) + " s" }];
    const down = Math.floor(e.g / j);
    if (down >= 1) rows.push({ label: "Laps down", value: String(down) });
    if (mine && car !== me) {
      rows.push({ label: "To " + codeOf(store, me), value: signedGap(e.g - mine.g) + " s" });
      if (inBehind(e.g)) rows.push({ label: "If " + codeOf(store, me) + " stops now", value: codeOf(store, car) + " gets ahead" });
      if (inAhead(e.g)) rows.push({ label: "If " + codeOf(store, car) + " stops now", value: "Rejoins behind " + codeOf(store, me) });
    }
    return rows;
  };
  const ghostRows = (): TipRow[] => {
    if (!rejoin || !me) return [];
    const rows: TipRow[] = [{ label: "Rejoins", value: "P" + rejoin.place }];
    if (rejoin.ahead) rows.push({ label: "Behind", value: codeOf(store, rejoin.ahead) + " " + (rejoin.gap - ring.entries.find((e) => e.car === rejoin.ahead)!.g).toFixed(1) + " s" });
    if (rejoin.behind) rows.push({ label: "Ahead of", value: codeOf(store, rejoin.behind) });
    rows.push({ label: ring.condition === "green" ? "Pit loss" : "Pit loss, " + (ring.condition === "sc" ? "safety car" : "VSC"), value: ring.loss.toFixed(1) + " s" });
    if (ring.condition !== "sc") rows.push({ label: "Under the safety car", value: lossUnder(ring.f, "sc").toFixed(1) + " s" });
    if (ring.condition !== "vsc") rows.push({ label: "Under the VSC", value: lossUnder(ring.f, "vsc").toFixed(1) + " s" });
    return rows;
  };
  const hovered = hover && hover.car !== "ghost" ? store.drivers.get(hover.car) : null;
  const panelStamp = JSON.stringify([me, ring.condition, ring.loss, ring.entries.map((e) => [e.car, e.g.toFixed(1), e.pit]), held?.phase ?? stopping]);
  return (
    <div className="card-circle-card" ref={box} data-mode={L.mode} style={{ position: "relative", width, height }}>
      <svg ref={svg} width={L.panel && L.mode === "beside" ? width - L.panel.w : width} height={L.mode === "above" && L.panel ? L.panel.y : height} role="img" aria-label={aria} className="card-circle-svg"
        // one set of handlers for every dot and label: a frame redraws them all
        onClick={(ev) => {
          const car = (ev.target as Element).closest?.("[data-car]")?.getAttribute("data-car");
          if (car) pick(car);
        }}
        onPointerOver={(ev) => {
          const car = (ev.target as Element).closest?.("circle.card-circle-dot[data-car]")?.getAttribute("data-car");
          if (car) setHover({ car, x: ev.nativeEvent.offsetX, y: ev.nativeEvent.offsetY });
        }}
        onPointerOut={(ev) => {
          if ((ev.target as Element).closest?.("circle.card-circle-dot[data-car]")) setHover(null);
        }}
      >
        <RingMarks cx={L.cx} cy={L.cy} r={R} laneR={laneR} small={L.small} toTime={ring.toTime} sectors={ring.sectors} turns={ring.turns} lane={ring.lane} />
        {sc.band && (
          <>
            <path d={sc.band.ahead} className="card-band card-band-ahead" />
            <path d={sc.band.behind} className="card-band card-band-behind" />
          </>
        )}
        {sc.ghostAt && (
          <g className="card-ghost" onPointerEnter={(e) => setHover({ car: "ghost", x: e.nativeEvent.offsetX, y: e.nativeEvent.offsetY })} onPointerLeave={() => setHover(null)}>
            <circle cx={sc.ghostAt[0]} cy={sc.ghostAt[1]} r={7} />
          </g>
        )}
        {sc.plates.map(({ c, at, a, b }) => (
          <g key={c} className={"card-cond-mark card-cond-" + c}>
            <line data-tick={c} x1={a[0]} y1={a[1]} x2={b[0]} y2={b[1]} />
            {c !== "green" && <text data-cond={c} x={at[0]} y={at[1]} className="card-plate-mark" textAnchor="middle" dominantBaseline="middle">{c === "sc" ? "SC" : "VSC"}</text>}
          </g>
        ))}
        {sc.labelAt.map((o) => {
          const e = ring.entries.find((x) => x.car === o.car)!;
          return (
            <g key={o.car} className="card-ring-label" data-car={o.car}>
              {/* always there, shown only while the label sits away from its car: a frame moves it */}
              <line data-line={o.car} x1={o.dx} y1={o.dy} x2={o.lx} y2={o.ly} className="card-leader-line" display={o.moved ? "inline" : "none"} />
              <text data-text={o.car} x={o.lx} y={o.ly} textAnchor={o.anchor} dominantBaseline="middle">
                <tspan className="card-code">{codeOf(store, o.car)}</tspan> {text(o.car, e.g)}
              </text>
            </g>
          );
        })}
        {sc.dots.map(({ e, x, y }) => {
          const lane = onLane.has(e.car);
          const c = colourOf(store, e.car);
          const code = codeOf(store, e.car);
          const dot = (
            <circle
              key={e.car} cx={x} cy={y} r={e.car === me ? 7 : 5} data-car={e.car} role="button" tabIndex={-1}
              aria-label={code + (e.car === me ? ": close its pit window" : ": open its pit window")}
              fill={e.pit ? "none" : c} stroke={c} strokeWidth={2} className={"card-circle-dot" + (e.car === me ? " card-picked" : "") + (lane ? " on-lane" : "")}
            />
          );
          return lane && !L.small ? (
            <g key={e.car}>
              {dot}
              <text data-car={e.car} x={x} y={y - 9} className="card-lane-code" textAnchor="middle">{code}</text>
            </g>
          ) : (
            dot
          );
        })}
        <g className="ring-centre" textAnchor="middle">
          <text x={L.cx} y={L.cy - 14} className="card-lapcount">
            {sc.lapNow}
            <tspan className="total">{"/" + (lapTotal(store) ?? "\u2013")}</tspan>
          </text>
          {!L.small && (
            <text x={L.cx} y={L.cy + 22} className="reflap">
              <title>{"One turn of the ring: " + (ring.ref.n > 0 ? "the leader's last " + ring.ref.n + " green " + (ring.ref.n === 1 ? "lap" : "laps") + ", averaged" : "the outline's lap, until the leader has run a green one")}</title>
              {j.toFixed(1) + " s"}
            </text>
          )}
        </g>
      </svg>
      {!L.small && (
        // the flag's mark is drawn as the rest of the page draws it, over the ring's centre
        <div className="card-flagtext" style={{ position: "absolute", left: L.cx - 80, top: L.cy - 3, width: 160 }}>
          <FlagMark control={store.control() as never} /> {sc.flagText}
        </div>
      )}
      {me && (
        <button type="button" className="card-circle-clear" title="Clear the driver: gaps to the leader" onClick={() => setPicked(null)} style={{ left: L.cx - 30, top: L.cy + 32 }}>
          <TeamBadge team={store.drivers.get(me)?.team} colour={colourOf(store, me)} /> {codeOf(store, me)} ×
        </button>
      )}
      {L.panel && <Panel store={store} ring={ring} me={me} phase={held?.phase ?? (stopping ? "pits" : "now")} box={L.panel} pick={pick} stamp={panelStamp} />}
      {!L.small && (
        <button type="button" className="card-circle-help-button" aria-expanded={help} onClick={() => setHelp(!help)} title="How to read the Circle of doom">?</button>
      )}
      {help && (
        <div className="card-circle-help" role="note" aria-label="How to read the Circle of doom">
          <ul>{HELP.map((h) => <li key={h}>{h}</li>)}</ul>
        </div>
      )}
      {hover && hover.car !== "ghost" && hovered && ring.entries.some((e) => e.car === hover.car) && (
        <Tip x={hover.x} y={hover.y} head={driverHead(hovered, store.inPit(hover.car) ? "In the pits" : "P" + (ring.entries.findIndex((e) => e.car === hover.car) + 1))} rows={tipRows(hover.car)} />
      )}
      {hover && hover.car === "ghost" && me && (
        <Tip x={hover.x} y={hover.y} head={{ name: codeOf(store, me), sub: held && held.phase !== "now" ? "Out of the stop" : "After a stop now", colour: colourOf(store, me) }} rows={ghostRows()} />
      )}
    </div>
  );
}
