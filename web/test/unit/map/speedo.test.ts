// The map layers' storage and menu, and the speedometer's smoothing, shift lights and readouts.
import { describe, expect, it } from "vitest";
import { DEFAULT_LAYERS, layerItems, loadLayers, NO_MARKS, NONE_HERE, readLayers, saveLayers } from "../../../src/map/layers";
import { LIGHTS, litCount, revsText, Speedo } from "../../../src/map/speedo";

describe("map layers", () => {
  it.each([
    ["not an object", "x", DEFAULT_LAYERS],
    ["an empty object", {}, DEFAULT_LAYERS],
    ["speedo true without v", { speedo: true }, { ...DEFAULT_LAYERS, speedo: false }],
    ["speedo true with v 2", { speedo: true, v: 2 }, { ...DEFAULT_LAYERS, speedo: true }],
    ["an older road \"sectors\"", { road: "sectors" }, { ...DEFAULT_LAYERS, sectors: true }],
    ["a non-boolean field", { trail: "yes", key: true }, { ...DEFAULT_LAYERS, key: true }],
  ])("%s reads as stored", (_, v, want) => expect(readLayers(v)).toEqual(want));

  it("saves with v 2 and reads back, speedometer included", () => {
    const kept = new Map<string, string>();
    saveLayers({ setItem: (k, v) => kept.set(k, v) }, { ...DEFAULT_LAYERS, speedo: true, zones: true });
    expect(JSON.parse(kept.get("trelvane.map")!).v).toBe(2);
    expect(loadLayers({ getItem: (k) => kept.get(k) ?? null })).toEqual({ ...DEFAULT_LAYERS, speedo: true, zones: true });
    expect(loadLayers({ getItem: () => "{broken" })).toEqual(DEFAULT_LAYERS);
  });

  it("a circuit without marks: Sectors, Straight Mode and Overtake points disabled with the 2026 text; with marks but no zones: none at this circuit", () => {
    const all = { ...DEFAULT_LAYERS, sectors: true, zones: true, overtake: true };
    const none = layerItems(all, null);
    for (const l of ["sectors", "zones", "overtake"]) expect(none.find((i) => i.layer === l)).toMatchObject({ available: false, checked: false, title: NO_MARKS });
    expect(none.find((i) => i.layer === "trail")).toMatchObject({ available: true, checked: true, title: null });
    const noZones = layerItems(all, { sectors: [0.3, 0.6], zones: [], overtake: { detect: 0.9, activate: 0.95, fia: ["", ""] } });
    expect(noZones.find((i) => i.layer === "zones")).toMatchObject({ available: false, title: NONE_HERE });
    expect(noZones.find((i) => i.layer === "sectors")).toMatchObject({ available: true, checked: true });
    expect(none.map((i) => i.label)).toEqual(["Sectors", "Straight Mode", "Overtake points", "Pace trail", "Speedometer", "Key"]);
  });
});

describe("speedometer", () => {
  const reading = (rpm: number, over: Partial<{ kmh: number; gear: number; throttle: number; brake: number }> = {}) => ({ t: 0, rpm, kmh: 300, gear: 8, throttle: 100, brake: 0, ...over });

  it.each([
    [0.55, 0],
    [0.56, 1],
    [0.55 + 0.435 / 15 - 1e-9, 1],
    [0.55 + (2 * 0.435) / 15 + 1e-9, 3],
    [0.985, 15],
    [1.2, 15],
    [0.1, 0],
  ])("at %f of the reference, %i lights", (r, n) => expect(litCount(r)).toBe(n));

  it("revs of 12,300 after 11,500 raise the reference; 0.985 of it lights the limiter", () => {
    const s = new Speedo();
    s.frame(reading(11500), 0);
    expect(s.reference).toBe(11500);
    s.frame(reading(12300), 16);
    expect(s.reference).toBe(12300);
    // held at a revs level until the smoothing has settled: the limiter from 0.985, not 0.98
    const settle = (rpm: number) => {
      const sp = new Speedo();
      sp.frame(reading(12300), 0);
      let v = sp.frame(reading(rpm), 16);
      for (let t = 32; t <= 3000; t += 16) v = sp.frame(reading(rpm), t);
      return v;
    };
    expect(settle(0.985 * 12300)).toMatchObject({ limiter: true, lit: LIGHTS });
    expect(settle(0.98 * 12300).limiter).toBe(false);
  });

  it("smoothing: time constants 80, 110, 60 and 45 ms; steps capped at 250 ms; an unknown value jumps", () => {
    for (const [key, tau] of [["rpm", 80], ["kmh", 110], ["throttle", 60], ["brake", 45]] as const) {
      const s = new Speedo();
      s.frame(reading(10000, { kmh: 100, throttle: 0, brake: 0 }), 0);
      const to = reading(12000, { kmh: 200, throttle: 100, brake: 100 });
      s.frame(to, 40);
      const from = { rpm: 10000, kmh: 100, throttle: 0, brake: 0 }[key];
      const want = from + (to[key] - from) * (1 - Math.exp(-40 / tau));
      expect(s[key]).toBeCloseTo(want, 6);
      // a 10 s gap counts as 250 ms
      const c = new Speedo();
      c.frame(reading(10000, { kmh: 100, throttle: 0, brake: 0 }), 0);
      c.frame(to, 10000);
      expect(c[key]).toBeCloseTo(from + (to[key] - from) * (1 - Math.exp(-250 / tau)), 6);
    }
    const s = new Speedo();
    expect(s.frame(null, 0)).toMatchObject({ stale: true, kmh: "–", rpm: "–" });
    s.frame(reading(9000), 10);
    expect(s.rpm).toBe(9000);
  });

  it("readouts: revs rounded to tens with British separators and rpm; brake full from 50; gear N to 8", () => {
    expect(revsText(11_234)).toBe("11,230 rpm");
    expect(revsText(9_996)).toBe("10,000 rpm");
    expect(revsText(Number.NaN)).toBe("–");
    for (const [brake, on] of [[49, false], [50, true]] as const) expect(new Speedo().frame(reading(10000, { brake }), 0).brake).toBe(on);
    for (const [gear, shown] of [[0, "N"], [3.4, "3"], [9, "8"], [-1, "N"]] as const) expect(new Speedo().frame(reading(10000, { gear }), 0).gear).toBe(shown);
  });
});
