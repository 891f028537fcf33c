// The 3D track view's scene, outside React: the circuit's ground and marks (`RoadLayer`); every
// car placed at the store's clock each frame as a dot or, close up, as an instanced car model;
// car and mark labels positioned directly in the DOM (`MapLabels`, from `labelDataOf`); the
// followed car's trail (`drawTrail`); the camera presets, the chase camera and the controls.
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
import type { Line2 } from "three/examples/jsm/lines/Line2.js";
import type { LineMaterial } from "three/examples/jsm/lines/LineMaterial.js";
import type { LiveSessionStore } from "../live/store";
import { placeOn, type TrackModel } from "../track/model";
import { TrackTiming } from "../track/timing";
import { deltaTimesOf } from "../track/DeltaCard";
import { compoundColour } from "../widgets/compounds";
import { ChaseHeading, ChasePitch, climbPitch, moveOf, trackHeading } from "./chase";
import { revealed } from "./edges";
import { CarFleet } from "./fleet";
import { keyAction } from "./keys";
import { labelDataOf, type LabelData } from "./labelData";
import { MapLabels, type CarState } from "./labelLayer";
import { liveryFor, type CarLook } from "./liveries";
import { lookOf as plainLook } from "./look";
import { CAR_M, detail, screenLength } from "./lod";
import { overtakeLabels, sectorLabels, turnLabels, type ZoneSpan } from "./marks";
import { cameraAt, fit, presetOf, type Preset, type ViewName } from "./presets";
import { RoadLayer } from "./road";
import { roadStatusOf } from "./roadColour";
import { isDark, type MapColours } from "./theme";
import { Trail } from "./trail";
import { drawTrail, makeTrailLine } from "./trailLine";
import { scrollsPage } from "./wheel";
import "./map.css";

// Callers take the colours with the scene, as they always did.
export { themeColours } from "./theme";
export type { MapColours };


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
const TRAIL_EASE_MS = 400;
const TRAIL_FULL_MS = 100;
const HINT_MS = 1600;
const TARGET_ROOM_M = 150;
const CLICK_PX = 4;
const DEG = Math.PI / 180;

const easeInOut = (x: number) => (x < 0.5 ? 4 * x * x * x : 1 - (-2 * x + 2) ** 3 / 2);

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
  private readonly labels: MapLabels;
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
  readonly cars = new Map<string, CarState>();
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
    this.labels = new MapLabels(host);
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
    for (const m of [...sectorLabels(this.sectors), ...overtakeLabels(marks?.overtake), ...turnLabels(opts.corners, marks?.turns)]) this.labels.addMark(model, m);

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
    this.trailLine = makeTrailLine(this.trail.limit);
    this.scene.add(this.trailLine);
    this.disposables.push(this.trailLine.geometry, this.trailLine.material as LineMaterial);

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
      c = this.labels.newCar();
      this.cars.set(d, c);
      this.order.push(d);
    }
    (c.x = out[0]), (c.y = out[1]), (c.z = out[2]);
  };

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

  // The followed car's trail, its gains on the car's own and the session's best eased in.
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
    drawTrail(this.trailLine, pts, this.opts.colours, this.road, this.model.n, this.worldPerPx(this.camera.position.distanceTo(this.controls.target)));
  }

  // The label cars from the timing rows, and the followed car's panel, rebuilt at most every
  // 250 ms.
  private labelData: LabelData | null = null;
  private labelCars(now: number): LabelData {
    const d = this.labelData;
    if (d && now - d.at < REFRESH_MS && now >= d.at) return d;
    return (this.labelData = labelDataOf(this.store, this.timing, this.followed, this.cars.keys(), now));
  }

  private labelsStep(now: number): void {
    this.labels.placeCars(this.camera, this.w, this.h, this.cars, this.order, this.labelCars(now), this.followed, this.focused, this.store, now);
  }

  // The marks' labels where the cars' left room, and the road's lines for the zoom.
  private marksStep(): void {
    this.labels.placeMarks(this.camera, this.w, this.h, this.layers, this.lastFrame);
    this.road.style(this.worldPerPx(this.camera.position.distanceTo(this.controls.target)));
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
    this.labels.el.remove();
    this.hint.remove();
  }
}
