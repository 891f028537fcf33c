// The pace card: long-run pace per compound, or all compounds on the most-run one, drawn as
// ranked bars. It asks the live analysis tables again whenever the store's metrics tick or run
// changes.
import { useEffect, useMemo, useState } from "react";
import type { CardProps } from "../board/cardProps";
import { lapText } from "../live/profile";
import type { LiveSessionStore } from "../live/store";
import { useLiveVersion } from "../live/useLive";
import { compoundColour, compoundName } from "../widgets/compounds";
import { signed } from "../widgets/numbers";
import { gapTick } from "./bars";
import { median } from "./chart";
import { codeOf } from "./common";
import { asLapRows, asStintRows, compoundsRun, countingLaps, paceAll, paceOn, type LapRow, type PaceRow, type StintRow } from "./pace";
import { RankedBars, type BarRow } from "./RankedBars";

const LAP_COLUMNS = ["lap", "stint", "fuel_corrected_s", "clean"];
const STINT_COLUMNS = ["stint", "compound", "clean_laps", "deg_s_per_lap", "deg_se"];

export interface PaceData {
  laps: LapRow[];
  stints: StintRow[];
}
// The lap and stint tables of the run, or null while there are none (or the run moved on).
export async function fetchPace(store: LiveSessionStore): Promise<PaceData | null> {
  const [l, s] = await Promise.all([
    store.metrics({ level: "lap", columns: LAP_COLUMNS }).catch(() => null),
    store.metrics({ level: "stint", columns: STINT_COLUMNS }).catch(() => null),
  ]);
  if (!l || !s) return null;
  return { laps: asLapRows((l as { rows?: unknown }).rows), stints: asStintRows((s as { rows?: unknown }).rows) };
}

export function usePace(store: LiveSessionStore): { data: PaceData | null; loading: boolean } {
  const [state, setState] = useState<{ key: string; data: PaceData | null; loading: boolean }>({ key: "", data: null, loading: true });
  const key = store.runId + "|" + store.resets + "|" + store.metricsTick;
  const run = store.runId + "|" + store.resets;
  useEffect(() => {
    let live = true;
    setState((s) => (s.key.startsWith(run + "|") ? { ...s, loading: s.data === null } : { key, data: null, loading: true }));
    fetchPace(store).then((data) => live && setState((s) => ({ key, data: data ?? (s.key.startsWith(run + "|") ? s.data : null), loading: false })));
    return () => void (live = false);
  }, [key]);
  return { data: state.data, loading: state.loading };
}

export interface PaceView {
  rows: PaceRow[];
  compounds: string[];
  sub: string;
  base: string | null;
}
export function paceView(store: LiveSessionStore, data: PaceData, choice: string): PaceView {
  const hist = (car: string, lap: number) => store.book.history.get(car)?.find((l) => l.lap === lap)?.compound ?? null;
  const { laps, stints } = countingLaps(data.laps, data.stints, hist);
  const compounds = compoundsRun(laps);
  if (choice !== "all" && compounds.includes(choice)) return { rows: paceOn(laps, stints, choice), compounds, sub: compoundName(choice), base: choice };
  const all = paceAll(laps, stints);
  return { rows: all.rows, compounds, sub: all.base ? "All · as on " + compoundName(all.base) : "All", base: all.base };
}

export function paceBars(store: LiveSessionStore, rows: PaceRow[], midGap: number | null): BarRow[] {
  const best = rows[0];
  return rows.map((r, i) => ({
    car: r.car,
    gap: r.gap,
    tone: r.tone,
    value: i === 0 ? "best" : signed(r.gap, 3),
    cells: [{ text: lapText(r.pace) }, { text: lapText(r.mean), quiet: true }, { text: r.deg === null ? "\u2013" : signed(r.deg, 2) }, { text: String(r.n), quiet: true }],
    tip: [
      { label: "Median lap", value: lapText(r.pace), third: "fuel out" },
      { label: "Mean lap", value: lapText(r.mean), third: "fuel out" },
      { label: "To the best", value: signed(r.gap, 3) + " s", third: codeOf(store, best.car) },
      ...(midGap !== null ? [{ label: "To the middle", value: signed(r.gap - midGap, 3) + " s" }] : []),
      { label: "Uncertainty", value: "\u00b1" + r.se.toFixed(3) + " s", third: "1 SE" },
      { label: "Degradation", value: r.deg === null ? "\u2013" : signed(r.deg, 2) + " s/lap" },
      { label: "Clean laps", value: String(r.n), third: "long runs" },
    ],
  }));
}

export function PaceCard(p: CardProps) {
  const { store } = p;
  useLiveVersion(store);
  const { data, loading } = usePace(store);
  const [choice, setChoice] = useState("all");
  const view = useMemo(() => (data ? paceView(store, data, choice) : null), [data, choice, store.metricsTick]);
  if (!view && loading) return <p className="card-spinner" role="status">Working out the pace</p>;
  if (!view || view.rows.length === 0) return <p className="card-empty">Not enough clean laps yet</p>;
  const midGap = view.rows.length > 0 ? median(view.rows.map((r) => r.gap)) : null;
  const only = p.only.length > 0 ? new Set(p.only) : null;
  const rows = paceBars(store, view.rows, midGap).filter((r) => !only || only.has(r.car));
  return (
    <div className="pace-card">
      <div className="board-seg" role="group" aria-label="Compound">
        <button type="button" aria-pressed={choice === "all" || !view.compounds.includes(choice)} title="Every compound, each lap put on the most-run one" onClick={() => setChoice("all")}>All</button>
        {view.compounds.map((c) => (
          <button type="button" key={c} aria-pressed={choice === c} onClick={() => setChoice(c)}>
            <i className="ui-dot" style={{ background: "var(" + (compoundColour(c) ?? "--t2") + ")" }} /> {compoundName(c)}
          </button>
        ))}
      </div>
      <div className="card-sub">{view.sub}</div>
      <RankedBars
        store={store} rows={rows} heads={["Median", "Mean", "Deg/lap", "Laps"]} widths={[64, 64, 44, 30]} valueHead="Gap · s"
        width={p.fit.width} height={p.fit.height - 44} median={midGap} axis={{ unit: "s", text: gapTick }}
        followed={p.followed} setFollowed={p.setFollowed} setFocused={p.setFocused} label="Pace"
      />
    </div>
  );
}
