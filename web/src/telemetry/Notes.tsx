// Notes on the traces and the map: the annotation bar with its tools and colours, the note bar
// of the selected note, and the drawing of every note over the bands and on the lap map.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { valueAt, valueText, type Band, type Comparison } from "./compare";
import type { Look } from "./dress";
import type { Xy } from "./mapfit";
import {
  deselected, extremeNear, History, labelRows, moved, newId, onKey, rangeNumbers, readNotes, ROW_PX, snap, suggest, writeNotes,
  MIN_RANGE, type EditState, type Ink, type Note, type Tool, type TurnAt,
} from "./notes";
import type { TraceGeometry } from "./Traces";

export const TOOLS: [Tool, string, string][] = [
  ["select", "V", "Select and move"],
  ["range", "R", "Highlight a stretch: drag across the traces"],
  ["callout", "A", "Callout: click a trace for its value (snaps to a corner's slowest point)"],
  ["text", "T", "Text"],
  ["marker", "M", "Marker: a numbered line through every chart, pinned on the map"],
];
const PALETTE: Record<string, string> = { ink: "#f5f5f7", purple: "#a259ff", green: "#1e9e55", yellow: "#f0c030" };

export function inkColour(ink: Ink, looks: Map<string, Look>): string {
  if (ink.startsWith("car:")) return looks.get(ink.slice(4))?.colour ?? PALETTE.ink;
  return PALETTE[ink] ?? PALETTE.ink;
}

export interface NotesState extends EditState {
  ink: Ink;
}

export function useNotes(key: string, storage: Storage | null) {
  const history = useRef(new History(readNotes(storage, key)));
  const [s, setS] = useState<NotesState>(() => ({ notes: history.current.now, selected: null, tool: "select", annotating: false, editing: false, ink: "ink" }));
  useEffect(() => {
    history.current = new History(readNotes(storage, key));
    setS((x) => ({ ...x, notes: history.current.now, selected: null, editing: false }));
  }, [key, storage]);
  const commit = useCallback(
    (notes: Note[], extra: Partial<NotesState> = {}) => {
      history.current.apply(notes);
      writeNotes(storage, key, notes);
      setS((x) => ({ ...x, ...extra, notes }));
    },
    [key, storage],
  );
  const undo = useCallback(
    (redo = false) => {
      if (!(redo ? history.current.redo() : history.current.undo())) return;
      writeNotes(storage, key, history.current.now);
      setS((x) => ({ ...x, notes: history.current.now, selected: history.current.now.some((n) => n.id === x.selected) ? x.selected : null }));
    },
    [key, storage],
  );
  const set = useCallback((extra: Partial<NotesState>) => setS((x) => ({ ...x, ...extra })), []);
  // leaving a note: an empty text note goes
  const select = useCallback(
    (id: string | null) => {
      setS((x) => {
        if (x.selected !== null && x.selected !== id) {
          const left = deselected(x.notes, x.selected);
          if (left) {
            history.current.apply(left);
            writeNotes(storage, key, left);
            return { ...x, notes: left, selected: id, editing: false };
          }
        }
        return { ...x, selected: id, editing: false };
      });
    },
    [key, storage],
  );
  return { s, commit, undo, set, select };
}
export type NotesApi = ReturnType<typeof useNotes>;

// The keys while annotating.
export function useNoteKeys(api: NotesApi, span: number): void {
  const live = useRef({ api, span });
  live.current = { api, span };
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      const { api, span } = live.current;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT")) return;
      const out = onKey(api.s, { key: e.key, shift: e.shiftKey, mod: e.ctrlKey || e.metaKey }, span);
      if (out.kind === "none") return;
      e.preventDefault();
      if (out.kind === "undo") api.undo(false);
      else if (out.kind === "redo") api.undo(true);
      else if (out.kind === "state") api.set(out.state);
      else api.commit(out.notes, { selected: out.selected });
    };
    document.addEventListener("keydown", on);
    return () => document.removeEventListener("keydown", on);
  }, []);
}

// The values a callout shows.
export function calloutText(n: Extract<Note, { kind: "callout" }>, cmp: Comparison): string[] {
  if (n.values === "none") return [];
  const laps = n.values === "one" ? cmp.laps.filter((l) => l.driver === n.driver) : cmp.laps;
  return laps.map((l) => {
    if (n.extreme && n.band === "speed") {
      const v = extremeNear(l, n.f, n.extreme);
      return (n.extreme === "min" ? "Min " : "Max ") + l.tla + " " + valueText("speed", v);
    }
    return l.tla + " " + valueText(n.band, valueAt(l, n.band, n.f));
  });
}

// What a click or drag in annotation mode makes.
export function made(tool: Tool, ink: Ink, cmp: Comparison, g: TraceGeometry, from: { u: number; y: number }, to: { u: number; y: number }): Note | null {
  const band = g.bands.find((b) => from.y >= b.y && from.y <= b.y + b.h);
  const valueOf = (b: NonNullable<typeof band>, y: number) => b.lo + ((b.y + b.h - y) / b.h) * (b.hi - b.lo);
  const id = newId();
  if (tool === "range") {
    const f0 = Math.max(0, Math.min(from.u, to.u));
    const f1 = Math.min(1, Math.max(from.u, to.u));
    return f1 - f0 >= MIN_RANGE ? { id, kind: "range", ink, f0, f1, label: "", stat: false } : null;
  }
  if (tool === "marker") return { id, kind: "marker", ink, f: Math.max(0, Math.min(1, from.u)), label: "" };
  if (!band || band.band === "brake") return null;
  const value = valueOf(band, from.y);
  if (tool === "text") return { id, kind: "text", ink, f: from.u, band: band.band, value, label: "", size: 15 };
  if (tool !== "callout") return null;
  // the nearest driver's trace at the click
  let near = cmp.laps[0];
  let best = Infinity;
  for (const l of cmp.laps) {
    const v = valueAt(l, band.band, from.u);
    const d = typeof v === "number" ? Math.abs(v - value) : Infinity;
    if (d < best) (best = d), (near = l);
  }
  const s = band.band === "speed" ? snap(near.speed, from.u, value) : null;
  return { id, kind: "callout", ink, f: s ? s.f : from.u, band: band.band, driver: near.driver, extreme: s ? s.extreme : null, values: "all", label: "", dx: 8, dy: -24 };
}

export type Grip = "body" | "start" | "end" | "label";

export function NotesOverlay({ g, cmp, notes, selected, looks, onPick }: { g: TraceGeometry; cmp: Comparison; notes: readonly Note[]; selected: string | null; looks: Map<string, Look>; onPick?(id: string, grip: Grip): void }) {
  const top = g.bands[0]?.y ?? 0;
  const bottom = g.height - 18;
  const markers = notes.filter((n) => n.kind === "marker").sort((a, b) => (a as { f: number }).f - (b as { f: number }).f);
  // range and marker labels stacked above the traces
  const labelled = notes.filter((n) => n.kind === "range" || n.kind === "marker");
  const labelOf = (n: Note) => (n.kind === "marker" ? markers.indexOf(n) + 1 + (n.label ? " " + n.label : "") : n.label);
  const xs = labelled.map((n) => ({ x: g.x(n.kind === "range" ? n.f0 : (n as { f: number }).f), w: labelOf(n).toString().length * 6.5 + 4 }));
  const rows = labelRows(xs);
  // the traces' own handler runs next and starts the move from here; a grip inside a note is
  // taken before the note's own
  const pick = (n: Note, grip: Grip = "body") => (e: React.PointerEvent) => {
    if (!onPick || (e as unknown as { __grip?: boolean }).__grip) return;
    (e as unknown as { __grip?: boolean }).__grip = true;
    onPick(n.id, grip);
  };
  return (
    <g className="notes" data-count={notes.length}>
      {notes.map((n) => {
        const colour = inkColour(n.ink, looks);
        const sel = n.id === selected ? " telemetry-selected" : "";
        if (n.kind === "range") {
          const i = labelled.indexOf(n);
          const nums = n.stat ? rangeNumbers(cmp.laps, n.f0, n.f1) : null;
          return (
            <g key={n.id} className={"telemetry-note note-range" + sel} data-note={n.id} onPointerDown={pick(n)}>
              <rect x={g.x(n.f0)} y={top} width={Math.max(1, g.x(n.f1) - g.x(n.f0))} height={bottom - top} fill={colour} opacity={0.14} />
              <text x={g.x(n.f0) + 2} y={top + 12 + rows[i] * ROW_PX} fill={colour}>{n.label}</text>
              {n.id === selected && (
                <>
                  <rect className="grip grip-start" x={g.x(n.f0) - 3} y={top} width={6} height={bottom - top} fill="transparent" onPointerDown={pick(n, "start")} />
                  <rect className="grip grip-end" x={g.x(n.f1) - 3} y={top} width={6} height={bottom - top} fill="transparent" onPointerDown={pick(n, "end")} />
                </>
              )}
              {nums && (
                <text className="telemetry-note-numbers" x={g.x(n.f0) + 2} y={top + 24 + rows[i] * ROW_PX} fill={colour}>
                  {"Δ time " + nums.gaps.map((x) => x.text).join(", ") + " · " + nums.metres + " m"}
                </text>
              )}
            </g>
          );
        }
        if (n.kind === "marker") {
          const i = labelled.indexOf(n);
          return (
            <g key={n.id} className={"telemetry-note note-marker" + sel} data-note={n.id} onPointerDown={pick(n)}>
              <line x1={g.x(n.f)} x2={g.x(n.f)} y1={top} y2={bottom} stroke={colour} strokeWidth={1.5} />
              <text x={g.x(n.f) + 3} y={top + 12 + rows[i] * ROW_PX} fill={colour}>{labelOf(n)}</text>
            </g>
          );
        }
        const b = g.bands.find((x) => x.band === n.band);
        if (!b) return null;
        const y = (v: number) => b.y + b.h - ((v - b.lo) / (b.hi - b.lo || 1)) * b.h;
        if (n.kind === "text") {
          return (
            <text key={n.id} className={"telemetry-note note-text" + sel} data-note={n.id} x={g.x(n.f)} y={y(n.value)} fill={colour} fontSize={n.size} onPointerDown={pick(n)}>
              {n.label}
            </text>
          );
        }
        const lap = cmp.laps.find((l) => l.driver === n.driver) ?? cmp.laps[0];
        const v = valueAt(lap, n.band, n.f);
        const at = typeof v === "number" ? y(v) : b.y + b.h / 2;
        const lines = [n.label, ...calloutText(n, cmp)].filter((t) => t !== "");
        return (
          <g key={n.id} className={"telemetry-note note-callout" + sel} data-note={n.id} data-extreme={n.extreme ?? ""} onPointerDown={pick(n)}>
            <circle cx={g.x(n.f)} cy={at} r={3.5} fill={colour} />
            <line x1={g.x(n.f)} y1={at} x2={g.x(n.f) + n.dx} y2={at + n.dy} stroke={colour} />
            <g className="callout-label" onPointerDown={pick(n, "label")}>
              {lines.map((t, k) => (
                <text key={k} x={g.x(n.f) + n.dx + 2} y={at + n.dy + k * 12} fill={colour}>{t}</text>
              ))}
            </g>
          </g>
        );
      })}
    </g>
  );
}

// The notes pinned on the lap map: range washes and labels, marker discs, callout dots.
export function MapPins({ at, notes, looks }: { at: (u: number) => Xy | null; notes: readonly Note[]; looks: Map<string, Look> }): ReactNode {
  const markers = notes.filter((n) => n.kind === "marker").sort((a, b) => (a as { f: number }).f - (b as { f: number }).f);
  return (
    <g className="lapmap-notes">
      {notes.map((n) => {
        const c = inkColour(n.ink, looks);
        if (n.kind === "range") {
          const pts: string[] = [];
          for (let k = 0; k <= 16; k++) {
            const q = at(n.f0 + ((n.f1 - n.f0) * k) / 16);
            if (q) pts.push(q[0].toFixed(1) + "," + q[1].toFixed(1));
          }
          const mid = at((n.f0 + n.f1) / 2);
          return (
            <g key={n.id} data-note={n.id}>
              <polyline points={pts.join(" ")} stroke={c} strokeWidth={14} opacity={0.25} fill="none" strokeLinecap="round" />
              {mid && n.label && <text x={mid[0] + 10} y={mid[1]} fill={c} fontSize={10}>{n.label}</text>}
            </g>
          );
        }
        const q = at(n.f);
        if (!q) return null;
        if (n.kind === "marker")
          return (
            <g key={n.id} data-note={n.id}>
              <circle cx={q[0]} cy={q[1]} r={8} fill={c} />
              <text x={q[0]} y={q[1] + 3.5} textAnchor="middle" fontSize={10} fill="#000">{markers.indexOf(n) + 1}</text>
            </g>
          );
        if (n.kind === "callout") return <circle key={n.id} data-note={n.id} cx={q[0]} cy={q[1]} r={4} fill={c} />;
        return null;
      })}
    </g>
  );
}

// The annotation bar: tools, colours, suggestions and clearing; the selected note's own bar.
export function NoteBars({ api, cmp, turns, looks }: { api: NotesApi; cmp: Comparison; turns: readonly TurnAt[]; looks: Map<string, Look> }) {
  const { s } = api;
  const sel = s.notes.find((n) => n.id === s.selected) ?? null;
  const inks: [Ink, string][] = [["ink", "Ink"], ...cmp.laps.map((l) => ["car:" + l.driver, l.tla + "'s colour"] as [Ink, string]), ["purple", "Purple"], ["green", "Green"], ["yellow", "Yellow"]];
  const edit = (patch: Partial<Note>) => sel && api.commit(s.notes.map((n) => (n.id === sel.id ? ({ ...n, ...patch } as Note) : n)), { selected: sel.id });
  const words = useRef<HTMLInputElement>(null);
  // Enter on a selected note puts the caret in its words
  useEffect(() => {
    if (s.editing) words.current?.focus();
  }, [s.editing, s.selected]);
  const placeholder = sel?.kind === "range" ? "Name it: Braking into T4" : sel?.kind === "callout" ? "Add words, or leave the values" : sel?.kind === "marker" ? "Braking point" : "";
  return (
    <div className="telemetry-note-bars">
      <div className="telemetry-note-tools" role="toolbar" aria-label="Notes">
        {TOOLS.map(([tool, key, title]) => (
          <button key={tool} type="button" aria-pressed={s.tool === tool} title={title + " (" + key + ")"} onClick={() => api.set({ tool })}>
            {title.split(":")[0]}
          </button>
        ))}
        <label>
          {sel ? "Colour" : "Colour of the next note"}{" "}
          <select
            value={sel ? sel.ink : s.ink}
            onChange={(e) => {
              const ink = e.target.value as Ink;
              if (sel) edit({ ink });
              else api.set({ ink });
            }}
          >
            {inks.map(([ink, label]) => (
              <option key={ink} value={ink}>{label}</option>
            ))}
          </select>
        </label>
        <button type="button" title="Mark the three corners where the gap moved most" disabled={cmp.laps.length < 2} onClick={() => api.commit([...s.notes, ...suggest(cmp.laps, turns, s.notes)])}>
          Suggest notes
        </button>
        <button type="button" title="Clear every note (undo brings them back)" disabled={s.notes.length === 0} onClick={() => api.commit([], { selected: null })}>
          Clear notes
        </button>
      </div>
      {sel && (
        <div className="telemetry-note-bar" data-kind={sel.kind}>
          <input
            ref={words}
            aria-label="Words"
            placeholder={placeholder}
            value={sel.label}
            onChange={(e) => edit({ label: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === "Escape") {
                e.stopPropagation();
                api.set({ editing: false });
                (e.target as HTMLInputElement).blur();
              }
            }}
          />
          {sel.kind === "callout" && (
            <label>
              Values shown{" "}
              <select value={sel.values} onChange={(e) => edit({ values: e.target.value as "all" })}>
                <option value="all">Every driver's value</option>
                <option value="one">This driver's value</option>
                <option value="none">No values</option>
              </select>
            </label>
          )}
          {sel.kind === "text" && (
            <label>
              Size{" "}
              <select value={sel.size} onChange={(e) => edit({ size: Number(e.target.value) as 15 })}>
                {[12, 15, 20].map((px) => (
                  <option key={px} value={px}>{px}</option>
                ))}
              </select>
            </label>
          )}
          {sel.kind === "range" && (
            <label title="Time gained or lost through it, and its length">
              <input type="checkbox" checked={sel.stat} onChange={(e) => edit({ stat: e.target.checked })} /> Δ time
            </label>
          )}
          <button type="button" onClick={() => api.commit(s.notes.filter((n) => n.id !== sel.id), { selected: null })}>Delete (⌫)</button>
        </div>
      )}
    </div>
  );
}

// Dragging in annotation mode: a new note from the tool, or moving the selected one.
export function useNoteDrag(api: NotesApi, cmp: Comparison, geom: () => TraceGeometry | null) {
  const from = useRef<{ u: number; y: number; x: number; id: string | null; base: Note | null; grip: Grip } | null>(null);
  const [draft, setDraft] = useState<[number, number] | null>(null);
  const at = (e: React.PointerEvent<HTMLElement>) => {
    const g = geom();
    const r = e.currentTarget.getBoundingClientRect();
    return { u: g ? Math.max(0, Math.min(1, g.u(e.clientX - r.left))) : 0, y: e.clientY - r.top, x: e.clientX - r.left };
  };
  const dragged = (base: Note, grip: Grip, by: number, dx: number, dy: number): Note => {
    if (base.kind === "range" && grip === "start") return { ...base, f0: Math.max(0, Math.min(base.f1 - MIN_RANGE, base.f0 + by)) };
    if (base.kind === "range" && grip === "end") return { ...base, f1: Math.min(1, Math.max(base.f0 + MIN_RANGE, base.f1 + by)) };
    if (base.kind === "callout" && grip === "label") return { ...base, dx: base.dx + dx, dy: base.dy + dy };
    return moved(base, by);
  };
  return {
    draft,
    pickNote(id: string, grip: Grip = "body") {
      api.select(id);
      const base = api.s.notes.find((n) => n.id === id) ?? null;
      from.current = { u: Number.NaN, y: 0, x: 0, id, base, grip };
    },
    down(e: React.PointerEvent<HTMLElement>) {
      if (e.button !== 0) return;
      const p = at(e);
      if (from.current?.id) {
        from.current = { ...from.current, u: p.u, y: p.y, x: p.x };
        return;
      }
      if (api.s.tool === "select") {
        api.select(null);
        return;
      }
      from.current = { ...p, id: null, base: null, grip: "body" };
      if (api.s.tool === "range") setDraft([p.u, p.u]);
    },
    move(e: React.PointerEvent<HTMLElement>) {
      const f = from.current;
      if (!f) return;
      const p = at(e);
      if (f.id && f.base && Number.isFinite(f.u)) {
        const next = dragged(f.base, f.grip, p.u - f.u, p.x - f.x, p.y - f.y);
        api.set({ notes: api.s.notes.map((n) => (n.id === f.id ? next : n)) });
      } else if (api.s.tool === "range") setDraft([f.u, p.u]);
    },
    up(e: React.PointerEvent<HTMLElement>) {
      const f = from.current;
      from.current = null;
      setDraft(null);
      if (!f) return;
      const g = geom();
      const p = at(e);
      if (f.id) {
        // a move ends as one step of the history
        if (f.base && Number.isFinite(f.u) && (p.x !== f.x || p.y !== f.y)) {
          const next = dragged(f.base, f.grip, p.u - f.u, p.x - f.x, p.y - f.y);
          api.commit(api.s.notes.map((n) => (n.id === f.id ? next : n)), { selected: f.id });
        }
        return;
      }
      if (!g) return;
      const n = made(api.s.tool, api.s.ink, cmp, g, f, p);
      if (n) api.commit([...api.s.notes, n], { selected: n.id, editing: n.kind === "text" });
    },
  };
}

export type { Band };
