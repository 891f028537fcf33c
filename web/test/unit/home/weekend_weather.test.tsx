// The weather section as markup: the conditions in either unit, sessions with and without a
// forecast, an answer with gaps, and no answer yet.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { readSessions } from "../../../src/home/nextRound";
import { asForecast, type TempUnit } from "../../../src/home/weather";
import { WeekendWeather } from "../../../src/home/WeekendWeather";

const sessions = readSessions([
  { name: "Practice 1", start: "2026-03-06T01:30:00Z" },
  { name: "Qualifying", start: "2026-03-07T05:00:00Z" },
  { name: "Race", start: "2026-03-08T04:00:00Z" },
]);
const forecast = asForecast({
  now: { t: "2026-03-07T03:45", temp: 21.4, feels: null, humidity: 60, wind: 14.2, gusts: 30.1, dir: 200, mm: 0, code: 2, day: 1 },
  hours: [
    { t: "2026-03-07T05:00", temp: 23.6, humidity: 55, wind: 10, gusts: 20, dir: 180, rain: 10, mm: 0, code: 1 },
    { t: "2026-03-08T04:00", temp: null, humidity: null, wind: null, gusts: null, dir: null, rain: 70, mm: 1.2, code: 63 },
    { t: "2026-03-08T05:00", temp: Number.NaN, rain: null, code: 95 },
  ],
});
const render = (over: { unit?: TempUnit; forecast?: ReturnType<typeof asForecast> | null; locality?: string } = {}) =>
  renderToStaticMarkup(
    <WeekendWeather
      locality={over.locality ?? "Melbourne"} lat={-37.85} lon={144.97} sessions={sessions}
      forecast={over.forecast === undefined ? forecast : over.forecast} unit={over.unit ?? "c"} setUnit={() => {}}
      now={Date.parse("2026-03-07T03:50:00Z")} timeText={(ms) => new Date(ms).toISOString().slice(11, 16)} dayTime={(ms) => new Date(ms).toISOString().slice(0, 16)}
    />,
  );

describe("the weather section", () => {
  it("the conditions in Celsius and Fahrenheit", () => {
    const c = render();
    expect(c).toContain('<span class="home-temp">21°C</span>');
    expect(c).toContain("Partly cloudy");
    expect(c).toContain("Feels –"); // a null feels-like reads a dash
    expect(c).toContain('title="From the S, gusting 30 km/h"');
    expect(c).toContain('title="Open-Meteo&#x27;s conditions for 03:45, your time"');
    expect(c).toContain("0.0 mm");
    expect(render({ unit: "f" })).toContain('<span class="home-temp">71°F</span>'); // 21.4 °C is 70.52 °F
  });

  it("sessions: ended dimmed, the first open one next, those outside the forecast disabled", () => {
    const html = render();
    const buttons = [...html.matchAll(/<button type="button"( disabled="")?( class="([^"]*)")? aria-label="([^"]*)"/g)].map((m) => [Boolean(m[1]), m[3] ?? "", m[4]]);
    expect(buttons).toEqual([
      [true, "home-ended", "Practice 1, 2026-03-06T01:30, not in the forecast yet"],
      [false, "home-next", "Qualifying, 2026-03-07T05:00, 24°C, 10% rain"],
      [false, "", "Race, 2026-03-08T04:00, –, 70% rain"],
    ]);
  });

  it("before any answer: no conditions, every session disabled; names are text", () => {
    const html = render({ forecast: null, locality: "<script>x</script>" });
    expect(html).not.toContain("home-weather-now");
    expect(html.match(/disabled=""/g)!.length).toBe(3);
    expect(html).not.toContain("<script>");
    expect(render({ forecast: asForecast("broken") })).toContain("not in the forecast yet");
  });
});
