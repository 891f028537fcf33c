// Builds the two 3D models the map draws close up, as binary glTF with quantised positions and
// normals (16-bit normalised, marked as requiring KHR_mesh_quantization), into src/map/models/:
//   car-2026.glb: nodes "hi" and "lo", the body of a 2026-style car at two levels of detail,
//     5.39 × 1.80 × 1.09 m, nose along +z, y up, the floor on the ground, with "_AO" (8-bit
//     normalised ambient occlusion); wheels, helmet and collar are added when the map assembles it;
//   helmet.glb: "shell-hi", "shell-lo", "parts-hi", "visor-hi", "visor-lo", "lining-hi".
// All shapes are drawn here from simple parametric pieces. Run again only when the shapes change;
// the files are committed.
//   node scripts/make-models.mjs
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const OUT = join(here, "..", "src", "map", "models");
export const CREDIT = "Trelvane's own model, drawn from parametric shapes by web/scripts/make-models.mjs";

// --- mesh building ---------------------------------------------------------------------------

// A mesh under construction: flat arrays of positions and normals, triangle indices, and an
// occlusion value per vertex.
class Mesh {
  constructor() {
    this.p = [];
    this.n = [];
    this.ao = [];
    this.i = [];
  }
  get count() {
    return this.p.length / 3;
  }
  vertex(x, y, z, nx = 0, ny = 1, nz = 0, ao = 1) {
    this.p.push(x, y, z);
    const l = Math.hypot(nx, ny, nz) || 1;
    this.n.push(nx / l, ny / l, nz / l);
    this.ao.push(ao);
    return this.count - 1;
  }
  tri(a, b, c) {
    this.i.push(a, b, c);
  }
  append(m) {
    const o = this.count;
    this.p.push(...m.p);
    this.n.push(...m.n);
    this.ao.push(...m.ao);
    for (const k of m.i) this.i.push(k + o);
    return this;
  }
  // a copy mirrored across x = 0 (winding reversed to keep faces outward)
  mirrored() {
    const m = new Mesh();
    for (let k = 0; k < this.count; k++) m.vertex(-this.p[k * 3], this.p[k * 3 + 1], this.p[k * 3 + 2], -this.n[k * 3], this.n[k * 3 + 1], this.n[k * 3 + 2], this.ao[k]);
    for (let k = 0; k < this.i.length; k += 3) m.tri(this.i[k], this.i[k + 2], this.i[k + 1]);
    return m;
  }
  // smooth normals from the faces (area weighted), for grids whose normals were left open
  smooth(from = 0) {
    const n = new Float64Array(this.count * 3);
    for (let k = 0; k < this.i.length; k += 3) {
      const [a, b, c] = [this.i[k], this.i[k + 1], this.i[k + 2]];
      if (a < from) continue;
      const ux = this.p[b * 3] - this.p[a * 3], uy = this.p[b * 3 + 1] - this.p[a * 3 + 1], uz = this.p[b * 3 + 2] - this.p[a * 3 + 2];
      const vx = this.p[c * 3] - this.p[a * 3], vy = this.p[c * 3 + 1] - this.p[a * 3 + 1], vz = this.p[c * 3 + 2] - this.p[a * 3 + 2];
      const fx = uy * vz - uz * vy, fy = uz * vx - ux * vz, fz = ux * vy - uy * vx;
      for (const v of [a, b, c]) (n[v * 3] += fx), (n[v * 3 + 1] += fy), (n[v * 3 + 2] += fz);
    }
    for (let v = from; v < this.count; v++) {
      const l = Math.hypot(n[v * 3], n[v * 3 + 1], n[v * 3 + 2]) || 1;
      this.n[v * 3] = n[v * 3] / l;
      this.n[v * 3 + 1] = n[v * 3 + 1] / l;
      this.n[v * 3 + 2] = n[v * 3 + 2] / l;
    }
    return this;
  }
}

// A grid surface: rows × cols points from f(u, v) in [0,1]², faces (u, v) → outward by the
// caller's orientation; wrap joins the last column back to the first by repeating it.
function grid(rows, cols, f) {
  const m = new Mesh();
  for (let r = 0; r <= rows; r++)
    for (let c = 0; c <= cols; c++) {
      const [x, y, z] = f(r / rows, c / cols);
      m.vertex(x, y, z);
    }
  const w = cols + 1;
  for (let r = 0; r < rows; r++)
    for (let c = 0; c < cols; c++) {
      const a = r * w + c, b = a + 1, d = a + w, e = d + 1;
      m.tri(a, d, b);
      m.tri(b, d, e);
    }
  return m.smooth();
}

// A flat-faced box, each face its own four vertices.
function box(x0, x1, y0, y1, z0, z1) {
  const m = new Mesh();
  const face = (pts, n) => {
    const k = pts.map((p) => m.vertex(...p, ...n));
    m.tri(k[0], k[1], k[2]);
    m.tri(k[0], k[2], k[3]);
  };
  face([[x1, y0, z0], [x1, y1, z0], [x1, y1, z1], [x1, y0, z1]], [1, 0, 0]);
  face([[x0, y0, z1], [x0, y1, z1], [x0, y1, z0], [x0, y0, z0]], [-1, 0, 0]);
  face([[x0, y1, z0], [x0, y1, z1], [x1, y1, z1], [x1, y1, z0]], [0, 1, 0]);
  face([[x0, y0, z1], [x0, y0, z0], [x1, y0, z0], [x1, y0, z1]], [0, -1, 0]);
  face([[x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], [0, 0, 1]);
  face([[x1, y0, z0], [x0, y0, z0], [x0, y1, z0], [x1, y1, z0]], [0, 0, -1]);
  return m;
}

// A superellipse cross-section swept along z: at z(u) the section has centre (cx, cy), half
// width a and half height b; exponent e (2 = ellipse, larger = boxier). Capped at both ends.
function loft(rows, around, sec) {
  const m = grid(rows, around, (u, v) => {
    const { z, cx, cy, a, b, e } = sec(u);
    const t = v * 2 * Math.PI;
    const c = Math.cos(t), s = Math.sin(t);
    const px = Math.sign(c) * Math.abs(c) ** (2 / e), py = Math.sign(s) * Math.abs(s) ** (2 / e);
    return [cx + a * px, cy + b * py, z];
  });
  // caps: a fan on each end, flat normals along z
  for (const u of [0, 1]) {
    const { z, cx, cy } = sec(u);
    const dir = Math.sign(sec(u).z - sec(u === 0 ? 0.01 : 0.99).z) || 1;
    const mid = m.vertex(cx, cy, z, 0, 0, dir);
    const row = u === 0 ? 0 : rows;
    const ring = [];
    for (let c = 0; c <= around; c++) {
      const k = row * (around + 1) + c;
      ring.push(m.vertex(m.p[k * 3], m.p[k * 3 + 1], m.p[k * 3 + 2], 0, 0, dir));
    }
    for (let c = 0; c < around; c++) dir > 0 ? m.tri(mid, ring[c], ring[c + 1]) : m.tri(mid, ring[c + 1], ring[c]);
  }
  return m;
}

// A wing element: an airfoil section in (z, y) extruded across |x| ≤ half, chord from z0 to z1,
// leading edge at the front (larger z), thickness t, angle of attack a (radians, nose down).
function wing(rows, half, z0, z1, y, t, a, x0 = -half) {
  const chord = z1 - z0;
  const m = grid(rows, 16, (u, v) => {
    const x = x0 + u * (half - x0);
    // around the section: 0 → trailing edge over the top to the leading edge and back below
    const th = v * 2 * Math.PI;
    const s = (1 - Math.cos(th)) / 2; // 0 at the trailing edge, 1 at the leading edge
    const thick = t * 2.6 * Math.sqrt(s) * (1 - s) * (th < Math.PI ? 1 : -1);
    const lz = z0 + s * chord;
    const ly = y + thick - (lz - z0) * Math.sin(a);
    return [x, ly, lz];
  });
  return m;
}

// A tube of radius r along a polyline of points, `around` segments round.
function tube(pts, r, around) {
  const m = grid(pts.length - 1, around, (u, v) => {
    const k = Math.min(pts.length - 2, Math.floor(u * (pts.length - 1)));
    const f = u * (pts.length - 1) - k;
    const a = pts[k], b = pts[k + 1];
    const p = a.map((q, j) => q + (b[j] - q) * f);
    const d = b.map((q, j) => q - a[j]);
    const l = Math.hypot(...d) || 1;
    const t = d.map((q) => q / l);
    // any vector not along the tube, then two normals
    const up = Math.abs(t[1]) < 0.9 ? [0, 1, 0] : [1, 0, 0];
    let n1 = [t[1] * up[2] - t[2] * up[1], t[2] * up[0] - t[0] * up[2], t[0] * up[1] - t[1] * up[0]];
    const l1 = Math.hypot(...n1);
    n1 = n1.map((q) => q / l1);
    const n2 = [t[1] * n1[2] - t[2] * n1[1], t[2] * n1[0] - t[0] * n1[2], t[0] * n1[1] - t[1] * n1[0]];
    const th = v * 2 * Math.PI;
    return p.map((q, j) => q + r * (Math.cos(th) * n1[j] + Math.sin(th) * n2[j]));
  });
  return m;
}

// A smooth bump profile: 0 at e0, 1 between e1 and e2, 0 at e3.
const smooth01 = (x) => (x <= 0 ? 0 : x >= 1 ? 1 : x * x * (3 - 2 * x));
const lerp = (a, b, t) => a + (b - a) * t;
const curve = (u, pts) => {
  // piecewise smooth interpolation through [u, value] pairs
  for (let k = 0; k + 1 < pts.length; k++)
    if (u <= pts[k + 1][0]) return lerp(pts[k][1], pts[k + 1][1], smooth01((u - pts[k][0]) / (pts[k + 1][0] - pts[k][0])));
  return pts[pts.length - 1][1];
};

// --- the car ---------------------------------------------------------------------------------

// The body of the car at one level of detail: q scales every piece's resolution.
export function carBody(hi) {
  const R = (n) => Math.max(2, Math.round(n * (hi ? 1 : 0.5)));
  const m = new Mesh();
  // chassis and nose: from the nose tip (z 2.5) back to the engine (z −0.3)
  m.append(
    loft(R(56), R(40), (u) => {
      const z = lerp(2.5, -0.3, u);
      return {
        z,
        cx: 0,
        cy: curve(u, [[0, 0.2], [0.22, 0.27], [0.45, 0.42], [0.7, 0.45], [1, 0.44]]),
        a: curve(u, [[0, 0.06], [0.2, 0.12], [0.45, 0.2], [0.7, 0.4], [1, 0.42]]),
        b: curve(u, [[0, 0.05], [0.22, 0.1], [0.45, 0.2], [0.7, 0.2], [1, 0.22]]),
        e: 3,
      };
    }),
  );
  // engine cover with the airbox and the roll hoop at the top, down to the gearbox
  m.append(
    loft(R(48), R(36), (u) => {
      const z = lerp(0.25, -1.6, u);
      return {
        z,
        cx: 0,
        cy: curve(u, [[0, 0.55], [0.2, 0.72], [0.4, 0.62], [0.7, 0.45], [1, 0.33]]),
        a: curve(u, [[0, 0.13], [0.2, 0.11], [0.45, 0.3], [0.7, 0.2], [1, 0.1]]),
        b: curve(u, [[0, 0.2], [0.2, 0.37], [0.4, 0.28], [0.7, 0.16], [1, 0.1]]),
        e: 2.6,
      };
    }),
  );
  // sidepods, each side: from the inlet at z 0.75 to the coke-bottle at z −1.2
  const pod = loft(R(40), R(28), (u) => {
    const z = lerp(0.75, -1.25, u);
    return {
      z,
      cx: curve(u, [[0, 0.46], [0.5, 0.44], [1, 0.22]]),
      cy: curve(u, [[0, 0.42], [0.3, 0.4], [1, 0.24]]),
      a: curve(u, [[0, 0.2], [0.3, 0.22], [1, 0.08]]),
      b: curve(u, [[0, 0.17], [0.3, 0.19], [1, 0.1]]),
      e: 3.2,
    };
  });
  m.append(pod).append(pod.mirrored());
  // floor: a plate from the front wheels to the rear, with its edge wings
  const floor = grid(R(40), R(12), (u, v) => [lerp(-0.72, 0.72, v), 0.05, lerp(1.3, -1.45, u)]);
  floor.n = floor.n.map((_, k) => (k % 3 === 1 ? 1 : 0));
  m.append(floor);
  m.append(box(-0.72, 0.72, 0.0, 0.05, -1.45, 1.3));
  for (const s of [1, -1]) m.append(box(s > 0 ? 0.66 : -0.72, s > 0 ? 0.72 : -0.66, 0.05, 0.14, -1.3, 1.1));
  // diffuser: the ramp behind the floor, with its fences
  m.append(grid(R(12), R(10), (u, v) => [lerp(-0.5, 0.5, v), lerp(0.05, 0.38, u), lerp(-1.45, -2.0, u)]));
  for (const x of [-0.5, -0.25, 0.25, 0.5]) m.append(box(x - 0.01, x + 0.01, 0.05, 0.38, -2.0, -1.45));
  // front wing: three elements and the end plates
  const fw = [wing(R(36), 0.9, 2.35, 2.69, 0.08, 0.02, 0.05), wing(R(36), 0.85, 2.2, 2.4, 0.15, 0.015, 0.3, -0.85), wing(R(36), 0.82, 2.1, 2.26, 0.22, 0.012, 0.5, -0.82)];
  for (const w of fw) m.append(w);
  for (const s of [1, -1]) m.append(box(s * 0.86 - 0.02, s * 0.86 + 0.02, 0.03, 0.32, 2.08, 2.68));
  // front wing pillars under the nose
  for (const s of [1, -1]) m.append(box(s * 0.05 - 0.01, s * 0.05 + 0.01, 0.1, 0.22, 2.3, 2.45));
  // rear wing: main plane, flap, end plates, beam wing and the pylon
  m.append(wing(R(28), 0.46, -2.69, -2.33, 0.78, 0.02, 0.1, -0.46));
  m.append(wing(R(28), 0.46, -2.62, -2.42, 0.88, 0.012, 0.55, -0.46));
  m.append(wing(R(20), 0.42, -2.3, -2.05, 0.42, 0.015, 0.15, -0.42));
  for (const s of [1, -1]) m.append(box(s * 0.475 - 0.015, s * 0.475 + 0.015, 0.3, 1.0, -2.695, -2.1));
  m.append(box(-0.02, 0.02, 0.33, 0.8, -2.4, -1.9));
  // the airbox snorkel over the driver's head, and the side inlets beside the cockpit
  m.append(loft(R(4), R(16), (u) => ({ z: lerp(-0.02, -0.25, u), cx: 0, cy: 0.97, a: 0.07, b: 0.055, e: 2.4 })));
  for (const s of [1, -1]) m.append(box(s > 0 ? 0.13 : -0.21, s > 0 ? 0.21 : -0.13, 0.36, 0.54, 0.58, 0.74));
  // crash structure and rain-light pod behind the gearbox
  m.append(loft(R(6), R(12), (u) => ({ z: lerp(-1.6, -2.25, u), cx: 0, cy: 0.3, a: lerp(0.09, 0.05, u), b: lerp(0.08, 0.04, u), e: 2.5 })));
  // mirrors: a housing on a stalk either side of the cockpit
  const mirror = loft(R(8), R(16), (u) => ({ z: lerp(0.72, 0.5, u), cx: 0.42, cy: 0.66, a: 0.08 * Math.sin(Math.PI * (0.15 + 0.7 * u)), b: 0.035 * Math.sin(Math.PI * (0.15 + 0.7 * u)), e: 2.5 }));
  mirror.append(tube([[0.28, 0.55, 0.62], [0.4, 0.64, 0.62]], 0.012, R(8)));
  m.append(mirror).append(mirror.mirrored());
  // halo: the hoop round the cockpit and the centre pillar to the chassis ahead of it
  const hoop = [];
  const H = R(32);
  for (let k = 0; k <= H; k++) {
    const t = lerp(-0.1, Math.PI + 0.1, k / H);
    hoop.push([0.3 * Math.cos(t), 0.705 + 0.066 * Math.max(0, Math.sin(t)) ** 0.5, 0.22 + 0.41 * Math.sin(t)]);
  }
  m.append(tube(hoop, 0.022, R(10)));
  m.append(tube([[0, 0.82, 0.6], [0, 0.76, 0.82], [0, 0.668, 1.0]], 0.025, R(10)));
  for (const s of [1, -1]) m.append(tube([[s * 0.3, 0.66, 0.02], [s * 0.3, 0.5, -0.02]], 0.024, R(8)));
  // suspension: wishbones and track rods to each wheel
  for (const s of [1, -1])
    for (const [zc, lo, hiY] of [[1.7, 0.22, 0.42], [-1.7, 0.2, 0.4]]) {
      for (const y of [lo, hiY]) {
        m.append(tube([[s * 0.15, y, zc + 0.25], [s * 0.66, y + 0.02, zc]], 0.014, R(6)));
        m.append(tube([[s * 0.15, y, zc - 0.25], [s * 0.66, y + 0.02, zc]], 0.014, R(6)));
      }
      m.append(tube([[s * 0.15, lo + 0.08, zc + 0.1], [s * 0.64, hiY - 0.05, zc + 0.05]], 0.01, R(6)));
    }
  // occlusion: dark under the car and low down, open on top
  for (let v = 0; v < m.count; v++) {
    const y = m.p[v * 3 + 1], ny = m.n[v * 3 + 1];
    const low = Math.min(1, Math.max(0, y / 0.45));
    m.ao[v] = Math.min(1, Math.max(0.15, 0.35 + 0.45 * low + 0.2 * ny));
  }
  return m;
}

// --- the helmet ------------------------------------------------------------------------------

export const HELMET_RADII = [0.1175, 0.1194, 0.157];

// The helmet in its own axes (x across, y up, z forward, centre at the origin).
function ellipsoidPatch(rows, cols, rx, ry, rz, th0, th1, ph0, ph1) {
  // th: polar angle from +y; ph: azimuth from +z toward +x
  return grid(rows, cols, (u, v) => {
    const th = lerp(th0, th1, u), ph = lerp(ph0, ph1, v);
    return [rx * Math.sin(th) * Math.sin(ph), ry * Math.cos(th), rz * Math.sin(th) * Math.cos(ph)];
  });
}

export function helmetParts() {
  const [rx, ry, rz] = HELMET_RADII;
  // the shell: everything but the face opening (front, between th 1.5 and 2.3 within ph ±1.05)
  const shell = (rows, cols) => {
    const m = ellipsoidPatch(rows, cols, rx, ry, rz, 0, 2.45, 1.05, 2 * Math.PI - 1.05);
    m.append(ellipsoidPatch(Math.max(2, Math.round(rows * 0.55)), Math.max(2, Math.round(cols * 0.35)), rx, ry, rz, 0, 1.5, -1.05, 1.05));
    m.append(ellipsoidPatch(Math.max(1, Math.round(rows * 0.1)), Math.max(2, Math.round(cols * 0.35)), rx, ry, rz, 2.3, 2.45, -1.05, 1.05));
    return m;
  };
  const visor = (rows, cols) => ellipsoidPatch(rows, cols, rx * 1.02, ry * 1.02, rz * 1.02, 1.45, 2.35, -1.12, 1.12);
  // parts: a rear spoiler and the chin vents
  const parts = new Mesh();
  parts.append(ellipsoidPatch(10, 24, rx * 1.06, ry * 1.04, rz * 1.05, 0.55, 1.05, Math.PI - 0.8, Math.PI + 0.8));
  parts.append(ellipsoidPatch(8, 16, rx * 1.05, ry * 1.05, rz * 1.05, 2.3, 2.5, -0.9, 0.9));
  parts.append(tube([[-0.09, -0.02, 0.13], [0, -0.035, 0.16], [0.09, -0.02, 0.13]], 0.01, 10));
  for (const s of [1, -1]) parts.append(tube([[s * 0.112, 0.0, -0.02], [s * 0.112, 0.03, -0.06]], 0.008, 8));
  parts.append(ellipsoidPatch(6, 12, rx * 1.07, ry * 1.03, rz * 1.03, 0.9, 1.3, -0.6, 0.6));
  // lining: the padded ring at the bottom opening
  const lining = grid(3, 28, (u, v) => {
    const ph = v * 2 * Math.PI;
    const s = lerp(0.93, 0.8, u);
    return [rx * s * Math.sin(ph), -ry * Math.cos(2.45) * -1 - 0.006 * u, rz * s * Math.cos(ph)];
  });
  return {
    "shell-hi": shell(30, 44),
    "shell-lo": shell(14, 20),
    "parts-hi": parts,
    "visor-hi": visor(12, 28),
    "visor-lo": visor(4, 12),
    "lining-hi": lining,
  };
}

// --- binary glTF -----------------------------------------------------------------------------

const SHORT = 5122, UBYTE = 5121, USHORT = 5123, UINT = 5125, FLOAT = 5126;

// Writes nodes of meshes as a GLB: positions and normals as normalised shorts (each node scaled
// and offset back to metres), "_AO" as a normalised byte when `ao`, indices as shorts or ints.
export function glb(nodes, { ao = false, credit = CREDIT } = {}) {
  const chunks = [];
  let length = 0;
  const views = [], accessors = [], meshes = [], gNodes = [];
  const add = (buf, stride, target) => {
    const pad = (4 - (length % 4)) % 4;
    if (pad) chunks.push(Buffer.alloc(pad)), (length += pad);
    views.push({ buffer: 0, byteOffset: length, byteLength: buf.length, ...(stride ? { byteStride: stride } : {}), ...(target ? { target } : {}) });
    chunks.push(buf);
    length += buf.length;
    return views.length - 1;
  };
  for (const [name, m] of Object.entries(nodes)) {
    const n = m.count;
    if (!m.p.every(Number.isFinite) || !m.n.every(Number.isFinite)) throw new Error(`${name}: a vertex is not finite`);
    const lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
    for (let v = 0; v < n; v++) for (let k = 0; k < 3; k++) (lo[k] = Math.min(lo[k], m.p[v * 3 + k])), (hi[k] = Math.max(hi[k], m.p[v * 3 + k]));
    const centre = lo.map((a, k) => (a + hi[k]) / 2);
    const scale = Math.max(...hi.map((b, k) => (b - lo[k]) / 2)) * 1.0005;
    const pos = Buffer.alloc(n * 8), nor = Buffer.alloc(n * 8);
    const qmin = [32767, 32767, 32767], qmax = [-32767, -32767, -32767];
    for (let v = 0; v < n; v++)
      for (let k = 0; k < 3; k++) {
        const q = Math.max(-32767, Math.min(32767, Math.round(((m.p[v * 3 + k] - centre[k]) / scale) * 32767)));
        pos.writeInt16LE(q, v * 8 + k * 2);
        qmin[k] = Math.min(qmin[k], q);
        qmax[k] = Math.max(qmax[k], q);
        nor.writeInt16LE(Math.max(-32767, Math.min(32767, Math.round(m.n[v * 3 + k] * 32767))), v * 8 + k * 2);
      }
    const attributes = {};
    accessors.push({ bufferView: add(pos, 8, 34962), componentType: SHORT, normalized: true, count: n, type: "VEC3", min: qmin.map((q) => q / 32767), max: qmax.map((q) => q / 32767) });
    attributes.POSITION = accessors.length - 1;
    accessors.push({ bufferView: add(nor, 8, 34962), componentType: SHORT, normalized: true, count: n, type: "VEC3" });
    attributes.NORMAL = accessors.length - 1;
    if (ao) {
      const a = Buffer.alloc(n * 4);
      for (let v = 0; v < n; v++) a.writeUInt8(Math.round(Math.min(1, Math.max(0, m.ao[v])) * 255), v * 4);
      accessors.push({ bufferView: add(a, 4, 34962), componentType: UBYTE, normalized: true, count: n, type: "SCALAR" });
      attributes._AO = accessors.length - 1;
    }
    const big = n > 65535;
    const idx = Buffer.alloc(m.i.length * (big ? 4 : 2));
    m.i.forEach((k, j) => (big ? idx.writeUInt32LE(k, j * 4) : idx.writeUInt16LE(k, j * 2)));
    accessors.push({ bufferView: add(idx, 0, 34963), componentType: big ? UINT : USHORT, count: m.i.length, type: "SCALAR" });
    meshes.push({ name, primitives: [{ attributes, indices: accessors.length - 1, mode: 4 }] });
    gNodes.push({ name, mesh: meshes.length - 1, scale: [scale, scale, scale], translation: centre });
  }
  const bin = Buffer.concat(chunks);
  const json = {
    asset: { version: "2.0", generator: "Trelvane make-models", copyright: credit },
    extensionsUsed: ["KHR_mesh_quantization"],
    extensionsRequired: ["KHR_mesh_quantization"],
    scene: 0,
    scenes: [{ nodes: gNodes.map((_, k) => k) }],
    nodes: gNodes,
    meshes,
    accessors,
    bufferViews: views,
    buffers: [{ byteLength: bin.length + ((4 - (bin.length % 4)) % 4) }],
  };
  let js = Buffer.from(JSON.stringify(json));
  js = Buffer.concat([js, Buffer.alloc((4 - (js.length % 4)) % 4, 0x20)]);
  const binPadded = Buffer.concat([bin, Buffer.alloc((4 - (bin.length % 4)) % 4)]);
  const head = Buffer.alloc(12);
  head.writeUInt32LE(0x46546c67, 0);
  head.writeUInt32LE(2, 4);
  head.writeUInt32LE(12 + 8 + js.length + 8 + binPadded.length, 8);
  const jh = Buffer.alloc(8), bh = Buffer.alloc(8);
  jh.writeUInt32LE(js.length, 0), jh.writeUInt32LE(0x4e4f534a, 4);
  bh.writeUInt32LE(binPadded.length, 0), bh.writeUInt32LE(0x004e4942, 4);
  return Buffer.concat([head, jh, js, bh, binPadded]);
}

// Both models as GLB bytes.
export function models() {
  return {
    "car-2026.glb": glb({ hi: carBody(true), lo: carBody(false) }, { ao: true }),
    "helmet.glb": glb(helmetParts()),
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  mkdirSync(OUT, { recursive: true });
  for (const [name, bytes] of Object.entries(models())) {
    writeFileSync(join(OUT, name), bytes);
    console.log(`${name}: ${bytes.length} bytes`);
  }
  const car = { hi: carBody(true), lo: carBody(false) };
  for (const [k, m] of Object.entries(car)) console.log(`car ${k}: ${m.count} vertices, ${m.i.length / 3} triangles`);
  for (const [k, m] of Object.entries(helmetParts())) console.log(`helmet ${k}: ${m.count} vertices, ${m.i.length / 3} triangles`);
}
