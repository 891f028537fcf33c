// Up to `capacity` liveried cars in one instanced draw per level of detail, each with its soft
// contact shadow. The model files are loaded once and shared; the livery atlas is shared by every
// fleet and its texture freed with the last one. Not for use across threads.
import {
  BackSide,
  BoxGeometry,
  BufferGeometry,
  Color,
  DataTexture,
  FloatType,
  FrontSide,
  Group,
  InstancedBufferAttribute,
  InstancedMesh,
  LinearFilter,
  Matrix4,
  Mesh,
  MeshBasicMaterial,
  NearestFilter,
  Object3D,
  PlaneGeometry,
  PMREMGenerator,
  RGBAFormat,
  RGFormat,
  Scene,
  SphereGeometry,
  TorusGeometry,
  UnsignedByteType,
  type WebGLRenderer,
  type WebGLRenderTarget,
} from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { BLOCK_W, LEVELS, MAP_H, MAP_W, pathPolygons, rasterise, type Shape } from "./atlas";
import { assemble, type RawMesh } from "./carModel";
import { LIVERIES, PLAIN, TEXELS_PER_CAR, paletteRow, type CarLook, type Livery } from "./liveries";
import { surfaceMaterial } from "./surface";
import carUrl from "./models/car-2026.glb?url";
import helmetUrl from "./models/helmet.glb?url";

// --- the shared livery atlas ---

export const ATLAS_LAYERS = LIVERIES.length + 1;
let atlasData: Uint8Array | null = null;
let atlasTexture: DataTexture | null = null;
let atlasUsers = 0;

// One map of a livery (side or top) at every level, packed into its 768 × 128 block of `out`
// (two bytes a texel: slot, edge value).
function packMap(out: Uint8Array, row: number, paths: [number, string][], area: { u0: number; u1: number; v0: number; v1: number }): void {
  const shapes: Shape[] = paths.map(([slot, d]) => ({ slot, polys: pathPolygons(d) }));
  for (const L of LEVELS) {
    const { slot, edge } = rasterise(shapes, L.w, L.h, area);
    for (let r = 0; r < L.h; r++)
      for (let c = 0; c < L.w; c++) {
        const o = ((row * MAP_H + L.y + r) * BLOCK_W + L.x + c) * 2;
        out[o] = slot[r * L.w + c];
        out[o + 1] = edge[r * L.w + c];
      }
  }
}

// The atlas's bytes: for each layer (teams in table order, then the plain layer) its side map
// in block row 2·layer and its top map in row 2·layer + 1.
export function atlasBytes(): Uint8Array {
  if (atlasData) return atlasData;
  const out = new Uint8Array(BLOCK_W * MAP_H * 2 * ATLAS_LAYERS * 2);
  const layers: Livery[] = [...LIVERIES.map(([, l]) => l), PLAIN];
  layers.forEach((l, k) => {
    packMap(out, k * 2, l.side, { u0: -2.5, u1: 3, v0: 0, v1: 1.15 });
    packMap(out, k * 2 + 1, l.top, { u0: -2.5, u1: 3, v0: 0, v1: 0.92 });
  });
  return (atlasData = out);
}

// The shared atlas texture; its bytes are rasterised on first use (`fill`), so a map that never
// shows a car close up never pays for them.
function takeAtlas(): DataTexture {
  atlasUsers++;
  if (!atlasTexture) {
    const t = new DataTexture(null, BLOCK_W, MAP_H * 2 * ATLAS_LAYERS, RGFormat, UnsignedByteType);
    t.minFilter = t.magFilter = NearestFilter;
    t.generateMipmaps = false;
    t.addEventListener("dispose", () => {
      if (atlasTexture === t) atlasTexture = null;
    });
    atlasTexture = t;
  }
  return atlasTexture;
}

function fillAtlas(t: DataTexture): void {
  if (t.image.data) return;
  t.image = { data: atlasBytes(), width: BLOCK_W, height: MAP_H * 2 * ATLAS_LAYERS };
  t.needsUpdate = true;
}

function dropAtlas(): void {
  atlasUsers = Math.max(0, atlasUsers - 1);
  if (atlasUsers === 0) atlasTexture?.dispose();
}

// Whether the shared atlas texture is alive, and how many fleets hold it.
export function atlasState(): { alive: boolean; users: number } {
  return { alive: atlasTexture !== null, users: atlasUsers };
}

// --- the shared models ---

export interface CarGeometries {
  hi: BufferGeometry;
  lo: BufferGeometry;
}

// A glTF mesh in metres of its scene (node scale and offset applied, quantisation undone).
function rawOf(mesh: Mesh): RawMesh {
  mesh.updateWorldMatrix(true, false);
  const g = mesh.geometry;
  const p = g.getAttribute("position"), n = g.getAttribute("normal");
  const count = p.count;
  const pos = new Float32Array(count * 3), normal = new Float32Array(count * 3);
  const m = mesh.matrixWorld.elements;
  for (let v = 0; v < count; v++) {
    const x = p.getX(v), y = p.getY(v), z = p.getZ(v);
    pos[v * 3] = m[0] * x + m[4] * y + m[8] * z + m[12];
    pos[v * 3 + 1] = m[1] * x + m[5] * y + m[9] * z + m[13];
    pos[v * 3 + 2] = m[2] * x + m[6] * y + m[10] * z + m[14];
    const a = n.getX(v), b = n.getY(v), c = n.getZ(v);
    const l = Math.hypot(a, b, c) || 1;
    normal[v * 3] = a / l, normal[v * 3 + 1] = b / l, normal[v * 3 + 2] = c / l;
  }
  const index = new Uint32Array(g.index ? Array.from(g.index.array) : Array.from({ length: count }, (_, k) => k));
  const aoAttr = g.getAttribute("_ao") ?? g.getAttribute("_AO");
  const ao = aoAttr ? Float32Array.from({ length: count }, (_, v) => aoAttr.getX(v)) : undefined;
  return { pos, normal, index, ao };
}

const meshNamed = (root: Object3D, name: string): Mesh => {
  const o = root.getObjectByName(name);
  let found: Mesh | null = null;
  o?.traverse((c) => {
    if (!found && (c as Mesh).isMesh) found = c as Mesh;
  });
  if (!found) throw new Error(`the model has no mesh "${name}"`);
  return found;
};

// The two levels of the car from the two model files' bytes.
export async function carGeometries(car: ArrayBuffer, helmet: ArrayBuffer): Promise<CarGeometries> {
  const loader = new GLTFLoader();
  const [c, h] = await Promise.all([loader.parseAsync(car, ""), loader.parseAsync(helmet, "")]);
  const part = (name: string) => rawOf(meshNamed(h.scene, name));
  const hi = assemble(rawOf(meshNamed(c.scene, "hi")), { lid: [part("shell-hi"), part("parts-hi")], visor: [part("visor-hi")], inlet: [part("lining-hi")] }, true);
  const lo = assemble(rawOf(meshNamed(c.scene, "lo")), { lid: [part("shell-lo")], visor: [part("visor-lo")], inlet: [] }, false);
  return { hi, lo };
}

let models: Promise<CarGeometries> | null = null;
function loadModels(): Promise<CarGeometries> {
  if (!models) {
    const get = (u: string) => fetch(u).then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(`loading ${u}: HTTP ${r.status}`))));
    models = Promise.all([get(carUrl), get(helmetUrl)]).then(([c, h]) => carGeometries(c, h));
    // a failed load may be tried again by the next fleet
    models.catch(() => (models = null));
  }
  return models;
}

// --- the studio the cars reflect ---

// A near-black room with a bright ceiling panel, two light strips on the sides, a dim dome and a
// bright ring, prefiltered for reflections.
function studio(renderer: WebGLRenderer): WebGLRenderTarget {
  const s = new Scene();
  const parts: { geometry: BufferGeometry; material: MeshBasicMaterial }[] = [];
  const add = (g: BufferGeometry, c: number, k: number, at: [number, number, number], rot: [number, number, number] = [0, 0, 0], back = false) => {
    const m = new MeshBasicMaterial({ color: new Color(c).multiplyScalar(k), side: back ? BackSide : FrontSide });
    const mesh = new Mesh(g, m);
    mesh.position.set(...at);
    mesh.rotation.set(...rot);
    s.add(mesh);
    parts.push({ geometry: g, material: m });
  };
  add(new BoxGeometry(30, 14, 30), 0x060607, 1, [0, 5, 0], [0, 0, 0], true);
  add(new SphereGeometry(40, 24, 12), 0x1a1a1d, 1, [0, 0, 0], [0, 0, 0], true);
  add(new PlaneGeometry(10, 6), 0xffffff, 6, [0, 11.9, 0], [Math.PI / 2, 0, 0]);
  add(new PlaneGeometry(1.2, 16), 0xffffff, 4, [-14.9, 5, 0], [0, Math.PI / 2, 0]);
  add(new PlaneGeometry(1.2, 16), 0xffffff, 4, [14.9, 5, 0], [0, -Math.PI / 2, 0]);
  add(new TorusGeometry(9, 0.25, 8, 64), 0xffffff, 3, [0, 9, 0], [Math.PI / 2, 0, 0]);
  const pmrem = new PMREMGenerator(renderer);
  const rt = pmrem.fromScene(s, 0.04);
  pmrem.dispose();
  for (const p of parts) p.geometry.dispose(), p.material.dispose();
  return rt;
}

// --- contact shadows ---

const SHADOW_W = 2.6, SHADOW_L = 6.2, SHADOW_PX_M = 48;

// Blurred rounded rectangles under the body and the four wheels, as alpha.
function shadowTexture(): DataTexture {
  const w = Math.round(SHADOW_W * SHADOW_PX_M), h = Math.round(SHADOW_L * SHADOW_PX_M);
  const data = new Uint8Array(w * h * 4);
  const rects: [number, number, number, number, number][] = [
    // centre x, centre z, half width, half length, corner radius (m)
    [0, 0.1, 0.55, 2.3, 0.25],
    [0.79, 1.7, 0.14, 0.34, 0.1], [-0.79, 1.7, 0.14, 0.34, 0.1],
    [0.75, -1.7, 0.19, 0.35, 0.1], [-0.75, -1.7, 0.19, 0.35, 0.1],
  ];
  const blur = 0.18;
  for (let r = 0; r < h; r++)
    for (let c = 0; c < w; c++) {
      const x = ((c + 0.5) / w - 0.5) * SHADOW_W, z = ((r + 0.5) / h - 0.5) * SHADOW_L;
      let a = 0;
      for (const [cx, cz, hw, hl, rad] of rects) {
        const qx = Math.abs(x - cx) - (hw - rad), qz = Math.abs(z - cz) - (hl - rad);
        const d = Math.hypot(Math.max(qx, 0), Math.max(qz, 0)) + Math.min(Math.max(qx, qz), 0) - rad;
        const t = Math.min(1, Math.max(0, 0.5 - d / blur));
        a = Math.max(a, t * t * (3 - 2 * t));
      }
      const o = (r * w + c) * 4;
      data[o + 3] = Math.round(a * 255);
    }
  const t = new DataTexture(data, w, h, RGBAFormat, UnsignedByteType);
  t.minFilter = t.magFilter = LinearFilter;
  t.needsUpdate = true;
  return t;
}

// --- the fleet ---

interface Car {
  taken: boolean;
  shown: boolean;
  detailed: boolean;
  matrix: Matrix4;
  dressed: { look: CarLook; tyre: string; fade: number; page: string } | null;
}

export class CarFleet {
  readonly group = new Group();
  readonly ready: Promise<void>;
  private readonly cars: Car[] = [];
  private readonly palette: DataTexture;
  private readonly atlas: DataTexture;
  private readonly material;
  private readonly shadowMat: MeshBasicMaterial;
  private readonly shadowGeo: PlaneGeometry;
  private readonly shadowTex: DataTexture;
  private readonly shadows: InstancedMesh;
  private env: WebGLRenderTarget | null = null;
  private hi: InstancedMesh | null = null;
  private lo: InstancedMesh | null = null;
  private dark = true;
  private disposed = false;
  // counts every change of what the fleet draws beyond its cars' matrices (palette, models,
  // studio), so the view can tell an unchanged frame
  version = 0;
  private readonly obj = new Object3D();

  constructor(
    readonly capacity: number,
    private readonly renderer: WebGLRenderer,
    geometries?: Promise<CarGeometries>,
  ) {
    for (let k = 0; k < capacity; k++) this.cars.push({ taken: false, shown: false, detailed: false, matrix: new Matrix4(), dressed: null });
    this.palette = new DataTexture(new Float32Array(capacity * TEXELS_PER_CAR * 4), TEXELS_PER_CAR, capacity, RGBAFormat, FloatType);
    this.palette.minFilter = this.palette.magFilter = NearestFilter;
    this.palette.needsUpdate = true;
    this.atlas = takeAtlas();
    this.material = surfaceMaterial(this.palette, this.atlas, null);
    this.shadowTex = shadowTexture();
    this.shadowGeo = new PlaneGeometry(SHADOW_W, SHADOW_L);
    this.shadowGeo.rotateX(-Math.PI / 2);
    this.shadowMat = new MeshBasicMaterial({ color: 0x000000, map: this.shadowTex, transparent: true, opacity: 0.85, depthWrite: false });
    this.shadows = new InstancedMesh(this.shadowGeo, this.shadowMat, capacity);
    this.shadows.count = 0;
    this.shadows.visible = false;
    this.shadows.frustumCulled = false;
    this.shadows.renderOrder = -1;
    this.group.add(this.shadows);
    let loaded!: () => void;
    this.ready = new Promise<void>((r) => (loaded = r));
    // the models are fetched when a first car asks for a slot
    this.load = () => {
      this.load = () => {};
      (geometries ?? loadModels()).then((g) => {
        if (this.disposed) return;
        this.hi = this.instanced(g.hi);
        this.lo = this.instanced(g.lo);
        this.group.add(this.hi, this.lo);
        this.version++;
        this.flush();
        loaded();
      }, () => {});
    };
  }

  private load: () => void;

  // A mesh of its own over the shared geometry's attributes, with this fleet's slot per instance.
  private instanced(shared: BufferGeometry): InstancedMesh {
    const g = new BufferGeometry();
    for (const [name, a] of Object.entries(shared.attributes)) g.setAttribute(name, a);
    g.setIndex(shared.index);
    g.setAttribute("carSlot", new InstancedBufferAttribute(new Float32Array(this.capacity), 1));
    const m = new InstancedMesh(g, this.material, this.capacity);
    m.count = 0;
    m.frustumCulled = false;
    return m;
  }

  // A free car slot, −1 when all are used.
  take(): number {
    const k = this.cars.findIndex((c) => !c.taken);
    if (k < 0) return -1;
    this.load();
    this.cars[k].taken = true;
    return k;
  }

  // Places a car: position in the scene, yaw about y, pitch nose-up, uniform scale.
  set(slot: number, position: readonly [number, number, number], yaw: number, pitch: number, scale: number, detailed: boolean): void {
    this.place(slot, position[0], position[1], position[2], yaw, pitch, scale, detailed);
  }

  // The same as `set`, the position given as its three numbers.
  place(slot: number, x: number, y: number, z: number, yaw: number, pitch: number, scale: number, detailed: boolean): void {
    const c = this.cars[slot];
    if (!c) return;
    this.obj.position.set(x, y, z);
    this.obj.rotation.order = "YXZ";
    this.obj.rotation.set(-pitch, yaw, 0);
    this.obj.scale.setScalar(scale);
    this.obj.updateMatrix();
    c.matrix.copy(this.obj.matrix);
    c.shown = true;
    c.detailed = detailed;
  }

  hide(slot: number): void {
    const c = this.cars[slot];
    if (c) c.shown = false;
  }

  // Gives a slot back: its car is no longer drawn as a model, and the next `take` may hand the
  // slot to another car.
  release(slot: number): void {
    const c = this.cars[slot];
    if (!c) return;
    c.shown = false;
    c.taken = false;
    c.dressed = null;
  }

  // Paints a car: its look, the tyre compound's colour for the band, and how far toward `page`
  // to fade it.
  dress(slot: number, look: CarLook, tyre: string, fade = 0, page = "#000000"): void {
    const c = this.cars[slot];
    if (!c) return;
    const d = c.dressed;
    if (d && d.look.layer === look.layer && d.look.lid === look.lid && d.look.crown === look.crown && d.look.livery.colours[0] === look.livery.colours[0] && d.tyre === tyre && d.fade === fade && d.page === page) return;
    c.dressed = { look, tyre, fade, page };
    this.writeRow(slot);
  }

  private writeRow(slot: number): void {
    const d = this.cars[slot].dressed;
    if (!d) return;
    this.version++;
    const data = this.palette.image.data as Float32Array;
    paletteRow(d.look, d.tyre, this.dark, d.fade, d.page, data.subarray(slot * TEXELS_PER_CAR * 4, (slot + 1) * TEXELS_PER_CAR * 4));
    this.palette.needsUpdate = true;
  }

  // The palette row of a slot as written (for checks).
  row(slot: number): Float32Array {
    return (this.palette.image.data as Float32Array).slice(slot * TEXELS_PER_CAR * 4, (slot + 1) * TEXELS_PER_CAR * 4);
  }

  // Switches the theme-dependent colours (carbon) and the shadows' opacity; repaints every car.
  paint(dark: boolean): void {
    this.dark = dark;
    this.shadowMat.opacity = dark ? 0.85 : 0.4;
    for (let k = 0; k < this.capacity; k++) this.writeRow(k);
  }

  // Writes this frame's placements into the two instanced meshes and the shadows.
  flush(): void {
    if (this.disposed) return;
    let nh = 0, nl = 0, ns = 0;
    for (let k = 0; k < this.capacity; k++) {
      const c = this.cars[k];
      if (!c.shown || !c.dressed) continue;
      const mesh = c.detailed ? this.hi : this.lo;
      if (mesh) {
        const i = c.detailed ? nh++ : nl++;
        mesh.setMatrixAt(i, c.matrix);
        (mesh.geometry.getAttribute("carSlot") as InstancedBufferAttribute).setX(i, k);
      }
      this.shadows.setMatrixAt(ns++, c.matrix);
    }
    for (const [mesh, n] of [[this.hi, nh], [this.lo, nl]] as const) {
      if (!mesh) continue;
      mesh.count = n;
      mesh.instanceMatrix.needsUpdate = true;
      (mesh.geometry.getAttribute("carSlot") as InstancedBufferAttribute).needsUpdate = true;
    }
    this.shadows.count = ns;
    this.shadows.instanceMatrix.needsUpdate = true;
    // no shadows of cars not drawn yet (nor a program compiled for none)
    this.shadows.visible = this.hi !== null && ns > 0;
    if (ns > 0) fillAtlas(this.atlas);
    // the studio is made when a car first shows: a map that never comes close never pays for it
    if (!this.env && this.hi && ns > 0) {
      this.env = studio(this.renderer);
      this.version++;
      this.material.envMap = this.env.texture;
      this.material.needsUpdate = true;
    }
  }

  // After a lost WebGL context comes back: the prefiltered studio lived only on the GPU, so it
  // is made again on the next flush (textures and buffers are sent again by the renderer).
  restored(): void {
    this.env?.dispose();
    this.env = null;
  }

  // Whether the cars reflect the studio yet (the sky light is lowered once they do).
  get reflecting(): boolean {
    return this.env !== null;
  }

  // How many cars each draw holds after the last flush.
  counts(): { hi: number; lo: number; shadows: number } {
    return { hi: this.hi?.count ?? 0, lo: this.lo?.count ?? 0, shadows: this.shadows.count };
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const m of [this.hi, this.lo]) {
      if (!m) continue;
      m.geometry.dispose();
      m.dispose();
    }
    this.shadows.dispose();
    this.shadowGeo.dispose();
    this.shadowMat.dispose();
    this.shadowTex.dispose();
    this.material.dispose();
    this.palette.dispose();
    this.env?.dispose();
    this.group.clear();
    dropAtlas();
  }
}
