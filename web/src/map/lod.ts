// Level of detail of a car on screen, and the 300 ms hysteresis of every label's show or hide.
export const CAR_M = 5.39;
const MODEL_PX = 7;
const MODEL_PX_NARROW = 6;
const NARROW_PX = 520;
const DETAIL_PX = 90;
const BACK = 1.25;

export type Detail = 0 | 1 | 2; // dot, model, detailed model

// How long a car of `m` metres is on screen at `depth` units from a camera of vertical field of
// view fovDeg drawing `heightPx` pixels.
export function screenLength(m: number, depth: number, fovDeg: number, heightPx: number): number {
  if (!(depth > 0)) return Infinity;
  return (m / (2 * depth * Math.tan((fovDeg * Math.PI) / 360))) * heightPx;
}

// The next detail of a car `px` long, from `was`, in a view `widthPx` wide: a model from 7 px
// (6 px in narrow views), a dot again below 7 / 1.25; the detailed model from 90 px, back below
// 90 / 1.25.
export function detail(was: Detail, px: number, widthPx: number): Detail {
  if (!Number.isFinite(px)) return was;
  const on = widthPx < NARROW_PX ? MODEL_PX_NARROW : MODEL_PX;
  const model = was === 0 ? px >= on : px >= on / BACK;
  if (!model) return 0;
  return (was === 2 ? px >= DETAIL_PX / BACK : px >= DETAIL_PX) ? 2 : 1;
}

// Show or hide decisions that take effect only once held for 300 ms; the first decision for a
// key takes effect at once.
export class Hysteresis {
  private state = new Map<string, { shown: boolean; want: boolean; since: number }>();
  constructor(private readonly holdMs = 300) {}

  decide(key: string, want: boolean, now: number): boolean {
    const s = this.state.get(key);
    if (!s) {
      this.state.set(key, { shown: want, want, since: now });
      return want;
    }
    if (want === s.shown) {
      s.want = want;
      return s.shown;
    }
    if (s.want !== want) (s.want = want), (s.since = now);
    if (now - s.since >= this.holdMs) s.shown = want;
    return s.shown;
  }

  clear(): void {
    this.state.clear();
  }
}
