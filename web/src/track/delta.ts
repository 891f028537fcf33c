// What the delta card shows for the followed car, worked out from the lap traces and the
// store's laps and timing screen: the readouts, the lap label, the chart and the mini-sector band.
import type { Tone } from "../live/laps";
import { lapText } from "../live/profile";
import type { DeltaTimes, LapTraces, TracePoint } from "./traces";

export const EASE_MS = 120;
export const RANGE_EASE_MS = 300;
export const HOLD_MS = 5000;
export const COMPACT_MAX_PX = 94;

// Purple while ahead of the session best, green while ahead of the car's own, else yellow.
export function deltaTone(best: number | null, own: number | null): Tone {
  if (best !== null && best < 0) return "p";
  if (own !== null && own < 0) return "g";
  return "y";
}

// The chart's symmetric range in s: the largest |delta to the best| rounded up to 0.1 s, at
// least 0.3 s.
export function chartRange(pts: readonly (readonly [number, number | null, number | null])[]): number {
  let m = 0;
  for (const p of pts) if (p[1] !== null && Number.isFinite(p[1])) m = Math.max(m, Math.abs(p[1]));
  // rounding up to a tenth, without 0.3 turning into 0.30000000000000004 → 0.4
  return Math.max(0.3, Math.ceil(Math.round(m * 1e6) / 1e5) / 10);
}

// An eased readout: toward the target with the given time constant, at once with reduced motion.
export function ease(current: number | null, target: number | null, dtMs: number, reduced: boolean, tau = EASE_MS): number | null {
  if (target === null || !Number.isFinite(target)) return null;
  if (reduced || current === null || !Number.isFinite(current)) return target;
  if (!(dtMs > 0)) return current;
  return current + (target - current) * (1 - Math.exp(-dtMs / tau));
}

export const MINI_TEXT: Record<string, string> = { p: "Fastest of anyone", g: "Personal best", y: "Slower", pit: "Pit lane" };

export function miniTip(sector: number, i: number, m: number, status: unknown): { title: string; status: string } {
  const s = typeof status === "string" ? MINI_TEXT[status] : undefined;
  return { title: "Sector " + sector + " · mini sector " + i + " of " + m, status: s ?? "Not run yet" };
}

export interface BandSector {
  label: string; // "S1"…
  time: string | null; // a completed sector's time
  tone: Tone | null;
  minis: { status: string | null; filled: boolean; title: string; text: string }[];
}

export interface DeltaInput {
  traces: LapTraces | null;
  car: string | null;
  now: number; // feed ms (the store's clock)
  times: DeltaTimes;
  // the car's last completed lap from the store, with its sector tones
  last: { lap: number; lap_time: number | null; s: (number | null)[]; tones: (Tone | null)[] } | null;
  // the timing screen's line of the car: its sectors with their mini-sector statuses
  sectors: readonly { value?: unknown; pb?: unknown; ob?: unknown; segments?: readonly unknown[] }[] | null;
  cuts: readonly number[] | null;
}

export interface DeltaView {
  state: "live" | "held" | "none";
  lap: number | null;
  label: string;
  best: number | null; // s
  own: number | null;
  tone: Tone | null;
  trace: TracePoint | null;
  range: number;
  cuts: number[];
  band: BandSector[];
  tip: string;
}

// The card's content at one moment; readouts are shown only while the lap is live.
export function deltaView(x: DeltaInput): DeltaView {
  const cuts = x.cuts && x.cuts.length >= 2 ? [x.cuts[0], x.cuts[1]] : [1 / 3, 2 / 3];
  const tr = x.traces && x.car !== null ? x.traces.trace(x.car, x.times, 240, HOLD_MS) : null;
  const held = tr !== null && tr.held !== null && x.now - tr.held < HOLD_MS;
  const state: DeltaView["state"] = tr === null ? "none" : tr.held === null ? "live" : held ? "held" : "none";
  const head = state === "live" && tr ? tr.pts[tr.pts.length - 1] : null;
  const best = head ? head[1] : null;
  const own = head ? head[2] : null;
  const lastNo = x.last?.lap ?? null;
  let lap: number | null = null;
  let label = "No lap";
  if (state === "live") {
    lap = lastNo !== null ? lastNo + 1 : null;
    label = lap !== null ? "Lap " + lap : "Lap";
  } else if (state === "held" && x.last) {
    lap = x.last.lap;
    const t = lapText(x.last.lap_time);
    label = "Lap " + lap + (t ? " · " + t : "");
  }
  const at = state === "live" && tr ? tr.at : state === "held" ? 1 : 0;
  const band: BandSector[] = [0, 1, 2].map((k) => {
    const sec = x.sectors?.[k];
    const segs = Array.isArray(sec?.segments) ? sec!.segments! : [];
    const from = k === 0 ? 0 : cuts[k - 1];
    const to = k === 2 ? 1 : cuts[k];
    const done = state === "held" ? x.last?.s[k] ?? null : at >= to && typeof sec?.value === "string" ? Number(sec.value) : null;
    const tone = state === "held" ? x.last?.tones[k] ?? null : sec?.ob === true ? "p" : sec?.pb === true ? "g" : done !== null ? "y" : null;
    return {
      label: "S" + (k + 1),
      time: done !== null && Number.isFinite(done) ? lapText(done) : null,
      tone,
      minis: segs.map((g, i) => {
        const status = typeof g === "string" ? g : null;
        const tip = miniTip(k + 1, i + 1, segs.length, status);
        return { status, filled: at >= from + ((to - from) * (i + 1)) / Math.max(1, segs.length) - 1e-9, title: tip.title, text: tip.status };
      }),
    };
  });
  const tip = state === "live" && lap !== null ? "Lap " + lap + " so far" : state === "held" && lap !== null ? "Lap " + lap + ", last at pace" : "No lap at pace yet";
  return {
    state,
    lap,
    label,
    best,
    own,
    tone: head ? deltaTone(best, own) : null,
    trace: state === "none" ? null : tr,
    range: tr && state !== "none" ? chartRange(tr.pts) : 0.3,
    cuts,
    band,
    tip,
  };
}

// The chart's cross-hair read-out at lap fraction f: the nearest sampled point's deltas.
export function hoverAt(pts: readonly (readonly [number, number | null, number | null])[], f: number): { label: string; best: number | null; own: number | null } | null {
  if (pts.length === 0 || !Number.isFinite(f)) return null;
  let best = pts[0];
  for (const p of pts) if (Math.abs(p[0] - f) < Math.abs(best[0] - f)) best = p;
  return { label: Math.round(Math.min(1, Math.max(0, f)) * 100) + " % of the lap", best: best[1], own: best[2] };
}
