// Card previews: the sample race loaded once into a store of its own, whose engine answers
// `live.metrics` from the sample's tables and nothing else; and the sketches of cards the sample
// cannot show, drawn from a fixed pseudo-random sequence so they never change.
import type { SampleRace } from "../../data/sampleRace";
import { LiveSessionStore } from "../live/store";
import { ServiceError, type ServiceClient } from "../service/client";
import { loadSampleRace, sharedLoad } from "../tables/sample";

const NO_METHOD = -32601;

export function sampleClient(race: SampleRace): ServiceClient {
  const none = () => () => {};
  return {
    on: none,
    onClose: none,
    call(method: string, params?: Record<string, unknown>) {
      if (method === "live.metrics") {
        const level = typeof params?.level === "string" ? params.level : "driver";
        const table = (race.metrics as Record<string, SampleRace["metrics"]["driver"] | undefined>)[level];
        if (table) return Promise.resolve(table);
      }
      return Promise.reject(new ServiceError(NO_METHOD, "no " + method + " in a sample"));
    },
  } as unknown as ServiceClient;
}

// Gap lines from the official gaps: a point [lap + gap ÷ lap time, gap] per lap.
export function officialGapLines(laps: readonly Record<string, unknown>[]): Map<string, [number, number][]> {
  const out = new Map<string, [number, number][]>();
  for (const l of [...laps].sort((a, b) => Number(a.lap) - Number(b.lap))) {
    const d = String(l.driver);
    const lap = Number(l.lap);
    const t = Number(l.lap_time);
    const g = l.position === 1 ? 0 : Number(l.gap_leader_s);
    if (!Number.isFinite(lap) || !Number.isFinite(g) || Number(l.gap_leader_laps) > 0) continue;
    const pt: [number, number] = [lap + (Number.isFinite(t) && t > 0 ? g / t : 0), g];
    (out.get(d) ?? out.set(d, []).get(d)!).push(pt);
  }
  return out;
}

export function sampleStore(race: SampleRace): LiveSessionStore {
  const store = new LiveSessionStore(sampleClient(race), race.track, { every: () => () => {} });
  store.loadSample(race);
  store.gapLines = officialGapLines(race.laps);
  return store;
}
export const loadSampleStore: () => Promise<LiveSessionStore> = sharedLoad(() => loadSampleRace().then(sampleStore));

// ---- sketches ----

export const SKETCHED = ["radio", "control", "circle", "map", "laps", "gaps", "pace", "sectors", "tyres", "traps", "delta", "conditions"] as const;
export type SketchKind = (typeof SKETCHED)[number];
// The fixed sequence: the fractional part of sin(n × 12.9898 + 78.233) × 43758.5453.
export function rand(n: number): number {
  const v = Math.sin(n * 12.9898 + 78.233) * 43758.5453;
  return v - Math.floor(v);
}
export interface Shape {
  kind: "rect" | "circle" | "path" | "line";
  a: number[];
  tone: number;
}
// A sketch of a card's kind in a 360 × 216 face.
export function sketch(kind: string): Shape[] {
  const out: Shape[] = [];
  let n = 1;
  const r = () => rand(n++);
  const W = 360;
  const H = 216;
  switch (kind) {
    case "pace":
    case "traps":
    case "sectors":
      for (let i = 0; i < 8; i++) out.push({ kind: "rect", a: [40, 16 + i * 24, 20 + r() * 220 * (i / 8 + 0.1), 10], tone: i === 0 ? 0 : i < 4 ? 1 : 2 });
      break;
    case "tyres":
      for (let i = 0; i < 8; i++) {
        let x = 40;
        while (x < W - 20) {
          const w = 30 + r() * 120;
          out.push({ kind: "rect", a: [x, 14 + i * 24, Math.min(w, W - 20 - x), 12], tone: Math.floor(r() * 3) });
          x += w + 4;
        }
      }
      break;
    case "gaps":
    case "laps":
    case "delta":
    case "conditions":
      for (let k = 0; k < (kind === "gaps" ? 5 : kind === "laps" ? 3 : 1); k++) {
        const pts: number[] = [];
        let y = H / 2 + (r() - 0.5) * 60;
        for (let x = 20; x <= W - 20; x += 20) {
          y = Math.max(20, Math.min(H - 20, y + (r() - 0.5) * (kind === "gaps" ? 10 + k * 6 : 30)));
          pts.push(x, y);
        }
        out.push({ kind: "path", a: pts, tone: k });
      }
      break;
    case "circle":
      out.push({ kind: "circle", a: [W / 2, H / 2, 80], tone: 3 });
      for (let i = 0; i < 12; i++) {
        const f = r() * Math.PI * 2;
        out.push({ kind: "circle", a: [W / 2 + 80 * Math.sin(f), H / 2 - 80 * Math.cos(f), 5], tone: i % 3 });
      }
      break;
    case "map": {
      const pts: number[] = [];
      for (let i = 0; i <= 24; i++) {
        const f = (i / 24) * Math.PI * 2;
        const rr = 70 + (i === 24 ? 0 : (r() - 0.5) * 30);
        pts.push(W / 2 + rr * 1.5 * Math.cos(f), H / 2 + rr * Math.sin(f));
      }
      out.push({ kind: "path", a: pts, tone: 3 });
      break;
    }
    default:
      // radio, control: rows of text
      for (let i = 0; i < 7; i++) out.push({ kind: "line", a: [20, 20 + i * 26, 40 + r() * 280], tone: i === 0 ? 0 : 3 });
  }
  return out;
}
