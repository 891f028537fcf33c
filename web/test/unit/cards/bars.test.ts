// The ranked bar list and the chart helpers: row heights, the rows kept in view, the
// 0.9-quantile scale, the axis ticks, the columns that fit, medians and tick steps.
import { describe, expect, it } from "vitest";
import { axisTicks, barFraction, barScale, barsLayout, columnsThatFit, gapTick } from "../../../src/cards/bars";
import { median, quantile, spread, stepAbove, stepFor, thin, ticks } from "../../../src/cards/chart";

describe("row heights and the rows shown", () => {
  it.each([
    // n, height, options, row height, shown count, big numbers
    [10, 240, {}, 24, 10, false],
    [10, 400, {}, 30, 10, false],
    [10, 270, {}, 27, 10, false],
    [10, 400, { dense: true }, 22, 10, false],
    [10, 1000, { touch: true }, 44, 10, true],
    [10, 100, {}, 24, 4, false],
    [10, 100, { dense: true }, 18, 5, false],
    [10, 10, {}, 24, 1, false],
  ])("%i rows in %i px %j: %i px, %i shown", (n, h, o, rowH, count, big) => {
    const l = barsLayout(n, h, o);
    expect([l.rowH, l.shown.length, l.big]).toEqual([rowH, count, big]);
  });
  it("the followed car replaces the last shown row when it would fall off", () => {
    expect(barsLayout(10, 100, { followed: 8 }).shown).toEqual([0, 1, 2, 8]);
    expect(barsLayout(10, 100, { followed: 1 }).shown).toEqual([0, 1, 2, 3]);
  });
});

describe("bar scale and axis", () => {
  it("scales to the 0.9 quantile (index floor(0.9 × (n − 1))) and caps bars at full width", () => {
    const gaps = [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 5];
    expect(barScale(gaps)).toBe(0.9);
    expect(barFraction(5, 0.9)).toBe(1);
    expect(barFraction(0.45, 0.9)).toBeCloseTo(0.5, 12);
    expect(barScale([0, 0])).toBe(1);
    expect(barScale([0, 2])).toBe(2);
  });
  it.each([
    [1.3, 200, 0.5, [0, 0.5, 1]],
    [1.3, 48, 2, [0]],
    [0.18, 100, 0.1, [0, 0.1]],
    [0.18, 300, 0.05, [0, 0.05, 0.1, 0.15]],
    [37, 200, 10, [0, 10, 20, 30]],
  ])("scale %f over %i px: step %f", (scale, w, step, ts) => expect(axisTicks(scale, w)).toEqual({ step, ticks: ts }));
  it.each([
    [0, "0"],
    [0.5, "+0.5"],
    [0.25, "+0.25"],
    [2, "+2.0"],
  ])("tick %f reads %s", (v, t) => expect(gapTick(v)).toBe(t));
  it("drops extra columns from the right until the row fits", () => {
    expect(columnsThatFit([64, 64, 44, 30], 370, 176)).toBe(3);
    expect(columnsThatFit([64, 64, 44, 30], 180, 176)).toBe(0);
    expect(columnsThatFit([64, 64, 44, 30], 1000, 176)).toBe(4);
  });
});

describe("chart helpers", () => {
  it("medians, quantiles and steps", () => {
    expect(median([3, 1, 2])).toBe(2);
    expect(median([4, 1, 2, 3])).toBe(2.5);
    expect(median([Number.NaN, 1])).toBe(1);
    expect(median([])).toBeNaN();
    expect(quantile([5, 1, 4, 2, 3], 0.9)).toBe(4);
    expect(stepFor(11, 4, [1, 2, 5])).toBe(5);
    expect(stepAbove(50, [[80, 40], [40, 20], [15, 10]], 2)).toBe(20);
    expect(ticks(0.05, 1, 0.25)).toEqual([0.25, 0.5, 0.75, 1]);
  });
  it("thins to one point per step, always keeping the last", () => {
    const pts = Array.from({ length: 101 }, (_, i) => [i / 100, i] as [number, number]);
    const t = thin(pts, 0.1);
    expect(t.length).toBe(11);
    expect(t[t.length - 1]).toEqual([1, 100]);
  });
  it("spreads end labels to a minimum distance, inside the range", () => {
    expect(spread([10, 12, 50], 13)).toEqual([10, 23, 50]);
    expect(spread([95, 96], 13, 0, 100)).toEqual([87, 100]);
  });
});
