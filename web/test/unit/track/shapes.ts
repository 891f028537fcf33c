// Synthetic track views for the track units: loops of known length and shape in the feed's
// frame ([x, y, z, km/h, lap fraction]), and a seeded random source.
import { readFileSync } from "node:fs";
import { join } from "node:path";

export function rng(seed: number) {
  return () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
}

export const mexico = () => JSON.parse(readFileSync(join(__dirname, "..", "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));

// A loop through (x, y) points, fractions by distance, a constant speed and a flat height.
export function loopView(xy: [number, number][], kmh = 200, path = "2025/2025-01-01_Nowhere_Grand_Prix/2025-01-01_Race", z = 2000) {
  const d = [0];
  for (let i = 1; i < xy.length; i++) d.push(d[i - 1] + Math.hypot(xy[i][0] - xy[i - 1][0], xy[i][1] - xy[i - 1][1]));
  const total = d[d.length - 1] + Math.hypot(xy[0][0] - xy.at(-1)![0], xy[0][1] - xy.at(-1)![1]);
  return { path, points: xy.map(([x, y], i) => [x, y, z, kmh, d[i] / total]) };
}

// A circle of the given length, anticlockwise in the feed's frame, starting at angle 0.
export function circle(length: number, count = 72): [number, number][] {
  const r = length / (2 * Math.PI);
  return Array.from({ length: count }, (_, i) => {
    const a = (2 * Math.PI * i) / count;
    return [r * Math.cos(a), r * Math.sin(a)];
  });
}

// Two straights of `straight` m joined by half circles of radius r, points about `every` m apart.
export function stadium(straight: number, r: number, every = 4): [number, number][] {
  const out: [number, number][] = [];
  const ns = Math.round(straight / every);
  const nc = Math.max(6, Math.round((Math.PI * r) / every));
  for (let i = 0; i < ns; i++) out.push([-straight / 2 + (straight * i) / ns, -r]);
  for (let i = 0; i < nc; i++) {
    const a = -Math.PI / 2 + (Math.PI * i) / nc;
    out.push([straight / 2 + r * Math.cos(a), r * Math.sin(a)]);
  }
  for (let i = 0; i < ns; i++) out.push([straight / 2 - (straight * i) / ns, r]);
  for (let i = 0; i < nc; i++) {
    const a = Math.PI / 2 + (Math.PI * i) / nc;
    out.push([-straight / 2 + r * Math.cos(a), r * Math.sin(a)]);
  }
  return out;
}
