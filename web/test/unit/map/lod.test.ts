// A car's level of detail with its hysteresis, and the labels' 300 ms hysteresis.
import { describe, expect, it } from "vitest";
import { CAR_M, Hysteresis, detail, screenLength, type Detail } from "../../../src/map/lod";

describe("car detail", () => {
  // zooming in and out in 0.5 px steps: what each length shows, from a dot
  const walk = (pxs: number[], width: number) => {
    let d: Detail = 0;
    return pxs.map((px) => (d = detail(d, px, width)));
  };
  it.each([
    ["a model from 7 px", [6.5, 7], 1200, [0, 1]],
    ["a model from 6 px in views narrower than 520 px", [5.5, 6], 519, [0, 1]],
    ["still a model at 5.6 px (7 / 1.25) on the way back", [7, 6, 5.6], 1200, [1, 1, 1]],
    ["a dot again at 5.5 px", [7, 5.5], 1200, [1, 0]],
    ["the detailed model from 90 px", [7, 89, 90], 1200, [1, 1, 2]],
    ["kept detailed down to 72 px (90 / 1.25)", [90, 73, 72, 71.9], 1200, [2, 2, 2, 1]],
    ["a dot straight from detailed when far", [90, 3], 1200, [2, 0]],
  ])("%s", (_, pxs, width, want) => expect(walk(pxs as number[], width as number)).toEqual(want));

  it("the car's on-screen length from its depth and the field of view", () => {
    // a 30° view 800 px high: at depth d the view is 2 d tan 15° tall
    expect(screenLength(CAR_M, 100, 30, 800)).toBeCloseTo((CAR_M / (2 * 100 * Math.tan(Math.PI / 12))) * 800, 9);
    expect(screenLength(CAR_M, 0, 30, 800)).toBe(Infinity);
  });
});

describe("label hysteresis", () => {
  it("a show or hide takes effect once wanted for 300 ms; a change of mind restarts it", () => {
    const h = new Hysteresis();
    expect(h.decide("a", true, 0)).toBe(true);
    expect(h.decide("a", false, 100)).toBe(true);
    expect(h.decide("a", false, 399)).toBe(true);
    expect(h.decide("a", false, 400)).toBe(false);
    expect(h.decide("a", true, 500)).toBe(false);
    expect(h.decide("a", false, 600)).toBe(false);
    expect(h.decide("a", true, 700)).toBe(false);
    expect(h.decide("a", true, 999)).toBe(false);
    expect(h.decide("a", true, 1000)).toBe(true);
  });
});
