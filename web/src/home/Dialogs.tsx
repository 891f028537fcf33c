// The home screen's dialogs: a driver, a team, two teammates' duel, every driver, and a session's
// weather hour by hour; and the points-by-round chart the driver and team dialogs share. Each
// closes with Escape or its close button and keeps the focus inside while open.
import { useEffect, useRef, type ReactNode } from "react";
import { CountryFlag } from "../sessions/countryFlag";
import { TeamBadge } from "../widgets/TeamBadge";
import { dialogHours, sessionEnd, type TimedSession } from "./nextRound";
import {
  chartPoint, duel, spreadLabels, standingLabels, teamColour, teamName, teamPair, type Season,
} from "./season";
import { driverCells, gapTitle } from "./seasonPanels";
import { WeatherIconView } from "../tables/weatherIconView";
import { tempIn, weatherIconName, weatherWords, type Forecast, type TempUnit } from "./weather";

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function Dialog({ title, label, onClose, children, className }: { title: ReactNode; label: string; onClose: () => void; children: ReactNode; className?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  // focus leaves the dialog before it goes, so a tip shown for its focused button closes with it
  const close = () => {
    const el = document.activeElement;
    if (el instanceof HTMLElement && ref.current?.contains(el)) el.blur();
    onClose();
  };
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => before?.focus?.();
  }, []);
  return (
    <div className="home-dialog-shade" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div
        ref={ref}
        className={`home-dialog ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            close();
            return;
          }
          if (e.key !== "Tab" || !ref.current) return;
          const all = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute("disabled"));
          if (all.length === 0) return;
          const first = all[0]!, last = all[all.length - 1]!;
          if (e.shiftKey && document.activeElement === first) {
            e.preventDefault();
            last.focus();
          } else if (!e.shiftKey && document.activeElement === last) {
            e.preventDefault();
            first.focus();
          }
        }}
      >
        <header className="home-dialog-head">
          <div className="home-dialog-title">{title}</div>
          <button type="button" className="home-dialog-close" title="Close (Esc)" aria-label="Close (Esc)" onClick={close}>
            ×
          </button>
        </header>
        <div className="dialog-body">{children}</div>
      </div>
    </div>
  );
}

export interface ChartLine { label: string; colour: string; trail: readonly number[]; lead?: boolean }

// 720 × 150 of cumulative points: round i of n = max(2, rounds run) across, points up.
export function PointsChart({ lines, run }: { lines: ChartLine[]; run: number }) {
  const max = Math.max(1, ...lines.flatMap((l) => l.trail));
  const n = Math.max(2, run);
  const ticks = [...new Set([1, 5, 10, 15, run].filter((r) => r >= 1 && r <= run))];
  const ends = lines.map((l) => chartPoint(Math.max(0, l.trail.length - 1), l.trail[l.trail.length - 1] ?? 0, run, max)[1]);
  const spread = spreadLabels(ends);
  const ordered = [...lines].sort((a, b) => Number(!!a.lead) - Number(!!b.lead)); // the lead drawn last, on top
  return (
    <svg className="home-points-chart" viewBox="0 0 720 150" width={720} height={150} role="img" aria-label="Points, round by round">
      {ticks.map((r) => {
        const [x] = chartPoint(r - 1, 0, n, max);
        return (
          <text key={r} x={x} y={146} className="tick" textAnchor="middle">
            R{r}
          </text>
        );
      })}
      {ordered.map((l) => (
        <polyline
          key={l.label}
          fill="none"
          stroke={l.colour}
          strokeWidth={l.lead ? 2.5 : 1.5}
          opacity={l.lead ? 1 : 0.55}
          points={l.trail.map((p, i) => chartPoint(i, p, run, max).map((v) => v.toFixed(1)).join(",")).join(" ")}
        />
      ))}
      {lines.map((l, i) => (
        <text key={l.label} x={8 + 562 + 8} y={spread[i]! + 4} className="home-end" fill={l.colour}>
          {l.label} {l.trail[l.trail.length - 1] ?? 0}
        </text>
      ))}
    </svg>
  );
}

function Cell({ label, value, title }: { label: string; value: ReactNode; title?: string }) {
  return (
    <div className="home-dialog-cell" title={title}>
      <span className="home-dialog-cell-label">{label}</span>
      <b className="dialog-cell-value">{value}</b>
    </div>
  );
}

const ordinal = (label: string) => `P${label.replace(/^=/, "=")}`;

export function DriverDialog({ season: s, code, onClose }: { season: Season; code: string; onClose: () => void }) {
  const i = s.drivers.findIndex((d) => d.code === code);
  const d = s.drivers[i];
  if (!d) return null;
  const cells = driverCells(s, code)!;
  const labels = standingLabels(s.drivers);
  const pair = teamPair(s, d.team);
  const mate = pair ? s.drivers.find((x) => x.code === (pair[0] === code ? pair[1] : pair[0])) : s.drivers.find((x) => x.team === d.team && x.code !== code);
  const other = i === 0 ? s.drivers[1] : s.drivers[0];
  const full = `${d.first} ${d.last}`.trim() || d.code;
  const colour = teamColour(s, d.team);
  return (
    <Dialog
      label={full}
      onClose={onClose}
      title={
        <>
          <b className="home-code" style={{ color: colour }}>{d.code}</b> {full} · {teamName(s, d.team)}
          <small>
            {ordinal(labels[i]!)} · {d.points} pts
          </small>
        </>
      }
    >
      <div className="home-dialog-cells">
        <Cell label="Wins" value={d.wins} />
        <Cell label="Podiums" value={d.podiums} />
        <Cell label="Poles" value={d.poles} />
        {cells.lead !== null ? <Cell label="Lead" value={cells.lead} /> : <Cell label="To the lead" value={cells.toLead} />}
        <Cell label="Recent podiums" value={cells.recentPodiums} />
      </div>
      <h3>Last five</h3>
      <div className="home-chips">
        {d.form.map((f, k) => (
          <span key={k} className={`home-chip${f === 1 ? " home-won" : typeof f === "string" ? " home-chip-out" : ""}`}>
            {f === null ? "–" : typeof f === "number" ? `P${f}` : f}
          </span>
        ))}
      </div>
      <h3>Points, round by round</h3>
      <PointsChart
        run={s.run}
        lines={[
          { label: d.code, colour, trail: d.trail, lead: true },
          ...(other ? [{ label: other.code, colour: teamColour(s, other.team), trail: other.trail }] : []),
        ]}
      />
      {mate && (
        <>
          <h3>Teammate</h3>
          <p className="teammate">
            {d.code} {d.points} pts · {mate.code} {mate.points} pts
          </p>
        </>
      )}
    </Dialog>
  );
}

export function TeamDialog({ season: s, team, onClose }: { season: Season; team: string; onClose: () => void }) {
  const i = s.constructors.findIndex((c) => c.team === team);
  const c = s.constructors[i];
  if (!c) return null;
  const labels = standingLabels(s.constructors);
  const name = teamName(s, team);
  const colour = teamColour(s, team);
  const drivers = s.drivers.filter((d) => d.team === team);
  const podiums = drivers.reduce((a, d) => a + d.podiums, 0);
  const poles = drivers.reduce((a, d) => a + d.poles, 0);
  const lead = i === 0 ? `+${c.points - (s.constructors[1]?.points ?? 0)}` : null;
  const other = i === 0 ? s.constructors[1] : s.constructors[0];
  return (
    <Dialog
      label={name}
      onClose={onClose}
      title={
        <>
          <TeamBadge team={team} colour={colour} size={18} /> {name}
          <small>
            {drivers.map((d) => d.code).join(" · ")} · {ordinal(labels[i]!)} · {c.points} pts
          </small>
        </>
      }
    >
      <div className="home-dialog-cells">
        <Cell label="Wins" value={c.wins} />
        <Cell label="Podiums" value={podiums} />
        <Cell label="Poles" value={poles} />
        {lead !== null ? <Cell label="Lead" value={lead} /> : <Cell label="To the lead" value={`−${(s.constructors[0]?.points ?? 0) - c.points}`} />}
      </div>
      <h3>Drivers</h3>
      <ul className="home-plain">
        {drivers.map((d) => (
          <li key={d.code}>
            {d.code} {`${d.first} ${d.last}`.trim()} · {d.points} pts
          </li>
        ))}
      </ul>
      <h3>Points, round by round</h3>
      <PointsChart
        run={s.run}
        lines={[
          { label: name, colour, trail: c.trail, lead: true },
          ...(other ? [{ label: teamName(s, other.team), colour: teamColour(s, other.team), trail: other.trail }] : []),
        ]}
      />
    </Dialog>
  );
}

// A duel row's result: a number beats a status, a status beats nothing.
const rank = (v: number | string | null): number => (typeof v === "number" ? v : typeof v === "string" ? 1000 : 2000);
const resultText = (v: number | string | null, prefix = "P") => (v === null ? "–" : typeof v === "number" ? `${prefix}${v}` : v);

export function DuelDialog({ season: s, team, onClose }: { season: Season; team: string; onClose: () => void }) {
  const pair = teamPair(s, team);
  if (!pair) return null;
  const [a, b] = pair;
  const d = duel(s, team, a, b);
  const nameOf = (c: string) => {
    const x = s.drivers.find((y) => y.code === c);
    return x ? `${x.first} ${x.last}`.trim() || c : c;
  };
  const pts = (c: string) => s.drivers.find((x) => x.code === c)?.points ?? 0;
  const roundName = (n: number) => s.calendar.find((r) => r.round === n)?.name ?? `Round ${n}`;
  const gap = d.gap === null ? "–" : `${d.gap > 0 ? "+" : d.gap < 0 ? "−" : ""}${Math.abs(d.gap).toFixed(3)}s`;
  const half = Math.ceil(d.rows.length / 2);
  const cols = [d.rows.slice(0, half), d.rows.slice(half)];
  const name = teamName(s, team);
  return (
    <Dialog label={`${name}: teammates`} onClose={onClose} title={<>{name}: teammates <small>{a} · {b}</small></>}>
      <div className="home-dialog-cells">
        <Cell label="Quali" value={`${d.quali[0]}–${d.quali[1]}`} />
        <Cell label="Race" value={`${d.race[0]}–${d.race[1]}`} />
        <Cell label="Points" value={`${pts(a)}–${pts(b)}`} />
        <Cell label="Gap" value={gap} title={gapTitle(nameOf(a), nameOf(b))} />
      </div>
      <h3>Round by round</h3>
      <div className="home-duel-cols">
        {cols.map((rows, k) => (
          <table key={k} className="home-duel">
            <thead>
              <tr>
                <th>Round</th>
                <th>Q {a}</th>
                <th>Q {b}</th>
                <th>R {a}</th>
                <th>R {b}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => {
                const qa = rank(r.qa), qb = rank(r.qb), ra = rank(r.ra), rb = rank(r.rb);
                return (
                  <tr key={r.round}>
                    <td>
                      <CountryFlag meeting={roundName(r.round)} size={14} /> {roundName(r.round)}
                    </td>
                    <td className={qa < qb ? "home-better" : undefined}>{resultText(r.qa)}</td>
                    <td className={qb < qa ? "home-better" : undefined}>{resultText(r.qb)}</td>
                    <td className={ra < rb ? "home-better" : undefined}>{resultText(r.ra)}</td>
                    <td className={rb < ra ? "home-better" : undefined}>{resultText(r.rb)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        ))}
      </div>
    </Dialog>
  );
}

export function AllDriversDialog({ season: s, onOpen, onClose }: { season: Season; onOpen: (code: string) => void; onClose: () => void }) {
  const labels = standingLabels(s.drivers);
  const half = Math.ceil(s.drivers.length / 2);
  const cols = [s.drivers.slice(0, half), s.drivers.slice(half)];
  return (
    <Dialog label="Drivers' standings" onClose={onClose} title={<>Drivers' standings <small>{s.drivers.length} drivers</small></>}>
      <div className="home-all-drivers">
        {cols.map((col, k) => (
          <ol key={k}>
            {col.map((d, j) => (
              <li key={d.code}>
                <button type="button" onClick={() => onOpen(d.code)}>
                  <span className="pos">{labels[k * half + j]}</span> <TeamBadge team={d.team} colour={teamColour(s, d.team)} size={12} />{" "}
                  <span title={`${d.first} ${d.last}`.trim()}>{d.last || d.code}</span> <span className="pts">{d.points}</span>
                </button>
              </li>
            ))}
          </ol>
        ))}
      </div>
    </Dialog>
  );
}

export function HourDialog({ session, forecast, unit, circuit, locality, dayTime, timeText, dayAt, onClose }: {
  session: TimedSession; forecast: Forecast; unit: TempUnit; circuit: string; locality: string; dayAt: (ms: number) => boolean;
  dayTime: (ms: number) => string; timeText: (ms: number) => string; onClose: () => void;
}) {
  const rows = dialogHours(forecast.hours, session);
  const n = (v: number | null, suffix = "") => (v === null ? "–" : `${Math.round(v)}${suffix}`);
  return (
    <Dialog label={`${session.name} weather`} onClose={onClose} title={<>{session.name} weather</>}>
      <p className="hour-head">
        <b>{session.name}</b> {dayTime(session.start)}–{timeText(sessionEnd(session))} · {circuit}, {locality}
      </p>
      <table className="home-hours">
        <thead>
          <tr>
            <th>Hour</th>
            <th aria-label="Sky" />
            <th />
            <th>Air {unit === "f" ? "°F" : "°C"}</th>
            <th>Humidity</th>
            <th>Rain</th>
            <th>mm</th>
            <th>Wind</th>
            <th>Gusts</th>
          </tr>
        </thead>
        <tbody>
          {rows.map(({ hour: h, shaded }) => (
            <tr key={h.t} className={shaded ? "home-shaded" : undefined}>
              <td>{timeText(h.t)}</td>
              <td>{h.code !== null && <WeatherIconView code={h.code} day={dayAt(h.t)} size={24} live={false} nameOf={weatherIconName} />}</td>
              <td>{weatherWords(h.code)}</td>
              <td>{n(tempIn(h.temp, unit))}</td>
              <td>{n(h.humidity, "%")}</td>
              <td>{n(h.rain, "%")}</td>
              <td>{h.mm === null ? "–" : h.mm.toFixed(1)}</td>
              <td>{n(h.wind)}</td>
              <td>{n(h.gusts)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="home-footnote">
        Forecast Open-Meteo, ECMWF, GFS and national models blended · the session's hours shaded · {unit === "f" ? "°F" : "°C"}, km/h · your time
      </p>
    </Dialog>
  );
}
