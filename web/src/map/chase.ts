// The chase camera's heading: at playback speeds of 2 or less it turns with the track (a
// raised-cosine weighted mean of the track direction from 30 m behind the car to 150 m ahead,
// smoothed twice with a 1000 ms time constant); faster, the preset's azimuth is kept.
import type { TrackModel } from "../track/model";

const BEHIND_M = 30;
const AHEAD_M = 150;
const TAU_MS = 1000;
const TURNING_PACE = 2;

// The weighted mean track direction around progress s, as an azimuth (0 along +z).
export function trackHeading(m: TrackModel, s: number): number {
  const n = m.n;
  const a = -BEHIND_M / m.step, b = AHEAD_M / m.step;
  const mid = (a + b) / 2, half = (b - a) / 2;
  let dx = 0, dz = 0;
  for (let k = Math.ceil(a); k <= Math.floor(b); k++) {
    const w = 0.5 * (1 + Math.cos((Math.PI * (k - mid)) / half));
    const i = ((Math.floor(s) + k) % n + n) % n;
    dx += w * m.dir[i * 2];
    dz += w * m.dir[i * 2 + 1];
  }
  return Math.atan2(dx, dz);
}

const wrap = (a: number) => a - 2 * Math.PI * Math.round(a / (2 * Math.PI));

export class ChaseHeading {
  private first = Number.NaN;
  private second = Number.NaN;

  // The camera azimuth after dtMs at playback pace `pace`, the track's heading `track`.
  update(track: number, preset: number, pace: number, dtMs: number): number {
    if (!(pace <= TURNING_PACE)) {
      this.first = this.second = Number.NaN;
      return preset;
    }
    if (!Number.isFinite(this.first)) this.first = this.second = track;
    const k = 1 - Math.exp(-Math.max(0, dtMs) / TAU_MS);
    this.first += wrap(track - this.first) * k;
    this.second += wrap(this.first - this.second) * k;
    return this.second;
  }

  reset(): void {
    this.first = this.second = Number.NaN;
  }
}

const RISE_MS = 120;
const SINK_MS = 1200;
const CLIMB_FROM_M = 15;
const CLIMB_SIDE_M = 12;
const CLEAR_M = 10;
const CLEAR_FULL_M = 60;

// The pitch that sees over the track climbing ahead of a car at progress s on a chase heading
// `azimuth`: for centreline points from 15 m to the view distance ahead that lie within
// width/2 + 12 m of the line of sight, the angle up to their height plus 10 m × min(1, d/60).
export function climbPitch(m: TrackModel, s: number, azimuth: number, car: readonly [number, number, number], viewM: number): number {
  const fx = Math.sin(azimuth), fz = Math.cos(azimuth);
  const side = m.width / 2 + CLIMB_SIDE_M;
  let best = 0;
  const n = m.n;
  const from = Math.ceil(CLIMB_FROM_M / m.step), to = Math.floor(viewM / m.step);
  for (let k = from; k <= to; k++) {
    const i = (((Math.floor(s) + k) % n) + n) % n;
    const rx = m.pts[i * 3] - car[0], rz = m.pts[i * 3 + 2] - car[2];
    const d = rx * fx + rz * fz;
    // ahead in the view as well as along the track, and within its width
    if (!(d >= CLIMB_FROM_M) || Math.abs(-fz * rx + fx * rz) > side) continue;
    const a = Math.atan2(m.pts[i * 3 + 1] - car[1] + CLEAR_M * Math.min(1, d / CLEAR_FULL_M), d);
    if (a > best) best = a;
  }
  return best;
}

// The chase's pitch: rising toward what it needs with a 120 ms time constant, sinking with
// 1200 ms.
export class ChasePitch {
  private v = Number.NaN;

  update(want: number, dtMs: number): number {
    if (!Number.isFinite(this.v)) return (this.v = want);
    const tau = want > this.v ? RISE_MS : SINK_MS;
    this.v += (want - this.v) * (1 - Math.exp(-Math.max(0, dtMs) / tau));
    return this.v;
  }

  reset(): void {
    this.v = Number.NaN;
  }
}

interface Vec {
  x: number;
  y: number;
  z: number;
  set(x: number, y: number, z: number): unknown;
}

const MOVE_MS = 1100;

// A camera move from one position and target to another: the target slides, the view turns,
// and the distance moves on a logarithmic scale, rising over a long move by its hop (how far
// the target travels against the larger of the two distances, in halvings); the move lasts
// 1100 ms × (1 + hop / 6).
export function moveOf(fromPos: Vec, fromTarget: Vec, toPos: Vec, toTarget: Vec, start: number) {
  const f = [fromPos.x - fromTarget.x, fromPos.y - fromTarget.y, fromPos.z - fromTarget.z];
  const t = [toPos.x - toTarget.x, toPos.y - toTarget.y, toPos.z - toTarget.z];
  const d0 = Math.max(1e-6, Math.hypot(f[0], f[1], f[2])), d1 = Math.max(1e-6, Math.hypot(t[0], t[1], t[2]));
  const travel = Math.hypot(toTarget.x - fromTarget.x, toTarget.y - fromTarget.y, toTarget.z - fromTarget.z);
  const hop = Math.log2(1 + travel / Math.max(d0, d1));
  const a = [fromTarget.x, fromTarget.y, fromTarget.z], b = [toTarget.x, toTarget.y, toTarget.z];
  return {
    start,
    hop,
    ms: MOVE_MS * (1 + hop / 6),
    // the camera at eased progress e into pos and target
    at(e: number, pos: Vec, target: Vec): void {
      const dir = [0, 1, 2].map((k) => f[k] / d0 + (t[k] / d1 - f[k] / d0) * e);
      const l = Math.hypot(dir[0], dir[1], dir[2]) || 1;
      const dist = Math.exp(Math.log(d0) + (Math.log(d1) - Math.log(d0)) * e) * 2 ** (hop * Math.sin(Math.PI * e));
      const tg = [0, 1, 2].map((k) => a[k] + (b[k] - a[k]) * e);
      target.set(tg[0], tg[1], tg[2]);
      pos.set(tg[0] + (dir[0] / l) * dist, tg[1] + (dir[1] / l) * dist, tg[2] + (dir[2] / l) * dist);
    },
  };
}
