// The benchmark's page: the real Mexico City Qualifying's four laps compared and their traces
// drawn on each zoom or hover step, beside the browser drawing the same polylines from points
// computed beforehand; the 2880 px poster from copy to PNG bytes beside encoding a blank canvas.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { compare, readTelemetry, type Comparison } from "../../src/telemetry/compare";
import { looks, plainDress } from "../../src/telemetry/dress";
import { posterPng, posterSize, type PosterInput } from "../../src/telemetry/poster";
import { defaultExport } from "../../src/telemetry/export";
import { geometry, Traces } from "../../src/telemetry/Traces";
import "../../src/index.css";
import "../../src/telemetry/telemetry.css";

const BANDS = ["delta", "speed", "throttle", "brake", "gear"] as const;
const WIDTH = 900;

async function answer(): Promise<unknown> {
  return (await fetch("/test/fixtures/telemetry-mexico-2025-q.json")).json();
}
const lookOf = (c: Comparison) => looks(c.laps.map((l, i) => ({ driver: l.driver, colour: ["#f47600", "#ed1131", "#00d7b6", "#3671c6"][i] })), plainDress());

// Each step: the comparison built anew (a new answer) or not, and the traces drawn for a window.
export async function traces(steps: number): Promise<{ ours: number[]; hover: number[]; build: number[]; ref: number[]; points: number }> {
  const a = await answer();
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const build: number[] = [];
  const ours: number[] = [];
  const hover: number[] = [];
  const ref: number[] = [];
  let cmp: Comparison | null = null;
  for (let i = 0; i < steps; i++) {
    const t0 = performance.now();
    const r = readTelemetry(a, 4);
    if (!r.ok) throw new Error(r.message);
    cmp = compare(r.laps, r.step);
    build.push(performance.now() - t0);
  }
  const c = cmp!;
  const lk = lookOf(c);
  const wins: [number, number][] = Array.from({ length: steps }, (_, i) => {
    const span = 1 - 0.9 * ((i % 20) / 20);
    const a0 = ((i * 0.037) % 1) * (1 - span);
    return [a0, a0 + span];
  });
  const bands = [...BANDS];
  const draw = (win: [number, number], hover: number) =>
    flushSync(() => root.render(<Traces cmp={c} bands={bands} looks={lk} win={win} width={WIDTH} narrow={false} grow={1} corners={[]} hover={hover} onHover={() => {}} />));
  for (let i = 0; i < steps; i++) {
    const t0 = performance.now();
    draw(wins[i], 0.5);
    host.getBoundingClientRect();
    ours.push(performance.now() - t0);
  }
  // hover steps: the pointer moving over a still window
  for (let i = 0; i < steps; i++) {
    const t0 = performance.now();
    draw(wins[steps - 1], (i % 50) / 50);
    host.getBoundingClientRect();
    hover.push(performance.now() - t0);
  }
  root.unmount();
  // the same polylines, their point texts made beforehand: only the browser's part is timed
  const svgNs = "http://www.w3.org/2000/svg";
  const pre = wins.map((w) => {
    const g = geometry({ cmp: c, bands: [...BANDS], win: w, width: WIDTH, narrow: false, grow: 1 });
    const lines: string[] = [];
    for (const b of g.bands) {
      if (b.band === "brake") continue;
      const y = (v: number) => b.y + b.h - ((v - b.lo) / (b.hi - b.lo || 1)) * b.h;
      for (const l of c.laps) {
        const vals = b.band === "delta" ? l.delta : b.band === "speed" ? l.speed : b.band === "throttle" ? l.throttle : l.gear;
        const pts: string[] = [];
        for (let k = 0; k < c.n; k++) if (vals[k] !== null) pts.push(g.x(k / (c.n - 1)).toFixed(1) + "," + y(vals[k] as number).toFixed(1));
        lines.push(pts.join(" "));
      }
    }
    return { lines, h: g.height };
  });
  for (let i = 0; i < steps; i++) {
    const t0 = performance.now();
    const svg = document.createElementNS(svgNs, "svg");
    svg.setAttribute("width", String(WIDTH));
    svg.setAttribute("height", String(pre[i].h));
    for (const p of pre[i].lines) {
      const pl = document.createElementNS(svgNs, "polyline");
      pl.setAttribute("points", p);
      pl.setAttribute("fill", "none");
      pl.setAttribute("stroke", "#fff");
      svg.append(pl);
    }
    host.replaceChildren(svg);
    host.getBoundingClientRect();
    ref.push(performance.now() - t0);
  }
  host.remove();
  return { ours, hover, build, ref, points: c.n };
}

export async function poster(runs: number): Promise<{ ours: number[]; ref: number[]; size: [number, number] }> {
  const r = readTelemetry(await answer(), 4);
  if (!r.ok) throw new Error(r.message);
  const cmp = compare(r.laps, r.step);
  const track = await (await fetch("/test/fixtures/track-mexico-2025-q.json")).json();
  const input: PosterInput = {
    path: (r as unknown as { path?: string }).path ?? "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying",
    cmp, looks: lookOf(cmp), notes: [], corners: [], outline: track.points, map: plainDress().map, bands: [...BANDS],
    rows: cmp.laps.map((l) => ({ driver: l.driver, tla: l.tla, name: l.tla, s: [null, null, null], trap: null })),
    settings: { ...defaultExport(), width: 2880 },
  };
  const size = posterSize(input);
  const ours: number[] = [];
  const ref: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await posterPng(input);
    ours.push(performance.now() - t0);
    const t1 = performance.now();
    const c = document.createElement("canvas");
    c.width = size.width;
    c.height = size.height;
    c.getContext("2d")!.fillRect(0, 0, 1, 1);
    await new Promise<Blob | null>((res) => c.toBlob(res, "image/png"));
    ref.push(performance.now() - t1);
  }
  return { ours, ref, size: [size.width, size.height] };
}
