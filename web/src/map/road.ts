// The circuit's drawn ground: the road ribbon with its asphalt shading and status colours, the
// edge lines, the sector-coloured centre line, the start line, the sector lines, the straight-
// mode chevrons and the pit lane with its kerb lines. Built once per track model; the view sets
// the zoom, the layers and the reveal each frame.
import {
  BufferAttribute,
  BufferGeometry,
  Color,
  DoubleSide,
  DynamicDrawUsage,
  Group,
  Mesh,
  MeshBasicMaterial,
  ShaderMaterial,
  type Material,
  type Object3D,
} from "three";
import { Line2 } from "three/examples/jsm/lines/Line2.js";
import { LineGeometry } from "three/examples/jsm/lines/LineGeometry.js";
import { LineMaterial } from "three/examples/jsm/lines/LineMaterial.js";
import { LineSegments2 } from "three/examples/jsm/lines/LineSegments2.js";
import { LineSegmentsGeometry } from "three/examples/jsm/lines/LineSegmentsGeometry.js";
import { placeOn, type TrackModel } from "../track/model";
import { chequered, edgeStyle } from "./edges";
import { chevronLevel, chevronSpots, sectorOf, type ZoneSpan } from "./marks";
import { hexRgb, roadColours, type RoadStatus, type Rgb } from "./roadColour";

export interface RoadColours {
  road: string;
  edge: string;
  ink: string;
  yellow: string;
  critical: string;
  zone: string;
  // the three sectors' theme colours
  sectors: [string, string, string];
}

export interface RoadMarks {
  // the lap fractions where sectors 2 and 3 begin
  sectors: [number, number] | null;
  zones: readonly ZoneSpan[];
}

export const srgbToLinear = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
const mix = (a: Rgb, b: Rgb, f: number): Rgb => [a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f];

// Asphalt: the status colour of each sample, its brightness varied by hashed cells at 14 a
// metre (±5 %), smooth noise at 3 a metre (±4 %) and large patches (±7 %), 12 % darker within a
// metre of either edge; each detail fades out where one pixel would cover it.
const ASPHALT_VERTEX = /* glsl */ `
attribute vec3 side;
varying vec3 vColour;
varying vec2 vGround;
varying vec3 vSide;
void main() {
  vColour = color;
  vGround = position.xz;
  vSide = side;
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
}`;

const ASPHALT_FRAGMENT = /* glsl */ `
varying vec3 vColour;
varying vec2 vGround;
varying vec3 vSide;
float hash(vec2 p) {
  p = fract(p * vec2(127.1, 311.7));
  p += dot(p, p + 19.19);
  return fract(p.x * p.y) * 2.0 - 1.0;
}
float smoothNoise(vec2 p) {
  vec2 i = floor(p), f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash(i), hash(i + vec2(1.0, 0.0)), u.x), mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), u.x), u.y);
}
// how much of a detail of perMetre cycles a metre survives when a pixel covers mpp metres
float keep(float perMetre, float mpp) {
  return 1.0 - smoothstep(0.5, 1.0, perMetre * mpp);
}
void main() {
  vec2 g = vGround;
  float mpp = max(length(dFdx(g)), length(dFdy(g)));
  float b = 1.0;
  b += 0.05 * hash(floor(g * 14.0)) * keep(14.0, mpp);
  b += 0.04 * smoothNoise(g * 3.0) * keep(3.0, mpp);
  b += 0.07 * (0.65 * smoothNoise(g * 0.045 + 17.0) + 0.35 * smoothNoise(g * 0.11 - 5.0)) * keep(0.11, mpp);
  float edge = min(vSide.x + vSide.y, vSide.z - vSide.x);
  b *= 1.0 - 0.12 * (1.0 - smoothstep(0.0, 1.0, edge)) * keep(1.0, mpp);
  gl_FragColor = vec4(vColour * b, 1.0);
  #include <colorspace_fragment>
}`;

// A wide line through points (x, y, z, …) with one colour.
function line(points: number[], colour: string, width: number): Line2 {
  const g = new LineGeometry();
  g.setPositions(points);
  const m = new LineMaterial({ color: new Color(colour).getHex(), linewidth: width });
  return new Line2(g, m);
}

export class RoadLayer {
  readonly group = new Group();
  private readonly road: Mesh;
  private readonly colour: Float32Array;
  private readonly count: number;
  private readonly edges: Line2[] = [];
  private readonly centre: Line2 | null;
  private readonly sectorLines: Line2[] = [];
  private readonly chequer: Mesh;
  private readonly plainStart: Line2;
  private readonly chevrons: Mesh | null;
  private readonly chevronLevels: number[] = [];
  private readonly lines: LineMaterial[] = [];
  private readonly owned: { dispose(): void }[] = [];
  private styleKey = "";
  private revealed = 1;
  sectorsOn = false;
  zonesOn = false;
  // counts every change of what the layer draws
  version = 0;

  constructor(
    readonly model: TrackModel,
    private readonly c: RoadColours,
    readonly marks: RoadMarks,
  ) {
    const r = model.road;
    const count = (this.count = r.mid.length / 3);
    // the ribbon: two vertices a sample, left then right, each knowing where it lies across
    const pos = new Float32Array(count * 6), side = new Float32Array(count * 6);
    for (let i = 0; i < count; i++) {
      for (let k = 0; k < 3; k++) (pos[i * 6 + k] = r.left[i * 3 + k]), (pos[i * 6 + 3 + k] = r.right[i * 3 + k]);
      side.set([-r.ol[i], r.ol[i], r.or[i], r.or[i], r.ol[i], r.or[i]], i * 6);
    }
    const index = new Uint32Array(count * 6);
    for (let i = 0; i < count; i++) {
      const j = (i + 1) % count;
      index.set([i * 2, j * 2, i * 2 + 1, i * 2 + 1, j * 2, j * 2 + 1], i * 6);
    }
    const g = new BufferGeometry();
    g.setAttribute("position", new BufferAttribute(pos, 3));
    g.setAttribute("side", new BufferAttribute(side, 3));
    const col = new BufferAttribute(new Float32Array(count * 6), 3);
    col.setUsage(DynamicDrawUsage);
    g.setAttribute("color", col);
    g.setIndex(new BufferAttribute(index, 1));
    const mat = new ShaderMaterial({ vertexShader: ASPHALT_VERTEX, fragmentShader: ASPHALT_FRAGMENT, vertexColors: true, side: DoubleSide });
    this.road = new Mesh(g, mat);
    this.colour = new Float32Array(count * 3);
    this.add(this.road, g, mat);
    this.paint({ status: null, yellows: [] });

    for (const edge of [r.left, r.right]) {
      const pts: number[] = [];
      for (let i = 0; i <= count; i++) {
        const o = (i % count) * 3;
        pts.push(edge[o], edge[o + 1] + 0.05, edge[o + 2]);
      }
      const e = line(pts, c.edge, 1);
      this.edges.push(e);
      this.addLine(e);
    }

    // the centre line in each sector's colour, 70 % of the way from the road's
    this.centre = null;
    if (marks.sectors) {
      const pts: number[] = [], cols: number[] = [];
      const road = hexRgb(c.road);
      const tints = c.sectors.map((s) => mix(road, hexRgb(s), 0.7).map(srgbToLinear));
      for (let i = 0; i <= count; i++) {
        const o = (i % count) * 3;
        pts.push(r.mid[o], r.mid[o + 1] + 0.04, r.mid[o + 2]);
        cols.push(...tints[sectorOf((i % count) / count, marks.sectors)]);
      }
      const lg = new LineGeometry();
      lg.setPositions(pts);
      lg.setColors(cols);
      const lm = new LineMaterial({ vertexColors: true, linewidth: 1.2 });
      this.centre = new Line2(lg, lm);
      this.centre.visible = false;
      this.addLine(this.centre);
      // lines across the road where sectors 2 and 3 begin, in their colours
      marks.sectors.forEach((f, k) => {
        const p = [0, 0, 0], q = [0, 0, 0];
        const s = f * model.n;
        placeOn(model, s, model.width / 2 + 1, p);
        placeOn(model, s, -model.width / 2 - 1, q);
        const l = line([p[0], p[1] + 0.06, p[2], q[0], q[1] + 0.06, q[2]], c.sectors[k + 1], 2);
        l.visible = false;
        this.sectorLines.push(l);
        this.addLine(l);
      });
    }

    this.chequer = this.startLine();
    this.plainStart = this.plainStartLine();
    this.chevrons = this.chevronMesh();
    const pit = this.pitStrip();
    if (pit) this.group.add(pit);
  }

  private add(o: Object3D, ...owned: { dispose(): void }[]): void {
    this.group.add(o);
    this.owned.push(...owned);
  }

  private addLine(l: Line2): void {
    this.add(l, l.geometry, l.material as Material);
    this.lines.push(l.material as LineMaterial);
  }

  // --- colours ---

  paint(st: RoadStatus): void {
    this.version++;
    const c = this.c;
    const count = this.count;
    roadColours(count, (i) => i / count, st, { road: hexRgb(c.road), yellow: hexRgb(c.yellow), critical: hexRgb(c.critical) }, this.colour);
    const attr = this.road.geometry.getAttribute("color") as BufferAttribute;
    const a = attr.array as Float32Array;
    for (let i = 0; i < count * 3; i++) {
      // vertex colours are linear
      const v = srgbToLinear(this.colour[i]);
      const k = Math.floor(i / 3) * 6 + (i % 3);
      a[k] = v;
      a[k + 3] = v;
    }
    attr.needsUpdate = true;
  }

  // The road's status colour (sRGB, 0…1) at lap fraction f.
  colourAt(f: number, out: Rgb): Rgb {
    const i = ((Math.floor(f * this.count) % this.count) + this.count) % this.count;
    out[0] = this.colour[i * 3];
    out[1] = this.colour[i * 3 + 1];
    out[2] = this.colour[i * 3 + 2];
    return out;
  }

  // --- marks ---

  private startLine(): Mesh {
    const m = this.model;
    const half = m.width / 2;
    const sq = m.width / 8;
    const pos: number[] = [], col: number[] = [];
    const p = [0, 0, 0];
    for (let a = 0; a < 8; a++)
      for (let b = 0; b < 2; b++) {
        const white = (a + b) % 2 === 0 ? 1 : 0.05;
        const d0 = -half + a * sq, d1 = d0 + sq;
        const s0 = (b * sq) / m.step, s1 = ((b + 1) * sq) / m.step;
        const quad: number[][] = [];
        for (const [s, d] of [[s0, d0], [s1, d0], [s1, d1], [s0, d1]]) {
          placeOn(m, s, d, p);
          quad.push([p[0], p[1] + 0.03, p[2]]);
        }
        for (const k of [0, 1, 2, 0, 2, 3]) pos.push(...quad[k]), col.push(white, white, white);
      }
    const geo = new BufferGeometry();
    geo.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
    geo.setAttribute("color", new BufferAttribute(new Float32Array(col), 3));
    const mat = new MeshBasicMaterial({ vertexColors: true, side: DoubleSide });
    const mesh = new Mesh(geo, mat);
    this.add(mesh, geo, mat);
    return mesh;
  }

  // The plain start line, for when the squares would be finer than the pixels.
  private plainStartLine(): Line2 {
    const m = this.model, p = [0, 0, 0], pts: number[] = [];
    for (const d of [-m.width / 2, m.width / 2]) {
      placeOn(m, 0, d, p);
      pts.push(p[0], p[1] + 0.04, p[2]);
    }
    const l = line(pts, "#ffffff", 1.5);
    l.visible = false;
    this.addLine(l);
    return l;
  }

  // Chevrons every 10 m along each straight-mode zone, just outside the edge on the circuit's
  // outer side, pointing the way the cars go; ordered so that every thinning is a prefix.
  private chevronMesh(): Mesh | null {
    const m = this.model;
    const spots = chevronSpots(this.marks.zones, m.n * m.step);
    if (spots.length === 0) return null;
    spots.sort((a, b) => b.level - a.level);
    let cx = 0, cz = 0;
    for (let i = 0; i < m.n; i++) (cx += m.pts[i * 3]), (cz += m.pts[i * 3 + 2]);
    (cx /= m.n), (cz /= m.n);
    const pos: number[] = [];
    const p = [0, 0, 0], q = [0, 0, 0];
    const at = (s: number, d: number) => (placeOn(m, s, d, q), [q[0], q[1] + 0.05, q[2]]);
    for (const sp of spots) {
      const s = sp.frac * m.n;
      // the side away from the circuit's middle
      placeOn(m, s, 0, p);
      const i = Math.floor(s) % m.n;
      const lx = m.dir[i * 2 + 1], lz = -m.dir[i * 2];
      const out = (p[0] - cx) * lx + (p[2] - cz) * lz > 0 ? 1 : -1;
      const d0 = out * (m.width / 2 + 1.5), d1 = out * (m.width / 2 + 4.5), dm = (d0 + d1) / 2;
      const ds = 2.2 / m.step, w = 0.35 / m.step;
      // two arms meeting ahead at the middle
      const tip = s + ds / 2, back = s - ds / 2;
      for (const [a, b] of [[d0, dm], [d1, dm]]) {
        const p0 = at(back, a), p1 = at(back + w * 2, a), p2 = at(tip + w * 2, b), p3 = at(tip, b);
        pos.push(...p0, ...p1, ...p2, ...p0, ...p2, ...p3);
      }
      this.chevronLevels.push(sp.level);
    }
    const geo = new BufferGeometry();
    geo.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
    const mat = new MeshBasicMaterial({ color: this.c.zone, side: DoubleSide });
    const mesh = new Mesh(geo, mat);
    mesh.visible = false;
    this.add(mesh, geo, mat);
    return mesh;
  }

  // The pit lane: an 8 m strip on the lane's outer side (away from the track), a little below
  // the road so the road wins where they meet, with kerb lines along it where it is clear of
  // the track.
  private pitStrip(): Object3D | null {
    const m = this.model;
    const pit = m.pit;
    if (!pit) return null;
    const k = pit.pts.length / 3;
    if (k < 2) return null;
    // which way is out: the lane's side away from the track, by the lane's majority
    let vote = 0;
    const offs = new Float64Array(k);
    for (let i = 0; i < k; i++) {
      const x = pit.pts[i * 3], z = pit.pts[i * 3 + 2];
      const j = m.nearest(x, z);
      const off = (x - m.pts[j * 3]) * m.dir[j * 2 + 1] - (z - m.pts[j * 3 + 2]) * m.dir[j * 2];
      offs[i] = off;
      const along = pit.dir[i * 2] * m.dir[j * 2] + pit.dir[i * 2 + 1] * m.dir[j * 2 + 1];
      vote += Math.sign(off) * Math.sign(along || 1);
    }
    const out = vote >= 0 ? 1 : -1;
    const inner = -2, outer = 6;
    const pos: number[] = [];
    const index: number[] = [];
    const kerbs: number[] = [];
    const edgeAt = (i: number, d: number) => {
      const nx = pit.dir[i * 2 + 1] * out, nz = -pit.dir[i * 2] * out;
      return [pit.pts[i * 3] + nx * d, pit.pts[i * 3 + 1] - 0.05, pit.pts[i * 3 + 2] + nz * d];
    };
    const clear = (i: number) => Math.abs(offs[i]) - Math.abs(inner) > m.width / 2 + 1;
    for (let i = 0; i < k; i++) {
      pos.push(...edgeAt(i, inner), ...edgeAt(i, outer));
      if (i + 1 < k) {
        index.push(i * 2, i * 2 + 2, i * 2 + 1, i * 2 + 1, i * 2 + 2, i * 2 + 3);
        if (clear(i) && clear(i + 1))
          for (const d of [inner, outer]) {
            const a = edgeAt(i, d), b = edgeAt(i + 1, d);
            kerbs.push(a[0], a[1] + 0.1, a[2], b[0], b[1] + 0.1, b[2]);
          }
      }
    }
    const group = new Group();
    const geo = new BufferGeometry();
    geo.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
    geo.setIndex(index);
    const mat = new MeshBasicMaterial({ color: new Color(this.c.road).multiplyScalar(0.85), side: DoubleSide, polygonOffset: true, polygonOffsetFactor: 2, polygonOffsetUnits: 2 });
    group.add(new Mesh(geo, mat));
    this.owned.push(geo, mat);
    if (kerbs.length > 0) {
      const kg = new LineSegmentsGeometry();
      kg.setPositions(kerbs);
      const km = new LineMaterial({ color: new Color(this.c.edge).getHex(), linewidth: 1 });
      group.add(new LineSegments2(kg, km));
      this.owned.push(kg, km);
      this.lines.push(km);
    }
    return group;
  }

  // --- per frame ---

  // The screen's size for the wide lines.
  resize(w: number, h: number): void {
    for (const l of this.lines) l.resolution.set(w, h);
  }

  // The look for the zoom, from the metres one pixel covers at the view's target: edge widths
  // and ink, the chequered or plain start line, the chevrons thinned to stay 10 px apart.
  style(mPerPx: number): void {
    const st = edgeStyle(this.model.width / mPerPx);
    const cheq = chequered(mPerPx);
    const level = chevronLevel(mPerPx);
    const key = st.width.toFixed(2) + "|" + st.ink.toFixed(2) + "|" + cheq + "|" + level + "|" + this.sectorsOn + "|" + this.zonesOn;
    if (key === this.styleKey) return;
    this.styleKey = key;
    this.version++;
    const col = new Color(this.c.edge).lerp(new Color(this.c.ink), st.ink);
    for (const e of this.edges) {
      const m = e.material as LineMaterial;
      m.linewidth = st.width;
      m.color.copy(col);
    }
    this.chequer.visible = cheq;
    this.plainStart.visible = !cheq;
    if (this.centre) this.centre.visible = this.sectorsOn;
    for (const l of this.sectorLines) l.visible = this.sectorsOn;
    if (this.chevrons) {
      const shown = this.chevronLevels.filter((l) => l >= level).length;
      this.chevrons.geometry.setDrawRange(0, shown * 12);
      this.chevrons.visible = this.zonesOn && shown > 0;
    }
  }

  // How many chevrons are drawn now (for checks).
  get chevronCount(): number {
    if (!this.chevrons || !this.chevrons.visible) return 0;
    return this.chevrons.geometry.drawRange.count / 12;
  }

  // Draws the road, its edges and its centre line up to fraction k of the lap.
  reveal(k: number): void {
    if (k === this.revealed) return;
    this.revealed = k;
    this.version++;
    const n = Math.ceil(k * this.count);
    this.road.geometry.setDrawRange(0, k >= 1 ? Infinity : n * 6);
    for (const l of [...this.edges, ...(this.centre ? [this.centre] : [])]) (l.geometry as LineGeometry).instanceCount = k >= 1 ? this.count : n;
  }

  dispose(): void {
    for (const o of this.owned) o.dispose();
    this.group.clear();
  }
}
