// The home screen: the season at a glance from the engine's season document. The next round with
// its circuit, countdown and weekend timeline, its weather, the season strip, the last race, the
// teammates' head to head and the standings, each opening its dialog. Every value of the
// document is read defensively (season.ts), and every name from the engine renders as text.
import { memo, useEffect, useMemo, useState, type ReactNode } from "react";
import type { Route } from "../app/routes";
import { pathNames } from "../app/values";
import { CountryFlag } from "../sessions/countryFlag";
import { NavBar } from "../sessions/NavBar";
import { shortSessionName } from "../sessions/weekends";
import type { ViewPoint, TrackViewLike } from "../track/model";
import { TeamBadge } from "../widgets/TeamBadge";
import type { StorageLike } from "../widgets/favourite";
import { AllDriversDialog, DriverDialog, DuelDialog, HourDialog, TeamDialog } from "./Dialogs";
import { watchSeason, watchTrack, watchWeather, type Caller, type SeasonState } from "./feeds";
import { clockParts, countdown, figures, raceHours, raceSummary, readSessions, sessionState, type TimedSession } from "./nextRound";
import { Relief } from "./Relief";
import { duel, racePath, standingLabels, stripLabel, teamColour, teamName, type Season } from "./season";
import { H2H_KEY, headToHead, liveButton, mostPoints, readMeasure, winsByTeam, type Measure } from "./seasonPanels";
import { ConstructorStandings, DriverStandings } from "./Standings";
import { isDay } from "./sun";
import { WeatherIconView } from "../tables/weatherIconView";
import { tempText, useTempUnit, weatherIconName, weatherWords, type Forecast } from "./weather";
import { WeekendWeather } from "./WeekendWeather";
import "./home.css";
import hero1x from "../assets/hero-1x.webp";
import hero2x from "../assets/hero.webp";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null);
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

const fmt = (o: Intl.DateTimeFormatOptions) => {
  const f = new Intl.DateTimeFormat(undefined, o);
  return (ms: number) => (Number.isFinite(ms) ? f.format(ms) : "–");
};
const timeText = fmt({ hour: "2-digit", minute: "2-digit" });
const dayTime = fmt({ weekday: "short", hour: "2-digit", minute: "2-digit" });
const dateText = fmt({ weekday: "short", day: "numeric", month: "short" });
const dayOf = (d: string | null) => (d ? Date.parse(`${d}T12:00:00Z`) : Number.NaN);

export interface HomeProps {
  client: Caller;
  route: Route;
  navigate: (r: Route, replace?: boolean) => void;
  lastSession: string | null;
  sessions: readonly { path: string; session: string | null; meeting?: string | null; year?: number }[];
  recording: { growing: boolean; meeting: string | null; session: string | null } | null;
  controls?: ReactNode;
  storage?: StorageLike | null;
  now?: () => number;
}

// The clock: once a second, from the given source.
function useNow(now: () => number): number {
  const [t, setT] = useState(now);
  useEffect(() => {
    const id = setInterval(() => setT(now()), 1000);
    return () => clearInterval(id);
  }, [now]);
  return t;
}

export function HomeScreen(p: HomeProps) {
  const [state, setState] = useState<SeasonState>({ kind: "waiting" });
  useEffect(() => watchSeason(p.client, setState), [p.client]);
  const live = liveButton(p.recording);
  return (
    <main className="app-screen home" data-screen="home">
      <header className="app-screen-bar home-bar">
        <NavBar route={p.route} lastSession={p.lastSession} sessions={p.sessions} go={(r) => p.navigate(r)} />
        <h1 className="app-wordmark">
          Trel<b>v</b>ane
        </h1>
        {live && (
          <button type="button" className="live-button" aria-label={live.aria} onClick={() => p.navigate({ kind: "live", path: null })}>
            <i className="home-live-dot" aria-hidden="true" /> Live {live.text}
          </button>
        )}
        {p.controls}
      </header>
      <div className="app-screen-body home-body">
        {state.kind === "in" ? (
          <SeasonView {...p} season={state.season} />
        ) : (
          <div className="home-waiting">
            {state.kind === "waiting" ? (
              <p role="status">
                <span className="app-spinner" aria-hidden="true" />
                Reading the season
              </p>
            ) : (
              <p role="alert" className="home-failed">
                {state.text}
              </p>
            )}
            <OwnSessions sessions={p.sessions} navigate={p.navigate} />
            <Hero />
          </div>
        )}
      </div>
    </main>
  );
}

// The user's own sessions while the season can't be shown (offline, say): each opens its recap.
const OWN_SHOWN = 8;
function OwnSessions(p: { sessions: HomeProps["sessions"]; navigate: HomeProps["navigate"] }) {
  if (p.sessions.length === 0) return null;
  return (
    <nav className="home-own" aria-label="Your sessions">
      <h2>Your sessions</h2>
      <ul>
        {p.sessions.slice(0, OWN_SHOWN).map((x) => {
          const names = pathNames(x.path);
          const text = [x.path.split("/")[0], x.meeting ?? names.meeting, x.session ?? names.session].filter(Boolean).join(" · ");
          return (
            <li key={x.path}>
              <a
                href={"/recap/" + x.path}
                onClick={(e) => {
                  e.preventDefault();
                  p.navigate({ kind: "recap", path: x.path });
                }}
              >
                {text}
              </a>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

// The hero picture, rendered from the map's car model at single and double density.
function Hero() {
  return <img className="hero" src={hero1x} srcSet={`${hero1x} 1x, ${hero2x} 2x`} width={1200} height={525} draggable={false} alt="Trelvane" style={{ maxWidth: "100%", height: "auto" }} />;
}

type Open = { kind: "driver"; code: string } | { kind: "team"; team: string } | { kind: "duel"; team: string } | { kind: "all" } | { kind: "hours"; session: TimedSession } | null;

export function SeasonView(p: HomeProps & { season: Season }) {
  const s = p.season;
  const [open, setOpen] = useState<Open>(null);
  const [forecast, setForecast] = useState<Forecast | null>(null);
  const [unit, setUnit] = useTempUnit();
  const now = useNow(p.now ?? Date.now);
  const next = s.next;
  const nextKey = next ? JSON.stringify([next.round, next.lat, next.lon, next.sessions]) : "";
  useEffect(() => {
    setForecast(null);
    return next ? watchWeather(p.client, next, setForecast) : undefined;
  }, [p.client, nextKey]);
  const sessions = useMemo(() => readSessions(next?.sessions), [nextKey]);
  const lat = next?.lat, lon = next?.lon;
  return (
    <div className="home-grid">
      {next ? <NextRound client={p.client} navigate={p.navigate} recording={p.recording} season={s} next={next} sessions={sessions} now={now} /> : <section className="home-next-round home-empty">No race ahead this season</section>}
      {next && (
        <section className="home-weather">
          <WeekendWeather
            locality={str(next.locality)}
            lat={lat}
            lon={lon}
            sessions={sessions}
            forecast={forecast}
            unit={unit}
            setUnit={setUnit}
            now={now}
            timeText={timeText}
            dayTime={dayTime}
            onSession={(x) => setOpen({ kind: "hours", session: x })}
            live={p.recording?.growing === true || sessions.some((x) => sessionState(x, now) === "live")}
          />
          <RaceAhead sessions={sessions} forecast={forecast} lat={lat} lon={lon} />
        </section>
      )}
      <SeasonPanels season={s} navigate={p.navigate} storage={p.storage ?? null} setOpen={setOpen} />
      {open?.kind === "driver" && <DriverDialog season={s} code={open.code} onClose={() => setOpen(null)} />}
      {open?.kind === "team" && <TeamDialog season={s} team={open.team} onClose={() => setOpen(null)} />}
      {open?.kind === "duel" && <DuelDialog season={s} team={open.team} onClose={() => setOpen(null)} />}
      {open?.kind === "all" && <AllDriversDialog season={s} onOpen={(code) => setOpen({ kind: "driver", code })} onClose={() => setOpen(null)} />}
      {open?.kind === "hours" && forecast && next && (
        <HourDialog
          session={open.session}
          forecast={forecast}
          unit={unit}
          circuit={str(next.circuit)}
          locality={str(next.locality)}
          dayTime={dayTime}
          timeText={timeText}
          dayAt={(ms) => isDay(ms, lat, lon)}
          onClose={() => setOpen(null)}
        />
      )}
    </div>
  );
}

// The panels that change only with the season: kept out of the clock's second-by-second redraw.
const SeasonPanels = memo(function SeasonPanels({ season: s, navigate, storage, setOpen }: { season: Season; navigate: HomeProps["navigate"]; storage: StorageLike | null; setOpen: (o: Open) => void }) {
  return (
    <>
      <SeasonStrip season={s} onRecap={(path) => navigate({ kind: "recap", path })} />
      <LastRace season={s} onRecap={(path) => navigate({ kind: "recap", path })} />
      <Teammates season={s} storage={storage} onOpen={(team) => setOpen({ kind: "duel", team })} />
      <DriverStandings season={s} onOpen={(code) => setOpen({ kind: "driver", code })} onAll={() => setOpen({ kind: "all" })} />
      <ConstructorStandings season={s} onOpen={(team) => setOpen({ kind: "team", team })} />
    </>
  );
});

// The drawn circuit's lap in km: its 3D path length.
function pathKm(points: readonly ViewPoint[]): number | null {
  if (points.length < 2) return null;
  let m = 0;
  for (let i = 0; i < points.length; i++) {
    const a = points[i]!, b = points[(i + 1) % points.length]!;
    m += Math.hypot(b[0]! - a[0]!, b[1]! - a[1]!, b[2]! - a[2]!);
  }
  return m / 1000;
}

// The drawn circuit's turns: the largest turn number its corners name ("turns" such as "4" or
// "4-5"), else the number of corners.
export function drawnTurns(view: TrackViewLike | null): { label: "Turns" | "Corners"; value: number } | null {
  const corners = Array.isArray((view as { corners?: unknown } | null)?.corners) ? ((view as { corners: unknown[] }).corners) : [];
  if (corners.length === 0) return null;
  let top = 0;
  for (const c of corners) {
    const turns = (c as { turns?: unknown } | null)?.turns;
    for (const m of typeof turns === "string" ? turns.matchAll(/\d+/g) : []) top = Math.max(top, Number(m[0]));
  }
  return top > 0 ? { label: "Turns", value: top } : { label: "Corners", value: corners.length };
}

interface NextProps {
  client: Caller;
  navigate: HomeProps["navigate"];
  recording: HomeProps["recording"];
  season: Season;
  next: Obj;
  sessions: TimedSession[];
  now: number;
}

function NextRound(p: NextProps) {
  const { next, sessions, now } = p;
  const [track, setTrack] = useState<{ points: ViewPoint[]; view: TrackViewLike } | null>(null);
  const name = str(next.name);
  const date = typeof next.date === "string" ? next.date.slice(0, 10) : null;
  const path = racePath(name, date);
  const circuitKey = num(next.circuit_key);
  useEffect(() => {
    setTrack(null);
    if (!path) return;
    return watchTrack(p.client, circuitKey !== null ? { path, circuit: String(circuitKey) } : { path }, setTrack);
  }, [p.client, path, circuitKey]);
  const states = sessions.map((x) => sessionState(x, now));
  const liveNow = p.recording?.growing === true || states.includes("live");
  const cd = countdown(sessions, now, date);
  const fig = figures(next, track ? pathKm(track.points) : null);
  const given = num(next.turns);
  const turns = given !== null ? { label: "Turns" as const, value: given } : drawnTurns(track?.view ?? null);
  const rec = obj(next.record);
  const winner = obj(next.last_winner);
  const round = num(next.round);
  const country = str(next.country);
  const nextIdx = states.findIndex((x) => x !== "done");
  const liveIdx = states.indexOf("live");
  const reach = liveIdx >= 0 ? liveIdx : nextIdx < 0 ? sessions.length - 1 : nextIdx;
  const progress = sessions.length > 1 ? Math.max(0, reach) / (sessions.length - 1) : 0;
  const reliefLabel = [str(next.circuit), turns ? `${turns.value} ${turns.label.toLowerCase()}` : null, fig.lap !== "–" ? fig.lap : null].filter(Boolean).join(", ");
  return (
    <section className="home-next-round" aria-label="Next round" data-live={liveNow || undefined}>
      <header className="home-nr-head">
        <span className="home-nr-kind">{liveNow ? "Live" : "Next"}</span> · R{round ?? "–"} / {p.season.rounds}
        <CountryFlag meeting={name} size={20} />
        <span>{country}</span>
        {liveNow && (
          <button type="button" className="home-chip go-live" onClick={() => p.navigate({ kind: "live", path: null })}>
            Go live
          </button>
        )}
      </header>
      <h2 className="home-nr-title">{name.replace(/ Grand Prix$/, "")} GP</h2>
      <p className="home-nr-circuit">
        {str(next.circuit)} · {str(next.locality)}
      </p>
      {winner && (
        <p className="home-nr-winner">
          {`${str(winner.first)} ${str(winner.last)}`.trim() || str(winner.code)} <small>{num(winner.year) ?? ""} winner</small>
          <TeamBadge team={str(winner.team)} colour={teamColour(p.season, str(winner.team))} size={14} /> {teamName(p.season, str(winner.team))}
        </p>
      )}
      <dl className="home-nr-figures">
        <dt>Lap</dt>
        <dd>{fig.lap}</dd>
        <dt>Laps</dt>
        <dd>{fig.laps}</dd>
        <dt>Distance</dt>
        <dd>{fig.distance}</dd>
        <dt>{turns?.label ?? "Turns"}</dt>
        <dd>{turns ? turns.value : "–"}</dd>
        <dt>Record</dt>
        <dd>{rec ? `${str(rec.time)} ${str(rec.code) || `${str(rec.first)} ${str(rec.last)}`.trim()} · ${num(rec.year) ?? ""}`.trim() : "–"}</dd>
      </dl>
      {track ? <Relief points={track.points} label={reliefLabel} /> : <p className="home-no-map">No map of this circuit yet</p>}
      <div className="home-countdown" aria-live="off">
        {cd.kind === "live" && (
          <p>
            <b>{cd.session.name} · live</b> ends {dayTime(cd.ends)}
          </p>
        )}
        {cd.kind === "next" && (
          <p>
            <b>{cd.session.name}</b> {dayTime(cd.session.start)}
          </p>
        )}
        {cd.kind === "race" && <p>{dateText(dayOf(cd.date))}</p>}
        {cd.kind !== "race" && (
          <div className="home-clock">
            {clockParts(cd.left).map((x) => (
              <span key={x.label}>
                <b className="ui-num">{x.value}</b> <small>{x.label}</small>
              </span>
            ))}
          </div>
        )}
      </div>
      <ol className="home-timeline" style={{ ["--progress" as string]: progress }}>
        {sessions.map((x, i) => (
          <li key={`${x.name}-${x.start}`} className={["home-" + states[i], i === nextIdx && states[i] === "later" ? "home-next" : ""].filter(Boolean).join(" ")}>
            <span className="home-node" aria-hidden="true" />
            <b>{shortSessionName(x.name)}</b>
            <small>{states[i] === "live" ? "Live" : dayTime(x.start)}</small>
          </li>
        ))}
      </ol>
    </section>
  );
}

function RaceAhead({ sessions, forecast, lat, lon }: { sessions: TimedSession[]; forecast: Forecast | null; lat: unknown; lon: unknown }) {
  const [unit] = useTempUnit();
  const race = sessions.find((x) => x.name === "Race");
  if (!race || !forecast) return null;
  const strip = raceHours(forecast.hours, race.start);
  if (strip.length === 0) return null;
  const sum = raceSummary(strip);
  const air = sum.air ? (tempText(sum.air[0], unit) === tempText(sum.air[1], unit) ? tempText(sum.air[0], unit) : `${tempText(sum.air[0], unit)}–${tempText(sum.air[1], unit)}`) : "–";
  return (
    <section className="race-ahead" aria-label="Race hour by hour">
      <h3>
        Race · {dayTime(race.start)} <small>Hour by hour</small>
      </h3>
      <ol className="home-race-hours">
        {strip.map(({ hour: h, race: r }) => (
          <li key={h.t} className={r ? "home-race" : undefined} title={`${timeText(h.t)}${r ? " · the race" : ""}\n${weatherWords(h.code)} · ${tempText(h.temp, unit)} · ${h.rain ?? "–"}% rain · ${h.wind ?? "–"} km/h`}>
            <span>{timeText(h.t)}</span>
            {h.code !== null ? <WeatherIconView code={h.code} day={isDay(h.t, lat, lon)} size={28} live={false} nameOf={weatherIconName} /> : <span aria-hidden="true">–</span>}
            <b>{tempText(h.temp, unit)}</b>
            <small>{h.rain === null ? "–" : `${Math.round(h.rain)}%`}</small>
          </li>
        ))}
      </ol>
      <dl className="home-race-summary">
        <dt>The race</dt>
        <dd title="The air while the race runs">{air}</dd>
        <dd title="The worst chance of rain while it runs">{sum.rain === null ? "–" : `${Math.round(sum.rain)}%`}</dd>
        <dd title="The rain forecast to fall while it runs">{sum.mm === null ? "–" : `${sum.mm.toFixed(1)} mm`}</dd>
        <dd title="The strongest gust while it runs">{sum.gust === null ? "–" : `${Math.round(sum.gust)} km/h`}</dd>
      </dl>
    </section>
  );
}

// A round's driver team: the one he drove for that round, else his current one.
const teamAt = (s: Season, round: number, code: string) =>
  s.sheets.find((sh) => sh.round === round)?.entries.find((e) => e.code === code)?.team ?? s.drivers.find((d) => d.code === code)?.team ?? "";
const driverName = (s: Season, code: string) => {
  const d = s.drivers.find((x) => x.code === code);
  return d ? `${d.first} ${d.last}`.trim() || code : code;
};

function SeasonStrip({ season: s, onRecap }: { season: Season; onRecap: (path: string) => void }) {
  const [hot, setHot] = useState<string | null>(null);
  const nextRound = num(s.next?.round);
  const wins = winsByTeam(s);
  return (
    <section className="season-strip" aria-label={`Season ${s.year ?? ""}`}>
      <h2>
        Season {s.year ?? ""} <small>{s.run} / {s.rounds}</small>
      </h2>
      <div className="home-strip" data-hot={hot ?? undefined}>
        {s.calendar.map((r) => {
          const run = r.round <= s.run;
          const isNext = r.round === nextRound;
          const teams = r.podium.map((c) => teamAt(s, r.round, c));
          const tip = run
            ? [...r.podium.map((c, i) => `P${i + 1} ${driverName(s, c)}`), r.pole ? `Pole ${driverName(s, r.pole)}` : null].filter(Boolean).join("\n")
            : `Circuit ${r.circuit}\nTown ${r.locality}\n${isNext ? "Next race" : "Race"} ${r.date ? dateText(dayOf(r.date)) : "–"}`;
          return (
            <button
              key={r.round}
              type="button"
              className={run ? "home-run" : isNext ? "home-next" : "home-later"}
              aria-label={stripLabel(r, isNext, (c) => driverName(s, c))}
              title={tip}
              onClick={() => {
                const path = run ? racePath(r.name, r.date) : null;
                if (path) onRecap(path);
              }}
            >
              {teams.map((t, i) => (
                <i key={i} style={{ background: teamColour(s, t), opacity: hot && hot !== t ? 0.2 : 1 }} />
              ))}
              <small>{r.round}</small>
            </button>
          );
        })}
      </div>
      {wins.length > 0 && (
        <p className="home-wins">
          Wins{" "}
          {wins.map((w) => {
            const podiums = s.calendar.reduce((a, r) => a + r.podium.filter((c) => teamAt(s, r.round, c) === w.team).length, 0);
            const points = s.constructors.find((c) => c.team === w.team)?.points ?? 0;
            const at = s.calendar.filter((r) => r.winner && teamAt(s, r.round, r.winner) === w.team).map((r) => r.name);
            return (
              <span
                key={w.team}
                className="win"
                tabIndex={0}
                onMouseEnter={() => setHot(w.team)}
                onMouseLeave={() => setHot(null)}
                onFocus={() => setHot(w.team)}
                onBlur={() => setHot(null)}
                title={`${teamName(s, w.team)}\nWins ${w.wins}\nPodiums ${podiums}\nPoints ${points}\nWon at ${at.join(", ")}`}
              >
                <TeamBadge team={w.team} colour={teamColour(s, w.team)} size={12} /> {w.wins}
              </span>
            );
          })}
        </p>
      )}
    </section>
  );
}

function LastRace({ season: s, onRecap }: { season: Season; onRecap: (path: string) => void }) {
  const last = s.last;
  const round = num(last?.round);
  const results = (Array.isArray(last?.results) ? (last!.results as unknown[]) : []).map(obj).filter((x): x is Obj => x !== null);
  if (round === null || results.length === 0) return null;
  const r = s.calendar.find((c) => c.round === round);
  const podium = results.filter((x) => [1, 2, 3].includes(num(x.pos) ?? 0)).sort((a, b) => num(a.pos)! - num(b.pos)!);
  const fastest = obj(last?.fastest);
  const most = mostPoints(last);
  const labels = standingLabels(s.drivers);
  const aria = "The podium: " + podium.map((x) => `P${num(x.pos)} ${driverName(s, str(x.code))}`).join(", ");
  return (
    <section className="home-last-race" aria-label="Last race">
      <header>
        Last race · R{round} <CountryFlag meeting={r?.name} size={16} /> {r?.date ? dateText(dayOf(r.date)) : ""}
      </header>
      <h2>
        {r && racePath(r.name, r.date) ? (
          <a
            href={`/recap/${racePath(r.name, r.date)!.split("/").map(encodeURIComponent).join("/")}`}
            title="Its recap"
            onClick={(e) => {
              if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
              e.preventDefault();
              onRecap(racePath(r.name, r.date)!);
            }}
          >
            {r.name.replace(/ Grand Prix$/, "")} GP
          </a>
        ) : (
          `${(r?.name ?? "").replace(/ Grand Prix$/, "")} GP`
        )}
      </h2>
      <p className="home-sub">
        {r?.circuit} · {r?.locality}
      </p>
      <ol className="home-podium" aria-label={aria}>
        {podium.map((x) => {
          const code = str(x.code);
          const team = str(x.team);
          const pos = num(x.pos)!;
          const grid = num(x.grid);
          const di = s.drivers.findIndex((d) => d.code === code);
          const moved = grid !== null && grid > 0 ? grid - pos : null;
          const tip = [
            pos === 1 ? `Race time ${str(x.gap)}` : `Behind ${str(x.gap)}`,
            grid !== null ? `Started P${grid}${moved ? ` (${moved > 0 ? "+" : "−"}${Math.abs(moved)})` : ""}` : null,
            `Points +${num(x.points) ?? 0}`,
            di >= 0 ? `Championship P${labels[di]!.replace(/^=/, "=")} · ${s.drivers[di]!.points} pts` : null,
          ].filter(Boolean).join("\n");
          return (
            <li key={code} style={{ ["--team" as string]: teamColour(s, team) }} title={tip}>
              <span className="pos">P{pos}</span>
              <TeamBadge team={team} colour={teamColour(s, team)} size={16} />
              <b>{driverName(s, code)}</b>
            </li>
          );
        })}
      </ol>
      <dl className="home-last-facts">
        {fastest && (
          <>
            <dt>Fastest lap</dt>
            <dd>
              {driverName(s, str(fastest.code))} {str(fastest.time)}
            </dd>
          </>
        )}
        {most && (
          <>
            <dt>Most points</dt>
            <dd>
              {teamName(s, most.team)} {most.points} pts
            </dd>
          </>
        )}
      </dl>
    </section>
  );
}

const MEASURE_NAMES: [Measure, string][] = [["quali", "Quali"], ["race", "Race"], ["points", "Points"], ["podiums", "Podiums"]];

// The chosen measure, kept in storage and shared between windows through it.
function useMeasure(storage: StorageLike | null): [Measure, (m: Measure) => void] {
  const [m, setM] = useState<Measure>(() => readMeasure(storage));
  return [
    m,
    (v) => {
      setM(v);
      try {
        storage?.setItem(H2H_KEY, v);
      } catch {
        // kept for this window
      }
    },
  ];
}

function Teammates({ season: s, storage, onOpen }: { season: Season; storage: StorageLike | null; onOpen: (team: string) => void }) {
  const [measure, setMeasure] = useMeasure(storage);
  const [menu, setMenu] = useState(false);
  // every measure's rows and each team's duel once per season, not once per row
  const tables = useMemo(() => {
    const by = (m: Measure) => new Map(headToHead(s, m).map((r) => [r.team, r]));
    const all = { quali: by("quali"), race: by("race"), points: by("points"), podiums: by("podiums") };
    const gaps = new Map([...all.quali.values()].map((r) => [r.team, duel(s, r.team, r.a, r.b).gap]));
    return { all, gaps };
  }, [s]);
  if (s.sheets.length === 0) return <section className="home-teammates spare" aria-hidden="true" />;
  const rows = [...tables.all[measure].values()];
  return (
    <section className="home-teammates" aria-label="Teammates">
      <header>
        <h2>Teammates</h2>
        <button type="button" title="What the head to head counts" aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          {MEASURE_NAMES.find(([k]) => k === measure)![1]}
        </button>
        {menu && (
          <div role="menu" aria-label="Head to head by" className="home-menu">
            {MEASURE_NAMES.map(([k, label]) => (
              <button
                key={k}
                type="button"
                role="menuitemradio"
                aria-checked={k === measure}
                onClick={() => {
                  setMeasure(k);
                  setMenu(false);
                }}
              >
                {label}
              </button>
            ))}
          </div>
        )}
      </header>
      <ol>
        {rows.map((r) => {
          const dp = (c: string) => s.drivers.find((d) => d.code === c)?.points ?? 0;
          const quali = tables.all.quali.get(r.team)!;
          const race = tables.all.race.get(r.team)!;
          const pods = tables.all.podiums.get(r.team)!;
          const gap = tables.gaps.get(r.team) ?? null;
          const pace = gap === null || gap === 0 ? "" : `\nQuali pace ${gap < 0 ? r.a : r.b} by ${Math.abs(gap).toFixed(3)}s`;
          return (
            <li key={r.team}>
              <button
                type="button"
                style={{ ["--team" as string]: teamColour(s, r.team) }}
                title={`${teamName(s, r.team)}\n${r.a} ${dp(r.a)} pts · ${r.b} ${dp(r.b)} pts\nQuali ${quali.score.join("–")}\nRace ${race.score.join("–")}\nPodiums ${pods.score.join("–")}${pace}`}
                onClick={() => onOpen(r.team)}
              >
                <TeamBadge team={r.team} colour={teamColour(s, r.team)} size={12} />
                <span className={r.leader === 0 ? "home-lead" : undefined}>{r.a}</span>
                <b className="ui-num">{r.score[0]}</b>
                <b className="ui-num">{r.score[1]}</b>
                <span className={r.leader === 1 ? "home-lead" : undefined}>{r.b}</span>
              </button>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
