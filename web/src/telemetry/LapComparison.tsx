// The telemetry tab: up to four drivers' laps compared along the lap (stacked traces, the lap map,
// the compare table and a lap picker per driver), over the live session store. The traces come
// from the engine's `telemetry`; while they are not cached yet it asks again every 15 s.
import { useEffect, useMemo, useRef, useState } from "react";
import { useChartZoom, ZoomBar } from "../cards/ChartZoom";
import type { Lap } from "../live/laps";
import type { LiveSessionStore } from "../live/store";
import { useLivePanels } from "../live/useLive";
import { circuitMarksOf } from "../tables/lookups";
import { favouriteNumber, useFavourite } from "../widgets/favourite";
import { isCleanLap } from "../widgets/laps";
import { useSize } from "../widgets/size";
import { added, candidates, MOST, picks, removed, withLap, type Pick } from "./choose";
import { bandsShown, compare, readTelemetry, type Comparison } from "./compare";
import { CompareTable, type TableRow } from "./CompareTable";
import { colourBlind, looks as looksOf, readDress, SAFE_PALETTE, teamColours, writeDress, type Dress, type MapMode } from "./dress";
import { LapMap } from "./LapMap";
import { LapPicker } from "./LapPicker";
import { geometry, Traces, type Corner } from "./Traces";
import { MapPins, NoteBars, NotesOverlay, useNoteDrag, useNoteKeys, useNotes } from "./Notes";
import { notesKey } from "./notes";
import { ExportDialog } from "./ExportDialog";
import "./telemetry.css";

export const RETRY_MS = 15_000;
export const NOT_THERE = -32004;

export interface LapComparisonProps {
  store: LiveSessionStore;
  path: string | null;
  // the track view's answer (its outline and corners); the store's when not given
  track?: unknown;
  storage?: Storage | null;
}

type Load =
  | { state: "idle" }
  | { state: "loading"; key: string }
  | { state: "waiting"; key: string }
  | { state: "failed"; key: string; message: string }
  | { state: "ready"; key: string; cmp: Comparison };

const keyOf = (path: string, ps: readonly Pick[]) => path + "|" + ps.map((p) => p.driver + ":" + p.lap).join(",");
const storageOf = (s: Storage | null | undefined): Storage | null => {
  if (s !== undefined) return s;
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

// The turns of the circuit from the catalogue, else the apexes of the track view's corners.
export function cornersOf(path: string | null, track: unknown): Corner[] {
  const marks = circuitMarksOf(path);
  if (marks && Array.isArray(marks.turns) && marks.turns.length > 0) return marks.turns.map((t) => ({ at: t.at, name: String(t.n) }));
  const cs = track && typeof track === "object" ? (track as { corners?: unknown }).corners : null;
  if (!Array.isArray(cs)) return [];
  const out: Corner[] = [];
  for (const c of cs) {
    const o = (c && typeof c === "object" ? c : {}) as Record<string, unknown>;
    const at = o.apex_frac;
    if (typeof at !== "number" || !Number.isFinite(at)) continue;
    const turns = Array.isArray(o.turns) ? o.turns.filter((t) => typeof t === "number" || typeof t === "string") : [];
    const name = turns.length > 1 ? turns[0] + "–" + turns[turns.length - 1] : turns.length === 1 ? String(turns[0]) : typeof o.name === "string" ? o.name : "";
    if (name !== "") out.push({ at, name });
  }
  return out.sort((a, b) => a.at - b.at);
}

function sectorsOf(path: string | null): [number, number] | null {
  const m = circuitMarksOf(path);
  return m && "sectors" in m && Array.isArray(m.sectors) ? m.sectors : null;
}

export function LapComparison(p: LapComparisonProps) {
  const { store } = p;
  useLivePanels(store);
  const storage = useMemo(() => storageOf(p.storage), [p.storage]);
  const path = p.path;
  const [fav] = useFavourite();
  const profile = store.profile();
  const race = profile.family === "race";
  const history = store.book.history;
  const drivers = store.drivers;
  const [chosen, setChosen] = useState<Pick[] | null>(null);
  const favourite = favouriteNumber(fav, drivers.values());
  const list = picks(history, store.order(), race, chosen, favourite);
  const key = path ? keyOf(path, list) : "";
  const [load, setLoad] = useState<Load>({ state: "idle" });
  const [dress, setDressState] = useState<Dress>(() => readDress(storage, path ?? ""));
  useEffect(() => setDressState(readDress(storage, path ?? "")), [storage, path]);
  const setDress = (d: Dress) => {
    setDressState(d);
    if (path) writeDress(storage, path, d);
  };

  // ask for the traces, and again every 15 s while they are not there yet
  const asked = useRef(0);
  useEffect(() => {
    if (!path || list.length === 0) return;
    const ticket = ++asked.current;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      store
        .ask("telemetry", { path, drivers: list.map((x) => x.driver), laps: list.map((x) => x.lap) })
        .then((answer) => {
          if (ticket !== asked.current) return;
          const r = readTelemetry(answer, list.length);
          if (!r.ok) return setLoad({ state: "failed", key, message: r.message });
          setLoad({ state: "ready", key, cmp: compare(r.laps, r.step) });
        })
        .catch((e: { code?: number; message?: string }) => {
          if (ticket !== asked.current) return;
          if (e?.code === NOT_THERE) {
            setLoad({ state: "waiting", key });
            timer = setTimeout(ask, RETRY_MS);
          } else setLoad({ state: "failed", key, message: String(e?.message ?? e) });
        });
    };
    setLoad((l) => (l.state === "ready" ? l : { state: "loading", key }));
    ask();
    return () => {
      asked.current++;
      if (timer) clearTimeout(timer);
    };
    // the key names everything asked for
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  if (!path) return <div className="telemetry-compare-note card-empty">No session</div>;
  if (list.length === 0) return <div className="telemetry-compare-note card-empty">No timed laps yet</div>;
  // a run gone to its end without car data, whose traces are still not there: none will come
  if (load.state === "waiting" && store.finished && !store.hasDrive) return <div className="telemetry-compare-note card-empty">No car data in this session: its laps can't be compared</div>;
  if (load.state === "waiting") return <div className="telemetry-compare-note card-spinner">Waiting for the lap's telemetry</div>;
  if (load.state === "failed") return <div className="telemetry-compare-note card-empty">{"Couldn't load the traces: " + load.message}</div>;
  if (load.state !== "ready") return <div className="telemetry-compare-note card-spinner">Loading the traces</div>;
  return (
    <Compared
      cmp={load.cmp}
      store={store}
      path={path}
      track={p.track ?? store.track}
      list={list}
      race={race}
      parts={profile.parts}
      dress={dress}
      setDress={setDress}
      storage={storage}
      setList={(l) => setChosen(l)}
    />
  );
}

interface ComparedProps {
  cmp: Comparison;
  store: LiveSessionStore;
  path: string;
  track: unknown;
  list: Pick[];
  race: boolean;
  parts: string[];
  dress: Dress;
  setDress(d: Dress): void;
  setList(l: Pick[]): void;
  storage: Storage | null;
}

function Compared(p: ComparedProps) {
  const { cmp, store, dress } = p;
  const [box, size] = useSize<HTMLDivElement>();
  const width = Math.max(320, size.width || 960);
  const narrow = width < 700;
  const [large, setLarge] = useState(false);
  const mapW = narrow ? width : Math.min(420, Math.round(width * 0.34));
  const tracesW = narrow ? width : width - mapW - 16;
  const bands = bandsShown(cmp.laps.length, dress.hidden);
  const plot = { left: 44, width: tracesW - 54 };
  const zoom = useChartZoom([0, 1], p.path + "|" + p.list.map((x) => x.driver).join(","), plot, 0.01);
  const [hover, setHover] = useState<number | null>(null);
  const [sel, setSel] = useState<[number, number] | null>(null);
  const selFrom = useRef<number | null>(null);
  const teams = cmp.laps.map((l) => l.driver + "=" + (store.drivers.get(l.driver)?.colour ?? "")).join(",");
  // one Map while nothing it depends on changes: the traces' lines redraw only then
  const looks = useMemo(
    () => looksOf(cmp.laps.map((l) => ({ driver: l.driver, colour: store.drivers.get(l.driver)?.colour ?? "" })), dress),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [cmp, dress, teams],
  );
  const corners = useMemo(() => cornersOf(p.path, p.track), [p.path, p.track]);
  const outline = useMemo(() => {
    const pts = p.track && typeof p.track === "object" ? (p.track as { points?: unknown }).points : null;
    return Array.isArray(pts) ? (pts.filter((q) => Array.isArray(q) && q.length >= 5) as number[][]) : [];
  }, [p.track]);
  // the growing bands scale with the window's height (not the view's own, which they make)
  const room = typeof window !== "undefined" ? window.innerHeight : 900;
  const grow = Math.max(0.75, Math.min(large ? 4 : 2, (large ? room * 1.4 : room) / 900));
  const win = zoom.win;
  const span = win[1] - win[0];
  const zoomBy = (f: number) => {
    const mid = (win[0] + win[1]) / 2;
    const next = Math.max(0.01, Math.min(1, span * f));
    zoom.set(next >= 1 ? null : [mid - next / 2, mid + next / 2]);
  };
  const rows: TableRow[] = cmp.laps.map((l) => {
    const laps = (store.book.history.get(l.driver) ?? []) as Lap[];
    const row = laps.find((x) => x.lap === l.lap) ?? null;
    const clean = laps.filter(isCleanLap);
    const best = clean.reduce<Lap | null>((a, b) => (a === null || b.lap_time! < a.lap_time! ? b : a), null);
    const d = store.drivers.get(l.driver);
    const place = store.order().indexOf(l.driver);
    return { driver: l.driver, tla: l.tla, name: d ? (d.first + " " + d.last).trim() || l.tla : l.tla, row, best, timed: laps.filter((x) => typeof x.lap_time === "number").length, place: place >= 0 ? place + 1 : null };
  });
  const others = candidates(store.book.history, store.order(), p.race).filter((d) => !p.list.some((x) => x.driver === d));
  const drag = {
    onPointerDown: (e: React.PointerEvent<HTMLDivElement>) => {
      zoom.handlers.onPointerDown(e);
      if (zoom.zoomed || e.button !== 0) return;
      const u = uAt(e);
      selFrom.current = u;
    },
    onPointerMove: (e: React.PointerEvent<HTMLDivElement>) => {
      zoom.handlers.onPointerMove(e);
      if (selFrom.current !== null) setSel([selFrom.current, uAt(e)]);
    },
    onPointerUp: (e: React.PointerEvent<HTMLDivElement>) => {
      zoom.handlers.onPointerUp(e);
      const from = selFrom.current;
      selFrom.current = null;
      if (from !== null) {
        const to = uAt(e);
        setSel(null);
        if (Math.abs(to - from) * plot.width / Math.max(span, 1e-9) > 4) zoom.set([Math.min(from, to), Math.max(from, to)]);
      }
    },
  };
  const notes = useNotes(notesKey(p.path, p.list), p.storage);
  const [exporting, setExporting] = useState(false);
  const annotating = notes.s.annotating;
  useNoteKeys(notes, span);
  const geom = () => geometry({ cmp, bands, win, width: tracesW, narrow, grow });
  const noteDrag = useNoteDrag(notes, cmp, geom);
  useEffect(() => {
    if (!large || annotating) return;
    const on = (e: KeyboardEvent) => e.key === "Escape" && setLarge(false);
    document.addEventListener("keydown", on);
    return () => document.removeEventListener("keydown", on);
  }, [large, annotating]);
  const pointer = annotating ? { onPointerDown: noteDrag.down, onPointerMove: noteDrag.move, onPointerUp: noteDrag.up } : drag;
  function uAt(e: React.PointerEvent<HTMLDivElement>): number {
    const r = e.currentTarget.getBoundingClientRect();
    return Math.max(0, Math.min(1, win[0] + ((e.clientX - r.left - plot.left) / plot.width) * span));
  }
  return (
    <div className={"telemetry-compare" + (large ? " compare-large" : "")} ref={box} data-laps={cmp.laps.length}>
      <div className="telemetry-compare-bar">
        <button type="button" aria-pressed={annotating} title="Highlight, mark and write on the traces and the map (Esc leaves)" onClick={() => notes.set({ annotating: !annotating, selected: null, tool: "select" })}>
          Annotate
        </button>
        <button type="button" title="Save the traces, the map and your notes as an image" onClick={() => setExporting(true)}>
          Export
        </button>
        <button type="button" onClick={() => zoom.set(null)} disabled={!zoom.zoomed}>Whole lap</button>
        <button type="button" title="Zoom in (or scroll, or drag across the traces)" onClick={() => zoomBy(0.5)}>Zoom in</button>
        <button type="button" onClick={() => zoomBy(2)} disabled={!zoom.zoomed}>Zoom out</button>
        <button type="button" onClick={() => setLarge(!large)}>{large ? "Close (Esc)" : "Open larger"}</button>
        {others.length > 0 && p.list.length < MOST && (
          <select
            aria-label="Add a driver"
            value=""
            onChange={(e) => {
              const d = e.target.value;
              const lap = picks(store.book.history, store.order(), p.race, [{ driver: d, lap: -1 }], null)[0]?.lap;
              if (lap !== undefined) p.setList(added(p.list, { driver: d, lap }));
            }}
          >
            <option value="">Add a driver</option>
            {others.map((d) => (
              <option key={d} value={d}>{store.drivers.get(d)?.tla || d}</option>
            ))}
          </select>
        )}
        <DressMenu dress={dress} setDress={p.setDress} drivers={cmp.laps.map((l) => ({ driver: l.driver, tla: l.tla }))} dashed={(d) => looks.get(d)?.dashed ?? false} team={(d) => store.drivers.get(d)?.colour ?? ""} />
      </div>
      {annotating && <NoteBars api={notes} cmp={cmp} turns={corners} looks={looks} />}
      <div className="telemetry-compare-body">
        <div className={"telemetry-compare-traces" + (annotating ? " telemetry-annotating telemetry-tool-" + notes.s.tool : "")} ref={zoom.ref} {...pointer} onClickCapture={zoom.handlers.onClickCapture} onDoubleClick={zoom.handlers.onDoubleClick}>
          <Traces cmp={cmp} bands={bands} looks={looks} win={win} width={tracesW} narrow={narrow} grow={grow} corners={corners} hover={hover}
            onHover={setHover}
            selection={noteDrag.draft ?? sel}
            overlay={(g) => (
              <NotesOverlay g={g} cmp={cmp} notes={notes.s.notes} selected={notes.s.selected} looks={looks} onPick={annotating && notes.s.tool === "select" ? (id, grip) => noteDrag.pickNote(id, grip) : undefined} />
            )}
          />
          <ZoomBar win={win} range={[0, 1]} zoomed={zoom.zoomed} width={tracesW} />
        </div>
        <div className="telemetry-compare-side">
          <LapMap cmp={cmp} outline={outline} looks={looks} dress={dress.map} win={win} corners={corners} sectors={sectorsOf(p.path)} hover={hover}
            width={mapW}
            height={Math.round(mapW * 0.8)}
            pins={(at) => <MapPins at={at} notes={notes.s.notes} looks={looks} />}
          />
          {dress.map.sectors && !sectorsOf(p.path) && <div className="telemetry-lapmap-note">This circuit's sector lines aren't known yet</div>}
          <MapMenu dress={dress} setDress={p.setDress} laps={cmp.laps.map((l) => ({ driver: l.driver, tla: l.tla }))} />
        </div>
      </div>
      {exporting && (
        <ExportDialog
          storage={p.storage}
          onClose={() => setExporting(false)}
          input={{
            path: p.path, cmp, looks, notes: notes.s.notes, corners, outline, map: dress.map, bands,
            rows: rows.map((r) => ({ driver: r.driver, tla: r.tla, name: r.name, s: [r.row?.s1 ?? null, r.row?.s2 ?? null, r.row?.s3 ?? null], trap: r.row?.speed_st ?? null })),
          }}
        />
      )}
      <CompareTable
        cmp={cmp}
        rows={rows}
        looks={looks}
        parts={p.parts}
        race={p.race}
        onRemove={(d) => p.setList(removed(p.list, d))}
        picker={(d) => {
          const laps = (store.book.history.get(d) ?? []) as Lap[];
          const code = store.drivers.get(d)?.tla || d;
          const lap = p.list.find((x) => x.driver === d)?.lap ?? 0;
          return (
            <LapPicker
              code={code}
              lap={lap}
              parts={p.parts}
              laps={laps.map((l) => ({ lap: l.lap, lap_time: l.lap_time, compound: l.compound, part: l.part, clean: isCleanLap(l) }))}
              onPick={(n) => p.setList(withLap(p.list, d, n))}
            />
          );
        }}
      />
    </div>
  );
}

function MapMenu({ dress, setDress, laps }: { dress: Dress; setDress(d: Dress): void; laps: { driver: string; tla: string }[] }) {
  const m = dress.map;
  const set = (next: Partial<Dress["map"]>) => setDress({ ...dress, map: { ...m, ...next } });
  const modes: [MapMode, string][] = [["dominance", "Track dominance"], ["speed", "Speed"], ["gear", "Gear"]];
  return (
    <details className="telemetry-lapmap-menu">
      <summary>The map</summary>
      <fieldset>
        <legend>Colour the road by</legend>
        {modes.map(([mode, label]) => (
          <label key={mode}>
            <input type="radio" name="map-mode" checked={m.mode === mode} onChange={() => set({ mode })} /> {label}
          </label>
        ))}
      </fieldset>
      {m.mode !== "dominance" && (
        <fieldset>
          <legend>Whose</legend>
          {laps.map((l) => (
            <label key={l.driver}>
              <input type="radio" name="map-car" checked={(m.car ?? laps[0]?.driver) === l.driver} onChange={() => set({ car: l.driver })} /> {l.tla}
            </label>
          ))}
        </fieldset>
      )}
      <fieldset>
        <legend>Show</legend>
        {([["turns", "Turn numbers"], ["sectors", "Sector lines"], ["notes", "Notes"]] as const).map(([k, label]) => (
          <label key={k}>
            <input type="checkbox" checked={m[k]} onChange={(e) => set({ [k]: e.target.checked })} /> {label}
          </label>
        ))}
      </fieldset>
    </details>
  );
}

function DressMenu({ dress, setDress, drivers, dashed, team }: { dress: Dress; setDress(d: Dress): void; drivers: { driver: string; tla: string }[]; dashed(d: string): boolean; team(d: string): string }) {
  const bands: [string, string][] = [["delta", "Time"], ["speed", "Speed"], ["throttle", "Throttle"], ["brake", "Brake"], ["gear", "Gear"]];
  return (
    <details className="telemetry-dress-menu">
      <summary>Charts and drivers' colours</summary>
      <fieldset>
        <legend>Charts</legend>
        {bands.map(([b, label]) => (
          <label key={b}>
            <input
              type="checkbox"
              checked={!dress.hidden.includes(b)}
              onChange={(e) => setDress({ ...dress, hidden: e.target.checked ? dress.hidden.filter((x) => x !== b) : [...dress.hidden, b] })}
            />{" "}
            {label}
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>Drivers' colours</legend>
        {drivers.map((d) => (
          <div key={d.driver} className="telemetry-dress-driver" data-driver={d.driver}>
            <span>{d.tla}</span>
            <select
              aria-label={d.tla + "'s colour"}
              value={dress.colours[d.driver] ?? ""}
              onChange={(e) => {
                const colours = { ...dress.colours };
                if (e.target.value === "") delete colours[d.driver];
                else colours[d.driver] = e.target.value;
                setDress({ ...dress, colours });
              }}
            >
              <option value="">Team colour</option>
              {[...SAFE_PALETTE, "#f5f5f7"].map((c) => (
                <option key={c} value={c}>{c}</option>
              ))}
            </select>
            <label>
              <input type="checkbox" checked={dashed(d.driver)} onChange={(e) => setDress({ ...dress, dash: { ...dress.dash, [d.driver]: e.target.checked } })} /> Dashed line
            </label>
            <i className="telemetry-swatch" style={{ background: dress.colours[d.driver] ?? team(d.driver) }} />
          </div>
        ))}
        <button type="button" onClick={() => setDress(colourBlind(dress, drivers.map((d) => d.driver)))}>Colour-blind safe</button>
        <button type="button" onClick={() => setDress(teamColours(dress))}>Team colours</button>
      </fieldset>
    </details>
  );
}
