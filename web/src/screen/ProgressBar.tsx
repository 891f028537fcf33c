// The session progress bar below the header: a replay's by laps (races) or by minutes (timed
// sessions), seekable; the live session's, a plain progress bar. Track-status spells are drawn
// over the cells, part starts as breaks, and the followed driver's pit laps, personal best and
// fastest laps as marks; a cell's bubble names them.
import { memo, useEffect, useRef, useState } from "react";
import type { LiveSessionStore } from "../live/store";
import { sameList, useEvery, useKeyed } from "../live/slice";
import {
  barSpells, barText, cellBubble, clockLeft, driverMarks, lapLabels, liveBar, minuteAt, minuteLabels, periodsOf, YellowLog,
  type BarSpell, type CellMark, type Period, type SpellKind, type TimedBar,
} from "./state";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export interface BarView {
  unit: "lap" | "minute";
  min: number;
  max: number;
  at: number;
  labels: readonly number[];
  breaks: readonly number[];
  spells: readonly BarSpell[];
  marks: ReadonlyMap<number, CellMark>;
  paused: boolean;
  finished: boolean;
  // live: its own text, no seeking
  text?: string;
}

// The yellows the screen sees go by, kept per store; a new one is a new key for the bar.
function useYellows(store: LiveSessionStore): { log: YellowLog; n: number } {
  const log = useRef<{ store: LiveSessionStore; log: YellowLog } | null>(null);
  if (!log.current || log.current.store !== store) log.current = { store, log: new YellowLog() };
  const [n, setN] = useState(0);
  useEffect(() => {
    const l = log.current!.log;
    const see = () => {
      const s = obj(store.screen?.session);
      const lap = finite(obj(s.laps).current) ? (obj(s.laps).current as number) : store.leaderLap() + 1;
      if (l.see(obj(s.track).status === "2", store.sessionTime, lap)) setN((k) => k + 1);
    };
    see();
    return store.subscribe(see);
  }, [store]);
  return { log: log.current.log, n };
}

// The start of the first lap the store knows, in session ms.
function firstLapStart(store: LiveSessionStore): number | null {
  let first: number | null = null;
  for (const h of store.book.history.values()) for (const l of h) if (l.t_start !== null && (first === null || l.t_start < first)) first = l.t_start;
  return first;
}

function marksOf(store: LiveSessionStore, followed: string | null, unit: "lap" | "minute", first: number): Map<number, CellMark> {
  if (followed === null) return new Map();
  const mine = store.book.bests.filter((l) => l.driver === followed);
  return driverMarks(store.book.history.get(followed) ?? [], mine, unit, first);
}

// The race-control periods as text: a key that changes only when they do.
const periodsKey = (store: LiveSessionStore): string => JSON.stringify(obj(obj(store.screen?.session).control).periods ?? null);
const periods = (store: LiveSessionStore, yellows: YellowLog): Period[] => [...periodsOf(obj(store.screen?.session).control), ...yellows.spells];

// A replay's bar: by laps up to the circuit's last lap in a race, by minutes in a timed session.
export function ReplayProgress(p: { store: LiveSessionStore; race: boolean; total: number | null; timed: TimedBar | null; followed: string | null; onSeek(n: number, unit: "lap" | "minute"): void }) {
  const { store, race, total, timed, followed } = p;
  const y = useYellows(store);
  const view = useKeyed<unknown[], BarView | null>(
    store,
    (s) => {
      const at = race ? s.leaderLap() : timed ? minuteAt(timed, s.sessionTime) : 0;
      return [s.panelsVersion, periodsKey(s), at, s.paused, s.finished, followed, y.n, total, timed];
    },
    (s) => {
      if (race) {
        if (total === null) return null;
        const nowLap = s.leaderLap();
        return {
          unit: "lap", min: 1, max: total, at: nowLap, labels: lapLabels(total), breaks: [],
          spells: barSpells(periods(s, y.log), "lap", { first: 0, total, nowLap, nowMs: null }),
          marks: marksOf(s, followed, "lap", 0), paused: s.paused, finished: s.finished,
        };
      }
      if (!timed) return null;
      const at = minuteAt(timed, s.sessionTime);
      return {
        unit: "minute", min: 0, max: timed.total, at, labels: minuteLabels(timed.total, timed.parts), breaks: timed.parts,
        spells: barSpells(periods(s, y.log), "minute", { first: timed.first, total: timed.total, nowLap: s.leaderLap(), nowMs: finite(s.sessionTime) ? s.sessionTime : null }),
        marks: marksOf(s, followed, "minute", timed.first), paused: s.paused, finished: s.finished,
      };
    },
    null,
  );
  if (!view) return null;
  return <Bar view={view} onSeek={(n) => p.onSeek(n, view.unit)} />;
}

// The live session's bar: the race's laps, or the minutes up to now and the time left.
export function LiveProgress(p: { store: LiveSessionStore; race: boolean; starts: ReadonlyMap<number, number>; followed: string | null }) {
  const { store, race, followed } = p;
  const y = useYellows(store);
  // the time left moves with the wall clock between screens
  useEvery(1000);
  const view = useKeyed<unknown[], BarView | null>(
    store,
    (s) => {
      const left = clockLeft(obj(s.screen?.session).clock, s.timeNow);
      const first = firstLapStart(s);
      const b = liveBar({ race, total: s.totalLaps(), leaderLap: s.leaderLap(), first, nowMs: s.sessionTime, leftMs: left });
      return [s.panelsVersion, periodsKey(s), b?.at, b?.max, followed, y.n, first, p.starts];
    },
    (s) => {
      const first = firstLapStart(s);
      const nowMs = s.sessionTime;
      const b = liveBar({ race, total: s.totalLaps(), leaderLap: s.leaderLap(), first, nowMs, leftMs: clockLeft(obj(s.screen?.session).clock, s.timeNow) });
      if (!b) return null;
      const origin = first ?? nowMs;
      const breaks = b.unit === "minute" ? [...p.starts.values()].map((ms) => Math.round((ms - origin) / 60_000)).filter((m) => m > 0 && m <= b.max) : [];
      return {
        unit: b.unit, min: b.min, max: b.max, at: b.at, text: b.text,
        labels: b.unit === "lap" ? lapLabels(b.max) : minuteLabels(b.max, breaks), breaks,
        spells: barSpells(periods(s, y.log), b.unit, { first: origin, total: b.max, nowLap: b.at, nowMs: finite(nowMs) ? nowMs : null }),
        marks: marksOf(s, followed, b.unit, origin), paused: false, finished: false,
      };
    },
    null,
  );
  if (!view) return null;
  return <Bar view={view} />;
}

const STEPS: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowDown: -1, ArrowUp: 1, PageDown: -5, PageUp: 5 };

// The bar itself: cells, their labels, breaks and marks, the spells over them, the bubble of the
// hovered cell, and (when it seeks) click, drag and release, and the keys.
function Bar({ view, onSeek }: { view: BarView; onSeek?(n: number): void }) {
  const { unit, min, max } = view;
  const [going, setGoing] = useState<number | null>(null);
  const [drag, setDrag] = useState<number | null>(null);
  const [hover, setHover] = useState<number | null>(null);
  const cellsRef = useRef<HTMLDivElement>(null);
  const at = Math.min(max, Math.max(min, view.at));
  const seekable = onSeek !== undefined;
  const seek = (n: number) => {
    if (!onSeek) return;
    const v = Math.min(max, Math.max(min, Math.round(n)));
    setGoing(v);
    onSeek(v);
  };
  useEffect(() => {
    if (going !== null && view.at >= going - 1 && view.at <= going + 1) setGoing(null);
  }, [view.at, going]);
  // with the focus on the page or a button of the bars, Left and Right step the replay
  const latest = useRef({ at, seek });
  latest.current = { at, seek };
  useEffect(() => {
    if (!seekable) return;
    const on = (e: KeyboardEvent) => {
      if ((e.key !== "ArrowLeft" && e.key !== "ArrowRight") || e.metaKey || e.ctrlKey || e.altKey || e.defaultPrevented) return;
      const t = e.target as Element | null;
      const onPage = !t || t === document.body || t === document.documentElement;
      const onButton = !!t && typeof t.closest === "function" && !!t.closest(".app-screen-bar button:not([role=tab]), .screen-progress button");
      if (!onPage && !onButton) return;
      e.preventDefault();
      const k = latest.current;
      k.seek(k.at + (e.key === "ArrowRight" ? 1 : -1) * (e.shiftKey ? 5 : 1));
    };
    addEventListener("keydown", on);
    return () => removeEventListener("keydown", on);
  }, [seekable]);

  const cellAt = (x: number): number => {
    const r = cellsRef.current?.getBoundingClientRect();
    if (!r || r.width <= 0) return at;
    return Math.min(max, Math.max(min, min + Math.floor(((x - r.left) / r.width) * (max - min + 1))));
  };
  const text = view.text ?? barText({ finished: view.finished, going: drag ?? going, paused: view.paused, at, total: max, unit });
  const count = max - min + 1;
  const spellAt = (n: number): SpellKind | null => view.spells.find((s) => n >= s.from && n <= s.to)?.kind ?? null;
  const label = unit === "lap" ? "Play the replay from lap" : "Play the replay from minute";
  const role = seekable
    ? { role: "slider", tabIndex: 0, "aria-label": label, "aria-valuemin": min, "aria-valuemax": max, "aria-valuenow": drag ?? at, "aria-valuetext": text }
    : { role: "progressbar", "aria-label": "Session progress", "aria-valuemin": min, "aria-valuemax": max, "aria-valuenow": at, "aria-valuetext": text };
  return (
    <div
      className={"screen-progress" + (count > 60 ? " screen-tight" : "") + (seekable ? " screen-seekable" : "")}
      data-unit={unit}
      {...role}
      onKeyDown={
        seekable
          ? (e) => {
              if (e.key in STEPS) seek(at + STEPS[e.key]);
              else if (e.key === "Home") seek(min);
              else if (e.key === "End") seek(max);
              else return;
              e.preventDefault();
              e.stopPropagation();
            }
          : undefined
      }
    >
      <div
        className="screen-cells"
        ref={cellsRef}
        onPointerDown={
          seekable
            ? (e) => {
                if (e.button !== 0) return;
                try {
                  e.currentTarget.setPointerCapture(e.pointerId);
                } catch {
                  /* a pointer the page no longer knows: the drag still ends where it is released */
                }
                setDrag(cellAt(e.clientX));
              }
            : undefined
        }
        onPointerMove={(e) => {
          const n = cellAt(e.clientX);
          setHover(n);
          if (drag !== null) setDrag(n);
        }}
        onPointerUp={(e) => {
          if (drag === null) return;
          const n = cellAt(e.clientX);
          setDrag(null);
          seek(n);
        }}
        onPointerCancel={() => setDrag(null)}
        onPointerLeave={() => setHover(null)}
      >
        <Cells min={min} max={max} at={drag ?? at} unit={unit} labels={view.labels} breaks={view.breaks} marks={view.marks} />
        {view.spells.map((s, i) => (
          <i
            key={i + s.kind + s.from}
            className={"screen-spell screen-spell-" + s.kind}
            style={{ left: ((s.from - min) / count) * 100 + "%", width: ((s.to - s.from + 1) / count) * 100 + "%" }}
          />
        ))}
        {hover !== null && (
          <span className="screen-bubble" role="tooltip" style={{ left: ((hover - min + 0.5) / count) * 100 + "%" }}>
            {cellBubble(hover, unit, view.marks.get(hover), spellAt(hover))}
          </span>
        )}
      </div>
      <span className="screen-progress-text">{text}</span>
    </div>
  );
}

// The cells, drawn again only when what they show changes.
const Cells = memo(function Cells(p: { min: number; max: number; at: number; unit: "lap" | "minute"; labels: readonly number[]; breaks: readonly number[]; marks: ReadonlyMap<number, CellMark> }) {
  const labels = new Set(p.labels);
  const breaks = new Set(p.breaks);
  const out = [];
  for (let n = p.min; n <= p.max; n++) {
    const m = p.marks.get(n);
    out.push(
      <span key={n} className={"screen-cell" + (n <= p.at ? " screen-run" : "") + (breaks.has(n) ? " screen-break" : "")} data-n={n}>
        {labels.has(n) && <b className="screen-cell-label">{p.unit === "lap" ? String(n) : n + "′"}</b>}
        {m && <i className={"screen-mark" + (m.fastest ? " screen-mark-fastest" : m.pb ? " screen-mark-pb" : "") + (m.pit ? " screen-mark-pit" : "")} />}
      </span>,
    );
  }
  return <>{out}</>;
}, (a, b) => a.min === b.min && a.max === b.max && a.at === b.at && a.unit === b.unit && a.marks === b.marks && sameList(a.labels, b.labels) && sameList(a.breaks, b.breaks));
