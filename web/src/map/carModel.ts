// The car as the fleet draws it: the model file's body split into material regions by its
// surface patches, the helmet set into the cockpit with its collar, four generated wheels and
// the rain light, all in one geometry per level of detail with a region and an occlusion value
// on every vertex. Car frame: metres, x across, y up, z along the car (front positive).
import { BufferAttribute, BufferGeometry } from "three";
import { REGION, type Region } from "./liveries";

export interface RawMesh {
  pos: Float32Array; // metres, car frame
  normal: Float32Array;
  index: Uint32Array;
  ao?: Float32Array;
}

const WELD_M = 1e-4;
const PATCH_COS = Math.cos((35 * Math.PI) / 180);

// A region per vertex of the body: vertices welded at 0.1 mm; faces grouped into patches of
// neighbours whose normals differ by less than 35°; each patch classified by its bounding box,
// area-weighted centre and mean normal.
export function classify(m: RawMesh): Uint8Array {
  const nv = m.pos.length / 3, nf = m.index.length / 3;
  // weld: one id per 0.1 mm cell
  const ids = new Uint32Array(nv);
  const cells = new Map<string, number>();
  for (let v = 0; v < nv; v++) {
    const key = `${Math.round(m.pos[v * 3] / WELD_M)},${Math.round(m.pos[v * 3 + 1] / WELD_M)},${Math.round(m.pos[v * 3 + 2] / WELD_M)}`;
    let id = cells.get(key);
    if (id === undefined) cells.set(key, (id = cells.size));
    ids[v] = id;
  }
  // face normals and areas
  const fn = new Float64Array(nf * 3), area = new Float64Array(nf);
  for (let f = 0; f < nf; f++) {
    const [a, b, c] = [m.index[f * 3], m.index[f * 3 + 1], m.index[f * 3 + 2]];
    const ux = m.pos[b * 3] - m.pos[a * 3], uy = m.pos[b * 3 + 1] - m.pos[a * 3 + 1], uz = m.pos[b * 3 + 2] - m.pos[a * 3 + 2];
    const vx = m.pos[c * 3] - m.pos[a * 3], vy = m.pos[c * 3 + 1] - m.pos[a * 3 + 1], vz = m.pos[c * 3 + 2] - m.pos[a * 3 + 2];
    const x = uy * vz - uz * vy, y = uz * vx - ux * vz, z = ux * vy - uy * vx;
    const l = Math.hypot(x, y, z);
    area[f] = l / 2;
    if (l > 0) (fn[f * 3] = x / l), (fn[f * 3 + 1] = y / l), (fn[f * 3 + 2] = z / l);
  }
  // faces on each welded edge
  const edges = new Map<number, number[]>();
  const cellsN = cells.size;
  for (let f = 0; f < nf; f++)
    for (let k = 0; k < 3; k++) {
      const a = ids[m.index[f * 3 + k]], b = ids[m.index[f * 3 + ((k + 1) % 3)]];
      if (a === b) continue;
      const key = Math.min(a, b) * cellsN + Math.max(a, b);
      const list = edges.get(key);
      if (list) list.push(f);
      else edges.set(key, [f]);
    }
  const faceEdges = (f: number) => {
    const out: number[] = [];
    for (let k = 0; k < 3; k++) {
      const a = ids[m.index[f * 3 + k]], b = ids[m.index[f * 3 + ((k + 1) % 3)]];
      if (a !== b) out.push(Math.min(a, b) * cellsN + Math.max(a, b));
    }
    return out;
  };
  const patch = new Int32Array(nf).fill(-1);
  const region = new Uint8Array(nv).fill(REGION.body);
  const stack: number[] = [];
  let np = 0;
  for (let seed = 0; seed < nf; seed++) {
    if (patch[seed] >= 0) continue;
    const members: number[] = [];
    patch[seed] = np;
    stack.push(seed);
    while (stack.length) {
      const f = stack.pop()!;
      members.push(f);
      for (const e of faceEdges(f))
        for (const g of edges.get(e)!) {
          if (patch[g] >= 0) continue;
          const dot = fn[f * 3] * fn[g * 3] + fn[f * 3 + 1] * fn[g * 3 + 1] + fn[f * 3 + 2] * fn[g * 3 + 2];
          if (dot > PATCH_COS) (patch[g] = np), stack.push(g);
        }
    }
    const r = REGION[patchRegion(m, members, area, fn)];
    for (const f of members) for (let k = 0; k < 3; k++) region[m.index[f * 3 + k]] = r;
    np++;
  }
  return region;
}

function patchRegion(m: RawMesh, faces: number[], area: Float64Array, fn: Float64Array): Region {
  const lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
  const c = [0, 0, 0], n = [0, 0, 0];
  let total = 0;
  for (const f of faces) {
    const a = area[f];
    total += a;
    for (let k = 0; k < 3; k++) {
      const v = m.index[f * 3 + k];
      for (let j = 0; j < 3; j++) {
        const p = m.pos[v * 3 + j];
        if (p < lo[j]) lo[j] = p;
        if (p > hi[j]) hi[j] = p;
        c[j] += (p * a) / 3;
      }
    }
    for (let j = 0; j < 3; j++) n[j] += fn[f * 3 + j] * a;
  }
  if (total > 0) for (let j = 0; j < 3; j++) c[j] /= total;
  const nl = Math.hypot(n[0], n[1], n[2]) || 1;
  const nz = n[2] / nl;
  const [x, y, z] = c, ax = Math.abs(x);
  const nose = ax < 0.13 && y > 0.17;
  if (hi[2] - lo[2] > 1.2) return "body";
  if ((z > 1.95 && !nose) || (z < -1.9 && y > 0.25)) return "body";
  if (
    y < 0.075 ||
    (ax > 0.6 && y < 0.16) ||
    (z > 1.95 && !nose) ||
    z < -1.6 ||
    (z < -1.45 && y < 0.42 && ax > 0.14) ||
    ax > 0.6 ||
    (ax > 0.14 && Math.abs(Math.abs(z) - 1.7) < 0.48 && y < 0.62) ||
    y > 1.03
  )
    return "carbon";
  if (ax > 0.3 && y > 0.58 && z > 0.25 && z < 0.95) return nz < -0.6 ? "visor" : "mirror";
  if ((ax < 0.22 && z > 0 && z < 0.78 && y > 0.3 && y < 0.62) || (ax < 0.12 && y > 0.8 && z > -0.35 && z < 0 && hi[0] - lo[0] < 0.2)) return "inlet";
  return "body";
}

// --- assembly ---

export const HELMET_AT: readonly [number, number, number] = [0, 0.735, 0.17];
export const HELMET_TILT = 0.08;
export const HELMET_RADII: readonly [number, number, number] = [0.1175, 0.1194, 0.157];
export const WHEELS = {
  front: { z: 1.7, radius: 0.3525, width: 0.275, x: 0.7925 },
  rear: { z: -1.7, radius: 0.36, width: 0.375, x: 0.7525 },
} as const;

class Builder {
  pos: number[] = [];
  nor: number[] = [];
  reg: number[] = [];
  ao: number[] = [];
  idx: number[] = [];
  get count() {
    return this.pos.length / 3;
  }
  add(m: RawMesh, region: Uint8Array | number, ao?: (v: number) => number): void {
    const o = this.count;
    for (let v = 0; v < m.pos.length / 3; v++) {
      this.pos.push(m.pos[v * 3], m.pos[v * 3 + 1], m.pos[v * 3 + 2]);
      this.nor.push(m.normal[v * 3], m.normal[v * 3 + 1], m.normal[v * 3 + 2]);
      this.reg.push(typeof region === "number" ? region : region[v]);
      this.ao.push(ao ? ao(v) : m.ao ? m.ao[v] : 1);
    }
    for (const k of m.index) this.idx.push(k + o);
  }
  vertex(p: number[], n: number[], region: Region, ao = 1): number {
    this.pos.push(p[0], p[1], p[2]);
    const l = Math.hypot(n[0], n[1], n[2]) || 1;
    this.nor.push(n[0] / l, n[1] / l, n[2] / l);
    this.reg.push(REGION[region]);
    this.ao.push(ao);
    return this.count - 1;
  }
  geometry(): BufferGeometry {
    const g = new BufferGeometry();
    g.setAttribute("position", new BufferAttribute(new Float32Array(this.pos), 3));
    g.setAttribute("normal", new BufferAttribute(new Float32Array(this.nor), 3));
    g.setAttribute("region", new BufferAttribute(new Float32Array(this.reg), 1));
    g.setAttribute("ao", new BufferAttribute(new Float32Array(this.ao), 1));
    g.setIndex(new BufferAttribute(this.count > 65535 ? new Uint32Array(this.idx) : new Uint16Array(this.idx), 1));
    return g;
  }
}

// A ring surface swept round the x axis at offset (cx, 0, cz) + y up: profile points (r, x) with
// normals (nr, nx), `seg` segments round; side +1 or −1 mirrors x.
function lathe(b: Builder, profile: { r: number; x: number; nr: number; nx: number; region: Region }[], seg: number, cx: number, cy: number, cz: number, side: number): void {
  const rows: number[][] = [];
  for (const p of profile) {
    const row: number[] = [];
    for (let s = 0; s <= seg; s++) {
      const t = (s / seg) * 2 * Math.PI;
      const cy_ = Math.cos(t), sz = Math.sin(t);
      row.push(b.vertex([cx + side * p.x, cy + p.r * cy_, cz + p.r * sz], [side * p.nx, p.nr * cy_, p.nr * sz], p.region, p.r < 0.2 ? 0.7 : 0.9));
    }
    rows.push(row);
  }
  for (let k = 0; k + 1 < rows.length; k++) {
    for (let s = 0; s < seg; s++) {
      const a = rows[k][s], c = rows[k][s + 1], d = rows[k + 1][s], e = rows[k + 1][s + 1];
      if (side > 0) b.idx.push(a, c, d, c, e, d);
      else b.idx.push(a, d, c, c, d, e);
    }
  }
}

// One wheel: tyre of rubber with rounded shoulders, the band on the outer sidewall, the rim,
// the wheel cover and the hub.
function wheel(b: Builder, w: { z: number; radius: number; width: number; x: number }, side: number, seg: number): void {
  const R = w.radius, hw = w.width / 2, rim = R * 0.62, sh = 0.06;
  const P: { r: number; x: number; nr: number; nx: number; region: Region }[] = [];
  const pt = (r: number, x: number, nr: number, nx: number, region: Region) => P.push({ r, x, nr, nx, region });
  // from the inner sidewall round the tread to the outer sidewall (x outward from the centre)
  pt(rim, -hw, 0, -1, "rubber");
  pt(R - sh, -hw, 0, -1, "rubber");
  for (let k = 1; k < 4; k++) {
    const a = (k / 4) * (Math.PI / 2);
    pt(R - sh + Math.sin(a) * sh, -hw + sh - Math.cos(a) * sh, Math.sin(a), -Math.cos(a), "rubber");
  }
  pt(R, -hw + sh, 1, 0, "rubber");
  pt(R, hw - sh, 1, 0, "rubber");
  for (let k = 1; k < 4; k++) {
    const a = (k / 4) * (Math.PI / 2);
    pt(R - sh + Math.cos(a) * sh, hw - sh + Math.sin(a) * sh, Math.cos(a), Math.sin(a), "rubber");
  }
  pt(R - sh, hw, 0, 1, "rubber");
  // the coloured band on the outer sidewall
  pt(R - sh - 0.005, hw, 0, 1, "band");
  pt(R - sh - 0.03, hw, 0, 1, "band");
  pt(R - sh - 0.035, hw, 0, 1, "rubber");
  pt(rim, hw, 0, 1, "rubber");
  // the rim lip, then the cover and the hub
  pt(rim, hw, 0, 1, "rim");
  pt(rim * 0.95, hw - 0.01, 0, 1, "rim");
  pt(rim * 0.95, hw - 0.01, 0, 1, "wheel");
  pt(0.07, hw - 0.02, 0, 1, "wheel");
  pt(0.07, hw - 0.02, 0, 1, "band");
  pt(0.0001, hw - 0.015, 0, 1, "band");
  lathe(b, P, seg, side * w.x, R, w.z, side);
}

// Assembles one level: body (with regions), the helmet's parts, collar, wheels and rain light.
export function assemble(body: RawMesh, helmet: { lid: RawMesh[]; visor: RawMesh[]; inlet: RawMesh[] }, detailed: boolean): BufferGeometry {
  const b = new Builder();
  b.add(body, classify(body));
  const [hx, hy, hz] = HELMET_AT, c = Math.cos(HELMET_TILT), s = Math.sin(HELMET_TILT);
  const place = (m: RawMesh): RawMesh => {
    const pos = new Float32Array(m.pos.length), normal = new Float32Array(m.normal.length);
    for (let v = 0; v < m.pos.length / 3; v++) {
      // tilted forward about x: the top leans toward +z
      const [x, y, z] = [m.pos[v * 3], m.pos[v * 3 + 1], m.pos[v * 3 + 2]];
      pos[v * 3] = hx + x;
      pos[v * 3 + 1] = hy + y * c - z * s;
      pos[v * 3 + 2] = hz + y * s + z * c;
      const [nx, ny, nz] = [m.normal[v * 3], m.normal[v * 3 + 1], m.normal[v * 3 + 2]];
      normal[v * 3] = nx;
      normal[v * 3 + 1] = ny * c - nz * s;
      normal[v * 3 + 2] = ny * s + nz * c;
    }
    return { pos, normal, index: m.index };
  };
  // occlusion from 0.35 at the helmet's bottom to 1 at its top
  const helmetAo = (m: RawMesh) => (v: number) => 0.35 + 0.65 * Math.min(1, Math.max(0, (m.pos[v * 3 + 1] / HELMET_RADII[1] + 1) / 2));
  for (const m of helmet.lid) b.add(place(m), REGION.lid, helmetAo(m));
  for (const m of helmet.visor) b.add(place(m), REGION.visor, helmetAo(m));
  for (const m of helmet.inlet) b.add(place(m), REGION.inlet, helmetAo(m));
  // the collar round the helmet's base
  const segs = detailed ? 32 : 12;
  const ring = (r: number, y: number, ny: number) => {
    const row: number[] = [];
    for (let k = 0; k <= segs; k++) {
      const t = (k / segs) * 2 * Math.PI;
      row.push(b.vertex([hx + r * Math.sin(t), y, hz + r * 1.25 * Math.cos(t)], [Math.sin(t), ny, Math.cos(t)], "inlet", 0.4));
    }
    return row;
  };
  const r0 = ring(0.13, hy - 0.12, 0.3), r1 = ring(0.1, hy - 0.07, 0.6);
  for (let k = 0; k < segs; k++) b.idx.push(r0[k], r0[k + 1], r1[k], r0[k + 1], r1[k + 1], r1[k]);
  for (const w of [WHEELS.front, WHEELS.rear]) for (const side of [1, -1]) wheel(b, w, side, detailed ? 32 : 14);
  // rain light at the back of the crash structure
  const lz = -2.26, ly = 0.3;
  const q = [b.vertex([-0.035, ly - 0.025, lz], [0, 0, -1], "light"), b.vertex([0.035, ly - 0.025, lz], [0, 0, -1], "light"), b.vertex([0.035, ly + 0.025, lz], [0, 0, -1], "light"), b.vertex([-0.035, ly + 0.025, lz], [0, 0, -1], "light")];
  b.idx.push(q[0], q[2], q[1], q[0], q[3], q[2]);
  return b.geometry();
}

// A region's vertex count in a geometry.
export function regionCounts(g: BufferGeometry): Record<string, number> {
  const r = g.getAttribute("region").array;
  const out: Record<string, number> = {};
  for (const [name, k] of Object.entries(REGION)) {
    let n = 0;
    for (let v = 0; v < r.length; v++) if (r[v] === k) n++;
    if (n) out[name] = n;
  }
  return out;
}
