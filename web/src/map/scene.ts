// The 3D track view's scene, outside React: the road ribbon coloured by the track status, its
// edges, the start line and the pit lane; every car placed at the store's clock each frame as a
// dot or, close up, as an instanced car model; labels positioned directly in the DOM; the
// followed car's trail; the camera presets, the chase camera and the controls.
import {
  BufferAttribute,
  BufferGeometry,
  Color,
  DoubleSide,
  DynamicDrawUsage,
  InstancedMesh,
  Matrix4,
  Mesh,
  MeshBasicMaterial,
  HemisphereLight,
  DirectionalLight,
  Object3D,
  PerspectiveCamera,
  Scene,
  SphereGeometry,
  Vector3,
  WebGLRenderer,
} from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { Line2 } from "three/examples/jsm/lines/Line2.js";
import { LineGeometry } from "three/examples/jsm/lines/LineGeometry.js";
import { LineMaterial } from "three/examples/jsm/lines/LineMaterial.js";
import type { LiveSessionStore } from "../live/store";
import { placeOn, type TrackModel } from "../track/model";
import { TrackTiming } from "../track/timing";
import { deltaTimesOf } from "../track/DeltaCard";
import { ChaseHeading, trackHeading } from "./chase";
import { CarFleet } from "./fleet";
import { liveryFor } from "./liveries";
import { compoundColour } from "../widgets/compounds";
import { chequered, edgeStyle, revealed } from "./edges";
import { keyAction } from "./keys";
import { labelCarOf, secondLine, showsSecond, type LabelCar } from "./labels";
import { lookOf } from "./look";
import { CAR_M, Hysteresis, detail, screenLength, type Detail } from "./lod";
import { cameraAt, fit, presetOf, type Preset, type ViewName } from "./presets";
import { hexRgb, roadColours, roadStatusOf, type RoadStatus, type Rgb } from "./roadColour";
import { Trail } from "./trail";

export interface MapColours {
  road: string;
  edge: string;
  ink: string;
  bg: string;
  yellow: string;
  critical: string;
  green: string;
  purple: string;
  text: string;
  // tyre compound colours by theme name ("--soft", …)
  tyres?: Record<string, string>;
}

export interface MapOptions {
  colours: MapColours;
  // marshal sector k's span as lap fractions, from the circuit catalogue
  marshal?: (k: number) => [number, number] | null;
  reducedMotion?: boolean;
  now?: () => number;
  frame?: (cb: (t: number) => void) => number;
  cancel?: (id: number) => void;
}

// model slots: a car beyond them stays a dot
const MODEL_SLOTS = 24;
const MAX_DOTS = 64;
const MAX_STEP_MS = 250;
const REFRESH_MS = 250;
const MOVE_MS = 1100;
const CHASE_DISTANCE = 55;
const DOT_PX = 4.5;
const MIN_MODEL_PX = 20;
const MAX_GROWTH = 2.5;
const GROW_MS = 260;
const TRAIL_W_M = 0.6;
const DEG = Math.PI / 180;

const easeInOut = (x: number) => (x < 0.5 ? 4 * x * x * x : 1 - (-2 * x + 2) ** 3 / 2);

interface CarState {
  slot: number; // the car's model slot, −1 before it first needs one or when none was free
  detail: Detail;
  grow: number;
  label: HTMLDivElement;
  first: HTMLSpanElement;
  second: HTMLSpanElement;
  px: number; // the car's drawn length in pixels this frame
  x: number;
  y: number;
  z: number;
  shown: boolean;
}

export class MapScene {
  readonly renderer: WebGLRenderer;
  readonly scene = new Scene();
  readonly camera = new PerspectiveCamera(30, 1, 1, 100000);
  readonly controls: OrbitControls;
  readonly timing: TrackTiming;
  frames = 0;
  followed: string | null = null;
  focused: string | null = null;
  view: ViewName = "diagonal";
  trailOn = true;
  visible = true;
  onFollow: ((car: string | null) => void) | null = null;

  private readonly host: HTMLElement;
  private readonly labels: HTMLDivElement;
  private readonly road: Mesh;
  private readonly roadColour: Float32Array;
  private readonly edges: Line2[] = [];
  private chequer: Object3D | null = null;
  private plainStart: Line2 | null = null;
  private edgeKey = "";
  private revealStart = Number.NaN;
  private revealDone = false;
  private readonly dots: InstancedMesh;
  readonly fleet: CarFleet;
  // the cars drawn as models in the last frame
  get models(): { count: number } {
    return { count: this.fleet.counts().shadows };
  }
  private readonly trailLine: Line2;
  private readonly trail: Trail;
  private readonly chase = new ChaseHeading();
  private readonly hyst = new Hysteresis();
  private readonly cars = new Map<string, CarState>();
  private readonly disposables: { dispose(): void }[] = [];
  private readonly opts: MapOptions;
  private preset: Preset | null = null;
  private fitted: { target: [number, number, number]; distance: number } | null = null;
  private move: { from: Vector3; fromTarget: Vector3; to: Vector3; toTarget: Vector3; start: number; ms: number } | null = null;
  private statusKey = "";
  private epoch = Number.NaN;
  private lastFrame = Number.NaN;
  private lastPlaced = Number.NaN;
  private raf = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private observer: IntersectionObserver | null = null;
  private resizer: ResizeObserver | null = null;
  private zoom = 1;
  private disposed = false;
  // the window the host is in: the page's, or the pop-out's
  private win: typeof globalThis = globalThis;
  private readonly tmp = new Float64Array(3);
  private readonly m4 = new Matrix4();
  private readonly obj = new Object3D();
  private readonly v3 = new Vector3();

  constructor(
    host: HTMLElement,
    readonly model: TrackModel,
    readonly store: LiveSessionStore,
    opts: MapOptions,
  ) {
    this.host = host;
    this.opts = opts;
    this.renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(2, globalThis.devicePixelRatio || 1));
    const canvas = this.renderer.domElement;
    canvas.setAttribute("aria-label", "The circuit: arrows move it, + and − zoom, 0 puts it back");
    canvas.tabIndex = 0;
    canvas.style.display = "block";
    host.style.position ||= "relative";
    host.appendChild(canvas);
    this.labels = host.ownerDocument.createElement("div");
    this.labels.className = "map-labels";
    this.labels.style.cssText = "position:absolute;inset:0;pointer-events:none;overflow:hidden";
    host.appendChild(this.labels);
    const c = opts.colours;
    this.scene.background = new Color(c.bg);
    // light for the car models (the road and marks are unlit); the studio gives reflections,
    // so the sky light stays low
    this.scene.add(new HemisphereLight(0xffffff, 0x3a3a3c, 0.7));
    const sun = new DirectionalLight(0xffffff, 2);
    sun.position.set(0.4, 1, 0.5);
    this.scene.add(sun);

    // the road: a ribbon between the drawn edges of the fine curve, one colour per sample
    const r = model.road;
    const count = r.mid.length / 3;
    const pos = new Float32Array(count * 2 * 3);
    for (let i = 0; i < count; i++) {
      for (let k = 0; k < 3; k++) {
        pos[i * 6 + k] = r.left[i * 3 + k];
        pos[i * 6 + 3 + k] = r.right[i * 3 + k];
      }
    }
    const index: number[] = [];
    for (let i = 0; i < count; i++) {
      const j = (i + 1) % count;
      index.push(i * 2, j * 2, i * 2 + 1, i * 2 + 1, j * 2, j * 2 + 1);
    }
    const g = new BufferGeometry();
    g.setAttribute("position", new BufferAttribute(pos, 3));
    this.roadColour = new Float32Array(count * 3);
    const colAttr = new BufferAttribute(new Float32Array(count * 2 * 3), 3);
    colAttr.setUsage(DynamicDrawUsage);
    g.setAttribute("color", colAttr);
    g.setIndex(index);
    const roadMat = new MeshBasicMaterial({ vertexColors: true, side: DoubleSide });
    this.road = new Mesh(g, roadMat);
    this.scene.add(this.road);
    this.disposables.push(g, roadMat);
    this.paintRoad({ status: null, yellows: [] });

    // edge lines
    for (const edge of [r.left, r.right]) {
      const pts: number[] = [];
      for (let i = 0; i <= count; i++) {
        const o = (i % count) * 3;
        pts.push(edge[o], edge[o + 1] + 0.05, edge[o + 2]);
      }
      const lg = new LineGeometry();
      lg.setPositions(pts);
      const lm = new LineMaterial({ color: new Color(c.edge).getHex(), linewidth: 1 });
      const line = new Line2(lg, lm);
      this.edges.push(line);
      this.scene.add(line);
      this.disposables.push(lg, lm);
    }

    // the start line: a chequered band of 8 × 2 squares across the road at point 0
    this.chequer = this.startLine();
    this.scene.add(this.chequer);
    this.plainStart = this.plainStartLine();
    this.scene.add(this.plainStart);
    // the pit lane: an 8 m strip on the lane
    const pit = this.pitStrip();
    if (pit) this.scene.add(pit);

    // cars: dots and models, one instanced draw each
    const dotGeo = new SphereGeometry(1, 12, 8);
    const dotMat = new MeshBasicMaterial({ color: 0xffffff });
    this.dots = new InstancedMesh(dotGeo, dotMat, MAX_DOTS);
    this.dots.count = 0;
    this.dots.frustumCulled = false;
    this.fleet = new CarFleet(MODEL_SLOTS, this.renderer);
    this.fleet.paint(isDark(c.bg));
    this.scene.add(this.dots, this.fleet.group);
    this.disposables.push(dotGeo, dotMat);
    this.dots.setColorAt(0, new Color());

    // the followed car's trail
    const tg = new LineGeometry();
    tg.setPositions([0, 0, 0, 0, 0, 0]);
    tg.setColors([1, 1, 1, 1, 1, 1]);
    const tm = new LineMaterial({ vertexColors: true, linewidth: 2, transparent: true, opacity: 0.7, worldUnits: false });
    this.trailLine = new Line2(tg, tm);
    this.trailLine.visible = false;
    this.scene.add(this.trailLine);
    this.disposables.push(tg, tm);
    this.trail = new Trail(model.n * model.step, model.step, (s, out) => {
      const p = [0, 0, 0];
      placeOn(model, s, 0, p);
      out[0] = p[0], out[1] = p[1], out[2] = p[2];
    });

    this.timing = new TrackTiming(store, model);
    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.enableDamping = false;
    this.controls.maxPolarAngle = 84 * DEG;
    this.controls.zoomToCursor = true;
    canvas.addEventListener("keydown", this.onKey);
    canvas.addEventListener("pointerdown", this.onDown);
    canvas.addEventListener("pointerup", this.onUp);
    canvas.addEventListener("webglcontextlost", this.onLost);
    canvas.addEventListener("webglcontextrestored", this.onRestored);

    const view = (host.ownerDocument.defaultView ?? globalThis) as typeof globalThis;
    this.win = view;
    if (typeof view.IntersectionObserver !== "undefined") {
      this.observer = new view.IntersectionObserver((es) => {
        this.visible = es.some((e) => e.isIntersecting);
        if (this.visible) this.loop();
      });
      this.observer.observe(host);
    }
    if (typeof view.ResizeObserver !== "undefined") {
      this.resizer = new view.ResizeObserver(() => this.resize());
      this.resizer.observe(host);
    }
    this.resize();
    this.timer = setInterval(() => {
      // placement kept fresh when no frame has run (hidden, or frames throttled)
      const now = this.now();
      if (!(now - this.lastPlaced < REFRESH_MS)) this.place(now);
    }, REFRESH_MS);
    this.loop();
  }

  private now(): number {
    return this.opts.now ? this.opts.now() : performance.now();
  }

  private startLine(): Object3D {
    const m = this.model;
    const half = m.width / 2;
    const sq = m.width / 8;
    const geo = new BufferGeometry();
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
    geo.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
    geo.setAttribute("color", new BufferAttribute(new Float32Array(col), 3));
    const mat = new MeshBasicMaterial({ vertexColors: true, side: DoubleSide });
    this.disposables.push(geo, mat);
    return new Mesh(geo, mat);
  }

  // The plain start line across the road, for when the squares would be finer than pixels.
  private plainStartLine(): Line2 {
    const m = this.model, p = [0, 0, 0], pts: number[] = [];
    for (const d of [-m.width / 2, m.width / 2]) {
      placeOn(m, 0, d, p);
      pts.push(p[0], p[1] + 0.04, p[2]);
    }
    const g = new LineGeometry();
    g.setPositions(pts);
    const mat = new LineMaterial({ color: 0xffffff, linewidth: 1.5 });
    this.disposables.push(g, mat);
    const line = new Line2(g, mat);
    line.visible = false;
    return line;
  }

  // Edge widths and colours and the start line's look for the zoom: from the metres one pixel
  // covers at the orbit target.
  private marksStep(): void {
    const { h } = this.size();
    const dist = this.camera.position.distanceTo(this.controls.target);
    const mPerPx = (2 * dist * Math.tan((this.camera.fov * DEG) / 2)) / h;
    const st = edgeStyle(this.model.width / mPerPx);
    const cheq = chequered(mPerPx);
    const key = st.width.toFixed(2) + st.ink.toFixed(2) + cheq;
    if (key === this.edgeKey) return;
    this.edgeKey = key;
    const c = this.opts.colours;
    const col = new Color(c.edge).lerp(new Color(c.ink), st.ink);
    for (const e of this.edges) {
      const m = e.material as LineMaterial;
      m.linewidth = st.width;
      m.color.copy(col);
    }
    if (this.chequer) this.chequer.visible = cheq;
    if (this.plainStart) this.plainStart.visible = !cheq;
  }

  // The road and its edges drawn progressively from the start line on first show.
  private revealStep(now: number): void {
    if (this.revealDone) return;
    if (!Number.isFinite(this.revealStart)) this.revealStart = now;
    const k = revealed(now - this.revealStart, !!this.opts.reducedMotion);
    const count = this.model.road.mid.length / 3;
    this.road.geometry.setDrawRange(0, Math.ceil(k * count) * 6);
    for (const e of this.edges) (e.geometry as LineGeometry).instanceCount = Math.ceil(k * count);
    if (k >= 1) {
      this.revealDone = true;
      this.road.geometry.setDrawRange(0, Infinity);
    }
  }

  private pitStrip(): Object3D | null {
    const pit = this.model.pit;
    if (!pit) return null;
    const k = pit.pts.length / 3;
    const pos: number[] = [];
    const index: number[] = [];
    for (let i = 0; i < k; i++) {
      const x = pit.pts[i * 3], y = pit.pts[i * 3 + 1], z = pit.pts[i * 3 + 2];
      const nx = pit.dir[i * 2 + 1], nz = -pit.dir[i * 2];
      // a little below the road, so the road wins where the lane runs beside it
      pos.push(x - nx * 4, y - 0.05, z - nz * 4, x + nx * 4, y - 0.05, z + nz * 4);
      if (i + 1 < k) index.push(i * 2, i * 2 + 2, i * 2 + 1, i * 2 + 1, i * 2 + 2, i * 2 + 3);
    }
    const geo = new BufferGeometry();
    geo.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
    geo.setIndex(index);
    const mat = new MeshBasicMaterial({ color: new Color(this.opts.colours.road).multiplyScalar(0.85), side: DoubleSide, polygonOffset: true, polygonOffsetFactor: 2, polygonOffsetUnits: 2 });
    this.disposables.push(geo, mat);
    return new Mesh(geo, mat);
  }

  // --- road colour ---
  paintRoad(st: RoadStatus): void {
    const c = this.opts.colours;
    const r = this.model.road;
    const count = r.mid.length / 3;
    roadColours(count, (i) => i / count, st, { road: hexRgb(c.road), yellow: hexRgb(c.yellow), critical: hexRgb(c.critical) }, this.roadColour);
    const attr = this.road.geometry.getAttribute("color") as BufferAttribute;
    const a = attr.array as Float32Array;
    for (let i = 0; i < count; i++)
      for (let k = 0; k < 3; k++) {
        // the colour space three expects of vertex colours: linear
        const v = srgbToLinear(this.roadColour[i * 3 + k]);
        a[i * 6 + k] = v;
        a[i * 6 + 3 + k] = v;
      }
    attr.needsUpdate = true;
  }

  private statusFromStore(): void {
    const control = (this.store.screen?.session as { control?: unknown } | undefined)?.control ?? null;
    const key = JSON.stringify(control ? { s: (control as any).status, y: (control as any).yellow } : null);
    if (key === this.statusKey) return;
    this.statusKey = key;
    this.paintRoad(roadStatusOf(control, this.opts.marshal ?? (() => null)));
  }

  // --- camera ---
  setView(view: ViewName, animate = true): void {
    this.view = view;
    this.applyPreset(animate);
  }

  private applyPreset(animate: boolean): void {
    const { w, h } = this.size();
    const aspect = w / h;
    this.preset = presetOf(this.view, this.model, aspect);
    this.fitted = fit(this.model, this.preset, aspect, w);
    this.camera.fov = this.preset.fov;
    this.zoom = 1;
    const cam = cameraAt(this.preset, this.fitted.target, this.fitted.distance);
    const to = new Vector3(...cam.position);
    const toTarget = new Vector3(...this.fitted.target);
    if (this.preset.view === "top") {
      // straight down, the screen's up along the preset's azimuth
      this.camera.up.set(Math.sin(this.preset.azimuth), 0, Math.cos(this.preset.azimuth));
    } else this.camera.up.set(0, 1, 0);
    this.controls.minDistance = 16 / (2 * Math.tan((this.preset.fov * DEG) / 2));
    this.controls.maxDistance = 2.5 * this.fitted.distance;
    this.camera.near = Math.max(1, this.fitted.distance / 50);
    this.camera.far = this.fitted.distance * 20;
    this.camera.updateProjectionMatrix();
    if (!animate || this.opts.reducedMotion || !this.camera.position.lengthSq()) {
      this.camera.position.copy(to);
      this.controls.target.copy(toTarget);
      this.camera.lookAt(toTarget);
      this.move = null;
    } else {
      const hop = Math.abs(Math.log(Math.max(1, this.camera.position.distanceTo(to)) / Math.max(1, this.fitted.distance)));
      this.move = { from: this.camera.position.clone(), fromTarget: this.controls.target.clone(), to, toTarget, start: this.now(), ms: MOVE_MS * (1 + hop / 6) };
    }
    this.controls.update();
  }

  private size(): { w: number; h: number } {
    return { w: Math.max(1, this.host.clientWidth || 1), h: Math.max(1, this.host.clientHeight || 1) };
  }

  resize(): void {
    const { w, h } = this.size();
    this.renderer.setSize(w, h);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    for (const e of this.edges) (e.material as LineMaterial).resolution.set(w, h);
    if (this.plainStart) (this.plainStart.material as LineMaterial).resolution.set(w, h);
    (this.trailLine.material as LineMaterial).resolution.set(w, h);
    this.applyPreset(false);
  }

  follow(car: string | null): void {
    this.followed = car;
    this.trail.clear();
    this.chase.reset();
    if (!car) this.applyPreset(true);
  }

  // --- the frame loop ---
  private loop = (): void => {
    if (this.disposed || this.raf) return;
    const frame = this.opts.frame ?? ((cb) => this.win.requestAnimationFrame(cb));
    this.raf = frame(() => {
      this.raf = 0;
      if (this.disposed || !this.visible) return;
      this.draw(this.now());
      this.loop();
    });
  };

  // One frame: the store ticked, the cars placed, the camera moved, the scene drawn.
  draw(now: number): void {
    const dt = Number.isFinite(this.lastFrame) ? Math.min(MAX_STEP_MS, Math.max(0, now - this.lastFrame)) : 0;
    this.lastFrame = now;
    this.store.tick(now);
    this.statusFromStore();
    this.place(now);
    this.camerasStep(now, dt);
    this.labelsStep(now);
    this.marksStep();
    this.revealStep(now);
    this.renderer.render(this.scene, this.camera);
    this.frames++;
  }

  private place(now: number): void {
    this.lastPlaced = now;
    const store = this.store;
    if (store.epoch !== this.epoch) {
      // a jump: placements, traces and the trail start afresh
      if (Number.isFinite(this.epoch)) {
        this.timing.placement.clear();
        this.timing.traces.clear();
        this.trail.clear();
      }
      this.epoch = store.epoch;
    }
    const seen = new Set<string>();
    this.timing.frame((d, out) => {
      if (store.isOut(d)) return;
      seen.add(d);
      let c = this.cars.get(d);
      if (!c) {
        const label = this.host.ownerDocument.createElement("div");
        label.className = "map-label";
        label.style.cssText = "position:absolute;left:0;top:0;font:600 11px/1.2 Inter Variable,system-ui,sans-serif;color:#fff;white-space:nowrap;text-shadow:0 1px 2px #000";
        const first = this.host.ownerDocument.createElement("span");
        const second = this.host.ownerDocument.createElement("span");
        second.className = "map-label-second";
        second.style.cssText = "display:none;font-weight:500;opacity:0.8";
        label.append(first, second);
        this.labels.appendChild(label);
        c = { slot: -1, detail: 0, grow: 0, label, first, second, px: 0, x: 0, y: 0, z: 0, shown: false };
        this.cars.set(d, c);
      }
      c.x = out[0], c.y = out[1], c.z = out[2];
    });
    for (const [d, c] of this.cars)
      if (!seen.has(d)) {
        if (c.slot >= 0) this.fleet.hide(c.slot);
        c.label.remove();
        this.cars.delete(d);
      }
    const f = this.followed;
    const fc = f ? this.cars.get(f) : null;
    if (f && fc && this.trailOn) {
      const s = this.timing.placement.where(f);
      this.trail.add(store.clock, s, fc.x, fc.y, fc.z);
    }
  }

  private camerasStep(now: number, dt: number): void {
    if (this.move) {
      const k = Math.min(1, (now - this.move.start) / this.move.ms);
      const e = easeInOut(k);
      this.camera.position.lerpVectors(this.move.from, this.move.to, e);
      this.controls.target.lerpVectors(this.move.fromTarget, this.move.toTarget, e);
      if (k >= 1) this.move = null;
      this.controls.update();
    }
    const f = this.followed ? this.cars.get(this.followed) : null;
    if (f && this.preset) {
      const s = this.timing.placement.where(this.followed!);
      const az = this.chase.update(trackHeading(this.model, s), this.preset.azimuth, this.store.pace, dt);
      const pitch = Math.max(this.preset.view === "top" ? 60 * DEG : this.preset.pitch, 6 * DEG);
      const target: [number, number, number] = [f.x, f.y - 1.5, f.z];
      const cam = cameraAt({ azimuth: az, pitch }, target, CHASE_DISTANCE * this.zoom);
      this.camera.up.set(0, 1, 0);
      this.camera.position.set(...cam.position);
      this.controls.target.set(...target);
      this.camera.lookAt(this.controls.target);
    }
    // near and far planes follow the camera's distance from its target
    const dist = this.camera.position.distanceTo(this.controls.target);
    const near = Math.max(1, dist / 50), far = Math.max(dist * 20, near * 100);
    if (near !== this.camera.near || far !== this.camera.far) {
      this.camera.near = near;
      this.camera.far = far;
      this.camera.updateProjectionMatrix();
    }
    this.carsStep(now, dt);
  }

  private carsStep(now: number, dt: number): void {
    const { w, h } = this.size();
    const order = [...this.cars.keys()];
    // the followed and the focused car last, so they draw on top
    order.sort((a, b) => rank(this, a) - rank(this, b));
    let nd = 0;
    const col = new Color();
    const c0 = this.opts.colours;
    for (const d of order) {
      const c = this.cars.get(d)!;
      const depth = this.v3.set(c.x, c.y, c.z).applyMatrix4(this.camera.matrixWorldInverse).z * -1;
      const px = screenLength(CAR_M, depth, this.camera.fov, h);
      c.px = px;
      c.detail = detail(c.detail, px, w);
      // a model needs a slot; a car that finds none stays a dot
      if (c.detail > 0 && c.slot < 0) c.slot = this.fleet.take();
      if (c.slot < 0) c.detail = 0;
      const drv = this.store.drivers.get(d);
      const inPit = this.store.inPit(d);
      const dimmed = !!this.focused && this.focused !== d;
      const worldPerPx = depth > 0 ? (2 * depth * Math.tan((this.camera.fov * DEG) / 2)) / h : 1;
      if (c.detail === 0) {
        if (c.slot >= 0) this.fleet.hide(c.slot);
        if (nd >= MAX_DOTS) continue;
        col.set(lookOf(drv?.colour, drv?.tla).body);
        if (inPit) col.lerp(new Color(c0.road), 0.5);
        if (dimmed) col.lerp(new Color(c0.bg), 0.3);
        c.grow = 0;
        this.obj.position.set(c.x, c.y + worldPerPx * DOT_PX, c.z);
        this.obj.rotation.set(0, 0, 0);
        this.obj.scale.setScalar(worldPerPx * DOT_PX);
        this.obj.updateMatrix();
        this.dots.setMatrixAt(nd, this.obj.matrix);
        this.dots.setColorAt(nd, col);
        nd++;
      } else {
        c.grow = this.opts.reducedMotion ? 1 : Math.min(1, c.grow + dt / GROW_MS);
        const want = Math.min(MAX_GROWTH, Math.max(1, (MIN_MODEL_PX * worldPerPx) / CAR_M));
        const att = this.timing.placement.attitude(d);
        const tyre = compoundColour(this.store.book.tyre(d)?.compound);
        const look = liveryFor(drv?.team, drv?.tla, drv?.colour);
        // a car in the pit is faded toward the road, a dimmed one toward the background
        const fade = inPit ? 0.5 : dimmed ? 0.3 : 0;
        this.fleet.dress(c.slot, look, (tyre && c0.tyres?.[tyre]) || "#3a3a3e", fade, inPit ? c0.road : c0.bg);
        this.fleet.set(c.slot, [c.x, c.y, c.z], att?.yaw ?? 0, att?.pitch ?? 0, want * (0.3 + 0.7 * c.grow), c.detail === 2);
      }
    }
    this.fleet.flush();
    this.dots.count = nd;
    this.dots.instanceMatrix.needsUpdate = true;
    if (this.dots.instanceColor) this.dots.instanceColor.needsUpdate = true;
    this.trailStep();
  }

  private trailStep(): void {
    const pts = this.trail.points;
    const show = this.trailOn && !!this.followed && pts.length >= 2;
    this.trailLine.visible = show;
    if (!show) return;
    const f = this.followed!;
    const dtimes = deltaTimesOf(this.store, f, this.timing.traces);
    const delta = this.timing.traces.lapDelta(f, this.timing.placement.where(f), this.store.clock, dtimes);
    const c = this.opts.colours;
    const base = hexRgb(c.text), green = hexRgb(c.green), purple = hexRgb(c.purple);
    const gainBest = delta?.best != null ? Math.min(1, Math.max(0, -delta.best / 100)) : 0;
    const gainOwn = delta?.own != null ? Math.min(1, Math.max(0, -delta.own / 100)) : 0;
    const to: Rgb = gainBest > 0 ? purple : green;
    const strength = Math.max(gainBest, gainOwn);
    const pos: number[] = [], colours: number[] = [];
    for (const p of pts) {
      pos.push(p.x, p.y + 0.1, p.z);
      for (let k = 0; k < 3; k++) colours.push(srgbToLinear(base[k] + (to[k] - base[k]) * strength));
    }
    const g = this.trailLine.geometry as LineGeometry;
    g.setPositions(pos);
    g.setColors(colours);
    (this.trailLine.material as LineMaterial).opacity = 0.08 + 0.62 * strength;
    // 0.6 m wide where that is at least 1.5 px at the followed car, else 1.5 px
    const worldPerPx = (this.camera.position.distanceTo(this.controls.target) * (2 * Math.tan((this.camera.fov * DEG) / 2))) / this.size().h;
    const mat = this.trailLine.material as LineMaterial;
    mat.worldUnits = TRAIL_W_M / worldPerPx >= 1.5;
    mat.linewidth = mat.worldUnits ? TRAIL_W_M : 1.5;
  }

  // The label cars from the timing rows, rebuilt at most every 250 ms.
  private labelData: { at: number; cars: Map<string, LabelCar>; race: boolean; best: number | null } | null = null;
  private labelCars(now: number) {
    const d = this.labelData;
    if (d && now - d.at < REFRESH_MS && now >= d.at) return d;
    const profile = this.store.profile();
    const cars = new Map<string, LabelCar>();
    let best: number | null = null;
    this.store.rows(profile).forEach((r, i) => {
      const pos = Number(this.store.line(r.driver)?.position);
      const c = labelCarOf(r, Number.isFinite(pos) && pos > 0 ? pos : i + 1);
      cars.set(r.driver, c);
      if (c.best !== null && (best === null || c.best < best)) best = c.best;
    });
    return (this.labelData = { at: now, cars, race: profile.family === "race", best });
  }

  private labelsStep(now: number): void {
    const { w, h } = this.size();
    const taken: [number, number, number, number][] = [];
    const order = [...this.cars.keys()].sort((a, b) => rank(this, b) - rank(this, a));
    const data = this.labelCars(now);
    const ctx = { race: data.race, followed: this.followed, focused: this.focused, sessionBest: data.best };
    const hits = (r: [number, number, number, number]) => taken.some((t) => r[0] < t[0] + t[2] && t[0] < r[0] + r[2] && r[1] < t[1] + t[3] && t[1] < r[1] + r[3]);
    for (const d of order) {
      const c = this.cars.get(d)!;
      this.v3.set(c.x, c.y, c.z).project(this.camera);
      const sx = ((this.v3.x + 1) / 2) * w, sy = ((1 - this.v3.y) / 2) * h;
      const drv = this.store.drivers.get(d);
      const line = this.store.line(d);
      const text = (line?.position ? String(line.position) + " " : "") + (drv?.tla || d);
      if (c.first.textContent !== text) c.first.textContent = text;
      const lc = data.cars.get(d);
      const sl = lc ? secondLine(lc, data.cars, ctx) : null;
      const wantSecond = !!sl && !!lc && showsSecond(lc, data.cars, ctx, c.px);
      const lw1 = text.length * 7 + 4;
      const lw2 = Math.max(lw1, (sl?.text.length ?? 0) * 6.5 + 4);
      const box = (east: boolean, two: boolean): [number, number, number, number] => {
        const lw = two ? lw2 : lw1, lh = two ? 28 : 14;
        return [east ? sx + 8 : sx - 8 - lw, sy - 7, lw, lh];
      };
      const onScreen = this.v3.z < 1 && sx > -50 && sx < w + 50 && sy > -20 && sy < h + 20;
      // east, then west; with the second line, then without it; else hidden
      let spot: [number, number, number, number] | null = null, two = false;
      if (onScreen)
        for (const [east, withSecond] of [[true, true], [false, true], [true, false], [false, false]] as const) {
          if (withSecond && !wantSecond) continue;
          const b = box(east, withSecond);
          if (!hits(b)) {
            (spot = b), (two = withSecond);
            break;
          }
        }
      const shown = this.hyst.decide(d, spot !== null || d === this.followed, now);
      const showTwo = this.hyst.decide(d + "|2", two, now);
      c.shown = shown;
      if (spot) taken.push(spot);
      const at = spot ?? box(true, false);
      c.label.style.display = shown && onScreen ? "" : "none";
      c.label.style.transform = `translate(${at[0].toFixed(1)}px, ${at[1].toFixed(1)}px)`;
      const st = showTwo && sl ? sl.text : "";
      if (c.second.textContent !== st) c.second.textContent = st;
      const disp = st ? "block" : "none";
      if (c.second.style.display !== disp) c.second.style.display = disp;
      const tone = sl?.tone === "p" ? "var(--p, #a259ff)" : "";
      if (c.second.style.color !== tone) c.second.style.color = tone;
    }
  }

  // --- input ---
  private down: { x: number; y: number } | null = null;
  private onDown = (e: PointerEvent) => {
    this.down = { x: e.clientX, y: e.clientY };
  };
  private onUp = (e: PointerEvent) => {
    const d = this.down;
    this.down = null;
    if (!d || Math.hypot(e.clientX - d.x, e.clientY - d.y) >= 4) return;
    const car = this.carAt(e.clientX, e.clientY);
    if (car) {
      const next = car === this.followed ? null : car;
      this.follow(next);
      this.onFollow?.(next);
    }
  };

  // The car whose dot or model lies within 12 px of the client point, nearest first.
  carAt(clientX: number, clientY: number): string | null {
    const rect = this.renderer.domElement.getBoundingClientRect();
    const x = clientX - rect.left, y = clientY - rect.top;
    let best: string | null = null, bestD = 12;
    for (const [d, c] of this.cars) {
      this.v3.set(c.x, c.y, c.z).project(this.camera);
      const sx = ((this.v3.x + 1) / 2) * rect.width, sy = ((1 - this.v3.y) / 2) * rect.height;
      const dist = Math.hypot(sx - x, sy - y);
      if (dist < bestD) (bestD = dist), (best = d);
    }
    return best;
  }

  private onKey = (e: KeyboardEvent) => {
    const a = keyAction(e.key);
    if (!a) return;
    e.preventDefault();
    if ("reset" in a) {
      this.zoom = 1;
      this.applyPreset(true);
    } else if ("zoom" in a) {
      this.zoom *= a.zoom;
      const t = this.controls.target;
      const off = this.camera.position.clone().sub(t).multiplyScalar(a.zoom);
      const len = Math.min(this.controls.maxDistance, Math.max(this.controls.minDistance, off.length()));
      this.camera.position.copy(t).add(off.setLength(len));
      this.controls.update();
    } else {
      const { h } = this.size();
      const dist = this.camera.position.distanceTo(this.controls.target);
      const perPx = (2 * dist * Math.tan((this.camera.fov * DEG) / 2)) / h;
      const right = new Vector3().setFromMatrixColumn(this.camera.matrix, 0);
      const up = new Vector3().setFromMatrixColumn(this.camera.matrix, 1);
      const shift = right.multiplyScalar(a.pan[0] * perPx).add(up.multiplyScalar(-a.pan[1] * perPx));
      this.camera.position.add(shift);
      this.controls.target.add(shift);
      this.controls.update();
    }
  };

  private onLost = (e: Event) => {
    e.preventDefault();
    if (this.raf) (this.opts.cancel ?? ((id: number) => this.win.cancelAnimationFrame(id)))(this.raf);
    this.raf = 0;
  };
  private onRestored = () => {
    // three sets its state up again on restore; the road colours and instances are re-sent
    this.statusKey = "";
    this.paintRoad({ status: null, yellows: [] });
    this.fleet.restored();
    this.loop();
  };

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.raf) (this.opts.cancel ?? ((id: number) => this.win.cancelAnimationFrame(id)))(this.raf);
    if (this.timer) clearInterval(this.timer);
    this.observer?.disconnect();
    this.resizer?.disconnect();
    const canvas = this.renderer.domElement;
    canvas.removeEventListener("keydown", this.onKey);
    canvas.removeEventListener("pointerdown", this.onDown);
    canvas.removeEventListener("pointerup", this.onUp);
    canvas.removeEventListener("webglcontextlost", this.onLost);
    canvas.removeEventListener("webglcontextrestored", this.onRestored);
    this.controls.dispose();
    this.timing.dispose();
    this.dots.dispose();
    this.fleet.dispose();
    for (const d of this.disposables) d.dispose();
    this.renderer.renderLists.dispose();
    this.renderer.dispose();
    this.renderer.forceContextLoss();
    canvas.remove();
    this.labels.remove();
  }
}

// Whether a theme's background is dark (its carbon and shadows differ).
function isDark(bg: string): boolean {
  const [r, g, b] = hexRgb(bg);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 0.5;
}

function rank(s: MapScene, d: string): number {
  return d === s.followed ? 2 : d === s.focused ? 1 : 0;
}

const srgbToLinear = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);

// The map's colours from the page's theme.
export function themeColours(el: Element = document.documentElement): MapColours {
  const cs = getComputedStyle(el);
  const v = (name: string, fallback: string) => cs.getPropertyValue(name).trim() || fallback;
  return {
    road: v("--map-road", "#232325"),
    edge: v("--map-edge", "#98989d"),
    ink: v("--map-ink", "#ffffff"),
    bg: v("--bg", "#000000"),
    yellow: v("--y", "#f0c030"),
    critical: v("--crit", "#e5484d"),
    green: v("--g", "#1e9e55"),
    purple: v("--p", "#a259ff"),
    text: v("--t1", "#f5f5f7"),
    tyres: Object.fromEntries(["--soft", "--medium", "--hard", "--inter", "--wet"].map((k, i) => [k, v(k, ["#e5402c", "#f0c030", "#f5f5f7", "#2fb36b", "#3d6ee8"][i])])),
  };
}
