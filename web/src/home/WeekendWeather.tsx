// The next round's weather: the current conditions, the unit switch and one button per session
// with its forecast. Times read in the viewer's zone; every value may be missing.
import { WeatherIconView } from "../tables/weatherIconView";
import { useCountUp } from "./countUp";
import { isDay } from "./sun";
import { sessionEnd, type TimedSession } from "./nextRound";
import {
  sessionForecast, tempIn, tempText, weatherIconName, weatherShortName, weatherWords, windName, type Forecast, type SessionForecast, type TempUnit,
} from "./weather";

export interface WeatherProps {
  locality: string;
  lat: unknown;
  lon: unknown;
  sessions: readonly TimedSession[];
  forecast: Forecast | null; // null: not answered yet
  unit: TempUnit;
  setUnit: (u: TempUnit) => void;
  now: number;
  timeText: (ms: number) => string; // hours and minutes, local
  dayTime: (ms: number) => string; // weekday and time, local
  onSession?: (s: TimedSession) => void;
  live?: boolean; // icons animate only while the round is live
}

const num = (v: number | null, unit = "") => (v === null ? "–" : `${Math.round(v)}${unit}`);

// A number of the conditions, counting up to its value.
function Counted({ value, unit = "", digits = 0 }: { value: number | null; unit?: string; digits?: number }) {
  const v = useCountUp(value);
  return <>{v === null ? "–" : `${digits ? v.toFixed(digits) : Math.round(v)}${unit}`}</>;
}

// A session button's tip: its sky, air, humidity, rain, wind and gusts.
export function sessionTip(f: SessionForecast, unit: TempUnit): string {
  const rain = f.rain === null ? "–" : `${Math.round(f.rain)}%${f.mm !== null && f.mm > 0 ? ` · ${f.mm.toFixed(1)} mm` : ""}`;
  return [
    `Sky ${weatherWords(f.code) || "–"}`,
    `Air ${tempText(f.temp, unit)}`,
    `Humidity ${num(f.humidity, "%")}`,
    `Rain ${rain}`,
    `Wind ${num(f.wind, " km/h")}${f.dir !== null ? ` ${windName(f.dir)}` : ""}`,
    `Gusts ${num(f.gusts, " km/h")}`,
  ].join("\n");
}

export function WeekendWeather(p: WeatherProps) {
  const now = p.forecast?.now ?? null;
  const firstOpen = p.sessions.find((s) => sessionEnd(s) > p.now) ?? null;
  return (
    <section className="weather" aria-label="Weather">
      <header className="weather-head">
        <h2>Weather</h2>
        <span title={now?.t != null ? `Open-Meteo's conditions for ${p.timeText(now.t)}, your time` : undefined}>
          {p.locality}
          {now?.t != null && ` · ${p.timeText(now.t)}`}
        </span>
        <span role="group" aria-label="Temperature unit" className="home-unit-switch">
          <button type="button" title="Celsius" aria-pressed={p.unit === "c"} onClick={() => p.setUnit("c")}>°C</button>
          <button type="button" title="Fahrenheit" aria-pressed={p.unit === "f"} onClick={() => p.setUnit("f")}>°F</button>
        </span>
      </header>
      {now && (
        <div className="home-weather-now">
          {now.code !== null && <WeatherIconView code={now.code} day={now.day} size={80} live={p.live === true} nameOf={weatherIconName} />}
          <span className="home-temp">
            <Counted value={tempIn(now.temp, p.unit)} unit={p.unit === "f" ? "°F" : "°C"} />
          </span>
          <span className="words">{weatherWords(now.code)}</span>
          <span className="feels">Feels {tempText(now.feels, p.unit)}</span>
          <dl>
            <dt>Humidity</dt>
            <dd>
              <Counted value={now.humidity} unit="%" />
            </dd>
            <dt>Wind</dt>
            <dd title={now.dir !== null ? `From the ${windName(now.dir)}, gusting ${num(now.gusts)} km/h` : undefined}>
              <Counted value={now.wind} /> km/h
              {now.dir !== null && <span className="wind-arrow" aria-hidden="true" style={{ display: "inline-block", transform: `rotate(${(now.dir + 180) % 360}deg)` }}>↑</span>}
            </dd>
            <dt>Rain</dt>
            <dd title="Rain in the last quarter hour">
              <Counted value={now.mm} unit=" mm" digits={1} />
            </dd>
          </dl>
        </div>
      )}
      <h3>
        The weekend <small>Forecast Open-Meteo</small>
      </h3>
      <div className="home-weather-sessions">
        {p.sessions.map((s) => {
          const f = p.forecast ? sessionForecast(p.forecast.hours, s.start, s.name) : null;
          const ended = sessionEnd(s) < p.now;
          const short = weatherShortName(s.name);
          return (
            <button
              key={`${s.name}-${s.start}`}
              type="button"
              disabled={!f}
              className={[ended ? "home-ended" : "", s === firstOpen ? "home-next" : ""].filter(Boolean).join(" ") || undefined}
              aria-label={`${s.name}, ${p.dayTime(s.start)}${f ? `, ${tempText(f.temp, p.unit)}, ${num(f.rain, "%")} rain` : ", not in the forecast yet"}`}
              title={f ? sessionTip(f, p.unit) : undefined}
              onClick={() => f && p.onSession?.(s)}
            >
              <span className="short">{short}</span>
              <span className="when">{p.dayTime(s.start)}</span>
              {f && (
                <>
                  {f.code !== null && <WeatherIconView code={f.code} day={isDay(s.start, p.lat, p.lon)} size={40} live={p.live === true} nameOf={weatherIconName} />}
                  <span className="home-temp">{tempText(f.temp, p.unit)}</span>
                  <span className="rain">{num(f.rain, "%")}</span>
                  <meter min={0} max={100} value={f.rain ?? 0} aria-hidden="true" />
                </>
              )}
            </button>
          );
        })}
      </div>
    </section>
  );
}
