// "Track and weather": the track status, rain, track temperature with its trend and line, air,
// humidity, wind and the strip of safety-car spells; scaled up to 2.4 × on large cards.
import type { CardProps } from "../board/cardProps";
import { useLiveVersion } from "../live/useLive";
import { flagOf } from "../widgets/flags";
import { FlagMark } from "../widgets/FlagPanel";
import { scale } from "./chart";
import { finite, lapTotal, list, obj, periodsOf, sessionOf } from "./common";
import { compass, conditionsParts, movingAverage, rainState, spellCounts, spells, trend } from "./conditions";
import "./cards.css";

const BASE_W = 150;
const BASE_H = 150;

export function ConditionsCard(p: CardProps) {
  const { store } = p;
  useLiveVersion(store);
  const s = sessionOf(store);
  const w = obj(s.weather);
  const control = obj(s.control);
  const running = [...store.drivers.keys()].filter((d) => !store.isOut(d));
  const compounds = running.map((d) => store.tyre(d)?.compound ?? null);
  const inters = compounds.filter((c) => c === "INTERMEDIATE" || c === "WET").length;
  const rain = rainState(w, compounds);
  const series = list(w.track_series);
  const tr = trend(series);
  const avg = movingAverage(series);
  const periods = periodsOf(store);
  const race = p.kind === "race";
  const laps = store.book.history;
  let start: number | null = null;
  for (const h of laps.values()) for (const l of h) if (finite(l.t_start) && (start === null || l.t_start < start)) start = l.t_start;
  const strip = spells(periods, race, start, store.leaderLap(), finite(store.sessionTime) ? store.sessionTime : null);
  const total = race ? lapTotal(store) ?? Math.max(1, store.leaderLap()) : Math.max(1, ...strip.map((x) => x.to));
  const k = Math.min(2.4, Math.max(1, Math.min(p.fit.width / BASE_W / 1.6, p.fit.height / BASE_H / 1.4)));
  const flag = flagOf(control as never);
  const yellow = list(control.yellow).map(obj).filter((y) => finite(y.sector));
  const parts = conditionsParts(p.fit.width, p.fit.height);
  const lineW = 120;
  const vals = avg.filter(Number.isFinite);
  const ys = vals.length > 1 ? scale(Math.min(...vals), Math.max(...vals) + 0.01, 20, 2) : null;
  const wind = finite(w.wind) ? w.wind : null;
  const dir = finite(w.wind_dir) ? w.wind_dir : null;
  return (
    <div className="card-conditions" style={{ transform: k > 1 ? `scale(${k})` : undefined }}>
      <div className="cond-flag" title={["Race control", "Sectors: " + (yellow.map((y) => y.sector + (y.double === true ? " (double)" : "")).join(", ") || "\u2013"), "This session: " + spellCounts(periods)].join("\n")}>
        <FlagMark control={control as never} /> {flag?.text ?? "Green"}
        {yellow.length > 0 && <span> {yellow.map((y) => "S" + y.sector).join(" ")}</span>}
      </div>
      <div className="cond-rain" title={["Rain gauge", "Last rain: " + (finite(w.rain_ago) ? Math.round(w.rain_ago) + " min ago" : "Not this session"), "On inters or wets: " + inters + " of " + running.length, "Humidity: " + (finite(w.humidity) ? w.humidity + "%" : "\u2013")].join("\n")}>
        {rain}
      </div>
      {parts.track && finite(w.track) && (
        <div className="cond-track">
          <span className="card-big">{w.track.toFixed(1)}°C</span>
          {tr?.arrow && <span className="trend"> {tr.arrow} {Math.abs(tr.change).toFixed(1)}</span>}
          {ys && parts.line && (
            <svg className="card-svg" width={lineW} height={22} aria-label="Track temperature by minute">
              <path d={avg.map((v, i) => (Number.isFinite(v) ? (i === 0 ? "M" : "L") + ((i / Math.max(1, avg.length - 1)) * lineW).toFixed(1) + " " + ys(v).toFixed(1) : "")).join("")} fill="none" stroke="var(--t2)" />
            </svg>
          )}
        </div>
      )}
      {parts.air && (
        <div className="cond-air">
          {finite(w.air) && <span title={finite(w.track) ? "Track above it: " + (w.track - w.air).toFixed(1) + "°C" : undefined}>Air {w.air.toFixed(1)}°C </span>}
          {finite(w.humidity) && <span>Hum {Math.round(w.humidity)}% </span>}
          {wind !== null && (
            <span title={[finite(w.pressure) ? "Pressure: " + w.pressure + " hPa" : "", (wind * 3.6).toFixed(0) + " km/h"].filter(Boolean).join("\n")}>
              {wind.toFixed(1)} m/s {dir !== null && <span style={{ display: "inline-block", transform: `rotate(${dir + 180}deg)` }}>↑</span>} {dir !== null ? compass(dir) : ""}
            </span>
          )}
        </div>
      )}
      {parts.spells && (
        <svg className="card-svg spells" width={140} height={10} role="img" aria-label={strip.length === 0 ? "No safety car, VSC or red flag yet" : strip.map((x) => x.text).join(", ")}>
          <rect x={0} y={3} width={140} height={4} fill="var(--line, #333)" />
          {race && <rect x={0} y={3} width={(Math.min(store.leaderLap(), total) / total) * 140} height={4} fill="var(--t3, #666)" />}
          {strip.map((x, i) => (
            <rect key={i} x={(Math.max(0, x.from - (race ? 1 : 0)) / total) * 140} y={1} width={Math.max(2, ((x.to - x.from + (race ? 1 : 0)) / total) * 140)} height={8} fill={x.kind === "red" ? "var(--crit)" : "var(--warn)"}>
              <title>{x.text}</title>
            </rect>
          ))}
        </svg>
      )}
    </div>
  );
}
