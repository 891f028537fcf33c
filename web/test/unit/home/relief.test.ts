// The relief's turn, its overlay texts and the heading ruler.
import { describe, expect, it } from "vitest";
import { headingAt, overlayTexts, rulerTicks } from "../../../src/home/relief";

describe("the relief", () => {
  it.each([[0, 0], [16_000, 90], [64_000, 0], [96_000, 180], [-16_000, 270]] as const)("at %i ms the heading is %i°", (ms, h) => expect(headingAt(ms)).toBeCloseTo(h, 9));

  it.each([
    [42.4, 3, 7.6, { rise: "RISE 42 M", el: "EL 16°", z: "Z ×3", heading: "008°" }],
    [0.3, 1, 359.6, { rise: "RISE 0 M", el: "EL 16°", z: null, heading: "000°" }],
    [Number.NaN, 1, -90, { rise: "RISE 0 M", el: "EL 16°", z: null, heading: "270°" }],
  ] as const)("rise %s, ×%i, heading %s", (rise, k, h, texts) => expect(overlayTexts(rise, k, h)).toEqual(texts));

  it("the ruler: 25 ticks every 5°, numbers on multiples of 30° wrapping through north", () => {
    const t = rulerTicks(10);
    expect(t.length).toBe(25);
    expect([t[0]!.offset, t[24]!.offset]).toEqual([-60, 60]);
    expect(t.filter((x) => x.label).map((x) => [x.offset, x.label])).toEqual([[-40, "330"], [-10, "000"], [20, "030"], [50, "060"]]);
    const off = rulerTicks(12.5);
    expect([off[0]!.offset, off[off.length - 1]!.offset]).toEqual([-57.5, 57.5]);
  });
});
