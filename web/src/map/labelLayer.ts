// The labels over the map's canvas, in the DOM: each car's label (place and code, tyre, second
// line) beside its dot or model, the followed car's panel and pit clock under its label, and the
// circuit's marks; each placed where it hits nothing placed before it, with 300 ms hysteresis
// for every show or hide. Values unchanged since the last frame are not written again.
import { Vector3, type PerspectiveCamera } from "three";
import type { LiveSessionStore } from "../live/store";
import { placeOn, type TrackModel } from "../track/model";
import { compoundColour, compoundLetter } from "../widgets/compounds";
import { secondOf, type LabelData } from "./labelData";
import { hits, placeLabel, type Rect } from "./labels";
import { Hysteresis, type Detail } from "./lod";
import type { MarkLabel } from "./marks";
import { panelLook, pitClock, stopText, type PanelLine } from "./panel";

// A car on the map: where it is drawn and how, and its label's elements.
export interface CarState {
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

export class MapLabels {
  readonly el: HTMLDivElement;
  private readonly marks: MarkState[] = [];
  private readonly taken: Rect[] = [];
  private takenCount = 0;
  private readonly hyst = new Hysteresis();
  private readonly v3 = new Vector3();
  private panelEl: HTMLDivElement | null = null;
  private panelKey = "";
  private pitEl: HTMLSpanElement | null = null;

  // The labels' layer, appended to `host` (which the scene has positioned).
  constructor(host: HTMLElement) {
    this.el = host.ownerDocument.createElement("div");
    this.el.className = "map-labels";
    this.el.style.cssText = "position:absolute;inset:0;pointer-events:none;overflow:hidden";
    host.appendChild(this.el);
  }

  addMark(model: TrackModel, mark: MarkLabel): void {
    const el = this.el.ownerDocument.createElement("div");
    el.className = "map-mark map-mark-" + mark.kind;
    el.dataset.mark = mark.id;
    el.textContent = mark.text;
    el.style.display = "none";
    this.el.appendChild(el);
    const p: [number, number, number] = [0, 0, 0];
    placeOn(model, mark.frac * model.n, 0, p);
    this.marks.push({ mark, el, p, display: "none", at: "", key: "m|" + mark.id });
  }

  // A new car, its label hidden in the layer.
  newCar(): CarState {
    const doc = this.el.ownerDocument;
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
    this.el.appendChild(label);
    return { slot: -1, detail: 0, grow: 0, label, first, tyre, second, px: 0, x: 0, y: 0, z: 0, shown: false, at: "", display: "none", secondText: "", secondTone: "", tyreKey: "", firstText: "", pitFrom: Number.NaN, key2: "", dimmed: false, inPit: false, cls: "map-label" };
  }

  // The cars' labels for a camera drawing w × h pixels, `order` the drawing order (the followed
  // car last); each car's place is then kept clear for the marks.
  placeCars(cam: PerspectiveCamera, w: number, h: number, cars: ReadonlyMap<string, CarState>, order: readonly string[], data: LabelData, followed: string | null, focused: string | null, store: LiveSessionStore, now: number): void {
    const taken = this.taken;
    let nt = 0;
    const ctx = { race: data.race, followed, focused, sessionBest: data.best };
    cam.updateMatrixWorld();
    let followedSeen = false;
    // the followed car first, then the others from the top of the drawing order
    for (let k = order.length - 1; k >= 0; k--) {
      const d = order[k];
      const c = cars.get(d)!;
      this.v3.set(c.x, c.y, c.z).project(cam);
      const sx = ((this.v3.x + 1) / 2) * w, sy = ((1 - this.v3.y) / 2) * h;
      const drv = store.drivers.get(d);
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
      const paneled = d === followed && data.panel !== null && panelLook(c.px).opacity > 0;
      const second = lc && !paneled ? secondOf(data, d, lc, ctx) : null;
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
      const shown = this.hyst.decide(d, spot !== null || d === followed, now);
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
      if (d === followed) {
        followedSeen = true;
        this.panelStep(c, d, data.panel, data.race, store);
      }
    }
    if (!followedSeen && this.panelEl?.parentElement) (this.panelEl.remove(), this.pitEl?.remove());
    // the dots themselves are kept clear too
    for (const d of order) {
      const c = cars.get(d)!;
      this.v3.set(c.x, c.y, c.z).project(cam);
      const r = taken[nt] ?? (taken[nt] = [0, 0, 0, 0]);
      (r[0] = ((this.v3.x + 1) / 2) * w - 4), (r[1] = ((1 - this.v3.y) / 2) * h - 4), (r[2] = 8), (r[3] = 8);
      nt++;
    }
    this.takenCount = nt;
  }

  // Turn, sector and overtake labels, in rank order, each shown only where it collides with no
  // car nor an earlier mark (300 ms hysteresis for every show or hide); after the cars'.
  placeMarks(cam: PerspectiveCamera, w: number, h: number, layers: { sectors: boolean; overtake: boolean }, now: number): void {
    const taken = this.taken;
    let nt = this.takenCount;
    for (const m of this.marks) {
      const kind = m.mark.kind;
      const on = kind === "turn" || (kind === "sector" ? layers.sectors : layers.overtake);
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
  }

  // The followed car's panel under its label, scaled with the zoom; the pit clock in a race.
  private panelStep(c: CarState, d: string, lines: PanelLine[] | null, race: boolean, store: LiveSessionStore): void {
    const doc = this.el.ownerDocument;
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
      const clockNow = store.clock;
      if (store.inPit(d)) {
        if (!Number.isFinite(c.pitFrom)) c.pitFrom = clockNow;
        clock = pitClock(clockNow - c.pitFrom);
      } else {
        c.pitFrom = Number.NaN;
        const stop = store.stop(d) as { lap?: number } | null;
        const laps = Number(store.line(d)?.laps);
        if (stop && (!Number.isFinite(laps) || !Number.isFinite(stop.lap) || laps <= (stop.lap as number) + 1)) clock = stopText(stop) ?? "";
      }
    }
    if (pit.textContent !== clock) pit.textContent = clock;
    pit.style.display = clock ? "" : "none";
  }
}
