// The temperature unit, the forecast's words, icons and winds, and a session's forecast hours.
import { describe, expect, it } from "vitest";
import { weatherIcon } from "../../../src/tables/lookups";
import {
  asForecast, defaultUnit, isWet, sessionForecast, tempIn, tempText, TempSetting, TEMP_KEY, weatherIconName, weatherWords, windName,
} from "../../../src/home/weather";

function memory(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
}

describe("temperature unit", () => {
  it.each([
    ["en-US", "f"], ["en_us", "f"], ["es-US", "f"], ["my-MM", "f"], ["en", "c"], ["en-GB", "c"], ["de-DE", "c"], ["", "c"], [null, "c"],
  ] as const)("%s defaults to %s", (lang, unit) => expect(defaultUnit(lang)).toBe(unit));

  it("a stored unit wins over the language; junk in storage falls back to it", () => {
    expect(new TempSetting(memory({ [TEMP_KEY]: "f" }), "en-GB", null).get()).toBe("f");
    expect(new TempSetting(memory({ [TEMP_KEY]: "c" }), "en-US", null).get()).toBe("c");
    expect(new TempSetting(memory({ [TEMP_KEY]: "kelvin" }), "en-US", null).get()).toBe("f");
  });

  it("a change is stored and reaches every subscriber, also from another window", () => {
    const s = memory();
    let storageCb: ((e: { key: string | null; newValue: string | null }) => void) | null = null;
    const t = new TempSetting(s, "en", { addEventListener: (_: "storage", cb) => void (storageCb = cb) });
    const seen: string[] = [];
    t.subscribe(() => seen.push(`a${t.get()}`));
    t.subscribe(() => seen.push(`b${t.get()}`));
    t.set("f");
    expect(s.m.get(TEMP_KEY)).toBe("f");
    storageCb!({ key: TEMP_KEY, newValue: "c" });
    expect(seen).toEqual(["af", "bf", "ac", "bc"]);
  });

  it("storage that throws keeps the unit in memory", () => {
    const bad = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); }, removeItem: () => {} };
    const t = new TempSetting(bad, "en-US", null);
    expect(t.get()).toBe("f");
    t.set("c");
    expect(t.get()).toBe("c");
  });

  it.each([
    // Fahrenheit from the Celsius value itself: 20.4 °C is 68.72 °F → 69, though 20 °C is 68 °F.
    [20.4, "c", 20], [20.4, "f", 69], [-0.4, "c", -0], [37.5, "f", 100], [null, "f", null], [Number.NaN, "c", null], ["20", "c", null],
  ] as const)("%s °C in %s is %s", (c, unit, v) => expect(tempIn(c, unit)).toBe(v));

  it("texts carry the sign, unknown reads a dash", () => {
    expect([tempText(21.6, "c"), tempText(21.6, "f"), tempText(undefined, "c")]).toEqual(["22°C", "71°F", "–"]);
  });
});

describe("weather codes and winds", () => {
  it.each([
    [0, "Clear", "clear-day", "clear-night"], [1, "Mostly clear", "mostly-clear-day", "mostly-clear-night"],
    [2, "Partly cloudy", "partly-cloudy-day", "partly-cloudy-night"], [3, "Overcast", "overcast-day", "overcast-night"],
    [44, "Overcast", "overcast-day", "overcast-night"], [45, "Fog", "fog-day", "fog-night"], [48, "Fog", "fog-day", "fog-night"],
    [51, "Light drizzle", "drizzle", "drizzle"], [56, "Freezing drizzle", "sleet", "sleet"], [57, "Freezing drizzle", "sleet", "sleet"],
    [61, "Light rain", "rain", "rain"], [65, "Heavy rain", "extreme-rain", "extreme-rain"], [67, "Freezing rain", "sleet", "sleet"],
    [71, "Light snow", "snow", "snow"], [77, "Snow grains", "snow", "snow"], [80, "Light showers", "rain", "rain"],
    [82, "Heavy showers", "extreme-rain", "extreme-rain"], [86, "Snow showers", "snow", "snow"],
    [95, "Thunderstorm", "thunderstorms-rain", "thunderstorms-rain"], [99, "Thunderstorm, hail", "thunderstorms-rain", "thunderstorms-rain"],
  ] as const)("code %i: %s, %s / %s", (code, words, day, night) => {
    expect(weatherWords(code)).toBe(words);
    expect(weatherIconName(code, true)).toBe(day);
    expect(weatherIconName(code, false)).toBe(night);
  });

  it("every code from 0 to 99, by day and by night, names an icon the built-in set has", () => {
    for (let code = 0; code < 100; code++) for (const day of [true, false]) expect(weatherIcon(weatherIconName(code, day)), `${code} ${day}`).not.toBe("");
  });

  it("no code has no words and a clear sky's icon", () => {
    expect([weatherWords(null), weatherWords(Number.NaN), weatherWords(-1)]).toEqual(["", "", ""]);
    expect(weatherIconName(null, false)).toBe("clear-night");
  });

  it.each([
    [0, "N"], [22.4, "N"], [22.5, "NE"], [90, "E"], [157.5, "S"], [202.4, "S"], [337.4, "NW"], [337.5, "N"], [359, "N"], [360, "N"], [-45, "NW"], [720 + 90, "E"],
  ] as const)("wind from %s° is %s", (dir, name) => expect(windName(dir)).toBe(name));

  it("rain of 50% or more is wet", () => expect([isWet(49), isWet(50), isWet(null)]).toEqual([false, true, false]));
});

describe("a session's forecast", () => {
  const hour = (iso: string, v: Partial<Record<string, number | null>> = {}) => ({
    t: iso, temp: 20, humidity: 50, wind: 10, gusts: 20, dir: 90, rain: 10, mm: 0, code: 1, ...v,
  });
  const at = (iso: string) => Date.parse(iso);

  it("a 60-minute session on the hour uses exactly the hour that starts with it", () => {
    const f = asForecast({ hours: [hour("2026-03-08T13:00", { temp: 10 }), hour("2026-03-08T14:00", { temp: 14 }), hour("2026-03-08T15:00", { temp: 15 })] });
    const s = sessionForecast(f.hours, at("2026-03-08T14:00Z"), "Qualifying")!;
    expect(s.hours.map((h) => h.t)).toEqual([at("2026-03-08T14:00Z")]);
    expect(s.temp).toBe(14);
  });

  it("a race off the hour: the first hour gives the air, the maxima the rest; gaps and NaN leave blanks", () => {
    const f = asForecast({
      now: { t: "2026-03-08T03:45", temp: Number.NaN, day: 0 },
      hours: [
        hour("2026-03-08T06:00", { gusts: 50 }), // after the race
        hour("2026-03-08T03:00", { temp: null, gusts: 30, rain: 20, mm: 0.4, code: 61 }),
        "junk", { t: "no time" }, { t: null, temp: 3 },
        hour("2026-03-08T04:00", { temp: 25, gusts: null, rain: 60, mm: Number.NaN, code: 3 }),
        hour("2026-03-08T05:00", { gusts: 45, rain: null, mm: 1.2, code: 95 }),
        hour("2026-03-08T02:00", { gusts: 99 }), // starts more than an hour before the race
      ],
    });
    expect(f.now).toMatchObject({ temp: null, day: false, t: at("2026-03-08T03:45Z") });
    const s = sessionForecast(f.hours, at("2026-03-08T03:30Z"), "Race")!; // 03:30 to 05:30
    expect(s.hours.length).toBe(3);
    expect(s).toMatchObject({ temp: null, gusts: 45, rain: 60, mm: 1.2, code: 95, humidity: 50 });
  });

  it("no qualifying hour, no hours at all or a broken answer: no forecast, nothing thrown", () => {
    const f = asForecast({ hours: [hour("2026-03-08T10:00")] });
    expect(sessionForecast(f.hours, at("2026-03-08T14:00Z"), "Race")).toBeNull();
    for (const bad of [null, 42, "x", { hours: "no" }, { now: [1], hours: null }]) {
      const g = asForecast(bad);
      expect(g.hours).toEqual([]);
      expect(g.now).toBeNull();
    }
  });
});
