// The recap of one session: its waiting, working and failed states, then the top, the lead block
// and the sections of its kind. Nothing a document holds can throw out of the page: a panel that
// fails to draw is left out.
import { CountryFlag } from "../sessions/countryFlag";
import { Component, useEffect, useMemo, useSyncExternalStore, type ReactNode } from "react";
import { context, obj, objs, str, type Obj } from "./doc";
import { startDate } from "./format";
import { numberCells } from "./numbers";
import { carPanels } from "./panelsCar";
import { practicePanels, longRuns, MIN_LONG_RUNS } from "./panelsPractice";
import { qualifyingPanels } from "./panelsQuali";
import { racePanels } from "./panelsRace";
import { RecapSource, statusText, type RecapClient } from "./source";
import { FactLine, NumbersRow, Sections, type PanelSpec, type SectionSpec } from "./view";
import "./recap.css";

// "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint" → "Miami Grand Prix", "Sprint".
export function titleOfPath(path: string): { meeting: string; session: string } {
  const pieces = path.split("/").filter(Boolean);
  const clean = (s: string | undefined) => (s ?? "").replace(/^\d{4}-\d{2}-\d{2}_/, "").replace(/_/g, " ");
  return { meeting: clean(pieces[1]), session: clean(pieces[2]) };
}

class Guard extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch() {
    // the panel is left out; the rest of the page stands
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

function safe(fn: () => Record<string, PanelSpec[]> | PanelSpec[]): Record<string, PanelSpec[]> | PanelSpec[] {
  try {
    return fn();
  } catch {
    return {};
  }
}

export function sectionsOf(doc: Obj, client: RecapClient | null, path: string): SectionSpec[] {
  const ctx = context(doc);
  const wrap = (ps: PanelSpec[] | undefined) => (ps ?? []).map((p) => ({ ...p, body: <Guard>{p.body}</Guard> }));
  const out: SectionSpec[] = [];
  const add = (id: string, label: string, ps: PanelSpec[] | undefined) => {
    const panels = wrap(ps);
    if (panels.length > 0) out.push({ id, label, panels });
  };
  const car = obj(doc.car);
  const hasCar = Object.keys(car).length > 0 || objs(doc.traps).length > 0;
  const carPs = hasCar ? (safe(() => carPanels(doc, ctx)) as PanelSpec[]) : [];
  if (ctx.kind === "race") {
    const r = safe(() => racePanels(doc, ctx)) as Record<string, PanelSpec[]>;
    add("pace", "Pace", r.pace);
    add("strategy", "Strategy", r.strategy);
    add("tyres", "Tyres", r.tyres);
    add("positions", "Positions", r.positions);
  } else if (ctx.kind === "qualifying") {
    const r = safe(() => qualifyingPanels(doc, ctx, client, path)) as Record<string, PanelSpec[]>;
    add("result", "Result", r.result);
    add("sectors", "Sectors", r.sectors);
    add("laps", "Laps", r.laps);
  } else if (ctx.kind === "practice") {
    const r = safe(() => practicePanels(doc, ctx)) as Record<string, PanelSpec[]>;
    add("laps", "Laps", r.laps);
    add("programme", "Programme", r.programme);
    if (longRuns(obj(doc.practice)).length >= MIN_LONG_RUNS) add("long", "Long runs", r.long);
  }
  if (Array.isArray(carPs)) add("car", "Car", carPs);
  return out;
}

export interface RecapPageProps {
  client: RecapClient;
  path: string;
  actions?: ReactNode;
  picker?: ReactNode;
}

export function RecapPage({ client, path, actions, picker }: RecapPageProps) {
  const source = useMemo(() => new RecapSource(client, path), [client, path]);
  useEffect(() => {
    source.start();
    return () => source.dispose();
  }, [source]);
  const shown = useSyncExternalStore(source.subscribe, source.get);
  if (shown.kind !== "ready") {
    const title = titleOfPath(path);
    const text = statusText(shown);
    return (
      <div className="recap" data-recap={shown.kind}>
        <header className="recap-top">
          <CountryFlag meeting={title.meeting} size={16} />
          <h1>{title.meeting}</h1>
          <span className="recap-session">{title.session}</span>
          {picker}
          {actions}
        </header>
        <div className="recap-status" role="status">
          {shown.kind !== "failed" ? <span className="app-spinner" aria-hidden="true" /> : null}
          {text !== null ? <span>{text}</span> : null}
          {shown.kind === "failed" ? (
            <>
              <small className="recap-error">{shown.message}</small>
              <button onClick={() => void source.ask()}>Try again</button>
            </>
          ) : null}
        </div>
      </div>
    );
  }
  return <ReadyRecap doc={shown.doc} client={client} path={path} actions={actions} picker={picker} />;
}

export function ReadyRecap({ doc, client, path, actions, picker }: { doc: Obj; client: RecapClient | null; path: string; actions?: ReactNode; picker?: ReactNode }) {
  const view = useMemo(() => {
    const ctx = context(doc);
    let cells: ReturnType<typeof numberCells> = [];
    try {
      cells = numberCells(doc, ctx);
    } catch {
      cells = [];
    }
    return { ctx, cells, sections: sectionsOf(doc, client, path) };
  }, [doc, client, path]);
  const { ctx, cells, sections } = view;
  const title = titleOfPath(path);
  const provisional = doc.provisional === true;
  const date = startDate(doc.start, doc.gmt_offset);
  const laps = ctx.kind === "race" ? obj(doc.race).total_laps : null;
  const facts = objs(doc.facts).map((f) => str(f.text)).filter((t): t is string => t !== null);
  return (
    <div className="recap" data-recap="ready" data-kind={ctx.kind ?? undefined}>
      <header className="recap-top">
        <CountryFlag meeting={str(doc.meeting) ?? title.meeting} size={16} />
        <h1>{str(doc.meeting) ?? title.meeting}</h1>
        <span className="recap-session">{str(doc.session) ?? title.session}</span>
        {date ? <span className="recap-date">{date}</span> : null}
        {str(doc.circuit) ? <span className="recap-circuit">{str(doc.circuit)}</span> : null}
        {typeof laps === "number" && Number.isFinite(laps) ? <span className="recap-laps">{laps} laps</span> : null}
        {provisional ? (
          <span className="recap-tag" title="Made from the live feed as the session ended. F1's archive replaces it once it's out.">
            From the live feed
          </span>
        ) : null}
        {picker}
        {actions}
      </header>
      <Sections
        sections={sections}
        ctx={ctx}
        lead={
          <>
            {facts.map((f, i) => (
              <FactLine key={i} fact={f} ctx={ctx} />
            ))}
            <NumbersRow cells={cells} ctx={ctx} />
          </>
        }
      />
      <footer className="recap-source">{provisional ? "F1 live timing, as recorded live · the archive's version replaces it" : "F1 live timing archive"}</footer>
    </div>
  );
}
