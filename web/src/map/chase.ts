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
