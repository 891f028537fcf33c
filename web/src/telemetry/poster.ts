// The poster: the comparison drawn onto a canvas on black in a fixed palette and the embedded
// Inter font (title, subtitle, the table, the traces, the map and the notes, a footer with the
// byline and the wordmark), at the chosen width and shape, then encoded as PNG.
import { canvasDash } from "../widgets/lines";
import { lapText } from "../live/profile";
import { signed } from "../widgets/numbers";
import { bandTitle, distanceText, niceTicks, type Band, type Comparison } from "./compare";
import { sectorColumn, speedColumn } from "./CompareTable";
import type { Look, MapDress } from "./dress";
import { posterHeight, type ExportSettings } from "./export";
import { bestTurn, place, pointAt, ramp, type Xy } from "./mapfit";
import { calloutText, inkColour } from "./Notes";
import type { Note } from "./notes";
import { posterSubtitle, posterTitle } from "./texts";
import { geometry, type Corner } from "./Traces";

export const INK = { t1: "#f5f5f7", t2: "#a1a1a6", t3: "#77777c", hair: "rgba(255,255,255,0.08)", hair2: "rgba(255,255,255,0.16)", grid: "#1c1c1e", purple: "#a259ff", green: "#1e9e55", yellow: "#f0c030", red: "#e10600" };
export const BASE = 1280;
const PAD = 48;
const FONT = '"Inter Variable", Inter, sans-serif';

export interface PosterRow {
  driver: string;
  tla: string;
  name: string;
  s: [number | null, number | null, number | null];
  trap: number | null;
}

export interface PosterInput {
  path: string;
  cmp: Comparison;
  rows: PosterRow[];
  looks: Map<string, Look>;
  notes: readonly Note[];
  corners: readonly Corner[];
  outline: readonly (readonly number[])[];
  map: MapDress;
  bands: Band[];
  settings: ExportSettings;
  avatar?: CanvasImageSource | null;
}

const font = (px: number, weight = 400, italic = false) => `${italic ? "italic " : ""}${weight} ${px}px ${FONT}`;

// The embedded font at the weights drawn, loaded before the first stroke.
export async function loadFonts(): Promise<void> {
  const fonts = (globalThis.document as Document | undefined)?.fonts;
  if (!fonts) return;
  await Promise.all([font(26, 600), font(14), font(15, 600), font(13), font(16, 800, true)].map((f) => fonts.load(f, "Trelvane 0123456789").catch(() => [])));
}

interface Layout {
  title: number;
  table: number;
  body: number;
  bodyH: number;
  tracesW: number;
  mapW: number;
  footer: number;
  height: number;
}

function layout(p: PosterInput): Layout {
  const s = p.settings;
  let y = PAD;
  const title = y;
  y += 70;
  const table = y;
  if (s.table) y += 24 + 22 * p.cmp.laps.length + 24;
  const body = y;
  const mapW = s.map ? 380 : 0;
  const tracesW = s.traces ? BASE - 2 * PAD - (mapW ? mapW + 24 : 0) : 0;
  const g = s.traces ? geometry({ cmp: p.cmp, bands: p.bands, win: [0, 1], width: tracesW, narrow: false, grow: 1 }) : null;
  const bodyH = Math.max(g?.height ?? 0, mapW ? mapW * 0.8 : 0);
  y += bodyH + (bodyH > 0 ? 24 : 0);
  const footer = y;
  y += 72;
  return { title, table, body, bodyH, tracesW, mapW: s.traces ? mapW : s.map ? BASE - 2 * PAD : 0, footer, height: y };
}

// The poster's pixel size for its settings.
export function posterSize(p: PosterInput): { width: number; height: number } {
  const l = layout(p);
  const k = p.settings.width / BASE;
  return { width: p.settings.width, height: posterHeight(p.settings.shape, p.settings.width, l.height * k) };
}

export function drawPoster(c: HTMLCanvasElement | OffscreenCanvas, p: PosterInput): void {
  const l = layout(p);
  const { width, height } = posterSize(p);
  c.width = width;
  c.height = height;
  const g = c.getContext("2d") as CanvasRenderingContext2D | null;
  if (!g) throw new Error("No canvas to draw on");
  g.fillStyle = "#000";
  g.fillRect(0, 0, width, height);
  // the content at 1280 px, scaled to the width; a fixed shape too short for it scales it down
  const k = width / BASE;
  const fit = Math.min(1, height / (l.height * k));
  g.setTransform(k * fit, 0, 0, k * fit, (width - BASE * k * fit) / 2, (height - l.height * k * fit) / 2);
  g.textBaseline = "alphabetic";
  const laps = p.cmp.laps;
  const picks = laps.map((x) => ({ tla: x.tla, lap: x.lap, lapTime: x.lapTime }));
  // title and subtitle
  g.fillStyle = INK.t1;
  g.font = font(26, 600);
  g.fillText(posterTitle(p.path, picks), PAD, l.title + 26);
  g.fillStyle = INK.t2;
  g.font = font(14);
  g.fillText(posterSubtitle(p.path, picks), PAD, l.title + 50);
  if (p.settings.table) drawTable(g, p, l.table);
  if (p.settings.traces && l.tracesW > 0) drawTraces(g, p, PAD, l.body, l.tracesW);
  if (p.settings.map && l.mapW > 0) drawMap(g, p, BASE - PAD - l.mapW, l.body, l.mapW, Math.round(l.mapW * 0.8));
  drawFooter(g, p, l.footer);
}

function drawTable(g: CanvasRenderingContext2D, p: PosterInput, y0: number): void {
  const laps = p.cmp.laps;
  const fastest = laps[0]?.lapTime ?? 0;
  const byDriver = new Map(p.rows.map((r) => [r.driver, r]));
  const rows = laps.map((l) => byDriver.get(l.driver) ?? null);
  const sectors = [0, 1, 2].map((i) => sectorColumn(rows.map((r) => r?.s[i] ?? null)));
  const top = speedColumn(laps.map((l) => l.top));
  const trap = speedColumn(rows.map((r) => r?.trap ?? null));
  const cols = ["Lap", "Gap", "S1", "S2", "S3", "Top", "Trap", "Full"];
  const colW = 96;
  const x0 = BASE - PAD - cols.length * colW;
  // names go when the columns would not fit beside them
  const names = x0 - PAD > 260;
  g.font = font(11, 500);
  g.fillStyle = INK.t3;
  g.textAlign = "right";
  cols.forEach((c, i) => g.fillText(c, x0 + (i + 1) * colW, y0 + 12));
  laps.forEach((l, i) => {
    const y = y0 + 24 + i * 22 + 14;
    g.textAlign = "left";
    g.strokeStyle = colour(p, l.driver);
    g.lineWidth = 2;
    g.setLineDash(canvasDash(p.looks.get(l.driver)?.line));
    g.beginPath();
    g.moveTo(PAD, y - 4);
    g.lineTo(PAD + 18, y - 4);
    g.stroke();
    g.setLineDash([]);
    g.fillStyle = INK.t1;
    g.font = font(13, 600);
    g.fillText(l.tla, PAD + 26, y);
    if (names && rows[i]?.name) {
      g.fillStyle = INK.t2;
      g.font = font(13);
      g.fillText(rows[i]!.name, PAD + 66, y);
    }
    const cells: { text: string; best: boolean; sub?: string }[] = [
      { text: lapText(l.lapTime), best: false, sub: "L" + l.lap },
      { text: i === 0 ? "Ref" : signed(l.lapTime - fastest), best: false },
      sectors[0][i], sectors[1][i], sectors[2][i], top[i], trap[i],
      { text: (l.full * 100).toFixed(1) + "%", best: false },
    ];
    g.textAlign = "right";
    cells.forEach((c, j) => {
      const x = x0 + (j + 1) * colW;
      g.fillStyle = INK.t1;
      g.font = font(13);
      const w = g.measureText(c.text).width;
      g.fillText(c.text, x - (c.sub ? 28 : 0), y);
      if (c.sub) {
        g.fillStyle = INK.t3;
        g.font = font(10);
        g.fillText(c.sub, x, y);
      }
      if (c.best) {
        g.fillStyle = INK.purple;
        g.beginPath();
        g.arc(x - w - 8, y - 4.5, 3, 0, Math.PI * 2);
        g.fill();
      }
    });
  });
  g.textAlign = "left";
}

function colour(p: PosterInput, d: string): string {
  return p.looks.get(d)?.colour ?? INK.t2;
}

function drawTraces(g: CanvasRenderingContext2D, p: PosterInput, x0: number, y0: number, w: number): void {
  const cmp = p.cmp;
  const n = cmp.n;
  const geo = geometry({ cmp, bands: p.bands, win: [0, 1], width: w, narrow: false, grow: 1 });
  g.save();
  g.translate(x0, y0);
  const top = geo.bands[0]?.y ?? 0;
  const bottom = geo.height - 18;
  if (cmp.laps.length > 1)
    cmp.dominance.forEach((d, s) => {
      g.globalAlpha = 0.08;
      g.fillStyle = colour(p, d);
      g.fillRect(geo.x(s / cmp.dominance.length), top, geo.x((s + 1) / cmp.dominance.length) - geo.x(s / cmp.dominance.length), bottom - top);
      g.globalAlpha = 1;
    });
  if (p.settings.notes)
    for (const note of p.notes)
      if (note.kind === "range") {
        g.globalAlpha = 0.16;
        g.fillStyle = inkColour(note.ink, p.looks);
        g.fillRect(geo.x(note.f0), top, geo.x(note.f1) - geo.x(note.f0), bottom - top);
        g.globalAlpha = 1;
      }
  for (const b of geo.bands) {
    const y = (v: number) => b.y + b.h - ((v - b.lo) / (b.hi - b.lo || 1)) * b.h;
    g.fillStyle = INK.t1;
    g.font = font(11, 600);
    g.fillText(bandTitle(b.band, cmp.laps[0]?.tla ?? ""), geo.left, b.y - 5);
    g.strokeStyle = INK.hair;
    g.lineWidth = 1;
    g.strokeRect(geo.left, b.y, geo.plotW, b.h);
    if (b.band !== "brake") {
      const ticks = b.band === "gear" ? [2, 4, 6, 8] : niceTicks(b.lo, b.hi, Math.max(2, Math.floor(b.h / 30)));
      g.font = font(10);
      g.textAlign = "right";
      for (const v of ticks) {
        g.strokeStyle = INK.grid;
        g.beginPath();
        g.moveTo(geo.left, y(v));
        g.lineTo(geo.left + geo.plotW, y(v));
        g.stroke();
        g.fillStyle = INK.t3;
        g.fillText(String(Number(v.toFixed(3))), geo.left - 4, y(v) + 3);
      }
      g.textAlign = "left";
    }
    cmp.laps.forEach((l, i) => {
      g.strokeStyle = colour(p, l.driver);
      g.fillStyle = colour(p, l.driver);
      if (b.band === "brake") {
        for (let k = 0; k < n; k++) if (l.brake[k]) g.fillRect(geo.x(k / (n - 1)), b.y + 2 + i * 8, Math.max(1, geo.plotW / n), 6);
        return;
      }
      const vals = b.band === "delta" ? l.delta : b.band === "speed" ? l.speed : b.band === "throttle" ? l.throttle : l.gear;
      g.lineWidth = 1.5;
      g.setLineDash(canvasDash(p.looks.get(l.driver)?.line));
      g.beginPath();
      let pen = false;
      for (let k = 0; k < n; k++) {
        const v = vals[k];
        if (v === null || !Number.isFinite(v)) {
          pen = false;
          continue;
        }
        if (pen) g.lineTo(geo.x(k / (n - 1)), y(v));
        else g.moveTo(geo.x(k / (n - 1)), y(v));
        pen = true;
      }
      g.stroke();
      g.setLineDash([]);
    });
  }
  g.fillStyle = INK.t3;
  g.font = font(10);
  g.textAlign = "center";
  const length = cmp.laps[0]?.length ?? 0;
  for (const m of niceTicks(0, length, Math.floor(geo.plotW / 90))) g.fillText(distanceText(m), geo.x(m / (length || 1)), geo.height - 4);
  for (const c of p.corners) {
    g.strokeStyle = INK.hair2;
    g.setLineDash([2, 3]);
    g.beginPath();
    g.moveTo(geo.x(c.at), top);
    g.lineTo(geo.x(c.at), bottom);
    g.stroke();
    g.setLineDash([]);
    g.fillText(c.name, geo.x(c.at), top - 2);
  }
  g.textAlign = "left";
  if (p.settings.notes) drawNotes(g, p, geo);
  g.restore();
}

function drawNotes(g: CanvasRenderingContext2D, p: PosterInput, geo: ReturnType<typeof geometry>): void {
  const top = geo.bands[0]?.y ?? 0;
  const bottom = geo.height - 18;
  const markers = p.notes.filter((n) => n.kind === "marker");
  g.font = font(11, 600);
  for (const n of p.notes) {
    const c = inkColour(n.ink, p.looks);
    g.fillStyle = c;
    g.strokeStyle = c;
    if (n.kind === "range") g.fillText(n.label, geo.x(n.f0) + 2, top + 12);
    else if (n.kind === "marker") {
      g.beginPath();
      g.moveTo(geo.x(n.f), top);
      g.lineTo(geo.x(n.f), bottom);
      g.stroke();
      g.fillText(markers.indexOf(n) + 1 + (n.label ? " " + n.label : ""), geo.x(n.f) + 3, top + 12);
    } else {
      const b = geo.bands.find((x) => x.band === n.band);
      if (!b) continue;
      const y = (v: number) => b.y + b.h - ((v - b.lo) / (b.hi - b.lo || 1)) * b.h;
      if (n.kind === "text") {
        g.font = font(n.size, 600);
        g.fillText(n.label, geo.x(n.f), y(n.value));
        g.font = font(11, 600);
      } else {
        const lap = p.cmp.laps.find((l) => l.driver === n.driver) ?? p.cmp.laps[0];
        const k = Math.round(n.f * (p.cmp.n - 1));
        const v = n.band === "delta" ? lap.delta[k] : (lap[n.band] as (number | null)[])[k];
        const at = typeof v === "number" ? y(v) : b.y + b.h / 2;
        g.beginPath();
        g.arc(geo.x(n.f), at, 3.5, 0, Math.PI * 2);
        g.fill();
        [n.label, ...calloutText(n, p.cmp)].filter((t) => t !== "").forEach((t, i) => g.fillText(t, geo.x(n.f) + n.dx + 2, at + n.dy + i * 12));
      }
    }
  }
}

function drawMap(g: CanvasRenderingContext2D, p: PosterInput, x0: number, y0: number, w: number, h: number): void {
  const pts = p.outline.filter((q) => Number.isFinite(q[0]) && Number.isFinite(q[1]) && Number.isFinite(q[4]));
  if (pts.length < 4) return;
  const xy = pts.map((q) => [q[0], q[1]] as Xy);
  const placed = place(xy, bestTurn(xy, w, h), w, h, 18);
  const fr = pts.map((q) => q[4]);
  const at = (u: number) => pointAt(placed, fr, u);
  g.save();
  g.translate(x0, y0);
  g.lineCap = "round";
  g.lineJoin = "round";
  const stroke = (a: number, b: number, c: string, width: number, steps = 8) => {
    g.strokeStyle = c;
    g.lineWidth = width;
    g.beginPath();
    for (let k = 0; k <= steps; k++) {
      const q = at(a + ((b - a) * k) / steps);
      if (!q) continue;
      if (k === 0) g.moveTo(q[0], q[1]);
      else g.lineTo(q[0], q[1]);
    }
    g.stroke();
  };
  stroke(0, 1, "#232325", 9, 400);
  const cmp = p.cmp;
  const legend: [string, string][] = [];
  if (p.map.mode === "dominance") {
    cmp.dominance.forEach((d, s) => stroke(s / cmp.dominance.length, (s + 1) / cmp.dominance.length, colour(p, d), 5));
    for (const l of cmp.laps) legend.push([colour(p, l.driver), l.tla]);
  } else {
    const car = cmp.laps.find((l) => l.driver === p.map.car) ?? cmp.laps[0];
    const vals = p.map.mode === "speed" ? car.speed : car.gear;
    let lo = Infinity;
    let hi = -Infinity;
    for (const v of vals) if (v !== null) (lo = Math.min(lo, v)), (hi = Math.max(hi, v));
    if (p.map.mode === "gear") (lo = 1), (hi = 8);
    for (let s = 0; s < 240; s++) {
      const v = vals[Math.round(((s + 0.5) / 240) * (vals.length - 1))];
      stroke(s / 240, (s + 1) / 240, v === null ? "#232325" : ramp((v - lo) / (hi - lo || 1)), 5, 2);
    }
    legend.push([ramp(0), car.tla + " " + (p.map.mode === "speed" ? Math.round(lo) + " km/h" : "gear 1")], [ramp(1), p.map.mode === "speed" ? Math.round(hi) + " km/h" : "gear 8"]);
  }
  const start = at(0);
  if (start) {
    g.fillStyle = INK.t1;
    g.beginPath();
    g.arc(start[0], start[1], 4, 0, Math.PI * 2);
    g.fill();
  }
  if (p.settings.notes)
    p.notes.forEach((n) => {
      if (n.kind !== "marker") return;
      const q = at(n.f);
      if (!q) return;
      g.fillStyle = inkColour(n.ink, p.looks);
      g.beginPath();
      g.arc(q[0], q[1], 8, 0, Math.PI * 2);
      g.fill();
    });
  g.font = font(11);
  legend.forEach(([c, t], i) => {
    g.fillStyle = c;
    g.fillRect(0, h + 4 + i * 16, 12, 4);
    g.fillStyle = INK.t2;
    g.fillText(t, 18, h + 10 + i * 16);
  });
  g.restore();
}

function drawFooter(g: CanvasRenderingContext2D, p: PosterInput, y0: number): void {
  g.strokeStyle = INK.hair2;
  g.lineWidth = 1;
  g.beginPath();
  g.moveTo(PAD, y0 + 8);
  g.lineTo(BASE - PAD, y0 + 8);
  g.stroke();
  const b = p.settings.byline;
  const mid = y0 + 44;
  if (b.show) {
    let x = PAD;
    if (p.avatar) {
      g.save();
      g.beginPath();
      g.arc(x + 20, mid, 20, 0, Math.PI * 2);
      g.clip();
      g.drawImage(p.avatar, x, mid - 20, 40, 40);
      g.restore();
      x += 52;
    }
    g.fillStyle = INK.t1;
    g.font = font(15, 600);
    g.fillText(b.name, x, mid - 2);
    g.fillStyle = INK.t2;
    g.font = font(13);
    g.fillText(b.handle ? "@" + b.handle.replace(/^@/, "") : "", x, mid + 15);
  }
  // the wordmark in spaced capitals, ending in bold italic brand red
  g.textAlign = "right";
  g.font = font(16, 800, true);
  g.fillStyle = INK.red;
  const tail = "V A N E";
  g.fillText(tail, BASE - PAD, mid + 6);
  const tw = g.measureText(tail + " ").width;
  g.font = font(16, 500);
  g.fillStyle = INK.t1;
  g.fillText("T R E L", BASE - PAD - tw, mid + 6);
  g.textAlign = "left";
}

// The poster as PNG bytes: fonts in, a 60 ms settle, drawn, encoded.
export async function posterPng(p: PosterInput, canvas: HTMLCanvasElement = document.createElement("canvas")): Promise<Blob> {
  await loadFonts();
  await new Promise((r) => setTimeout(r, 60));
  drawPoster(canvas, p);
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
  if (!blob) throw new Error("Couldn't make the PNG");
  return blob;
}
