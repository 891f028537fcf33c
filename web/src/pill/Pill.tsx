// The pill's forms: the strip docked in the live page's top bar (and drawn into the desktop
// window), and the board card. All read one content model and one display queue per store.
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type CSSProperties, type ReactNode } from "react";
import type { CardProps } from "../board/cardProps";
import type { LiveSessionStore } from "../live/store";
import { useLivePanels } from "../live/useLive";
import { asLapRows, byCar, type CarLaps } from "../cards/pace";
import { compoundColour, compoundLetter } from "../widgets/compounds";
import { signed } from "../widgets/numbers";
import { DeltaPicker, deltaSamples, CHECK_MS, type Shown } from "./delta";
import { pillContent, type Fact, type Piece, type PillContentValue } from "./content";
import { cardGrid, cardPages, drawnWidth, HoverOpen, Pager, pageFacts, pillLength, pillState, CELL_H, CELL_W, DOCK_MARGIN, DOCK_MIN, MIN_LENGTH } from "./layout";
import { DisplayQueue, groupText, HOLD_MS, momentLine, WASH_MS, type MomentText } from "./moments";
import { SIZE_PX, pillSettings, usePillSettings, type PillSize, type Rest } from "./settings";
import "./pill.css";

const TICK_MS = 100;
const SAFE_COLOUR = /^#[0-9a-fA-F]{3,8}$/;
const LAP_COLUMNS = ["lap", "stint", "fuel_corrected_s", "clean"];
const UNDERCUT_COLUMNS = ["undercut_p", "undercut_target"];
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const wall = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

// ---- data ----

// The live analysis the race facts read, asked again whenever the metrics tick moves.
function useAnalysis(store: LiveSessionStore, race: boolean, followed: string | null) {
  const [data, setData] = useState<{ key: string; pace: Map<string, CarLaps> | null; undercut: { p: number; target: string | null } | null }>({ key: "", pace: null, undercut: null });
  const key = store.runId + "|" + store.resets + "|" + store.metricsTick + "|" + followed;
  useEffect(() => {
    if (!race || store.runId === null) return;
    let live = true;
    const pace = store.metrics({ level: "lap", columns: LAP_COLUMNS }).then((r) => byCar(asLapRows((r as { rows?: unknown } | null)?.rows)), () => null);
    const under = followed === null ? Promise.resolve(null) : store.metrics({ level: "lap", columns: UNDERCUT_COLUMNS, drivers: [followed] }).then((r) => undercutOf(r, followed), () => null);
    void Promise.all([pace, under]).then(([p, u]) => live && setData({ key, pace: p && p.size > 0 ? p : null, undercut: u }));
    return () => void (live = false);
  }, [key, race]);
  return data;
}

// The last lap's undercut chance of the car, when both values are there.
export function undercutOf(r: unknown, car: string): { p: number; target: string | null } | null {
  const rows = (r as { rows?: unknown } | null)?.rows;
  if (!Array.isArray(rows)) return null;
  let best: { lap: number; p: number; target: string | null } | null = null;
  for (const row of rows) {
    const o = row && typeof row === "object" ? (row as Record<string, unknown>) : {};
    if (String(o.driver) !== car) continue;
    const lap = Number(o.lap);
    const p = o.undercut_p;
    const t = o.undercut_target;
    if (!finite(p) || (typeof t !== "string" && typeof t !== "number")) continue;
    const n = Number.isFinite(lap) ? lap : -1;
    if (!best || n >= best.lap) best = { lap: n, p, target: String(t) };
  }
  return best ? { p: best.p, target: best.target } : null;
}

export interface PillModel {
  followed: string | null;
  content: PillContentValue;
  queue: DisplayQueue;
  delta: Shown | null;
  now: number;
}
const queues = new WeakMap<LiveSessionStore, DisplayQueue>();

// The content, the queue and the live delta for one store, ticking while shown.
export function usePill(store: LiveSessionStore, followed: string | null, held: boolean): PillModel {
  // laps, drivers and the timing screen, and once a second for the clocks: not every frame
  const version = useLivePanels(store);
  const race = store.profile().family === "race";
  const analysis = useAnalysis(store, race, followed);
  const session = () => (finite(store.book.lapEnd) ? Math.max(store.book.lapEnd, finite(store.sessionTime) ? store.sessionTime : -Infinity) : 0);
  const content = useMemo(() => pillContent(store, { followed, now: session(), pace: analysis.pace, undercut: analysis.undercut }), [store, version, followed, analysis, Math.floor(wall() / 1000)]);
  let queue = queues.get(store);
  if (!queue) queues.set(store, (queue = new DisplayQueue()));
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const now = wall();
  queue.take(content.feed, now);
  const picker = useRef(new DeltaPicker());
  const [delta, setDelta] = useState<Shown | null>(null);
  const me = useRef({});
  useEffect(() => {
    const q = queue!;
    const id = setInterval(() => {
      q.hold(held, wall(), me.current);
      redraw();
    }, TICK_MS);
    return () => (clearInterval(id), q.hold(false, wall(), me.current));
  }, [queue, held]);
  useEffect(() => {
    const id = setInterval(() => {
      const samples = deltaSamples(store, followed, race);
      setDelta(picker.current.update(wall(), samples, followed));
    }, CHECK_MS);
    return () => clearInterval(id);
  }, [store, followed, race]);
  content.rest.urgent = delta !== null;
  return { followed, content, queue, delta, now };
}

// ---- drawing pieces ----

function Badge({ car, drivers }: { car: string; drivers: PillContentValue["drivers"] }) {
  const d = drivers.get(car);
  const colour = d && SAFE_COLOUR.test(d.colour) ? d.colour : "#888";
  return (
    <span className="pill-badge" style={{ "--team": colour } as CSSProperties}>
      {d?.tla ?? car}
    </span>
  );
}

export const MOVE_MS = 1200;
// "P" + place, moving up or down for a while when the place changes for the same car.
function Place({ car, place }: { car: string; place: number | null }) {
  const was = useRef<{ car: string; place: number | null }>({ car, place });
  const [moved, setMoved] = useState<{ dir: "up" | "down"; n: number } | null>(null);
  useEffect(() => {
    const w = was.current;
    was.current = { car, place };
    if (w.car !== car) setMoved(null);
    if (w.car !== car || w.place === null || place === null || w.place === place) return;
    setMoved((m) => ({ dir: place < w.place! ? "up" : "down", n: (m?.n ?? 0) + 1 }));
    const id = setTimeout(() => setMoved(null), MOVE_MS);
    return () => clearTimeout(id);
  }, [car, place]);
  return (
    <span key={moved?.n ?? 0} className={"pill-place" + (moved ? " pill-moved-" + moved.dir : "")} data-moved={moved?.dir}>
      {moved && <span className={"pill-arrow pill-tone-" + (moved.dir === "up" ? "g" : "y")}>{moved.dir === "up" ? "▲" : "▼"}</span>}
      {place !== null ? "P" + place : "–"}
    </span>
  );
}

const MARK_TONE: Record<string, string> = { p: "p", g: "g", y: "y", pit: "pit" };
function Pieces({ ps, drivers }: { ps: readonly Piece[] | undefined; drivers: PillContentValue["drivers"] }): ReactNode {
  return (ps ?? []).map((p, i) => {
    switch (p.t) {
      case "badge":
        return <Badge key={i} car={p.car} drivers={drivers} />;
      case "tyre": {
        const c = compoundColour(p.compound);
        return <span key={i} className="pill-tyre" title={p.title} style={{ "--tyre": c ? `var(${c})` : "#888" } as CSSProperties}>{compoundLetter(p.compound)}</span>;
      }
      case "arrow":
        return <span key={i} className={"pill-arrow" + (p.tone ? " pill-tone-" + p.tone : "")}>{p.dir === "up" ? "▲" : p.dir === "down" ? "▼" : "→"}</span>;
      case "place":
        return <Place key={i} car={p.car} place={p.place} />;
      case "swap":
        return (
          <span key={i} className="pill-swap">
            <span className="pill-swap-a"><Badge car={p.car} drivers={drivers} /></span>
            <span className="pill-swap-b"><Badge car={p.passed} drivers={drivers} /></span>
          </span>
        );
      case "marks":
        return (
          <span key={i} className="pill-marks" aria-hidden="true">
            {p.marks.map((m, j) => <i key={j} className={"pill-mark" + (MARK_TONE[m] ? " pill-mark-" + MARK_TONE[m] : m ? " pill-mark-done" : "")} />)}
          </span>
        );
      case "text":
        return <span key={i} className={"pill-text" + (p.tone ? " pill-tone-" + p.tone : "") + (p.struck ? " pill-struck" : "")}>{p.text}</span>;
    }
  });
}
export function FactView({ f, drivers }: { f: Fact; drivers: PillContentValue["drivers"] }) {
  return (
    <span className="pill-fact" data-key={f.key}>
      {!f.plain && <span className="pill-kick">{f.kick}</span>}
      <span className="pill-node">
        <Pieces ps={f.node} drivers={drivers} />
        {f.cols?.map((c) => (
          <span key={c.head} className="pill-col">
            <span className="pill-head">{c.head}</span>
            <span className="pill-col-value"><Pieces ps={c.value} drivers={drivers} /></span>
          </span>
        ))}
      </span>
      {f.aside && <span className="pill-aside"><Pieces ps={f.aside} drivers={drivers} /></span>}
    </span>
  );
}
// A moment: its kick and note above, its line below (the label where it has no line of its own).
function MomentView({ t, line, drivers }: { t: MomentText; line: Piece[]; drivers: PillContentValue["drivers"] }) {
  return (
    <span className={"pill-moment pill-accent-" + t.accent} title={t.label} aria-label={t.label}>
      <span className="pill-moment-head">
        <span className="pill-kick">{t.kick}</span>
        {t.note && <span className="pill-note">{t.note}</span>}
      </span>
      <span className="pill-moment-line">{line.length > 0 ? <Pieces ps={line} drivers={drivers} /> : <span className="pill-label">{t.label}</span>}</span>
    </span>
  );
}
// The live delta: the car (the followed car's own lead, or another car's badge and place), the
// eased figure with the lap's mini-sector marks, and the sector.
function DeltaView({ d, m }: { d: Shown; m: PillModel }) {
  const s = d.sample;
  const target = s.toBest !== null && (d.tone === "p" || s.toOwn === null) ? s.toBest : s.toOwn;
  const eased = useEased(target);
  const drivers = m.content.drivers;
  const lead: Piece[] = s.car === m.followed ? m.content.rest.lead : [{ t: "badge", car: s.car }, { t: "place", car: s.car, place: s.place ?? null }, ...(m.content.kind !== "race" ? [{ t: "text", text: "On a lap" } as Piece] : [])];
  return (
    <span className={"pill-delta pill-tone-" + d.tone} data-car={s.car}>
      <span className="pill-lead"><Pieces ps={lead} drivers={drivers} /></span>
      <span className="pill-fact">
        <span className="pill-kick">Live delta</span>
        <span className="pill-node">
          <span className="pill-figure">{eased !== null ? signed(eased, 3) + " s" : "–"}</span>
          {s.marks && s.marks.some((x) => x !== "") && <Pieces ps={[{ t: "marks", marks: s.marks }]} drivers={drivers} />}
        </span>
        {s.sector !== null && <span className="pill-aside">S{s.sector}</span>}
      </span>
    </span>
  );
}

function momentOf(m: PillModel): { t: MomentText; line: Piece[]; washing: boolean } | null {
  const cur = m.queue.current;
  if (!cur) return null;
  const t = groupText(cur.group, (d) => m.content.drivers.get(d)?.tla ?? d, m.content.kind);
  const line = momentLine(cur.group, { live: (car, ahead) => m.content.gapOf(car, ahead) });
  return { t, line, washing: m.now - cur.since < WASH_MS[t.accent] };
}

// The delta's figure eased toward its target (time constant 120 ms).
function useEased(target: number | null): number | null {
  const ref = useRef<{ v: number | null; at: number }>({ v: null, at: 0 });
  const now = wall();
  const r = ref.current;
  if (target === null) r.v = null;
  else if (r.v === null || reduced()) r.v = target;
  else r.v = r.v + (target - r.v) * (1 - Math.exp(-Math.max(0, now - r.at) / 120));
  r.at = now;
  return r.v;
}
const reduced = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

// Measuring reads the layout, and a read right after the strip's 100 ms redraw forces a layout of
// the whole page; most redraws change nothing the measure reads. So an element is measured again
// only when its markup (texts, classes, inline styles) or `key` (what styles it from outside)
// moved since the last measure. A ResizeObserver, made in the element's own window (the strip
// may be drawn into the shell's pill window), catches what the markup doesn't show, such as a
// font arriving late: it reports the box without forcing a layout, and asks for a measure only
// when that box's width differs from the one `last` gives.
function useStale(ref: React.RefObject<HTMLElement | null>, key: string, last: () => number | null): () => boolean {
  const seen = useRef<{ el: HTMLElement | null; sig: string | null; ro: ResizeObserver | null; stale: boolean }>({ el: null, sig: null, ro: null, stale: true });
  const [, remeasure] = useReducer((n: number) => n + 1, 0);
  useLayoutEffect(
    () => () => {
      seen.current.ro?.disconnect();
      seen.current = { el: null, sig: null, ro: null, stale: true };
    },
    [],
  );
  return () => {
    const s = seen.current;
    const el = ref.current;
    if (el !== s.el) {
      s.ro?.disconnect();
      s.ro = null;
      const view = (el?.ownerDocument.defaultView ?? globalThis) as typeof globalThis;
      if (el && typeof view.ResizeObserver === "function") {
        s.ro = new view.ResizeObserver((entries) => {
          const e = entries[entries.length - 1];
          const w = e.borderBoxSize?.[0]?.inlineSize ?? e.contentRect.width;
          const l = last();
          if (l !== null && Math.abs(w - l) <= 0.5) return;
          s.stale = true;
          remeasure();
        });
        s.ro.observe(el);
      }
      s.el = el;
      s.stale = true;
    }
    const sig = key + "\n" + (el?.innerHTML ?? "");
    if (sig !== s.sig) s.stale = true;
    s.sig = sig;
    const stale = s.stale;
    s.stale = false;
    return stale;
  };
}
// Each child's width; the same array while nothing changed.
function useWidths(ref: React.RefObject<HTMLElement | null>, key = ""): number[] {
  const [widths, setWidths] = useState<number[]>([]);
  const box = useRef<number | null>(null);
  const stale = useStale(ref, key, () => box.current);
  useLayoutEffect(() => {
    if (!stale()) return;
    const el = ref.current;
    box.current = el ? el.getBoundingClientRect().width : null;
    const ws = el ? [...el.children].map((c) => (c as HTMLElement).getBoundingClientRect().width) : [];
    if (ws.length !== widths.length || ws.some((w, i) => Math.abs(w - widths[i]) > 0.5)) setWidths(ws);
  });
  return widths;
}
// One element's width.
function useWidth(ref: React.RefObject<HTMLElement | null>, key = ""): number | null {
  const [w, setW] = useState<number | null>(null);
  const box = useRef<number | null>(null);
  const stale = useStale(ref, key, () => box.current);
  useLayoutEffect(() => {
    if (!stale()) return;
    const el = ref.current;
    const now = (box.current = el ? el.getBoundingClientRect().width : null);
    if (now !== w && (now === null || w === null || Math.abs(now - w) > 0.5)) setW(now);
  });
  return w;
}

// ---- the strip ----

export interface PillStripProps {
  store: LiveSessionStore;
  followed: string | null;
  // the room around the strip: the host's width and the window's
  host: number;
  window: number;
  docked?: boolean;
  // the shell's menu, when the page runs in the desktop shell
  menu?: (at: { size: PillSize; rest: Rest }) => void;
  // pointer over the shell's panel
  hover?: boolean;
}

// The strip's padding (the menu button sits in the right one) and the gap between its parts.
const PAD_PX = 12 + 30;
const GAP_PX = 8;

export function PillStrip(p: PillStripProps) {
  const prefs = usePillSettings();
  const hover = useRef(new HoverOpen());
  const [over, setOver] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  // an open menu holds the pill as the pointer does: it must not fade away under the user's choice
  const pointer = over || p.hover === true || menuOpen;
  const m = usePill(p.store, p.followed, pointer);
  const pager = useRef(new Pager());
  const measure = useRef<HTMLDivElement | null>(null);
  const body = useRef<HTMLDivElement | null>(null);
  const leadRef = useRef<HTMLSpanElement | null>(null);
  if (pointer) hover.current.enter(m.now);
  else hover.current.leave(m.now);
  const rest = m.content.rest;
  const moment = momentOf(m);
  const urgent = m.delta !== null;
  const state = pillState({ started: m.content.started, moment: moment !== null, urgent, live: rest.live, rest: prefs.rest, hoverOpen: hover.current.open(m.now) });
  const facts = [...rest.facts, ...rest.extra];
  const wide = state === "event" || state === "hug" || (state === "open" && prefs.rest !== "facts");
  const length = pillLength(p.host, p.docked && wide ? { window: p.window } : null);
  // facts are measured off screen, then paged into the room the lead leaves
  // what styles the measured parts from outside them
  const styled = state + " " + prefs.size;
  const widths = useWidths(measure, styled);
  const leadW = useWidth(leadRef, styled);
  const bodyW = useWidth(body, styled);
  const space = Math.max(0, length - PAD_PX - (leadW ?? 0) - GAP_PX);
  const paged = pageFacts(widths.length === facts.length ? widths : facts.map(() => Infinity), facts.map((f) => f.pin === true), space, GAP_PX);
  const page = pager.current.tick(m.now, pointer, paged.pages.length);
  const shown = [...paged.pinned, ...(paged.pages[page] ?? [])].map((i) => facts[i]).filter(Boolean);
  const h = SIZE_PX[prefs.size];
  // as wide as what it shows (kept for the pointer while gone)
  const width = drawnWidth(state === "gone" ? MIN_LENGTH : bodyW ?? length, length);
  if (!prefs.on) return null;
  if (p.docked && state !== "gone" && p.host < DOCK_MIN) return null;
  const click = () => {
    if (state === "event") m.queue.next(wall());
    else pager.current.next(paged.pages.length);
  };
  const openMenu = (e: { preventDefault(): void; clientX?: number }) => {
    e.preventDefault();
    if (p.menu) p.menu({ size: prefs.size, rest: prefs.rest });
    else setMenuOpen((v) => !v);
  };
  // (never while gone: an unseen pill floating over the board would open under a passing pointer;
  // one that fits with its dock's margins stays in the bar, clear of the groups either side)
  const floats = p.docked === true && state !== "gone" && width > p.host + 2 * DOCK_MARGIN;
  return (
    <div
      className={"pill pill-" + state + (moment?.washing ? " pill-wash pill-accent-" + moment.t.accent : "") + (floats ? " pill-float" : "")}
      data-state={state}
      style={{ height: h, width, maxWidth: length } as CSSProperties}
      onMouseEnter={() => setOver(true)}
      onMouseLeave={() => setOver(false)}
      onClick={click}
      onContextMenu={openMenu}
      title={state === "open" ? "Click for the next facts" : moment?.t.label}
      aria-label={moment?.t.label}
    >
      {state === "open" && (
        <div className="pill-measure" ref={measure} aria-hidden="true">
          {facts.map((f) => <FactView key={f.key} f={f} drivers={m.content.drivers} />)}
        </div>
      )}
      <div className="pill-body" ref={body} style={{ maxWidth: length }}>
        {state === "event" && moment && <MomentView t={moment.t} line={moment.line} drivers={m.content.drivers} />}
        {state === "hug" && m.delta && <DeltaView d={m.delta} m={m} />}
        {state === "open" && (
          <>
            <span className="pill-lead" ref={leadRef}>
              {rest.over.length > 0 && <span className="pill-over"><Pieces ps={rest.over} drivers={m.content.drivers} /></span>}
              <Pieces ps={rest.lead} drivers={m.content.drivers} />
            </span>
            {shown.map((f) => <FactView key={f.key} f={f} drivers={m.content.drivers} />)}
          </>
        )}
      </div>
      {state === "open" && paged.pages.length > 1 && <span className="pill-progress" style={{ width: pager.current.progress * 100 + "%" }} />}
      {state !== "gone" && (
        <button type="button" className="pill-menu-button" aria-label="The pill's menu" title="Between news, size, screen" onClick={(e) => (e.stopPropagation(), openMenu(e))}>
          ⋯
        </button>
      )}
      {menuOpen && !p.menu && <PillMenu close={() => setMenuOpen(false)} />}
    </div>
  );
}

function PillMenu({ close }: { close: () => void }) {
  const s = pillSettings();
  const prefs = usePillSettings(s);
  const ref = useRef<HTMLDivElement | null>(null);
  const shut = useRef(close);
  shut.current = close;
  // it holds the pill while open, so a press anywhere else or Escape closes it (in whichever
  // document the pill is drawn)
  useEffect(() => {
    const doc = ref.current?.ownerDocument;
    if (!doc) return;
    const down = (e: Event) => {
      const t = e.target as Element | null;
      if (!t?.closest?.(".pill-menu, .pill-menu-button")) shut.current();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && shut.current();
    doc.addEventListener("pointerdown", down, true);
    doc.addEventListener("keydown", key);
    return () => (doc.removeEventListener("pointerdown", down, true), doc.removeEventListener("keydown", key));
  }, []);
  // kept where it first showed: the pill under it changes width with what it shows, and a menu
  // that followed would slide away from the pointer
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    if (r) setAt({ left: r.left, top: r.top });
  }, []);
  return (
    <div className="pill-menu" role="menu" ref={ref} style={at ? { left: at.left, top: at.top, marginTop: 0 } : undefined} onClick={(e) => e.stopPropagation()}>
      <label role="menuitemcheckbox" aria-checked={prefs.rest === "facts"}>
        <input type="checkbox" checked={prefs.rest === "facts"} onChange={(e) => s.setRest(e.target.checked ? "facts" : "hide")} /> Facts between news
      </label>
      <div className="pill-menu-sizes">
        Size
        {(["s", "m", "l"] as const).map((z) => (
          <button key={z} type="button" role="menuitemradio" aria-checked={prefs.size === z} onClick={() => s.setSize(z)}>
            {z.toUpperCase()}
          </button>
        ))}
      </div>
      <button type="button" role="menuitem" onClick={() => (s.setOn(false), close())}>
        Turn off the pill
      </button>
    </div>
  );
}

// ---- the board card ----

export function PillCard(p: Pick<CardProps, "store" | "followed" | "fit">) {
  const [pressed, setPressed] = useState(false);
  const m = usePill(p.store, p.followed, pressed);
  const pager = useRef(new Pager());
  const measure = useRef<HTMLDivElement | null>(null);
  const g = cardGrid(p.fit.width, p.fit.height);
  const rest = m.content.rest;
  const facts = rest.urgent ? [] : [...rest.facts, ...rest.extra];
  // each fact as wide as it draws, plus the cell's padding
  const widths = useWidths(measure);
  const need = widths.length === facts.length ? widths.map((w) => w + CELL_PAD_PX) : facts.map(() => CELL_W);
  const laid = cardPages(need, facts.map((f) => f.pin === true), g);
  const page = pager.current.tick(m.now, pressed, laid.pages.length);
  const cells = [...laid.pinned, ...(laid.pages[page] ?? [])];
  const moment = momentOf(m);
  const hold = (on: boolean) => () => setPressed(on);
  return (
    <div
      className="pill-card"
      style={{ gridTemplateColumns: `repeat(${g.cols}, minmax(${CELL_W}px, 1fr))`, gridTemplateRows: `repeat(${g.rows}, minmax(${CELL_H}px, 1fr))` }}
      onPointerDown={hold(true)}
      onPointerUp={hold(false)}
      onPointerLeave={hold(false)}
      onClick={() => (moment ? m.queue.next(wall()) : pager.current.next(laid.pages.length))}
    >
      <div className="pill-measure" ref={measure} aria-hidden="true">
        {facts.map((f) => <FactView key={f.key} f={f} drivers={m.content.drivers} />)}
      </div>
      {!m.content.started && <p className="card-empty">{rest.lead.map((x) => (x.t === "text" ? x.text : "")).join(" ") || "No laps yet"}</p>}
      {m.content.started &&
        cells.map((c) => (
          <div key={facts[c.i].key} className="pill-cell" style={{ gridColumn: `${c.col + 1} / span ${c.span}`, gridRow: c.row + 1 }}>
            <FactView f={facts[c.i]} drivers={m.content.drivers} />
          </div>
        ))}
      {m.delta && (
        <div className="pill-card-overlay hug">
          <DeltaView d={m.delta} m={m} />
        </div>
      )}
      {moment && (
        <div className={"pill-card-overlay" + (moment.washing ? " pill-wash pill-accent-" + moment.t.accent : "")}>
          <MomentView t={moment.t} line={moment.line} drivers={m.content.drivers} />
          <span className="pill-timer" style={{ width: Math.min(100, ((m.queue.current?.shown ?? 0) / HOLD_MS[m.queue.current?.prio ?? 2]) * 100) + "%" }} />
        </div>
      )}
    </div>
  );
}
// A cell's padding on both sides.
const CELL_PAD_PX = 16;
