// In the page: the map with 22 cars close enough to be models, on the Mexico City fixture, and
// a bare three.js scene drawing the same road ribbon and 22 instanced car meshes with a standard
// material, to time beside it frame by frame in the same run.
import { BufferAttribute, BufferGeometry, Color, DirectionalLight, DoubleSide, HemisphereLight, InstancedMesh, Matrix4, Mesh, MeshBasicMaterial, MeshStandardMaterial, PerspectiveCamera, Scene, WebGLRenderer } from "three";
import view from "../../test/fixtures/track-mexico-2025-q.json";
import { LiveSessionStore } from "../../src/live/store";
import { Series } from "../../src/live/series";
import { MapScene, themeColours } from "../../src/map/scene";
import { buildTrackModel } from "../../src/track/model";
import { LIVERIES } from "../../src/map/liveries";

const W = 1200, H = 700, CARS = 22;

function host(): HTMLDivElement {
  const h = document.createElement("div");
  h.style.cssText = `width:${W}px;height:${H}px`;
  document.body.style.margin = "0";
  document.body.appendChild(h);
  return h;
}

// Wall time of one drawn frame, the GPU's work included (a one-pixel read waits for it), and
// the part of it spent in `draw` itself before that wait.
function timed(renderer: WebGLRenderer, draw: () => void): { total: number; cpu: number } {
  const gl = renderer.getContext();
  const px = new Uint8Array(4);
  const t0 = performance.now();
  draw();
  const t1 = performance.now();
  gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  return { total: performance.now() - t0, cpu: t1 - t0 };
}

// The map with 22 cars aimed at close enough that every car is a model, once the models are in.
async function setup() {
  const model = buildTrackModel(view as never);
  if (!model) throw new Error("the fixture's track view builds no model");
  const client = { on: () => () => {}, onClose: () => () => {}, call: async () => ({}), serviceNow: () => null };
  const store = new LiveSessionStore(client as never, null, { every: () => () => {} });
  const t0 = 1e6;
  store.drivers = new Map();
  store.samples = new Map();
  const pts = (view as { points: number[][] }).points;
  for (let i = 0; i < CARS; i++) {
    const d = String(i + 1);
    const team = LIVERIES[i % LIVERIES.length][0];
    store.drivers.set(d, { driver: d, tla: "C" + String(i).padStart(2, "0"), line: i + 1, first: "", last: "", team, colour: "3d8bff" } as never);
    const rows = new Series();
    for (let j = 0; j <= 60; j++) {
      const [x, y, z] = pts[(40 + i * 2 + j) % pts.length];
      rows.push(t0 + j * 1000, x, y, z);
    }
    store.samples.set(d, rows);
  }
  store.clock = t0;
  store.newest = t0 + 60000;
  const map = new MapScene(host(), model, store, { colours: themeColours(), reducedMotion: true, frame: () => 0 });
  map.visible = false;
  map.draw(performance.now());
  // aimed at the middle of the field, near enough that every car is a model
  const cars = [...(map as unknown as { cars: Map<string, { x: number; y: number; z: number }> }).cars.values()];
  const mid = [0, 1, 2].map((k) => cars.reduce((a, c) => a + [c.x, c.y, c.z][k], 0) / cars.length) as [number, number, number];
  const cam = map.camera;
  cam.fov = 30;
  cam.up.set(0, 1, 0);
  cam.position.set(mid[0] + 90, mid[1] + 110, mid[2] + 90);
  map.controls.target.set(...mid);
  cam.lookAt(map.controls.target);
  cam.updateProjectionMatrix();
  cam.updateMatrixWorld();
  // close up the cars ask for model slots, which fetches the models
  map.draw(performance.now());
  await map.fleet.ready;
  return { model, store, map, cars, cam, t0 };
}

// The map's script alone, frame by frame, with the renderer's draw left out: what a profile of
// the map's own work looks at.
export async function scriptOnly(frames: number) {
  const { store, map, t0 } = await setup();
  map.renderer.render = () => {};
  const out: number[] = [];
  const start = performance.now();
  for (let f = 0; f < frames; f++) {
    store.clock = t0 + 2000 + (f % 3000) * 16;
    const a = performance.now();
    map.draw(start + 1000 + f * (1000 / 60));
    out.push(performance.now() - a);
  }
  map.dispose();
  return out;
}

export async function run(frames: number) {
  const { model, store, map, cars, cam, t0 } = await setup();

  // the bare scene: the same ribbon, 22 instances of the same car geometry, standard material
  const bare = new WebGLRenderer({ antialias: true });
  bare.setPixelRatio(map.renderer.getPixelRatio());
  bare.setSize(W, H);
  host().appendChild(bare.domElement);
  const scene = new Scene();
  scene.background = new Color("#000");
  scene.add(new HemisphereLight(0xffffff, 0x3a3a3c, 0.7));
  const sun = new DirectionalLight(0xffffff, 2);
  sun.position.set(0.4, 1, 0.5);
  scene.add(sun);
  const r = model.road, count = r.mid.length / 3;
  const pos = new Float32Array(count * 6), col = new Float32Array(count * 6).fill(0.017);
  for (let i = 0; i < count; i++) for (let k = 0; k < 3; k++) (pos[i * 6 + k] = r.left[i * 3 + k]), (pos[i * 6 + 3 + k] = r.right[i * 3 + k]);
  const index: number[] = [];
  for (let i = 0; i < count; i++) {
    const j = (i + 1) % count;
    index.push(i * 2, j * 2, i * 2 + 1, i * 2 + 1, j * 2, j * 2 + 1);
  }
  const road = new BufferGeometry();
  road.setAttribute("position", new BufferAttribute(pos, 3));
  road.setAttribute("color", new BufferAttribute(col, 3));
  road.setIndex(index);
  scene.add(new Mesh(road, new MeshBasicMaterial({ vertexColors: true, side: DoubleSide })));
  const carGeo = (map.fleet.group.children.find((c) => (c as InstancedMesh).isInstancedMesh && (c as InstancedMesh).geometry.getAttribute("region")) as InstancedMesh).geometry;
  const inst = new InstancedMesh(carGeo, new MeshStandardMaterial({ color: 0xff8000, roughness: 0.5, metalness: 0.1 }), CARS);
  inst.frustumCulled = false;
  scene.add(inst);
  const m4 = new Matrix4();

  // the map's own script time: its frame minus the renderer's draw
  let renderMs = 0;
  const render = map.renderer.render.bind(map.renderer);
  map.renderer.render = (s, c) => {
    const a = performance.now();
    render(s, c);
    renderMs += performance.now() - a;
  };
  const out = { map: [] as number[], bare: [] as number[], script: [] as number[], models: 0, raf: [] as number[] };
  // the map's clock steps as on a 60 Hz page, whatever a SwiftShader frame takes: what is
  // refreshed every 250 ms then comes round every 15 frames, as it would
  const start = performance.now();
  for (let f = 0; f < frames; f++) {
    store.clock = t0 + 2000 + f * 16;
    renderMs = 0;
    const now = start + 1000 + f * (1000 / 60);
    const tMap = timed(map.renderer, () => map.draw(now));
    out.map.push(tMap.total);
    out.script.push(tMap.cpu - renderMs);
    out.models = map.models.count;
    out.bare.push(
      timed(bare, () => {
        cars.forEach((c, i) => inst.setMatrixAt(i, m4.makeTranslation(c.x, c.y, c.z)));
        inst.instanceMatrix.needsUpdate = true;
        bare.render(scene, cam);
      }).total,
    );
  }
  // the page's animation-frame interval, measured with nothing drawing
  await new Promise<void>((done) => {
    let last = 0, n = 0;
    const tick = (t: number) => {
      if (last) out.raf.push(t - last);
      last = t;
      if (++n < 90) requestAnimationFrame(tick);
      else done();
    };
    requestAnimationFrame(tick);
  });
  map.dispose();
  bare.dispose();
  bare.forceContextLoss();
  return out;
}
