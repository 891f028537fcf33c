// The car models as the fleet reads them (quantised glTF, regions of the body, the assembled
// parts), liveries and palette rows, and the fleet's slots and shared atlas.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { BLOCK_W, LEVELS, MAP_H } from "../../../src/map/atlas";
import { classify, regionCounts, type RawMesh } from "../../../src/map/carModel";
import { ATLAS_LAYERS, CarFleet, atlasBytes, atlasState, carGeometries } from "../../../src/map/fleet";
import { LIVERIES, PLAIN_LAYER, REGION, TEXELS_PER_CAR, liveryFor, paletteRow } from "../../../src/map/liveries";
import { models as generated } from "../../../scripts/make-models.mjs";

const models = join(import.meta.dirname, "..", "..", "..", "src", "map", "models");
const bytes = (f: string) => {
  const b = readFileSync(join(models, f));
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
};
const glbJson = (f: string) => {
  const b = readFileSync(join(models, f));
  return JSON.parse(b.subarray(20, 20 + b.readUInt32LE(12)).toString("utf8"));
};

describe("model files", () => {
  it("are what the generator makes now (run it again after changing a shape)", () => {
    for (const [name, bytes] of Object.entries(generated() as Record<string, Buffer>)) expect(Buffer.compare(bytes, readFileSync(join(models, name))), name).toBe(0);
  });

  it.each([
    ["car-2026.glb", ["hi", "lo"], true],
    ["helmet.glb", ["shell-hi", "shell-lo", "parts-hi", "visor-hi", "visor-lo", "lining-hi"], false],
  ])("%s: its nodes, 16-bit normalised positions and normals, quantisation required", (file, nodes, ao) => {
    const j = glbJson(file);
    expect(j.nodes.map((n: { name: string }) => n.name)).toEqual(nodes);
    expect(j.extensionsRequired).toEqual(["KHR_mesh_quantization"]);
    expect(j.materials ?? []).toEqual([]);
    expect(j.asset.copyright).toMatch(/Trelvane's own model/);
    for (const m of j.meshes) {
      const a = m.primitives[0].attributes;
      for (const k of ["POSITION", "NORMAL"]) expect(j.accessors[a[k]]).toMatchObject({ componentType: 5122, normalized: true });
      if (ao) expect(j.accessors[a._AO]).toMatchObject({ componentType: 5121, normalized: true, type: "SCALAR" });
      else expect(a._AO).toBeUndefined();
    }
    expect(readFileSync(join(models, file)).length).toBeLessThan(1 << 20);
  });

  it("the car: 5.39 × 1.80 × 1.09 m, wheels on the ground, both levels near their vertex counts; every region of the assembled car present", async () => {
    const g = await carGeometries(bytes("car-2026.glb"), bytes("helmet.glb"));
    g.hi.computeBoundingBox();
    const b = g.hi.boundingBox!;
    expect(b.max.z - b.min.z).toBeCloseTo(5.39, 2);
    expect(b.min.y).toBeCloseTo(0, 3);
    expect(b.max.y - b.min.y).toBeCloseTo(1.09, 2);
    const j = glbJson("car-2026.glb");
    const verts = j.meshes.map((m: { primitives: { attributes: { POSITION: number } }[] }) => j.accessors[m.primitives[0].attributes.POSITION].count);
    expect(verts[0]).toBeGreaterThan(12006 * 0.9);
    expect(verts[0]).toBeLessThan(12006 * 1.1);
    expect(verts[1]).toBeGreaterThan(4887 * 0.85);
    expect(verts[1]).toBeLessThan(4887 * 1.15);
    // width of the body alone
    const body = j.accessors[j.meshes[0].primitives[0].attributes.POSITION];
    expect((body.max[0] - body.min[0]) * j.nodes[0].scale[0]).toBeCloseTo(1.8, 2);
    const hi = regionCounts(g.hi), lo = regionCounts(g.lo);
    for (const c of [hi, lo]) {
      for (const r of ["body", "carbon", "mirror", "visor", "inlet", "lid", "rubber", "rim", "band", "wheel", "light"]) expect(c[r], r).toBeGreaterThan(0);
      // the body holds most of the car; regions the shader paints by position stay body
      expect(c.body).toBeGreaterThan(c.carbon);
      for (const r of ["halo", "fwEnd", "fwFlap", "rwEnd", "rwFlap", "lidTop"]) expect(c[r]).toBeUndefined();
    }
    // the detailed wheels have 32 segments, the simple 14: the same profile round
    expect(hi.rubber / lo.rubber).toBeCloseTo(33 / 15, 5);
  });
});

// A patch of two triangles (a quad) in the car frame, centred at c, spanning w × l, facing n.
function quad(c: [number, number, number], span: [number, number, number], n: "x" | "y" | "-z"): RawMesh {
  const [x, y, z] = c, [sx, sy, sz] = span;
  const pts =
    n === "y" ? [[x - sx, y, z - sz], [x + sx, y, z - sz], [x + sx, y, z + sz], [x - sx, y, z + sz]]
    : n === "x" ? [[x, y - sy, z - sz], [x, y + sy, z - sz], [x, y + sy, z + sz], [x, y - sy, z + sz]]
    : [[x - sx, y - sy, z], [x - sx, y + sy, z], [x + sx, y + sy, z], [x + sx, y - sy, z]];
  const nrm = n === "y" ? [0, 1, 0] : n === "x" ? [1, 0, 0] : [0, 0, -1];
  return { pos: new Float32Array(pts.flat()), normal: new Float32Array([...nrm, ...nrm, ...nrm, ...nrm]), index: new Uint32Array(n === "y" ? [0, 2, 1, 0, 3, 2] : [0, 1, 2, 0, 2, 3]) };
}

describe("body regions", () => {
  it.each([
    ["a patch longer than 1.2 m along z", "body", quad([0.7, 0.03, 0], [0.05, 0, 0.7], "y")],
    ["the front wing ahead of z 1.95", "body", quad([0.5, 0.1, 2.3], [0.2, 0, 0.1], "y")],
    ["the rear wing above 0.25 m", "body", quad([0.2, 0.8, -2.4], [0.1, 0, 0.1], "y")],
    ["the floor", "carbon", quad([0.3, 0.05, 0.5], [0.1, 0, 0.3], "y")],
    ["beside the wheels", "carbon", quad([0.3, 0.3, 1.6], [0, 0.05, 0.1], "x")],
    ["behind z −1.6", "carbon", quad([0.1, 0.3, -1.7], [0, 0.05, 0.05], "x")],
    ["above 1.03 m", "carbon", quad([0, 1.05, -0.2], [0.05, 0, 0.05], "y")],
    ["a mirror housing", "mirror", quad([0.42, 0.66, 0.6], [0.05, 0, 0.05], "y")],
    ["the mirror's glass, facing backwards", "visor", quad([0.42, 0.66, 0.5], [0.05, 0.03, 0], "-z")],
    ["a side inlet", "inlet", quad([0.17, 0.45, 0.6], [0, 0.05, 0.05], "x")],
    ["the airbox, narrower than 0.2 m", "inlet", quad([0, 0.97, -0.1], [0.07, 0.04, 0], "-z")],
    ["the engine cover", "body", quad([0, 0.6, -0.8], [0.05, 0, 0.2], "y")],
  ])("%s → %s", (_, want, m) => {
    const r = classify(m);
    expect([...new Set(r)]).toEqual([REGION[want as keyof typeof REGION]]);
  });

  it("welds at 0.1 mm: two halves of a strip beyond the floor's edge are one 1.4 m patch (body) when they meet within it, two carbon patches when not", () => {
    const strip = (gap: number) => {
      const a = quad([0.65, 0.3, -0.35], [0, 0.05, 0.35], "x"), b = quad([0.65, 0.3, 0.35 + gap], [0, 0.05, 0.35], "x");
      return { pos: new Float32Array([...a.pos, ...b.pos]), normal: new Float32Array([...a.normal, ...b.normal]), index: new Uint32Array([...a.index, ...[...b.index].map((k) => k + 4)]) };
    };
    expect([...new Set(classify(strip(0.00004)))]).toEqual([REGION.body]);
    expect([...new Set(classify(strip(0.0004)))]).toEqual([REGION.carbon]);
    // a fold sharper than 35° splits a patch even where welded (the folded half leans 39°)
    const fold = strip(0);
    for (let v = 4; v < 8; v++) if (fold.pos[v * 3 + 2] > 0.01) fold.pos[v * 3] += 0.8 * fold.pos[v * 3 + 2]; // 39° off the first half
    expect([...new Set(classify(fold))]).toEqual([REGION.carbon]);
  });
});

describe("liveries and palettes", () => {
  const entry = (row: Float32Array, region: keyof typeof REGION, texel: 0 | 1) => Array.from(row.slice(REGION[region] * 8 + texel * 4, REGION[region] * 8 + texel * 4 + 4));
  const lin = (h: string) => [1, 3, 5].map((k) => {
    const c = parseInt(h.slice(k, k + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });

  it("McLaren's row: colours, satin finish, end plates, rear flap and mirrors in colour 1, the rest carbon", () => {
    const [name, l] = LIVERIES[0];
    expect(name).toBe("McLaren");
    expect(l.colours).toEqual(["#ff8000", "#26272e", "#0f9fb4", "#f2f2f2", "#141416"]);
    expect(l.finish).toBe("satin");
    const row = paletteRow(liveryFor("McLaren", "NOR", "#ff8000"), "#e5402c", true);
    for (const r of ["fwEnd", "rwEnd", "rwFlap", "mirror", "body", "s1"] as const) {
      expect(entry(row, r, 0).slice(0, 3).map((v) => +v.toFixed(5))).toEqual(lin("#ff8000").map((v) => +v.toFixed(5)));
      expect(entry(row, r, 0)[3]).toBeCloseTo(0.5); // satin roughness
      expect(entry(row, r, 1)[1]).toBeCloseTo(0.3); // satin clear coat
    }
    for (const r of ["fwFlap", "halo", "wheel"] as const) expect(entry(row, r, 1)[3]).toBe(1);
    expect(entry(row, "body", 1)[2]).toBe(0); // McLaren's layer
    // s6 … s8: colour 1 when missing
    expect(entry(row, "s7", 0)).toEqual(entry(row, "s1", 0));
    expect(entry(row, "band", 0).slice(0, 3).map((v) => +v.toFixed(5))).toEqual(lin("#e5402c").map((v) => +v.toFixed(5)));
  });

  it.each([
    ["an unknown team, its colour given", "Nowhere GP", "5a5aff", "#5a5aff"],
    ["an unknown team without a colour", "Nowhere GP", "", "#8e8e93"],
    ["no team at all", null, "bogus", "#8e8e93"],
  ])("%s: the plain layer in the team colour (%s), carbon wings", (_, team, colour, want) => {
    const look = liveryFor(team, "VER", colour);
    expect(look.layer).toBe(PLAIN_LAYER);
    const row = paletteRow(look, "#f0c030", true);
    expect(entry(row, "body", 0).slice(0, 3).map((v) => +v.toFixed(5))).toEqual(lin(want).map((v) => +v.toFixed(5)));
    expect(entry(row, "body", 1)[2]).toBe(PLAIN_LAYER);
    for (const r of ["fwEnd", "fwFlap", "rwEnd", "rwFlap", "mirror", "halo", "wheel"] as const) {
      expect(entry(row, r, 1)[3]).toBe(1);
      expect(entry(row, r, 0).slice(0, 3)).toEqual(entry(row, "carbon", 0).slice(0, 3));
    }
  });

  it("helmets: a known code its two colours, an unknown one a white lid with a grey crown; carbon follows the theme; fading moves toward the page colour", () => {
    expect(liveryFor("Ferrari", "LEC", null)).toMatchObject({ lid: "#f2f2f2", crown: "#d0121b" });
    expect(liveryFor("Ferrari", "XYZ", null)).toMatchObject({ lid: "#f2f2f2", crown: "#8e8e93" });
    expect(liveryFor("Ferrari", "constructor", null)).toMatchObject({ lid: "#f2f2f2", crown: "#8e8e93" });
    const look = liveryFor("Ferrari", "XYZ", null);
    const dark = paletteRow(look, "#fff", true), light = paletteRow(look, "#fff", false);
    expect(entry(dark, "lidTop", 0).slice(0, 3).map((v) => +v.toFixed(5))).toEqual(lin("#8e8e93").map((v) => +v.toFixed(5)));
    expect(entry(dark, "carbon", 0).slice(0, 3).map((v) => +v.toFixed(5))).toEqual(lin("#2c2c30").map((v) => +v.toFixed(5)));
    expect(entry(light, "carbon", 0).slice(0, 3).map((v) => +v.toFixed(5))).toEqual(lin("#1c1c1e").map((v) => +v.toFixed(5)));
    const half = paletteRow(look, "#fff", true, 0.5, "#000000");
    expect(entry(half, "lid", 0)[0]).toBeCloseTo(entry(dark, "lid", 0)[0] / 2, 6);
    expect(entry(half, "lid", 0)[3]).toBe(entry(dark, "lid", 0)[3]);
  });

  it("every team's atlas maps: slots within its colours, and the plain layer colour 1 throughout", () => {
    const a = atlasBytes();
    expect(a.length).toBe(BLOCK_W * MAP_H * 2 * ATLAS_LAYERS * 2);
    const slotsOf = (layer: number, map: 0 | 1, level: number) => {
      const L = LEVELS[level], seen = new Set<number>();
      for (let r = 0; r < L.h; r++) for (let c = 0; c < L.w; c++) seen.add(a[(((layer * 2 + map) * MAP_H + L.y + r) * BLOCK_W + L.x + c) * 2]);
      return seen;
    };
    LIVERIES.forEach(([name, l], k) => {
      for (const map of [0, 1] as const)
        for (let level = 0; level < 5; level++)
          for (const s of slotsOf(k, map, level)) expect(s >= 1 && s <= l.colours.length, `${name} ${map} ${level} ${s}`).toBe(true);
    });
    for (const map of [0, 1] as const) expect([...slotsOf(PLAIN_LAYER, map, 0)]).toEqual([1]);
  });
});

describe("fleet", () => {
  // slots, dressing and the atlas need no GPU until a frame is flushed with models loaded
  const renderer = {} as never;
  const never = new Promise<never>(() => {});

  it("24 slots: a 25th car gets none", () => {
    const f = new CarFleet(24, renderer, never);
    const slots = Array.from({ length: 25 }, () => f.take());
    expect(slots.slice(0, 24)).toEqual(Array.from({ length: 24 }, (_, k) => k));
    expect(slots[24]).toBe(-1);
    // a slot given back goes to the next car, undressed
    f.dress(7, liveryFor("Williams", "ALB", null), "#f0c030");
    f.release(7);
    expect(f.take()).toBe(7);
    expect(f.take()).toBe(-1);
    f.set(7, [0, 0, 0], 0, 0, 1, false);
    f.flush();
    expect(f.counts().shadows).toBe(0);
    f.dispose();
  });

  it("shown cars are counted once dressed and placed; hidden ones drop out", () => {
    const f = new CarFleet(4, renderer, never);
    const look = liveryFor("Williams", "ALB", null);
    for (let k = 0; k < 3; k++) {
      const s = f.take();
      f.dress(s, look, "#fff");
      f.set(s, [k, 0, 0], 0, 0, 1, k === 0);
    }
    f.flush();
    expect(f.counts().shadows).toBe(3);
    f.hide(1);
    f.flush();
    expect(f.counts().shadows).toBe(2);
    // repainting for the light theme changes carbon in every dressed row
    const before = f.row(0)[REGION.carbon * 8];
    f.paint(false);
    expect(f.row(0)[REGION.carbon * 8]).not.toBe(before);
    expect(f.row(0).length).toBe(TEXELS_PER_CAR * 4);
    f.dispose();
  });

  it("the atlas is shared by every fleet and freed with the last one", () => {
    expect(atlasState()).toEqual({ alive: false, users: 0 });
    const a = new CarFleet(2, renderer, never), b = new CarFleet(2, renderer, never);
    expect(atlasState()).toEqual({ alive: true, users: 2 });
    a.dispose();
    a.dispose();
    expect(atlasState()).toEqual({ alive: true, users: 1 });
    b.dispose();
    expect(atlasState()).toEqual({ alive: false, users: 0 });
    // a new fleet makes it again
    const c = new CarFleet(2, renderer, never);
    expect(atlasState().alive).toBe(true);
    c.dispose();
  });
});
