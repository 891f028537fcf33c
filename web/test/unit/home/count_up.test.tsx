// The weather numbers' count: its length by the change, the eased value along the way; and a
// session button's tip.
import { describe, expect, it } from "vitest";
import { countDuration, countedValue, easeOutCubic } from "../../../src/home/countUp";
import { sessionTip } from "../../../src/home/WeekendWeather";

describe("the count up", () => {
  it.each([
    [0, 520],
    [10, 560],
    [-10, 560],
    [100, 920],
    [101, 920], // 400 ms more at most
    [1000, 920],
  ])("a change of %d counts for %d ms", (change, ms) => expect(countDuration(change)).toBe(ms));

  it("eases out: fast first, the value itself at the end and after", () => {
    expect(easeOutCubic(0)).toBe(0);
    expect(easeOutCubic(0.5)).toBe(0.875);
    expect(easeOutCubic(1)).toBe(1);
    // 0 → 20 lasts 600 ms: at 300 ms 87.5 % of the way
    expect(countedValue(0, 20, 300)).toBeCloseTo(17.5, 12);
    expect(countedValue(0, 20, 600)).toBe(20);
    expect(countedValue(0, 20, 10_000)).toBe(20);
    expect(countedValue(30, 20, 0)).toBe(30);
  });
});

describe("a session's tip", () => {
  const f = { hours: [], temp: 21.4, humidity: 60, wind: 12, dir: 225, gusts: 30.6, rain: 55, mm: 0.34, code: 61 };
  it("sky, air, humidity, rain with millimetres above 0, wind with its direction, gusts", () => {
    expect(sessionTip(f, "c").split("\n")).toEqual(["Sky Light rain", "Air 21°C", "Humidity 60%", "Rain 55% · 0.3 mm", "Wind 12 km/h SW", "Gusts 31 km/h"]);
    expect(sessionTip({ ...f, mm: 0, dir: null }, "f").split("\n")).toEqual(["Sky Light rain", "Air 71°F", "Humidity 60%", "Rain 55%", "Wind 12 km/h", "Gusts 31 km/h"]);
    expect(sessionTip({ ...f, temp: null, humidity: null, wind: null, dir: null, gusts: null, rain: null, mm: null, code: null }, "c").split("\n")).toEqual(["Sky –", "Air –", "Humidity –", "Rain –", "Wind –", "Gusts –"]);
  });
});
