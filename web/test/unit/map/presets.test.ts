// Camera presets on synthetic outlines of known shape and on the Mexico City fixture.
import { describe, expect, it } from "vitest";
import { buildTrackModel } from "../../../src/track/model";
import { cameraAt, climb, fit, presetFor, presetOf } from "../../../src/map/presets";
import { mexico } from "../track/shapes";

const DEG = Math.PI / 180;
// A 1000 × 200 m rectangle's outline along x (long side) in the model frame, flat, start at (−500, 0, −100).
function rect(): { xs: number[]; ys: number[]; zs: number[] } {
  const xs: number[] = [], zs: number[] = [];
  for (let x = -500; x < 500; x += 10) (xs.push(x), zs.push(-100));
  for (let z = -100; z < 100; z += 10) (xs.push(500), zs.push(z));
  for (let x = 500; x > -500; x -= 10) (xs.push(x), zs.push(100));
  for (let z = 100; z > -100; z -= 10) (xs.push(-500), zs.push(z));
  return { xs, ys: xs.map(() => 0), zs };
}

describe("camera presets", () => {
  it("top: the 2° azimuth in 0–178° that needs the least extent", () => {
    const { xs, ys, zs } = rect();
    // a wide screen: the long side across the screen, looking along ±z
    const wide = presetFor("top", xs, ys, zs, 16 / 9);
    expect(Math.abs(Math.sin(wide.azimuth))).toBeLessThan(1e-9);
    expect(wide.need).toBeCloseTo(1000 / (16 / 9), 6);
    // a tall screen: the long side up the screen, looking along ±x
    const tall = presetFor("top", xs, ys, zs, 9 / 16);
    expect(tall.azimuth).toBeCloseTo(90 * DEG, 9);
    expect(tall.fov).toBe(14);
    for (const p of [wide, tall]) expect(Math.round(p.azimuth / DEG) % 2).toBe(0);
  });

  it("elevation looks within 60° of the climb; diagonal may look anywhere; both put the start line furthest back among azimuths within 2 % of the least need", () => {
    // the same rectangle climbing 20 m toward +x
    const { xs, zs } = rect();
    const ys = xs.map((x) => ((x + 500) / 1000) * 20);
    const [cx, cz] = climb(xs, ys, zs);
    expect(cx).toBeGreaterThan(0);
    expect(Math.abs(cz)).toBeLessThan(0.1 * cx);
    const up = Math.atan2(cx, cz);
    const el = presetFor("elevation", xs, ys, zs, 16 / 9);
    const off = Math.abs(Math.atan2(Math.sin(el.azimuth - up), Math.cos(el.azimuth - up)));
    expect(off).toBeLessThanOrEqual(60 * DEG + 1e-9);
    expect(el.pitch).toBeCloseTo(14 * DEG, 9);
    // all azimuths of the search: none within 2 % of the least need puts the start further back
    const need = (a: number, pitch: number) => {
      const fx = Math.sin(a), fz = Math.cos(a);
      const r = xs.map((x, i) => -fz * x + fx * zs[i]);
      const f = xs.map((x, i) => fx * x + fz * zs[i]);
      return Math.max((Math.max(...r) - Math.min(...r)) / (16 / 9), (Math.max(...f) - Math.min(...f)) * Math.sin(pitch) + 20 * Math.cos(pitch));
    };
    for (const p of [el, presetFor("diagonal", xs, ys, zs, 16 / 9)]) {
      const cands = Array.from({ length: 180 }, (_, k) => k * 2 * DEG).filter(
        (a) => p.view === "diagonal" || Math.abs(Math.atan2(Math.sin(a - up), Math.cos(a - up))) <= 60 * DEG + 1e-9,
      );
      const least = Math.min(...cands.map((a) => need(a, p.pitch)));
      expect(p.need).toBeLessThanOrEqual(least * 1.02 + 1e-6);
      const back = (a: number) => Math.sin(a) * xs[0] + Math.cos(a) * zs[0];
      for (const a of cands) if (need(a, p.pitch) <= least * 1.02) expect(back(a)).toBeLessThanOrEqual(back(p.azimuth) + 1e-6);
    }
  });

  it("the fitted distance keeps every sixth point within 90 % of the half-width", () => {
    const m = buildTrackModel(mexico())!;
    for (const [view, w, h] of [["top", 1200, 800], ["elevation", 1200, 800], ["diagonal", 700, 900]] as const) {
      const p = presetOf(view, m, w / h);
      const { target, distance } = fit(m, p, w / h, w);
      const tanV = Math.tan((p.fov * DEG) / 2);
      const spread = (d: number) => {
        const c = cameraAt(p, target, d);
        let most = 0;
        for (let i = 0; i < m.n; i += 6) {
          const rx = m.pts[i * 3] - c.position[0], ry = m.pts[i * 3 + 1] - c.position[1], rz = m.pts[i * 3 + 2] - c.position[2];
          const depth = rx * c.forward[0] + ry * c.forward[1] + rz * c.forward[2];
          most = Math.max(most, Math.abs((rx * c.right[0] + rz * c.right[2]) / depth) / (tanV * (w / h)) / 0.9);
        }
        return most;
      };
      expect(spread(distance)).toBeLessThanOrEqual(1 + 1e-6);
      expect(distance).toBeGreaterThan(100);
    }
  });
});
