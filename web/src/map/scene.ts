// The 3D track view's scene, outside React: the circuit's ground and marks (`RoadLayer`); every
// car placed at the store's clock each frame as a dot or, close up, as an instanced car model;
// car and mark labels positioned directly in the DOM; the followed car's panel, pit clock and
// trail; the camera presets, the chase camera and the controls.
import {
  Color,
  DirectionalLight,
  HemisphereLight,
  InstancedMesh,
  MeshBasicMaterial,
  MOUSE,
  Object3D,
  PerspectiveCamera,
  Scene,
  SphereGeometry,
  TOUCH,
  Vector3,
  WebGLRenderer,
} from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";
import { Line2 } from "three/examples/jsm/lines/Line2.js";
import { LineGeometry } from "three/examples/jsm/lines/LineGeometry.js";
import { LineMaterial } from "three/examples/jsm/lines/LineMaterial.js";
import type { InterleavedBuffer } from "three";
import type { LiveSessionStore } from "../live/store";
import { placeOn, type TrackModel } from "../track/model";
import { TrackTiming } from "../track/timing";
import { deltaTimesOf } from "../track/DeltaCard";
import { compoundColour, compoundLetter } from "../widgets/compounds";
import { ChaseHeading, ChasePitch, climbPitch, moveOf, trackHeading } from "./chase";
import { revealed } from "./edges";
import { CarFleet } from "./fleet";
import { keyAction } from "./keys";
import { hits, labelCarOf, placeLabel, secondLine, showsSecond, type LabelCar, type Rect } from "./labels";
import { liveryFor, type CarLook } from "./liveries";
import { lookOf as plainLook } from "./look";
import { CAR_M, Hysteresis, detail, screenLength, type Detail } from "./lod";
import { overtakeLabels, sectorLabels, turnLabels, type MarkLabel, type ZoneSpan } from "./marks";
import { cutMargin, panelLines, panelLook, pitClock, stopText, type PanelLine } from "./panel";
import { cameraAt, fit, presetOf, type Preset, type ViewName } from "./presets";
import { RoadLayer, srgbToLinear } from "./road";
import { hexRgb, roadStatusOf, type Rgb } from "./roadColour";
import { Trail } from "./trail";
import "./map.css";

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
  // the three sectors' colours and the straight-mode zones' chevrons
  sectors?: [string, string, string];
  zone?: string;
  // tyre compound colours by theme name ("--soft", …)
  tyres?: Record<string, string>;
}

// The circuit's marks from the catalogue, as lap fractions.
export interface SceneMarks {
  sectors?: [number, number] | null;
  zones?: readonly ZoneSpan[];
  overtake?: { detect: number; activate: number } | null;
  // turn markers not in the track view's corners
  turns?: readonly { n: string; at: number }[] | null;
}

export interface MapLayers {
  sectors: boolean;
  zones: boolean;
  overtake: boolean;
  trail: boolean;
}

export interface MapOptions {
  colours: MapColours;
  // marshal sector k's span as lap fractions, from the circuit catalogue
  marshal?: (k: number) => [number, number] | null;
  marks?: SceneMarks | null;
  // the track view's corners (their apexes carry the turn labels)
  corners?: unknown;
  reducedMotion?: boolean;
  // one finger scrolls the page, two pan and zoom (narrow layouts and display screens)
  touchScroll?: boolean;
  now?: () => number;
  frame?: (cb: (t: number) => void) => number;
  cancel?: (id: number) => void;
}

// model slots: a car beyond them stays a dot
const MODEL_SLOTS = 24;
const MAX_DOTS = 64;
const MAX_STEP_MS = 250;
const REFRESH_MS = 250;
const CHASE_DISTANCE = 55;
const CHASE_ZOOM_MS = 120;
const CHASE_OFFSET = 0.8;
const DOT_PX = 4.5;
const MIN_MODEL_PX = 20;
const MAX_GROWTH = 2.5;
const GROW_MS = 260;
const TRAIL_W_M = 0.6;
const TRAIL_EASE_MS = 400;
const TRAIL_FULL_MS = 100;
const HINT_MS = 1600;
const TARGET_ROOM_M = 150;
const CLICK_PX = 4;
const DEG = Math.PI / 180;

const easeInOut = (x: number) => (x < 0.5 ? 4 * x * x * x : 1 - (-2 * x + 2) ** 3 / 2);

interface CarState {
  slot: number; // the car's model slot, −1 before it first needs one or when none was free
  detail: Detail;
  grow: number;
  label: HTMLDivElement;
  first: Text;
  tyre: HTMLElement;
  second: HTMLSpanElement;
  px: number; // the car's drawn length in pixels this frame
  x: number;
  y: number;
  z: number;
  shown: boolean;
  // what was last written to the label, so unchanged values are not written again
  at: string;
  display: string;
  secondText: string;
  secondTone: string;
  tyreKey: string;
  firstText: string;
  // the pit stop the clock is timing: when the car came in (store clock)
  pitFrom: number;
  // the car's key for its second line's hysteresis
  key2: string;
  // this frame's classes: dimmed, in the pit lane (the GPS doubt comes with the label data)
  dimmed: boolean;
  inPit: boolean;
  cls: string;
}

interface MarkState {
  mark: MarkLabel;
  el: HTMLDivElement;
  p: [number, number, number];
  display: string;
  at: string;
  key: string;
}

export class MapScene {
  readonly renderer: WebGLRenderer;
  readonly scene = new Scene();
  readonly camera = new PerspectiveCamera(30, 1, 1, 100000);
  readonly controls: OrbitControls;
  readonly timing: TrackTiming;
  readonly road: RoadLayer;
  frames = 0;
  followed: string | null = null;
  // whether the camera chases the followed car
  chasing = false;
  focused: string | null = null;
  // the compared cars: the others are dimmed (null or empty: none compared)
  compared: ReadonlySet<string> | null = null;
  view: ViewName = "diagonal";
  layers: MapLayers = { sectors: false, zones: false, overtake: false, trail: true };
  visible = true;
  onFollow: ((car: string | null) => void) | null = null;
  onFocus: ((car: string | null) => void) | null = null;
  onTap: (() => void) | null = null;
  onMoved: (() => void) | null = null;

  get trailOn(): boolean {
    return this.layers.trail;
  }
  set trailOn(on: boolean) {
    this.layers = { ...this.layers, trail: on };
  }

  private readonly host: HTMLElement;
  private readonly labels: HTMLDivElement;
  private readonly hint: HTMLDivElement;
  private hintUntil = 0;
  private hintTimer: ReturnType<typeof setTimeout> | null = null;
  private revealStart = Number.NaN;
  private revealDone = false;
  readonly dots: InstancedMesh;
  readonly fleet: CarFleet;
  // the cars drawn as models in the last frame
  get models(): { count: number } {
    return { count: this.fleet.counts().shadows };
  }
  private readonly trailLine: Line2;
  readonly trail: Trail;
  private trailGain = { own: 0, best: 0 };
  private readonly chase = new ChaseHeading();
  private readonly chasePitch = new ChasePitch();
  private chaseDrag = { side: 0, fwd: 0, spin: 0, tilt: 0 };
  private chaseFrom: { pos: Vector3; target: Vector3; start: number; ms: number } | null = null;
  private readonly hyst = new Hysteresis();
  readonly cars = new Map<string, CarState>();
  private readonly marks: MarkState[] = [];
  private readonly disposables: { dispose(): void }[] = [];
  private readonly opts: MapOptions;
  private readonly hemi: HemisphereLight;
  private preset: Preset | null = null;
  private fitted: { target: [number, number, number]; distance: number } | null = null;
  private bounds = { x0: 0, x1: 0, z0: 0, z1: 0 };
  private move: ReturnType<typeof moveOf> | null = null;
  private statusKey = "";
  private epoch = Number.NaN;
  private lastFrame = Number.NaN;
  private lastPlaced = Number.NaN;
  private raf = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private observer: IntersectionObserver | null = null;
  private resizer: ResizeObserver | null = null;
  private zoom = 1;
  private zoomShown = 1;
  private disposed = false;
  private w = 1;
  private h = 1;
  // the window the host is in: the page's, or the pop-out's
  private win: typeof globalThis = globalThis;
  private readonly obj = new Object3D();
  private readonly v3 = new Vector3();
  private readonly col = new Color();
  private readonly pitCol: Color;
  private readonly bgCol: Color;
  private readonly looks = new Map<string, { look: CarLook; dot: string }>();
  private readonly taken: Rect[] = [];
  private readonly seen = new Set<string>();
  private order: string[] = [];
  private readonly sectors: [number, number] | null;

  constructor(
    host: HTMLElement,
    readonly model: TrackModel,
    readonly store: LiveSessionStore,
    opts: MapOptions,
  ) {
    this.host = host;
    this.opts = opts;
    const doc = host.ownerDocument;
    this.renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(2, globalThis.devicePixelRatio || 1));
    const canvas = this.renderer.domElement;
    canvas.setAttribute("aria-label", "The circuit: arrows move it, + and − zoom, 0 puts it back");
    canvas.tabIndex = 0;
    canvas.style.display = "block";
    // the labels are placed against the host: it must be positioned, but a host placed by its
    // own style sheet (absolute, filling the card) keeps that
    if ((doc.defaultView ?? globalThis).getComputedStyle(host).position === "static") host.style.position = "relative";
    host.appendChild(canvas);
    this.labels = doc.createElement("div");
    this.labels.className = "map-labels";
    this.labels.style.cssText = "position:absolute;inset:0;pointer-events:none;overflow:hidden";
    host.appendChild(this.labels);
    this.hint = doc.createElement("div");
    this.hint.className = "map-hint";
    this.hint.setAttribute("role", "status");
    this.hint.hidden = true;
    host.appendChild(this.hint);
    const c = opts.colours;
    this.pitCol = new Color(c.road);
    this.bgCol = new Color(c.bg);
    this.scene.background = new Color(c.bg);
    // light for the car models (the road and marks are unlit): the sky light is raised while the
    // studio's reflections are not there yet
    this.hemi = new HemisphereLight(0xffffff, 0x3a3a3c, 1.6);
    this.scene.add(this.hemi);
    const sun = new DirectionalLight(0xffffff, 2);
    sun.position.set(0.4, 1, 0.5);
    this.scene.add(sun);

    const marks = opts.marks ?? null;
    this.sectors = marks?.sectors && marks.sectors.every(Number.isFinite) ? [marks.sectors[0], marks.sectors[1]] : null;
    this.road = new RoadLayer(
      model,
      {
        road: c.road,
        edge: c.edge,
        ink: c.ink,
        yellow: c.yellow,
        critical: c.critical,
        zone: c.zone ?? c.green,
        sectors: c.sectors ?? ["#e8456b", "#f0c030", "#4a8fe7"],
      },
      { sectors: this.sectors, zones: marks?.zones ?? [] },
    );
    this.scene.add(this.road.group);
    this.disposables.push(this.road);
    for (const m of [...sectorLabels(this.sectors), ...overtakeLabels(marks?.overtake), ...turnLabels(opts.corners, marks?.turns)]) this.addMark(m);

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

    // the followed car's trail: its buffers sized once for the most points it can hold
    this.trail = new Trail(model.n * model.step, model.step, (s, out) => {
      const p = [0, 0, 0];
      placeOn(model, s, 0, p);
      (out[0] = p[0]), (out[1] = p[1]), (out[2] = p[2]);
    });
    const tg = new LineGeometry();
    tg.setPositions(new Float32Array((this.trail.limit + 1) * 3));
    tg.setColors(new Float32Array((this.trail.limit + 1) * 3));
    tg.instanceCount = 0;
    const tm = new LineMaterial({ vertexColors: true, linewidth: 1.5, worldUnits: false });
    this.trailLine = new Line2(tg, tm);
    this.trailLine.visible = false;
    this.trailLine.frustumCulled = false;
    this.scene.add(this.trailLine);
    this.disposables.push(tg, tm);

    this.timing = new TrackTiming(store, model);
    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.enableDamping = false;
    this.controls.maxPolarAngle = 84 * DEG;
    this.controls.zoomToCursor = true;
    if (opts.touchScroll) {
      // one finger is the page's: it scrolls; two pan and zoom
      this.controls.touches = { ONE: -1 as TOUCH, TWO: TOUCH.DOLLY_PAN };
      canvas.style.touchAction = "pan-x pan-y";
    }
    this.controls.addEventListener("start", this.onControlsStart);
    this.controls.addEventListener("change", this.clampTarget);
    canvas.addEventListener("keydown", this.onKey);
    canvas.addEventListener("pointerdown", this.onDown);
    canvas.addEventListener("pointermove", this.onMove);
    canvas.addEventListener("pointerup", this.onUp);
    canvas.addEventListener("pointerleave", this.onLeave);
    canvas.addEventListener("contextmenu", this.onContext);
    canvas.addEventListener("webglcontextlost", this.onLost);
    canvas.addEventListener("webglcontextrestored", this.onRestored);
    // before the orbit controls see them: the page's scroll, Alt-drag and the chase's own drags
    host.addEventListener("wheel", this.onWheel, { capture: true, passive: false });
    host.addEventListener("pointerdown", this.onDownFirst, { capture: true });

    let x0 = Infinity, x1 = -Infinity, z0 = Infinity, z1 = -Infinity;
    for (let i = 0; i < model.n; i++) {
      const x = model.pts[i * 3], z = model.pts[i * 3 + 2];
      (x0 = Math.min(x0, x)), (x1 = Math.max(x1, x)), (z0 = Math.min(z0, z)), (z1 = Math.max(z1, z));
    }
    this.bounds = { x0: x0 - TARGET_ROOM_M, x1: x1 + TARGET_ROOM_M, z0: z0 - TARGET_ROOM_M, z1: z1 + TARGET_ROOM_M };

    const view = (doc.defaultView ?? globalThis) as typeof globalThis;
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

  private addMark(mark: MarkLabel): void {
    const el = this.host.ownerDocument.createElement("div");
    el.className = "map-mark map-mark-" + mark.kind;
    el.dataset.mark = mark.id;
    el.textContent = mark.text;
    el.style.display = "none";
    this.labels.appendChild(el);
    const p: [number, number, number] = [0, 0, 0];
    placeOn(this.model, mark.frac * this.model.n, 0, p);
    this.marks.push({ mark, el, p, display: "none", at: "", key: "m|" + mark.id });
  }

  // The layers the view draws: sectors (centre line, sector lines and labels), zones
  // (chevrons), overtake pins and the trail.
  setLayers(l: MapLayers): void {
    this.version++;
    this.layers = { ...l };
    this.road.sectorsOn = l.sectors && this.sectors !== null;
    this.road.zonesOn = l.zones;
  }

  // --- road colour ---
  private statusFromStore(): void {
    const control = this.store.control();
    const key = control ? JSON.stringify([control.status, control.yellow]) : "";
    if (key === this.statusKey) return;
    this.statusKey = key;
    this.road.paint(roadStatusOf(control, this.opts.marshal ?? (() => null)));
  }

  // --- camera ---
  setView(view: ViewName, animate = true): void {
    this.view = view;
    this.applyPreset(animate);
  }

  private applyPreset(animate: boolean): void {
    this.version++;
    const { w, h } = this;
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
    this.camera.updateProjectionMatrix();
    if (!animate || this.opts.reducedMotion || !this.camera.position.lengthSq()) {
      this.camera.position.copy(to);
      this.controls.target.copy(toTarget);
      this.camera.lookAt(toTarget);
      this.move = null;
    } else this.move = moveOf(this.camera.position, this.controls.target, to, toTarget, this.now());
    this.controls.update();
  }

  resize(): void {
    this.w = Math.max(1, this.host.clientWidth || 1);
    this.h = Math.max(1, this.host.clientHeight || 1);
    const { w, h } = this;
    this.renderer.setSize(w, h);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.road.resize(w, h);
    (this.trailLine.material as LineMaterial).resolution.set(w, h);
    this.applyPreset(false);
  }

  // Follows a car (null: none); the camera chases it unless `chase` is false.
  follow(car: string | null, chase = true): void {
    this.version++;
    // the labels' data names the followed car: made again for the new one
    this.labelData = null;
    const was = this.followed, wasChasing = this.chasing;
    this.followed = car;
    this.chasing = !!car && chase;
    this.trail.clear();
    this.chase.reset();
    this.chasePitch.reset();
    this.chaseDrag = { side: 0, fwd: 0, spin: 0, tilt: 0 };
    this.trailGain = { own: 0, best: 0 };
    this.controls.enabled = !this.chasing;
    if (this.chasing && (car !== was || !wasChasing)) {
      this.zoom = this.zoomShown = 1;
      this.chaseFrom = this.opts.reducedMotion ? null : { pos: this.camera.position.clone(), target: this.controls.target.clone(), start: this.now(), ms: 1100 };
    }
    if (!this.chasing && wasChasing) this.applyPreset(true);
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
    this.carsStep(now, dt);
    this.trailStep(dt);
    this.labelsStep(now);
    this.marksStep();
    this.revealStep(now);
    this.hemi.intensity = this.fleet.reflecting ? 0.7 : 1.6;
    // a frame that would draw what the canvas already shows is left out (a paused replay, a map
    // nobody moves)
    if (this.changed()) this.renderer.render(this.scene, this.camera);
    this.frames++;
  }

  // Whether anything drawn differs from the last frame drawn: the camera, the cars' places and
  // looks, the trail, the road's colours and marks, the fleet, or the view's own state.
  private readonly lastKey = new Float64Array(48);
  private carsKey = 0;
  private version = 0;
  renders = 0;
  private changed(): boolean {
    const k = this.lastKey;
    const cam = this.camera.matrixWorld.elements, proj = this.camera.projectionMatrix.elements;
    const pts = this.trail.points;
    const last = pts.length > 0 ? pts[pts.length - 1] : null;
    let same = this.renders > 0;
    for (let i = 0; i < 16; i++) {
      if (k[i] !== cam[i]) (same = false), (k[i] = cam[i]);
      if (k[16 + i] !== proj[i]) (same = false), (k[16 + i] = proj[i]);
    }
    const put = (i: number, v: number) => {
      if (k[32 + i] !== v) (same = false), (k[32 + i] = v);
    };
    put(0, this.carsKey);
    put(1, this.dots.count);
    put(2, pts.length);
    put(3, last ? last.t + last.own * 7 + last.best * 13 : 0);
    put(4, this.fleet.version);
    put(5, this.version);
    put(6, this.road.version);
    put(7, this.revealDone ? 1 : 0);
    put(8, this.store.version);
    if (!same) this.renders++;
    return !same;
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
        for (const c of this.cars.values()) c.pitFrom = Number.NaN;
      }
      this.epoch = store.epoch;
    }
    const seen = this.seen;
    seen.clear();
    this.timing.frame(this.placed);
    // the circuit's own sector fractions stand in for the traces' estimate
    if (this.sectors && store.lapTiming) store.lapTiming.cuts = this.sectors;
    let changed = false;
    for (const [d, c] of this.cars)
      if (!seen.has(d)) {
        if (c.slot >= 0) this.fleet.release(c.slot);
        c.label.remove();
        this.cars.delete(d);
        changed = true;
      }
    if (changed || this.order.length !== this.cars.size) this.order = [...this.cars.keys()];
    const f = this.followed;
    const fc = f ? this.cars.get(f) : null;
    if (f && fc && this.layers.trail && store.hasReference) {
      const s = this.timing.placement.where(f);
      this.trail.add(store.clock, s, fc.x, fc.y, fc.z, this.trailGain.own, this.trailGain.best);
    }
  }

  private placed = (d: string, out: Float64Array): void => {
    if (this.store.isOut(d)) return;
    this.seen.add(d);
    let c = this.cars.get(d);
    if (!c) {
      c = this.newCar();
      this.cars.set(d, c);
      this.order.push(d);
    }
    (c.x = out[0]), (c.y = out[1]), (c.z = out[2]);
  };

  private newCar(): CarState {
    const doc = this.host.ownerDocument;
    const label = doc.createElement("div");
    label.className = "map-label";
    label.style.display = "none";
    const head = doc.createElement("span");
    head.className = "map-label-first";
    const first = doc.createTextNode("");
    const tyre = doc.createElement("i");
    tyre.className = "map-tyre";
    head.append(first, tyre);
    const second = doc.createElement("span");
    second.className = "map-label-second";
    second.style.display = "none";
    label.append(head, second);
    this.labels.appendChild(label);
    return { slot: -1, detail: 0, grow: 0, label, first, tyre, second, px: 0, x: 0, y: 0, z: 0, shown: false, at: "", display: "none", secondText: "", secondTone: "", tyreKey: "", firstText: "", pitFrom: Number.NaN, key2: "", dimmed: false, inPit: false, cls: "map-label" };
  }

  private worldPerPx(dist: number): number {
    return (2 * dist * Math.tan((this.camera.fov * DEG) / 2)) / this.h;
  }

  private camerasStep(now: number, dt: number): void {
    if (this.move) {
      const k = Math.min(1, (now - this.move.start) / this.move.ms);
      this.move.at(easeInOut(k), this.camera.position, this.controls.target);
      if (k >= 1) this.move = null;
      this.controls.update();
    }
    const f = this.chasing && this.followed ? this.cars.get(this.followed) : null;
    if (f && this.preset && this.fitted) this.chaseStep(f, now, dt);
    // near and far planes follow the camera's distance from its target
    const dist = this.camera.position.distanceTo(this.controls.target);
    const near = Math.max(1, dist / 50), far = Math.max(dist * 20, near * 100);
    if (near !== this.camera.near || far !== this.camera.far) {
      this.camera.near = near;
      this.camera.far = far;
      this.camera.updateProjectionMatrix();
    }
    this.camera.updateMatrixWorld();
  }

  // Behind the followed car: heading with the track at slow playback, the pitch raised to see
  // over track that climbs ahead, the user's zoom eased, the drags' offsets and turns added.
  private chaseStep(f: CarState, now: number, dt: number): void {
    const preset = this.preset!;
    const s = this.timing.placement.where(this.followed!);
    const az = this.chase.update(trackHeading(this.model, s), preset.azimuth, this.store.pace, dt) + this.chaseDrag.spin;
    this.zoomShown += (this.zoom - this.zoomShown) * (1 - Math.exp(-dt / CHASE_ZOOM_MS));
    if (dt === 0) this.zoomShown = this.zoom;
    const dist = Math.min(this.controls.maxDistance, Math.max(this.controls.minDistance, CHASE_DISTANCE * this.zoomShown));
    const base = Math.max(preset.pitch, 6 * DEG);
    const need = Number.isFinite(s) ? climbPitch(this.model, s, az, [f.x, f.y, f.z], dist) : 0;
    const pitch = Math.min(90 * DEG, Math.max(6 * DEG, this.chasePitch.update(Math.max(base, need), dt) + this.chaseDrag.tilt));
    const fx = Math.sin(az), fz = Math.cos(az);
    const target: [number, number, number] = [f.x - fz * this.chaseDrag.side + fx * this.chaseDrag.fwd, f.y - 1.5, f.z + fx * this.chaseDrag.side + fz * this.chaseDrag.fwd];
    const cam = cameraAt({ azimuth: az, pitch }, target, dist);
    this.camera.up.set(...cam.up);
    this.camera.position.set(...cam.position);
    this.controls.target.set(...target);
    const from = this.chaseFrom;
    if (from) {
      // into the chase from where the camera was
      const k = Math.min(1, (now - from.start) / from.ms);
      const e = easeInOut(k);
      this.camera.position.lerpVectors(from.pos, this.camera.position, e);
      this.controls.target.lerpVectors(from.target, this.controls.target, e);
      if (k >= 1) this.chaseFrom = null;
    }
    this.camera.lookAt(this.controls.target);
  }

  // A car's livery and its dot's colour (the team colour), kept by team, code and colour.
  private lookOf(d: string): { look: CarLook; dot: string } {
    const drv = this.store.drivers.get(d);
    const key = (drv?.team ?? "") + "|" + (drv?.tla ?? "") + "|" + (drv?.colour ?? "");
    let look = this.looks.get(key);
    if (!look) this.looks.set(key, (look = { look: liveryFor(drv?.team, drv?.tla, drv?.colour), dot: plainLook(drv?.colour, drv?.tla).body }));
    return look;
  }

  private carsStep(now: number, dt: number): void {
    const { w, h } = this;
    const data = this.labelCars(now);
    // the compared cars after the others, the focused and then the followed car last, so they
    // draw on top
    const order = this.order;
    order.sort((a, b) => this.rank(a) - this.rank(b));
    let nd = 0;
    let key = 0;
    const col = this.col;
    const c0 = this.opts.colours;
    const inv = this.camera.matrixWorldInverse;
    const tanHalf = Math.tan((this.camera.fov * DEG) / 2);
    for (const d of order) {
      const c = this.cars.get(d)!;
      const depth = -this.v3.set(c.x, c.y, c.z).applyMatrix4(inv).z;
      const px = screenLength(CAR_M, depth, this.camera.fov, h);
      c.px = px;
      c.detail = detail(c.detail, px, w);
      // a model needs a slot; a car that finds none stays a dot
      if (c.detail > 0 && c.slot < 0) c.slot = this.fleet.take();
      if (c.slot < 0) c.detail = 0;
      const inPit = this.store.inPit(d);
      const dimmed = (!!this.focused && this.focused !== d) || (!!this.compared && this.compared.size > 0 && !this.compared.has(d));
      const worldPerPx = depth > 0 ? (2 * depth * tanHalf) / h : 1;
      (c.dimmed = dimmed), (c.inPit = inPit);
      const { look, dot } = this.lookOf(d);
      key = (key * 31 + c.x * 3 + c.y * 5 + c.z * 7 + c.detail * 11 + c.grow * 13 + (inPit ? 17 : 0) + (dimmed ? 19 : 0)) % 1e12;
      if (c.detail === 0) {
        // a dot gives its model slot back for a car that is a model now
        if (c.slot >= 0) this.fleet.release(c.slot), (c.slot = -1);
        if (nd >= MAX_DOTS) continue;
        col.set(dot);
        if (inPit) col.lerp(this.pitCol, 0.5);
        if (dimmed) col.lerp(this.bgCol, 0.3);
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
        const tyre = compoundColour(data.tyres.get(d));
        // a car in the pit is faded toward the road, a dimmed one toward the background
        const fade = inPit ? 0.5 : dimmed ? 0.3 : 0;
        this.fleet.dress(c.slot, look, (tyre && c0.tyres?.[tyre]) || "#3a3a3e", fade, inPit ? c0.road : c0.bg);
        this.fleet.place(c.slot, c.x, c.y, c.z, att?.yaw ?? 0, att?.pitch ?? 0, want * (0.3 + 0.7 * c.grow), c.detail === 2);
      }
    }
    this.carsKey = key;
    this.fleet.flush();
    this.dots.count = nd;
    this.dots.instanceMatrix.needsUpdate = true;
    if (this.dots.instanceColor) this.dots.instanceColor.needsUpdate = true;
  }

  private rank(d: string): number {
    if (d === this.followed) return 3;
    if (d === this.focused) return 2;
    return this.compared?.has(d) ? 1 : 0;
  }

  // The followed car's trail: each point coloured from the text colour toward green by its gain
  // on the car's own best and toward purple by its gain on the session's best, its opacity
  // 0.08 + 0.62 × strength averaged over ±4 points and fading out over the older half, laid
  // over the road's own colour there.
  private trailStep(dt: number): void {
    const f = this.followed;
    const on = this.layers.trail && !!f && this.store.hasReference;
    if (on) {
      const dtimes = deltaTimesOf(this.store, f!, this.timing.traces);
      const delta = this.timing.traces.lapDelta(f!, this.timing.placement.where(f!), this.store.clock, dtimes);
      const gain = (v: number | null | undefined) => (v != null && Number.isFinite(v) ? Math.min(1, Math.max(0, -v / TRAIL_FULL_MS)) : 0);
      const k = 1 - Math.exp(-dt / TRAIL_EASE_MS);
      this.trailGain.own += (gain(delta?.own) - this.trailGain.own) * k;
      this.trailGain.best += (gain(delta?.best) - this.trailGain.best) * k;
    }
    const pts = this.trail.points;
    const show = on && pts.length >= 2;
    this.trailLine.visible = show;
    if (!show) return;
    const c = this.opts.colours;
    const base = hexRgb(c.text), green = hexRgb(c.green), purple = hexRgb(c.purple);
    const n = pts.length;
    const g = this.trailLine.geometry as LineGeometry;
    const start = g.getAttribute("instanceStart") as unknown as { data: InterleavedBuffer };
    const cstart = g.getAttribute("instanceColorStart") as unknown as { data: InterleavedBuffer };
    const pos = start.data.array as Float32Array, cols = cstart.data.array as Float32Array;
    const alpha = new Float32Array(n);
    for (let i = 0; i < n; i++) alpha[i] = 0.08 + 0.62 * Math.max(pts[i].own, pts[i].best);
    const road: Rgb = [0, 0, 0];
    const lap = this.model.n;
    for (let i = 0; i < n; i++) {
      let sum = 0, m = 0;
      for (let j = Math.max(0, i - 4); j <= Math.min(n - 1, i + 4); j++) (sum += alpha[j]), m++;
      const older = Math.min(1, i / (n / 2));
      const a = (sum / m) * older;
      const p = pts[i];
      this.road.colourAt(p.s / lap, road);
      for (let k = 0; k < 3; k++) {
        const tint = base[k] + (green[k] - base[k]) * p.own;
        const tone = tint + (purple[k] - tint) * p.best;
        const v = srgbToLinear(road[k] + (tone - road[k]) * a);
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
    const mat = this.trailLine.material as LineMaterial;
    const perPx = this.worldPerPx(this.camera.position.distanceTo(this.controls.target));
    mat.worldUnits = TRAIL_W_M / perPx >= 1.5;
    mat.linewidth = mat.worldUnits ? TRAIL_W_M : 1.5;
  }

  // The label cars from the timing rows, and the followed car's panel, rebuilt at most every
  // 250 ms.
  private labelData: {
    at: number;
    cars: Map<string, LabelCar>;
    tyres: Map<string, string>;
    race: boolean;
    best: number | null;
    panel: PanelLine[] | null;
    seconds: Map<string, { line: ReturnType<typeof secondLine>; close: boolean; far: boolean }>;
    // the cars whose GPS the placement model doubts now
    doubted: Set<string>;
    ctxFollowed: string | null;
    ctxFocused: string | null;
  } | null = null;
  private labelCars(now: number) {
    const d = this.labelData;
    if (d && now - d.at < REFRESH_MS && now >= d.at) return d;
    const store = this.store;
    const profile = store.profile();
    const cars = new Map<string, LabelCar>();
    let best: number | null = null;
    const rows = store.rows(profile);
    const byPlace = new Map<number, LabelCar>();
    const tyres = new Map<string, string>();
    rows.forEach((r, i) => {
      const compound = r.compound ?? store.book.tyre(r.driver)?.compound;
      if (compound) tyres.set(r.driver, compound);
      const pos = Number(store.line(r.driver)?.position);
      const c = labelCarOf(r, Number.isFinite(pos) && pos > 0 ? pos : i + 1);
      cars.set(r.driver, c);
      if (c.place !== null) byPlace.set(c.place, c);
      if (c.best !== null && (best === null || c.best < best)) best = c.best;
    });
    const race = profile.family === "race";
    let panel: PanelLine[] | null = null;
    const f = this.followed;
    const row = f ? rows.find((r) => r.driver === f) : undefined;
    const lc = f ? cars.get(f) : undefined;
    if (f && row && lc) {
      const quiet = lc.quiet && lc.quiet !== "Leader" && lc.quiet !== "Fastest" ? lc.quiet : null;
      const delta = race ? null : this.timing.traces.lapDelta(f, this.timing.placement.where(f), store.clock, deltaTimesOf(store, f, this.timing.traces));
      panel = panelLines({
        race,
        qualifying: profile.family === "qualifying",
        place: lc.place,
        quiet,
        gapText: lc.gapText,
        leads: lc.place === 1 && lc.hasLap,
        last: race ? { text: row.time.text, tone: row.time.tone } : null,
        tyre: row.compound ? { letter: compoundLetter(row.compound), laps: row.tyreLaps } : null,
        delta,
        best: row.bestLap.text ? { text: row.bestLap.text, session: row.bestLap.tone === "p" } : null,
        knockedOut: store.line(f)?.knocked_out === true && row.time.text ? row.time.text : null,
        cutMargin: cutMargin(lc.place, lc.best, profile.cut, (p) => byPlace.get(p)?.best ?? null),
      });
    }
    const doubted = new Set<string>();
    for (const d of this.cars.keys()) if (this.timing.placement.trust.doubt(d, store.clock)) doubted.add(d);
    return (this.labelData = { at: now, cars, tyres, race, best, panel, seconds: new Map(), doubted, ctxFollowed: null, ctxFocused: null });
  }

  // A car's second line and whether it shows close up (from 7 px) and far away, for the label
  // data's followed and focused car.
  private secondOf(data: NonNullable<MapScene["labelData"]>, d: string, lc: LabelCar, ctx: Parameters<typeof secondLine>[2]) {
    if (data.ctxFollowed !== ctx.followed || data.ctxFocused !== ctx.focused) {
      data.seconds.clear();
      data.ctxFollowed = ctx.followed;
      data.ctxFocused = ctx.focused;
    }
    let v = data.seconds.get(d);
    if (!v) {
      const line = secondLine(lc, data.cars, ctx);
      v = { line, close: showsSecond(lc, data.cars, ctx, Infinity), far: showsSecond(lc, data.cars, ctx, 0) };
      data.seconds.set(d, v);
    }
    return v;
  }

  private panelEl: HTMLDivElement | null = null;
  private panelKey = "";
  private pitEl: HTMLSpanElement | null = null;

  // The followed car's panel under its label, scaled with the zoom; the pit clock in a race.
  private panelStep(c: CarState, d: string, lines: PanelLine[] | null, race: boolean): void {
    const doc = this.host.ownerDocument;
    if (!this.panelEl) {
      this.panelEl = doc.createElement("div");
      this.panelEl.className = "map-panel";
      this.pitEl = doc.createElement("span");
      this.pitEl.className = "map-pit-clock";
    }
    const panel = this.panelEl, pit = this.pitEl!;
    if (panel.parentElement !== c.label) c.label.append(panel, pit);
    const look = panelLook(c.px);
    const key = lines ? lines.map((l) => l.tone + ":" + l.text).join("|") : "";
    if (key !== this.panelKey) {
      this.panelKey = key;
      panel.replaceChildren(
        ...(lines ?? []).map((l) => {
          const s = doc.createElement("span");
          s.textContent = l.text;
          if (l.tone) s.dataset.tone = l.tone;
          return s;
        }),
      );
    }
    const style = look.opacity > 0 && lines ? `scale(${look.scale.toFixed(3)})` : "";
    if (panel.style.transform !== style) panel.style.transform = style;
    const op = lines ? look.opacity.toFixed(2) : "0";
    if (panel.style.opacity !== op) panel.style.opacity = op;
    // the pit clock: the stop timed while it lasts, then the timing screen's figures
    let clock = "";
    if (race) {
      const clockNow = this.store.clock;
      if (this.store.inPit(d)) {
        if (!Number.isFinite(c.pitFrom)) c.pitFrom = clockNow;
        clock = pitClock(clockNow - c.pitFrom);
      } else {
        c.pitFrom = Number.NaN;
        const stop = this.store.stop(d) as { lap?: number } | null;
        const laps = Number(this.store.line(d)?.laps);
        if (stop && (!Number.isFinite(laps) || !Number.isFinite(stop.lap) || laps <= (stop.lap as number) + 1)) clock = stopText(stop) ?? "";
      }
    }
    if (pit.textContent !== clock) pit.textContent = clock;
    pit.style.display = clock ? "" : "none";
  }

  private labelsStep(now: number): void {
    const { w, h } = this;
    const taken = this.taken;
    let nt = 0;
    const data = this.labelCars(now);
    const ctx = { race: data.race, followed: this.followed, focused: this.focused, sessionBest: data.best };
    const cam = this.camera;
    cam.updateMatrixWorld();
    const cars = this.order;
    let followedSeen = false;
    // the followed car first, then the others from the top of the drawing order
    for (let k = cars.length - 1; k >= 0; k--) {
      const d = cars[k];
      const c = this.cars.get(d)!;
      this.v3.set(c.x, c.y, c.z).project(cam);
      const sx = ((this.v3.x + 1) / 2) * w, sy = ((1 - this.v3.y) / 2) * h;
      const drv = this.store.drivers.get(d);
      const lc = data.cars.get(d);
      const text = (lc?.place ? String(lc.place) + " " : "") + (drv?.tla || d);
      if (c.firstText !== text) c.first.data = c.firstText = text;
      const compound = data.tyres.get(d) ?? null;
      const tyreKey = compound ?? "";
      if (c.tyreKey !== tyreKey) {
        c.tyreKey = tyreKey;
        c.tyre.textContent = compound ? compoundLetter(compound) : "";
        c.tyre.style.color = compound ? `var(${compoundColour(compound)})` : "";
        c.tyre.style.display = compound ? "" : "none";
      }
      const paneled = d === this.followed && data.panel !== null && panelLook(c.px).opacity > 0;
      const second = lc && !paneled ? this.secondOf(data, d, lc, ctx) : null;
      const sl = second?.line ?? null;
      const wantSecond = !!sl && !!second && (second.close ? c.px >= 7 || second.far : second.far);
      // clear of the dot, or of the model's half length close up
      const gap = 8 + (c.detail > 0 && Number.isFinite(c.px) ? Math.min(60, c.px / 2) : 0);
      const lw1 = (text.length + (compound ? 2 : 0)) * 7 + 4;
      const lw2 = Math.max(lw1, (sl?.text.length ?? 0) * 6.5 + 4);
      const onScreen = this.v3.z < 1 && sx > -50 && sx < w + 50 && sy > -20 && sy < h + 20;
      // east, then west; with the second line, then without it; else hidden
      let spot: Rect | null = null, two = false;
      if (onScreen) {
        const got = placeLabel(taken, nt, sx, sy, gap, lw1, lw2, wantSecond);
        if (got > 0) (spot = taken[nt]), (two = got === 2);
      }
      const shown = this.hyst.decide(d, spot !== null || d === this.followed, now);
      const showTwo = this.hyst.decide(c.key2 || (c.key2 = d + "|2"), two, now);
      c.shown = shown;
      if (spot) nt++;
      const ax = spot ? spot[0] : sx + gap, ay = spot ? spot[1] : sy - 7;
      const display = shown && onScreen ? "" : "none";
      if (c.display !== display) c.label.style.display = c.display = display;
      const cls = c.dimmed ? (c.inPit ? "map-label map-dimmed map-in-pit" : "map-label map-dimmed") : c.inPit ? "map-label map-in-pit" : "map-label";
      const withDoubt = data.doubted.has(d) ? cls + " map-gps-doubt" : cls;
      if (c.cls !== withDoubt) c.label.className = c.cls = withDoubt;
      if (display === "") {
        const at = `translate(${ax.toFixed(1)}px,${ay.toFixed(1)}px)`;
        if (c.at !== at) c.label.style.transform = c.at = at;
      }
      const st = showTwo && sl ? sl.text : "";
      if (c.secondText !== st) {
        c.second.textContent = c.secondText = st;
        c.second.style.display = st ? "block" : "none";
      }
      const tone = sl?.tone === "p" ? "var(--p, #a259ff)" : "";
      if (c.secondTone !== tone) c.second.style.color = c.secondTone = tone;
      if (d === this.followed) {
        followedSeen = true;
        this.panelStep(c, d, data.panel, data.race);
      }
    }
    if (!followedSeen && this.panelEl?.parentElement) (this.panelEl.remove(), this.pitEl?.remove());
    // the dots themselves are kept clear too
    for (const d of cars) {
      const c = this.cars.get(d)!;
      this.v3.set(c.x, c.y, c.z).project(cam);
      const r = taken[nt] ?? (taken[nt] = [0, 0, 0, 0]);
      (r[0] = ((this.v3.x + 1) / 2) * w - 4), (r[1] = ((1 - this.v3.y) / 2) * h - 4), (r[2] = 8), (r[3] = 8);
      nt++;
    }
    this.takenCount = nt;
  }
  private takenCount = 0;

  // Turn, sector and overtake labels, in rank order, each shown only where it collides with no
  // car nor an earlier mark (300 ms hysteresis for every show or hide).
  private marksStep(): void {
    const { w, h } = this;
    const now = this.lastFrame;
    const taken = this.taken;
    let nt = this.takenCount;
    const cam = this.camera;
    for (const m of this.marks) {
      const kind = m.mark.kind;
      const on = kind === "turn" || (kind === "sector" ? this.layers.sectors : this.layers.overtake);
      let spot: Rect | null = null;
      if (on) {
        this.v3.set(m.p[0], m.p[1], m.p[2]).project(cam);
        const sx = ((this.v3.x + 1) / 2) * w, sy = ((1 - this.v3.y) / 2) * h;
        if (this.v3.z < 1 && sx > 0 && sx < w && sy > 0 && sy < h) {
          const lw = m.mark.text.length * 6 + 8;
          const r = taken[nt] ?? (taken[nt] = [0, 0, 0, 0]);
          (r[0] = sx - lw / 2), (r[1] = kind === "overtake" ? sy - 24 : sy - 8), (r[2] = lw), (r[3] = 16);
          if (!hits(taken, nt, r)) (spot = r), nt++;
        }
      }
      const shown = this.hyst.decide(m.key, spot !== null, now) && on;
      const display = shown && spot ? "" : "none";
      if (m.display !== display) m.el.style.display = m.display = display;
      if (spot && display === "") {
        const at = `translate(${spot[0].toFixed(1)}px,${spot[1].toFixed(1)}px)`;
        if (m.at !== at) m.el.style.transform = m.at = at;
      }
    }
    this.road.style(this.worldPerPx(cam.position.distanceTo(this.controls.target)));
  }

  // The road, its edges and its centre line drawn progressively from the start line on first
  // show.
  private revealStep(now: number): void {
    if (this.revealDone) return;
    if (!Number.isFinite(this.revealStart)) this.revealStart = now;
    const k = revealed(now - this.revealStart, !!this.opts.reducedMotion);
    this.road.reveal(k);
    if (k >= 1) this.revealDone = true;
  }

  // --- input ---
  private down: { x: number; y: number; id: number; button: number; shift: boolean; lastX: number; lastY: number } | null = null;

  private onControlsStart = () => this.onMoved?.();

  // The orbit target kept within the track's bounds and 150 m around them.
  private clampTarget = () => {
    const t = this.controls.target, b = this.bounds;
    const x = Math.min(b.x1, Math.max(b.x0, t.x)), z = Math.min(b.z1, Math.max(b.z0, t.z));
    if (x === t.x && z === t.z) return;
    this.camera.position.x += x - t.x;
    this.camera.position.z += z - t.z;
    t.x = x;
    t.z = z;
  };

  // Capture phase, before the orbit controls: Alt-drag moves as Shift-drag does.
  private onDownFirst = (e: PointerEvent) => {
    this.controls.mouseButtons.LEFT = e.altKey ? MOUSE.PAN : MOUSE.ROTATE;
  };

  private onDown = (e: PointerEvent) => {
    this.down = { x: e.clientX, y: e.clientY, id: e.pointerId, button: e.button, shift: e.shiftKey || e.ctrlKey || e.metaKey || e.altKey, lastX: e.clientX, lastY: e.clientY };
    if (this.chasing) {
      this.renderer.domElement.setPointerCapture?.(e.pointerId);
      this.controls.dispatchEvent({ type: "start" });
    }
  };

  private onMove = (e: PointerEvent) => {
    const d = this.down;
    if (d && d.id === e.pointerId && this.chasing && e.buttons) {
      // the chase: drags turn and tilt it, right-drags and modified drags move it sideways and
      // forward, within 0.8 of the view
      const dx = e.clientX - d.lastX, dy = e.clientY - d.lastY;
      (d.lastX = e.clientX), (d.lastY = e.clientY);
      const dist = CHASE_DISTANCE * this.zoomShown;
      if (d.button === 2 || d.shift) {
        const per = this.worldPerPx(dist), lim = CHASE_OFFSET * dist;
        this.chaseDrag.side = Math.min(lim, Math.max(-lim, this.chaseDrag.side - dx * per));
        this.chaseDrag.fwd = Math.min(lim, Math.max(-lim, this.chaseDrag.fwd + dy * per));
      } else {
        this.chaseDrag.spin -= (dx / this.w) * 2 * Math.PI;
        this.chaseDrag.tilt = Math.min(84 * DEG, Math.max(-84 * DEG, this.chaseDrag.tilt + (dy / this.h) * Math.PI));
      }
      return;
    }
    if (e.buttons || e.pointerType === "touch") return;
    // hovering a car focuses it
    const car = this.carAt(e.clientX, e.clientY);
    if (car !== this.hovered) {
      this.hovered = car;
      this.onFocus?.(car);
    }
  };
  private hovered: string | null = null;

  private onLeave = () => {
    if (this.hovered !== null) {
      this.hovered = null;
      this.onFocus?.(null);
    }
  };

  private onContext = (e: Event) => e.preventDefault();

  private onUp = (e: PointerEvent) => {
    const d = this.down;
    this.down = null;
    if (!d || Math.hypot(e.clientX - d.x, e.clientY - d.y) >= CLICK_PX || d.button !== 0) return;
    const car = this.carAt(e.clientX, e.clientY);
    if (car) {
      const next = car === this.followed ? null : car;
      this.follow(next);
      this.onFollow?.(next);
    } else this.onTap?.();
  };

  // The page's wheel: over a page that can scroll that way it scrolls the page and shows how
  // to zoom; with the zoom key held (or a pinch), or where nothing scrolls, it zooms.
  private onWheel = (e: WheelEvent) => {
    if (!e.ctrlKey && !e.metaKey && scrollsPage(this.host, e.deltaY)) {
      e.stopPropagation();
      this.showHint();
      return;
    }
    if (this.chasing) {
      e.preventDefault();
      e.stopPropagation();
      this.zoom = this.boundZoom(this.zoom * Math.exp(Math.max(-1, Math.min(1, e.deltaY / 300))));
      this.controls.dispatchEvent({ type: "start" });
    }
  };

  private showHint(): void {
    const apple = /Mac|iPhone|iPad/.test(this.win.navigator?.platform ?? "");
    this.hint.textContent = (apple ? "⌘" : "Ctrl") + " + scroll zooms the map";
    this.hint.hidden = false;
    this.hintUntil = this.now() + HINT_MS;
    if (this.hintTimer) clearTimeout(this.hintTimer);
    this.hintTimer = setTimeout(() => {
      this.hint.hidden = true;
      this.hintTimer = null;
    }, HINT_MS);
  }

  // Whether the scroll hint shows now.
  get hinting(): boolean {
    return !this.hint.hidden;
  }

  private boundZoom(z: number): number {
    const lo = this.controls.minDistance / CHASE_DISTANCE, hi = this.controls.maxDistance / CHASE_DISTANCE;
    return Math.min(hi, Math.max(lo, z));
  }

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
      this.chaseDrag = { side: 0, fwd: 0, spin: 0, tilt: 0 };
      if (!this.chasing) this.applyPreset(true);
      return;
    }
    this.onMoved?.();
    if ("zoom" in a) {
      if (this.chasing) {
        this.zoom = this.boundZoom(this.zoom * a.zoom);
        return;
      }
      const t = this.controls.target;
      const off = this.camera.position.clone().sub(t).multiplyScalar(a.zoom);
      const len = Math.min(this.controls.maxDistance, Math.max(this.controls.minDistance, off.length()));
      this.camera.position.copy(t).add(off.setLength(len));
      this.controls.update();
    } else {
      const perPx = this.worldPerPx(this.camera.position.distanceTo(this.controls.target));
      if (this.chasing) {
        const lim = CHASE_OFFSET * CHASE_DISTANCE * this.zoomShown;
        this.chaseDrag.side = Math.min(lim, Math.max(-lim, this.chaseDrag.side + a.pan[0] * perPx));
        this.chaseDrag.fwd = Math.min(lim, Math.max(-lim, this.chaseDrag.fwd - a.pan[1] * perPx));
        return;
      }
      const right = new Vector3().setFromMatrixColumn(this.camera.matrix, 0);
      const up = new Vector3().setFromMatrixColumn(this.camera.matrix, 1);
      const shift = right.multiplyScalar(a.pan[0] * perPx).add(up.multiplyScalar(-a.pan[1] * perPx));
      this.camera.position.add(shift);
      this.controls.target.add(shift);
      this.clampTarget();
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
    this.version++;
    this.statusKey = "";
    this.road.paint({ status: null, yellows: [] });
    this.fleet.restored();
    this.loop();
  };

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.raf) (this.opts.cancel ?? ((id: number) => this.win.cancelAnimationFrame(id)))(this.raf);
    if (this.timer) clearInterval(this.timer);
    if (this.hintTimer) clearTimeout(this.hintTimer);
    this.observer?.disconnect();
    this.resizer?.disconnect();
    const canvas = this.renderer.domElement;
    canvas.removeEventListener("keydown", this.onKey);
    canvas.removeEventListener("pointerdown", this.onDown);
    canvas.removeEventListener("pointermove", this.onMove);
    canvas.removeEventListener("pointerup", this.onUp);
    canvas.removeEventListener("pointerleave", this.onLeave);
    canvas.removeEventListener("contextmenu", this.onContext);
    canvas.removeEventListener("webglcontextlost", this.onLost);
    canvas.removeEventListener("webglcontextrestored", this.onRestored);
    this.host.removeEventListener("wheel", this.onWheel, { capture: true });
    this.host.removeEventListener("pointerdown", this.onDownFirst, { capture: true });
    this.controls.removeEventListener("start", this.onControlsStart);
    this.controls.removeEventListener("change", this.clampTarget);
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
    this.hint.remove();
  }
}

// Whether a wheel turn of deltaY over `el` would scroll something around it: the nearest
// ancestor (or the page) with room left that way.
function scrollsPage(el: HTMLElement, deltaY: number): boolean {
  if (deltaY === 0) return false;
  const doc = el.ownerDocument;
  const view = doc.defaultView;
  for (let p: HTMLElement | null = el.parentElement; p; p = p.parentElement) {
    const oy = view ? view.getComputedStyle(p).overflowY : "";
    const scroller = p === doc.scrollingElement || oy === "auto" || oy === "scroll";
    if (!scroller || p.scrollHeight <= p.clientHeight + 1) continue;
    if (deltaY > 0 ? p.scrollTop + p.clientHeight < p.scrollHeight - 1 : p.scrollTop > 0) return true;
  }
  return false;
}

// Whether a theme's background is dark (its carbon and shadows differ).
function isDark(bg: string): boolean {
  const [r, g, b] = hexRgb(bg);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 0.5;
}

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
    sectors: [v("--sector-1", "#e8456b"), v("--sector-2", "#f0c030"), v("--sector-3", "#4a8fe7")],
    zone: v("--good", "#30d158"),
    tyres: Object.fromEntries(["--soft", "--medium", "--hard", "--inter", "--wet"].map((k, i) => [k, v(k, ["#e5402c", "#f0c030", "#f5f5f7", "#2fb36b", "#3d6ee8"][i])])),
  };
}
