// The shared chart zoom (wheel factors, drags after 4 px, the minimum span, staying inside the
// range) and the driver filter (unknown values, the fifth pick).
import { describe, expect, it } from "vitest";
import { addPick, asFilter, filtered, filterSet, storedFilter } from "../../../src/cards/filter";
import { clampWindow, Drag, isZoomed, panBy, wheelAct, zoomAt } from "../../../src/cards/zoom";

const R: [number, number] = [0, 100];

describe("chart zoom", () => {
  it("zooms around the pointer by e^(delta × 0.01) with a modifier, e^(delta × 0.002) without", () => {
    const a = zoomAt([0, 100], R, -100, true, 50, 1);
    expect(a[1] - a[0]).toBeCloseTo(100 * Math.exp(-1), 9);
    expect((a[0] + a[1]) / 2).toBeCloseTo(50, 9);
    const b = zoomAt([0, 100], R, -100, false, 25, 1);
    expect(b[1] - b[0]).toBeCloseTo(100 * Math.exp(-0.2), 9);
    // the pointer's value keeps its place in the window
    expect((25 - b[0]) / (b[1] - b[0])).toBeCloseTo(0.25, 9);
  });
  it("keeps at least the minimum span (1 % by default) and stays inside the range", () => {
    expect(zoomAt([40, 60], R, -10000, true, 50, 1)).toEqual([49.5, 50.5]);
    expect(zoomAt([0, 100], R, 500, true, 50, 1)).toEqual([0, 100]);
    expect(panBy([80, 90], R, 50, 1)).toEqual([90, 100]);
    expect(panBy([10, 20], R, -50, 1)).toEqual([0, 10]);
    expect(clampWindow([Number.NaN, 5], R, 1)).toEqual([0, 100]);
    expect(isZoomed([0, 100], R)).toBe(false);
  });
  it.each([
    [{ deltaX: 0, deltaY: 10, ctrl: true, meta: false, shift: false }, true, false, { kind: "zoom", delta: 10, modifier: true }],
    [{ deltaX: 0, deltaY: 10, ctrl: false, meta: false, shift: false }, false, false, { kind: "zoom", delta: 10, modifier: false }],
    [{ deltaX: 0, deltaY: 10, ctrl: false, meta: false, shift: false }, true, true, null],
    [{ deltaX: 30, deltaY: 1, ctrl: false, meta: false, shift: false }, true, true, { kind: "pan", delta: 30 }],
    [{ deltaX: 30, deltaY: 1, ctrl: false, meta: false, shift: false }, true, false, null],
    [{ deltaX: 0, deltaY: 12, ctrl: false, meta: false, shift: true }, true, true, { kind: "pan", delta: 12 }],
  ])("wheel %j (page scrolls %s, zoomed %s) → %j", (e, scrolls, zoomed, act) => expect(wheelAct(e, scrolls, zoomed)).toEqual(act));
  it("a drag pans only after 4 px, and swallows the click that ends it", () => {
    const d = new Drag();
    d.down(100, [20, 30]);
    expect(d.move(104, 10, R, 1)).toBeNull();
    expect(d.move(110, 10, R, 1)).toEqual([19, 29]);
    expect(d.up()).toBe(true);
    d.down(100, [20, 30]);
    d.move(102, 10, R, 1);
    expect(d.up()).toBe(false);
  });
});

describe("driver filter", () => {
  const order = Array.from({ length: 20 }, (_, i) => String(i + 1));
  it.each([
    ["top3", 3],
    ["top5", 5],
    ["top10", 10],
    ["all", 20],
    ["bogus", 10],
    [undefined, 10],
  ])("%s → %i drivers", (v, n) => expect(filtered(v, order, []).length).toBe(n));
  it("picked drivers: at most 4, a fifth pick ignored; one-driver cards replace", () => {
    expect(asFilter("nonsense")).toBe("top10");
    let p: string[] = [];
    for (const d of ["1", "2", "3", "4", "5"]) p = addPick(p, d, false);
    expect(p).toEqual(["1", "2", "3", "4"]);
    expect(filtered("picked", order, p)).toEqual(p);
    expect(addPick(["1"], "7", true)).toEqual(["7"]);
  });
  it.each([
    // the menu's own value, known or not
    [{ filter: "top3" }, "top3"],
    [{ filter: "picked", drivers: "-" }, "picked"],
    [{ filter: "nonsense", drivers: "1,44" }, "top10"],
    // saved before the menu: a list of drivers drew exactly those, "-" drew everyone
    [{ drivers: "1,44" }, "picked"],
    [{ drivers: "-" }, "all"],
    [{ drivers: "" }, "top10"],
    [{}, "top10"],
    [undefined, "top10"],
  ])("stored options %j read as %s", (opts, want) => expect(storedFilter(opts as Record<string, string> | undefined)).toBe(want));
  it("the filter set: the picked drivers first, then those the filter adds; none for everyone", () => {
    expect(filterSet("top3", order, ["7", "2"])).toEqual(["7", "2", "1", "3"]);
    expect(filterSet("picked", order, ["7"])).toEqual(["7"]);
    expect(filterSet("all", order, ["7"])).toEqual([]);
    expect(filterSet("top10", order, []).length).toBe(10);
  });
});
