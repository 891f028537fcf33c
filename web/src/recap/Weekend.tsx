// The weekend page: its sessions' lines and, with two ready recaps, the weekend's performance
// and results layers.
import { CountryFlag } from "../sessions/countryFlag";
import { lineStyles, strokeDash } from "../widgets/lines";
import { useEffect, useState } from "react";
import { context, key, num, obj, objs, type Obj } from "./doc";
import { lapTime, plural, shortName, signed, spread } from "./format";
import { isReady, readAnswer, samePath, type RecapClient, type Shown } from "./source";
import { classification } from "./race";
import { longRuns, Slope } from "./panelsPractice";
import { racePanels } from "./panelsRace";
import { Panel, CarText, FactLine, type PanelSpec } from "./view";
import { titleOfPath } from "./RecapPage";
import { scale, Svg, useCard, YAxis } from "./chart";
import { useSize } from "../widgets/size";
import { driverHead, type TipHead, type TipRow } from "../widgets/Tip";
import "./recap.css";

export interface WeekendSession {
  path: string;
  name: string;
  // sessions that did not run carry their note
  note?: string | null;
}

const SHORT: Record<string, string> = {
  "Practice 1": "P1",
  "Practice 2": "P2",
  "Practice 3": "P3",
  Qualifying: "Quali",
  "Sprint Qualifying": "SQ",
  "Sprint Shootout": "SQ",
  Sprint: "Sprint",
  Race: "Race",
};
const short = (name: string) => SHORT[name] ?? name;

// A ready session's result fact.
export function resultFact(doc: Obj): string | null {
  const t = (n: string) => "{" + n + "}";
  if (doc.kind === "race") {
    const cls = classification(obj(doc.race));
    const w = cls.find((c) => c.pos === 1);
    if (!w) return null;
    const second = cls.find((c) => c.pos === 2);
    return t(w.n) + " won" + (second?.gap_s != null ? " by " + second.gap_s.toFixed(1) + " s" : "");
  }
  if (doc.kind === "qualifying") {
    const rs = objs(obj(doc.qualifying).results).sort((a, b) => (num(a.pos) ?? 99) - (num(b.pos) ?? 99));
    const p = rs[0];
    if (!p || key(p.n) === null) return null;
    const q = Array.isArray(p.q) ? p.q.map(num) : [];
    const reached = num(p.reached) ?? q.length;
    return t(key(p.n)!) + " pole, " + lapTime(q[reached - 1]);
  }
  if (doc.kind === "practice") {
    const d = objs(obj(doc.practice).drivers).filter((x) => num(x.best) !== null).sort((a, b) => num(a.best)! - num(b.best)!)[0];
    return d && key(d.n) !== null ? t(key(d.n)!) + " " + lapTime(d.best) : null;
  }
  return null;
}

// Each car's value in a session: the race pace mean, the best qualifying part time, the best
// practice lap.
export function sessionValues(doc: Obj): Map<string, number> {
  const m = new Map<string, number>();
  if (doc.kind === "race") for (const p of objs(obj(doc.race).pace)) key(p.n) !== null && num(p.mean) !== null && m.set(key(p.n)!, num(p.mean)!);
  if (doc.kind === "qualifying")
    for (const r of objs(obj(doc.qualifying).results)) {
      const qs = (Array.isArray(r.q) ? r.q : []).map(num).filter((v): v is number => v !== null);
      if (key(r.n) !== null && qs.length) m.set(key(r.n)!, Math.min(...qs));
    }
  if (doc.kind === "practice") for (const d of objs(obj(doc.practice).drivers)) key(d.n) !== null && num(d.best) !== null && m.set(key(d.n)!, num(d.best)!);
  return m;
}

interface PaceCol {
  name: string;
  kind: unknown;
  gaps: Map<string, number>;
}

// Each session's gap per team (its quicker car) or per driver: the car's value minus the
// session's best.
export function paceColumns(ready: { s: WeekendSession; doc: Obj }[], teams: boolean): PaceCol[] {
  return ready.map(({ s, doc }) => {
    const ctx = context(doc);
    const v = sessionValues(doc);
    const best = Math.min(...v.values());
    const gaps = new Map<string, number>();
    for (const [n, x] of v) {
      const who = teams ? (ctx.drivers.get(n)?.team ?? n) : n;
      const g = x - best;
      if (!gaps.has(who) || g < gaps.get(who)!) gaps.set(who, g);
    }
    return { name: short(s.name), kind: doc.kind, gaps };
  });
}

const mean = (xs: number[]) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : NaN);

// Rows by the mean of the mean qualifying gap and the mean race gap when either ran, else by the
// mean gap; the improvement from the best practice gap (under 5 s) to that value, or from the
// first to the last session with a gap.
export function paceRows(cols: PaceCol[]): { who: string; value: number; improved: number | null; from: string; to: string }[] {
  const qr = cols.some((c) => c.kind === "qualifying" || c.kind === "race");
  const who = [...new Set(cols.flatMap((c) => [...c.gaps.keys()]))];
  const rows = who.map((w) => {
    const of = (k: string) => cols.filter((c) => c.kind === k && c.gaps.has(w)).map((c) => c.gaps.get(w)!);
    const q = of("qualifying");
    const r = of("race");
    const parts = [q, r].filter((x) => x.length > 0).map(mean);
    const value = qr ? mean(parts) : mean(cols.filter((c) => c.gaps.has(w)).map((c) => c.gaps.get(w)!));
    const to = q.length && r.length ? "Quali and Race" : q.length ? "Quali" : r.length ? "Race" : "";
    const prac = of("practice").filter((g) => g <= 5);
    let improved: number | null = null;
    let from = "Practice";
    let toName = to;
    if (prac.length && parts.length) improved = Math.min(...prac) - value;
    else {
      const seen = cols.filter((c) => c.gaps.has(w));
      if (seen.length >= 2) {
        improved = seen[0].gaps.get(w)! - seen[seen.length - 1].gaps.get(w)!;
        from = seen[0].name;
        toName = seen[seen.length - 1].name;
      }
    }
    return { who: w, value, improved, from, to: toName };
  });
  return rows.filter((r) => Number.isFinite(r.value)).sort((a, b) => a.value - b.value);
}

export function paceFacts(ready: { s: WeekendSession; doc: Obj }[]): string[] {
  const out: string[] = [];
  const qr = ready.some((r) => r.doc.kind === "qualifying" || r.doc.kind === "race");
  const teamRows = paceRows(paceColumns(ready, true));
  if (teamRows.length) out.push(`Fastest car: [${teamRows[0].who}], +${teamRows[0].value.toFixed(3)} s, mean gap, ${qr ? "Quali and Race" : "practice"}`);
  const best = (rows: ReturnType<typeof paceRows>) => rows.filter((r) => r.improved !== null && r.improved > 0.02).sort((a, b) => b.improved! - a.improved!)[0];
  const t = best(teamRows);
  if (t) out.push(`Most improved car: [${t.who}], −${t.improved!.toFixed(3)} s, ${t.from} → ${t.to}`);
  const d = best(paceRows(paceColumns(ready, false)));
  if (d) out.push(`Most improved driver: {${d.who}}, −${d.improved!.toFixed(3)} s, ${d.from} → ${d.to}`);
  return out;
}

const gapText = (g: number) => (g < 0.0005 ? "Fastest" : "+" + g.toFixed(3) + " s");

// A row's card: each session it has a gap in, by short name.
export function paceCard(cols: PaceCol[], who: string): TipRow[] {
  return cols.filter((c) => c.gaps.has(who)).map((c) => ({ label: c.name, value: gapText(c.gaps.get(who)!) }));
}

// The chart's gap scale: from 0 ("Fastest", on top) to the largest gap, kept within 0.5–4 s so
// one slow car neither flattens the field nor a close field fills the height.
export const paceTop = (gaps: readonly number[]) => Math.min(4, Math.max(0.5, ...gaps.filter(Number.isFinite)));
export const paceTick = (v: number) => (v === 0 ? "Fastest" : "+" + v + " s");

// Teams in a narrow chart: the usual three-letter names, else the first three letters.
const ABBR: Record<string, string> = {
  "Red Bull Racing": "RBR",
  "Racing Bulls": "RB",
  McLaren: "MCL",
  Mercedes: "MER",
  Ferrari: "FER",
  "Aston Martin": "AMR",
  Alpine: "ALP",
  Williams: "WIL",
  "Haas F1 Team": "HAA",
  Audi: "AUD",
  Cadillac: "CAD",
};
export const teamAbbr = (team: string) => ABBR[team] ?? team.slice(0, 3).toUpperCase();

// End labels 15 px apart for teams, 13 px for drivers, inside the plot.
export const paceLabelY = (ys: readonly number[], teams: boolean, top: number, bottom: number) => spread(ys, teams ? 15 : 13, top, bottom);

function PaceBySession({ ready }: { ready: { s: WeekendSession; doc: Obj }[] }) {
  const [teams, setTeams] = useState(true);
  const [box, size] = useSize<HTMLDivElement>();
  const ctx = context(ready[ready.length - 1].doc);
  const cols = paceColumns(ready, teams);
  const rows = paceRows(cols);
  const driverOf = (n: string) => {
    for (const r of [...ready].reverse()) {
      const d = context(r.doc).drivers.get(n);
      if (d) return d;
    }
    return undefined;
  };
  const narrow = size.width < 480;
  const label = (w: string) => (teams ? (narrow ? teamAbbr(w) : w) : shortName(driverOf(w), w));
  const card = useCard();
  const teamColour = (w: string) => {
    for (const r of [...ready].reverse()) for (const d of context(r.doc).drivers.values()) if (d.team === w && d.colour) return d.colour;
    return undefined;
  };
  const colour = (w: string) => (teams ? teamColour(w) : driverOf(w)?.colour) ?? "#888";
  // the card's head: a team in its colour (from any of its cars), a driver as everywhere else
  const head = (w: string): TipHead => {
    if (!teams) return driverHead(driverOf(w) ?? { tla: w });
    const c = teamColour(w);
    return c ? { name: w, colour: c } : { name: w };
  };
  const W = 640;
  const labelW = narrow ? 44 : teams ? 120 : 56;
  const H = Math.max(180, 40 + rows.length * (teams ? 15 : 13));
  const top = paceTop(cols.flatMap((c) => rows.filter((r) => c.gaps.has(r.who)).map((r) => c.gaps.get(r.who)!)));
  const x = scale(0, Math.max(1, cols.length - 1), 64, W - labelW - 14);
  const xAt = (i: number) => (cols.length === 1 ? 64 : x(i));
  const y = scale(0, top, 14, H - 24);
  const yOf = (g: number) => y(Math.min(top, Math.max(0, g)));
  const lines = rows.map(({ who }) => ({ who, pts: cols.flatMap((c, i) => (c.gaps.has(who) ? [[xAt(i), yOf(c.gaps.get(who)!)] as const] : [])) })).filter((l) => l.pts.length > 0);
  // teammates and close colours (a team's line beside another's) told apart by the line
  const styles = lineStyles(lines.map(({ who }) => ({ driver: who, team: teams ? who : driverOf(who)?.team, colour: colour(who) })));
  // labels spread among those ending in the same session: a car missing from the last one is
  // named where its line stops, without pushing the others
  const labelY = new Array<number>(lines.length);
  for (const end of new Set(lines.map((l) => l.pts[l.pts.length - 1][0]))) {
    const at = lines.flatMap((l, i) => (l.pts[l.pts.length - 1][0] === end ? [i] : []));
    paceLabelY(
      at.map((i) => lines[i].pts[lines[i].pts.length - 1][1]),
      teams,
      8,
      H - 20,
    ).forEach((v, k) => (labelY[at[k]] = v));
  }
  const over = (who: string) => (e: React.MouseEvent) => card.show(e, { head: head(who), rows: paceCard(cols, who) });
  return (
    <>
      <div className="rc-section-facts">
        {paceFacts(ready).map((f) => (
          <FactLine key={f} fact={f} ctx={ctx} />
        ))}
      </div>
      <div className="recap-tools" role="group" aria-label="Show">
        <button aria-pressed={teams} onClick={() => setTeams(true)}>
          Teams
        </button>
        <button aria-pressed={!teams} onClick={() => setTeams(false)}>
          Drivers
        </button>
      </div>
      <div ref={box}>
        <div ref={card.ref} style={{ position: "relative" }} onMouseLeave={card.hide}>
          <Svg w={W} h={H} label="Gap to the fastest car by session">
            <YAxis lo={0} hi={top} y={y} x0={60} x1={W - labelW - 10} fmt={paceTick} />
            <g className="recap-axis">
              {cols.map((c, i) => (
                <text key={i} x={xAt(i)} y={H - 6} textAnchor="middle">
                  {c.name}
                </text>
              ))}
            </g>
            {lines.map(({ who, pts }) => (
              <g key={who} className="rc-pace-line" onMouseMove={over(who)}>
                <polyline points={pts.map(([a, b]) => `${a.toFixed(1)},${b.toFixed(1)}`).join(" ")} fill="none" stroke={colour(who)} strokeWidth={2} strokeDasharray={strokeDash(styles.get(who))} />
                {pts.map(([a, b], k) => (
                  <circle key={k} cx={a} cy={b} r={3} fill={colour(who)} />
                ))}
                {/* a wider invisible stroke so a thin line is easy to hover */}
                <polyline points={pts.map(([a, b]) => `${a.toFixed(1)},${b.toFixed(1)}`).join(" ")} fill="none" stroke="transparent" strokeWidth={10} />
              </g>
            ))}
            {lines.map(({ who, pts }, i) => (
              <text key={who} x={pts[pts.length - 1][0] + 6} y={labelY[i] + 3} className="recap-label" onMouseMove={over(who)}>
                {label(who)}
              </text>
            ))}
          </Svg>
          {card.tip}
        </div>
      </div>
    </>
  );
}

export function weekendPanels(ready: { s: WeekendSession; doc: Obj }[]): { performance: PanelSpec[]; results: PanelSpec[] } {
  const performance: PanelSpec[] = [];
  const results: PanelSpec[] = [];
  performance.push({
    id: "pace-by-session",
    title: "Pace by session",
    headline: null,
    note: `Gap to the fastest car in each session, s, from the team's quicker car. Practice and qualifying: best lap. Race: mean clean lap (race pace). Top = fastest. Practice fuel loads are unknown; qualifying and race are representative. Improvement: best practice gap against the mean of the qualifying and race-pace gaps.`,
    wide: true,
    body: <PaceBySession ready={ready} />,
  });
  const races = ready.filter((r) => r.doc.kind === "race");
  const race = races.filter((r) => r.doc.sprint !== true).at(-1) ?? races.at(-1);
  if (race) {
    const q = ready.filter((r) => r.doc.kind === "qualifying" && (r.doc.sprint === true) === (race.doc.sprint === true)).at(-1);
    const ctx = context(race.doc);
    if (q) {
      const qOrder = objs(obj(q.doc.qualifying).results).sort((a, b) => (num(a.pos) ?? 99) - (num(b.pos) ?? 99)).map((r) => key(r.n) ?? "");
      const rOrder = objs(obj(race.doc.race).pace).map((p) => key(p.n) ?? "");
      const both = rOrder.filter((n) => qOrder.includes(n));
      if (both.length >= 3)
        performance.push({
          id: "quali-race",
          title: "Qualifying against race pace",
          headline: `Best race pace: {${both[0]}}, from P${qOrder.filter((n) => both.includes(n)).indexOf(both[0]) + 1}, qualifying position`,
          note: "Left: qualifying position. Right: race pace position (mean clean lap). Bold = 3 or more positions moved.",
          body: <Slope ctx={ctx} left={qOrder.filter((n) => both.includes(n))} right={both} label="Qualifying place against race-pace place" lt="Qualifying" rt="Race pace" />,
        });
    }
    const fuel = num(obj(race.doc.race).fuel_s_per_lap) ?? 0;
    const degs = objs(obj(race.doc.race).deg).filter((d) => num(d.deg) !== null);
    const prac = ready.filter((r) => r.doc.kind === "practice").flatMap((r) => longRuns(obj(r.doc.practice)));
    const rows = degs
      .map((d) => {
        const runs = prac.filter((r) => r.compound === d.compound && r.slope !== null).map((r) => r.slope!).sort((a, b) => a - b);
        const med = runs.length ? runs[runs.length >> 1] : null;
        return { c: String(d.compound), race: num(d.deg)!, stints: num(d.stints) ?? 0, prac: med === null ? null : med + fuel, runs: runs.length };
      })
      .filter((r) => r.prac !== null);
    if (rows.length > 0) {
      const sumR = rows.reduce((a, b) => a + b.race, 0);
      const sumP = rows.reduce((a, b) => a + b.prac!, 0);
      performance.push({
        id: "deg-weekend",
        title: "Degradation: practice against race",
        headline: sumP !== 0 ? `Race degradation against practice: ${Math.round((100 * sumR) / sumP)}%` : null,
        note: `Median degradation per compound. Practice: long runs, fuel effect (${fuel.toFixed(3)} s/lap) added. Race: stints, fuel-corrected.`,
        body: (
          <table className="recap-table">
            <tbody>
              {rows.map((r) => (
                <tr key={r.c}>
                  <td>{r.c.toLowerCase()}</td>
                  <td>
                    Practice ({r.runs} {plural(r.runs, "run", "runs")}) {signed(r.prac!)}
                  </td>
                  <td>
                    Race ({r.stints} {plural(r.stints, "stint", "stints")}) {signed(r.race)}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ),
      });
    }
    const strat = racePanels(race.doc, context(race.doc)).strategy.find((p) => p.id === "strategy");
    if (strat) results.push({ ...strat, title: race.s.name + ": result and tyre strategy" });
  }
  return { performance, results };
}

export function WeekendPage({ client, path, sessions, onOpen, meeting, circuit }: { client: RecapClient; path: string; sessions: WeekendSession[]; onOpen?: (path: string) => void; meeting?: string; circuit?: string }) {
  const [states, setStates] = useState<Record<string, Shown>>({});
  const ran = sessions.filter((s) => !s.note);
  useEffect(() => {
    let live = true;
    const ask = (p: string) =>
      client.call("recap", { path: p }).then(
        (a) => live && setStates((s) => ({ ...s, [p]: readAnswer(a) })),
        () => live && setStates((s) => ({ ...s, [p]: { kind: "failed", message: "" } })),
      );
    const stop = client.on("recap", (e) => {
      const hit = ran.find((s) => samePath(e?.path, s.path));
      if (!hit) return;
      if (e.state === "ready") void ask(hit.path);
      else setStates((s) => (s[hit.path]?.kind === "ready" ? s : { ...s, [hit.path]: readAnswer({ state: e.state }) }));
    });
    void client.call("subscribe", { events: ["recap"] }).catch(() => null);
    for (const s of ran) void ask(s.path);
    return () => {
      live = false;
      stop();
    };
  }, [client, ran.map((s) => s.path).join("\n")]);
  const ready = ran.flatMap((s) => {
    const st = states[s.path];
    return st?.kind === "ready" && isReady(st.doc) ? [{ s, doc: st.doc }] : [];
  });
  const pending = ran.some((s) => !states[s.path] || ["loading", "queued", "working", "waiting"].includes(states[s.path].kind));
  const first = ready[0]?.doc;
  const ctx = context(first ?? {});
  const panels = ready.length >= 2 ? weekendPanels(ready) : null;
  const title = titleOfPath(path + "/x");
  const name = meeting ?? (title.meeting || (typeof first?.meeting === "string" ? first.meeting : ""));
  return (
    <div className="recap weekend" data-recap="weekend">
      <header className="recap-top">
        <CountryFlag meeting={name} size={16} />
        <h1>{name}</h1>
        <span className="recap-session">Weekend</span>
        {circuit ?? (typeof first?.circuit === "string" ? <span className="recap-circuit">{first.circuit}</span> : null)}
        <span className="recap-count">
          {ran.length} {plural(ran.length, "session", "sessions")} run
        </span>
      </header>
      <ul className="recap-sessions">
        {sessions.map((s) => {
          const st = states[s.path];
          const fact = st?.kind === "ready" ? resultFact(st.doc) : null;
          const c = st?.kind === "ready" ? context(st.doc) : ctx;
          return (
            <li key={s.path}>
              <button disabled={!!s.note} onClick={() => onOpen?.(s.path)}>
                <b>{s.name}</b>{" "}
                {s.note ? <span>{s.note}</span> : fact ? <CarText text={fact} ctx={c} /> : st?.kind === "failed" ? <span>No recap</span> : st && st.kind !== "ready" ? <span>Working out its recap</span> : null}
              </button>
            </li>
          );
        })}
      </ul>
      {panels ? (
        <>
          <section className="recap-section" data-section="performance">
            <h2>Performance</h2>
            <div className="recap-grid">
              {panels.performance.map((p) => (
                <Panel key={p.id} p={p} />
              ))}
            </div>
          </section>
          {panels.results.length ? (
            <section className="recap-section" data-section="results">
              <h2>Results</h2>
              <div className="recap-grid">
                {panels.results.map((p) => (
                  <Panel key={p.id} p={p} />
                ))}
              </div>
            </section>
          ) : null}
        </>
      ) : (
        <p className="recap-status">{pending ? "Working out the weekend from its sessions" : ran.length > 0 ? "The weekend's charts come once two of its sessions have run" : "Nothing has run yet"}</p>
      )}
      <footer className="recap-source">F1 live timing archive · from the weekend's session recaps</footer>
    </div>
  );
}
