// The followed car's trail: its path over the last 15 s, points at least 2 m apart with gaps
// filled along the racing line, cleared on a jump, at most min(1999, lap length × 0.4 / 2)
// points.
export interface TrailPoint {
  t: number;
  s: number;
  x: number;
  y: number;
  z: number;
  // the gains (0…1) on the car's own best and on the session's best when the point was laid
  own: number;
  best: number;
}

const SPAN_MS = 15000;
const SPACING_M = 2;
const JUMP_M = 60;
const JUMP_MPS = 110;

export const trailLimit = (lapM: number) => Math.max(2, Math.min(1999, Math.floor((lapM * 0.4) / 2)));

export class Trail {
  points: TrailPoint[] = [];
  readonly limit: number;

  // step: metres per progress point; road(s, out) puts the racing-line point at s into out.
  constructor(
    readonly lapM: number,
    readonly step: number,
    private readonly road: (s: number, out: number[]) => void,
  ) {
    this.limit = trailLimit(lapM);
  }

  add(t: number, s: number, x: number, y: number, z: number, own = 0, best = 0): void {
    if (!Number.isFinite(t) || !Number.isFinite(s) || !Number.isFinite(x) || !Number.isFinite(z)) return;
    const last = this.points[this.points.length - 1];
    if (last) {
      const dt = Math.max(0, t - last.t) / 1000;
      const ds = (s - last.s) * this.step;
      if (t < last.t || Math.abs(ds) > JUMP_M + JUMP_MPS * dt) this.points = [];
      else if (ds < SPACING_M) return this.trim(t);
      else if (ds > 2 * SPACING_M) {
        // fill the gap along the racing line
        const k = Math.floor(ds / SPACING_M);
        const p = [0, 0, 0];
        for (let i = 1; i < k; i++) {
          const f = i / k;
          this.road(last.s + (s - last.s) * f, p);
          this.points.push({ t: last.t + (t - last.t) * f, s: last.s + (s - last.s) * f, x: p[0], y: p[1], z: p[2], own, best });
        }
      }
    }
    this.points.push({ t, s, x, y, z, own, best });
    this.trim(t);
  }

  private trim(t: number): void {
    let drop = 0;
    while (drop < this.points.length && this.points[drop].t < t - SPAN_MS) drop++;
    drop = Math.max(drop, this.points.length - this.limit);
    if (drop > 0) this.points.splice(0, drop);
  }

  clear(): void {
    this.points = [];
  }
}
