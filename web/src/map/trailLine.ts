// The followed car's trail as a line on the map: its buffers sized once for the most points the
// trail holds, and each frame's points written into them with their colours and width.
import type { InterleavedBuffer } from "three";
import { Line2 } from "three/examples/jsm/lines/Line2.js";
import { LineGeometry } from "three/examples/jsm/lines/LineGeometry.js";
import { LineMaterial } from "three/examples/jsm/lines/LineMaterial.js";
import { srgbToLinear, type RoadLayer } from "./road";
import { hexRgb, type Rgb } from "./roadColour";
import type { MapColours } from "./theme";
import type { TrailPoint } from "./trail";

const TRAIL_W_M = 0.6;

// A hidden line with room for `limit` points; its geometry and material are the caller's to
// dispose.
export function makeTrailLine(limit: number): Line2 {
  const tg = new LineGeometry();
  tg.setPositions(new Float32Array((limit + 1) * 3));
  tg.setColors(new Float32Array((limit + 1) * 3));
  tg.instanceCount = 0;
  const tm = new LineMaterial({ vertexColors: true, linewidth: 1.5, worldUnits: false });
  const line = new Line2(tg, tm);
  line.visible = false;
  line.frustumCulled = false;
  return line;
}

// Each point coloured from the text colour toward green by its gain on the car's own best and
// toward purple by its gain on the session's best, its opacity 0.08 + 0.62 × strength averaged
// over ±4 points and fading out over the older half, laid over the road's own colour there;
// `perPx` is the world size of a pixel at the followed car. At least two points.
export function drawTrail(line: Line2, pts: readonly TrailPoint[], c: MapColours, road: RoadLayer, lap: number, perPx: number): void {
  const base = hexRgb(c.text), green = hexRgb(c.green), purple = hexRgb(c.purple);
  const n = pts.length;
  const g = line.geometry as LineGeometry;
  const start = g.getAttribute("instanceStart") as unknown as { data: InterleavedBuffer };
  const cstart = g.getAttribute("instanceColorStart") as unknown as { data: InterleavedBuffer };
  const pos = start.data.array as Float32Array, cols = cstart.data.array as Float32Array;
  const alpha = new Float32Array(n);
  for (let i = 0; i < n; i++) alpha[i] = 0.08 + 0.62 * Math.max(pts[i].own, pts[i].best);
  const under: Rgb = [0, 0, 0];
  for (let i = 0; i < n; i++) {
    let sum = 0, m = 0;
    for (let j = Math.max(0, i - 4); j <= Math.min(n - 1, i + 4); j++) (sum += alpha[j]), m++;
    const older = Math.min(1, i / (n / 2));
    const a = (sum / m) * older;
    const p = pts[i];
    road.colourAt(p.s / lap, under);
    for (let k = 0; k < 3; k++) {
      const tint = base[k] + (green[k] - base[k]) * p.own;
      const tone = tint + (purple[k] - tint) * p.best;
      const v = srgbToLinear(under[k] + (tone - under[k]) * a);
      // segment i runs from point i to i + 1: its start and the previous one's end
      if (i < n - 1) cols[i * 6 + k] = v;
      if (i > 0) cols[(i - 1) * 6 + 3 + k] = v;
    }
    if (i < n - 1) (pos[i * 6] = p.x), (pos[i * 6 + 1] = p.y + 0.1), (pos[i * 6 + 2] = p.z);
    if (i > 0) (pos[(i - 1) * 6 + 3] = p.x), (pos[(i - 1) * 6 + 4] = p.y + 0.1), (pos[(i - 1) * 6 + 5] = p.z);
  }
  start.data.needsUpdate = true;
  cstart.data.needsUpdate = true;
  g.instanceCount = n - 1;
  // 0.6 m wide where that is at least 1.5 px at the followed car, else 1.5 px
  const mat = line.material as LineMaterial;
  mat.worldUnits = TRAIL_W_M / perPx >= 1.5;
  mat.linewidth = mat.worldUnits ? TRAIL_W_M : 1.5;
}
