// The livery atlas's rasteriser on small shapes, its path reader and its level layout.
import { describe, expect, it } from "vitest";
import { BLOCK_W, LEVELS, MAP_H, MAP_W, pathPolygons, rasterise } from "../../../src/map/atlas";
import { CARBON_DARK, CROWN_OTHER, HELMETS, LID_OTHER, NO_TEAM_COLOUR, lookOf } from "../../../src/map/look";

const area = { u0: 0, u1: 8, v0: 0, v1: 4 };
const rows = (slot: Uint8Array, w: number) => Array.from({ length: slot.length / w }, (_, r) => Array.from(slot.slice(r * w, (r + 1) * w)).join(""));

describe("livery atlas", () => {
  it("even-odd spans: a square with a square hole leaves the hole unpainted", () => {
    const { slot } = rasterise([{ slot: 2, polys: [[[0, 0], [8, 0], [8, 4], [0, 4]], [[2, 1], [6, 1], [6, 3], [2, 3]]] }], 8, 4, area);
    expect(rows(slot, 8)).toEqual(["22222222", "22000022", "22000022", "22222222"]);
  });

  it("later shapes win where they cover a texel centre; texels whose centres lie outside stay as they were", () => {
    const { slot } = rasterise(
      [
        { slot: 1, polys: [[[0, 0], [8, 0], [8, 4], [0, 4]]] },
        { slot: 3, polys: [[[2.6, 0], [5.4, 0], [5.4, 2], [2.6, 2]]] },
      ],
      8,
      4,
      area,
    );
    expect(rows(slot, 8)).toEqual(["11133111", "11133111", "11111111", "11111111"]);
  });

  it("edge values: 0.5 texel from a change gives 85, 1.5 and more 255; capped at 8 texels", () => {
    const { edge } = rasterise([{ slot: 1, polys: [[[0, 0], [4, 0], [4, 4], [0, 4]]] }], 8, 4, area);
    // texel 3 sits 0.5 from the change at 4, texel 2 1.5 from it; columns beyond span nothing
    expect(edge[3]).toBe(Math.round((0.5 / 1.5) * 255));
    expect(edge[2]).toBe(255);
    expect(edge[4]).toBe(Math.round((0.5 / 1.5) * 255));
    const blank = rasterise([], 20, 20, { u0: 0, u1: 20, v0: 0, v1: 20 });
    expect(blank.edge.every((e) => e === 255)).toBe(true);
    // near a corner both distances count: d = dx·dy / hypot(dx, dy)
    const corner = rasterise([{ slot: 1, polys: [[[0, 0], [10, 0], [10, 10], [0, 10]]] }], 20, 20, { u0: 0, u1: 20, v0: 0, v1: 20 });
    const d = (0.5 * 0.5) / Math.hypot(0.5, 0.5);
    expect(corner.edge[9 * 20 + 9]).toBe(Math.round((d / 1.5) * 255));
  });

  it("paths: lines, horizontals and verticals close into a polygon; curves come in 12 segments", () => {
    expect(pathPolygons("M0 0 H4 V2 L0 2 Z")).toEqual([[[0, 0], [4, 0], [4, 2], [0, 2]]]);
    expect(pathPolygons("M0 0 Q1 2 2 0 Z")[0].length).toBe(13);
    expect(pathPolygons("M0 0 C0 1 1 1 1 0 Z")[0].length).toBe(13);
    expect(pathPolygons("M0 0 L1 1")).toEqual([]);
  });

  it("five levels of halvings at the given offsets inside one 768 × 128 block", () => {
    expect(LEVELS.map((l) => [l.x, l.y])).toEqual([[0, 0], [512, 0], [512, 64], [640, 64], [704, 64]]);
    LEVELS.forEach((l, k) => {
      expect([l.w, l.h]).toEqual([MAP_W >> k, MAP_H >> k]);
      expect(l.x + l.w).toBeLessThanOrEqual(BLOCK_W);
      expect(l.y + l.h).toBeLessThanOrEqual(MAP_H);
    });
    // no two levels overlap
    for (let a = 0; a < 5; a++)
      for (let b = a + 1; b < 5; b++) {
        const A = LEVELS[a], B = LEVELS[b];
        expect(A.x + A.w <= B.x || B.x + B.w <= A.x || A.y + A.h <= B.y || B.y + B.h <= A.y).toBe(true);
      }
  });
});

describe("a car's plain look", () => {
  it.each([
    ["an unknown team with a colour", "#1868DB", "XYZ", { body: "#1868db", wings: CARBON_DARK, lid: LID_OTHER, crown: CROWN_OTHER }],
    ["a team colour without its #", "1868DB", "NOR", { body: "#1868db", wings: CARBON_DARK, lid: HELMETS.NOR[0], crown: HELMETS.NOR[1] }],
    ["no team colour", null, null, { body: NO_TEAM_COLOUR, wings: CARBON_DARK, lid: "#f2f2f2", crown: "#8e8e93" }],
    ["a colour that is no colour", "orange", "toString", { body: NO_TEAM_COLOUR, wings: CARBON_DARK, lid: "#f2f2f2", crown: "#8e8e93" }],
  ])("%s", (_, colour, code, want) => expect(lookOf(colour, code)).toEqual(want));

  it("22 helmets of two colours each; the light theme's carbon", () => {
    expect(Object.keys(HELMETS).length).toBe(22);
    for (const [lid, crown] of Object.values(HELMETS)) expect(lid).not.toBe(crown);
    expect(lookOf("#ff8000", "NOR", false).wings).toBe("#1c1c1e");
  });
});
