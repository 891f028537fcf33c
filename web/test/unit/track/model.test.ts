// The track model on the real Mexico City reference lap and on loops of known shape.
import { describe, expect, it } from "vitest";
import { assemble, buildTrackModel, buildTrackModelAsync, dataOf, isHilly, type TrackModel } from "../../../src/track/model";
import { widthOf } from "../../../src/track/widths";
import { circle, loopView, mexico, rng, stadium } from "./shapes";

const brute = (m: TrackModel, x: number, z: number) => {
  let best = 0, bd = Infinity;
  for (let i = 0; i < m.n; i++) {
    const d = (m.pts[i * 3] - x) ** 2 + (m.pts[i * 3 + 2] - z) ** 2;
    if (d < bd) (bd = d), (best = i);
  }
  return best;
};

describe("centreline", () => {
  it.each([
    [5000, 1250],
    [600, 200],
    [2400, 600],
  ])("a %i m lap gives %i points", (length, n) => {
    const m = buildTrackModel(loopView(circle(length)))!;
    expect(m.n).toBe(n);
    expect(m.step * m.n).toBeCloseTo(length, -1);
  });

  it("the Mexico City lap keeps its length and its speeds", () => {
    const view = mexico();
    const m = buildTrackModel(view)!;
    // N comes from the curve before smoothing, a few metres longer than the smoothed lap
    expect(Math.abs(m.n - (m.step * m.n) / 4)).toBeLessThan(4);
    expect(Math.abs(m.n * m.step - 4239.7) / 4239.7).toBeLessThan(0.02);
    // the pole lap's top speed on the main straight, its slowest in the stadium section
    expect(Math.max(...m.speed)).toBeCloseTo(Math.max(...view.points.map((p: number[]) => p[3])), -1);
    expect(Math.min(...m.speed)).toBeGreaterThan(50);
    expect(m.width).toBe(11.6);
  });

  it.each([
    [15, true],
    [14.9, false],
  ])("a view whose heights span %f m is hilly: %s (before the threefold exaggeration)", (span, hilly) => {
    const v = loopView(circle(2400));
    v.points[30][2] += span;
    expect(isHilly(v)).toBe(hilly);
    const m = buildTrackModel(v)!;
    expect(m.hilly).toBe(hilly);
  });
});

describe("widths", () => {
  it.each([
    ["2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying", 11.6],
    ["2026/2026-10-04_Bahrain_Grand_Prix/2026-10-04_Race", 14.5],
    ["2026-10-04_Bahrain_Grand_Prix", 14.5],
    ["2025/2025-04-13_Bahrain_Grand_Prix/2025-04-13_Race", 12.9],
    ["2025/2025-01-01_Nowhere_Grand_Prix/2025-01-01_Race", 12],
    ["2025/2025-01-01_constructor/x", 12],
    [null, 12],
  ])("%s → %f m", (path, w) => expect(widthOf(path)).toBe(w));
});

describe("road edges and racing line", () => {
  it("a hairpin pulls the inside edge in to 0.6 × its radius and the edge never folds", () => {
    const m = buildTrackModel(loopView(stadium(300, 8)), { width: 20 })!;
    const { road } = m;
    const k = road.turn.length;
    let apex = 0;
    for (let i = 0; i < k; i++) if (Math.abs(road.turn[i]) > Math.abs(road.turn[apex])) apex = i;
    const radius = 1 / Math.abs(road.turn[apex]);
    expect(radius).toBeLessThan(10); // the full half-width would cross the centre of the turn
    const inner = road.turn[apex] < 0 ? road.ol : road.or;
    const edge = road.turn[apex] < 0 ? road.left : road.right;
    expect(inner[apex] / radius).toBeGreaterThan(0.55);
    expect(inner[apex] / radius).toBeLessThan(0.7);
    for (let i = 0; i < k; i++) {
      const j = (i + 1) % k;
      const along = (edge[j * 3] - edge[i * 3]) * (road.mid[j * 3] - road.mid[i * 3]) + (edge[j * 3 + 2] - edge[i * 3 + 2]) * (road.mid[j * 3 + 2] - road.mid[i * 3 + 2]);
      expect(along, `fine point ${i}`).toBeGreaterThan(0);
    }
  });

  it("the racing line stays in [lo, hi], 1.2 m inside the edges on a straight, and uses the road", () => {
    for (const [view, width] of [[mexico(), undefined], [loopView(stadium(400, 60)), 14]] as const) {
      const m = buildTrackModel(view, { width })!;
      let used = 0;
      for (let i = 0; i < m.n; i++) {
        expect(m.line[i]).toBeGreaterThanOrEqual(m.lo[i]);
        expect(m.line[i]).toBeLessThanOrEqual(m.hi[i]);
        expect(m.hi[i]).toBeLessThanOrEqual(m.width / 2 - 1.2 + 1e-9);
        expect(m.lo[i]).toBeGreaterThanOrEqual(-m.width / 2 + 1.2 - 1e-9);
        used = Math.max(used, Math.abs(m.line[i]));
      }
      expect(used).toBeGreaterThan(m.width / 2 - 1.2 - 0.5);
    }
    // on the stadium's straights the room is the full half-width less 1.2 m on both sides
    const m = buildTrackModel(loopView(stadium(400, 60)), { width: 14 })!;
    const mid = Math.round(m.n * (200 / (800 + 2 * Math.PI * 60)));
    expect([m.lo[mid], m.hi[mid]]).toEqual([expect.closeTo(-5.8, 6), expect.closeTo(5.8, 6)]);
  });
});

describe("nearest", () => {
  it("with and without a hint agrees with a search of every point", () => {
    const m = buildTrackModel(mexico())!;
    const r = rng(7);
    for (let k = 0; k < 500; k++) {
      const i = Math.floor(r() * m.n);
      const x = m.pts[i * 3] + (r() - 0.5) * 30;
      const z = m.pts[i * 3 + 2] + (r() - 0.5) * 30;
      const want = brute(m, x, z);
      expect(m.nearest(x, z)).toBe(want);
      expect(m.nearest(x, z, (want + Math.floor((r() - 0.5) * 60) + m.n) % m.n)).toBe(want);
    }
    // far away, with a useless hint: still the nearest
    expect(m.nearest(5000, 5000, 3)).toBe(brute(m, 5000, 5000));
  });
});

describe("pit lane", () => {
  const L = 2400;
  const R = L / (2 * Math.PI);
  const arc = (a: number, b: number, off: (u: number) => number) => {
    const out: number[][] = [];
    const k = Math.round(((b - a) * R) / 4);
    for (let i = 0; i <= k; i++) {
      const th = a + ((b - a) * i) / k;
      const r = R - off(i / k);
      out.push([r * Math.cos(th), r * Math.sin(th), 2000]);
    }
    return out;
  };
  const model = (trace: number[][]) => buildTrackModel(loopView(circle(L)), { pitTrace: trace });
  const bulge = (u: number) => 18 * Math.sin(Math.PI * u);
  const N = L / 4;
  const at = (th: number) => (th / (2 * Math.PI)) * N;

  it("a trace that fits joins the track on the racing line", () => {
    const m = model(arc(0.3, 0.9, bulge))!;
    expect(m.pit).not.toBeNull();
    const pit = m.pit!;
    expect(pit.from).toBeCloseTo(at(0.3), 0);
    expect(pit.span).toBeCloseTo(at(0.6), 0);
    expect(pit.length).toBeGreaterThan(0.6 * (R - 18));
    expect(pit.length).toBeLessThan(0.6 * R + 10);
    // spacing about 1 m, the middle 18 m inside the centreline
    expect(pit.step).toBeGreaterThan(0.9);
    expect(pit.step).toBeLessThan(1.1);
    const mid = pit.at(pit.length / 2);
    expect(Math.hypot(mid.x, mid.z)).toBeCloseTo(R - 18, -0.5);
    const near = pit.near(mid.x, mid.z);
    expect(near.u).toBeCloseTo(pit.length / 2, 0);
    expect(Math.abs(near.e)).toBeLessThan(0.5);
  });

  it.each([
    ["whose ends lie 40 m off", arc(0.3, 0.9, () => 40)],
    ["spanning more than half a lap", arc(0.3, 0.3 + 3.6, bulge)],
    ["of 3 points", arc(0.3, 0.9, bulge).filter((_, i) => i % 40 === 0).slice(0, 3)],
    ["with NaNs only", [[NaN, 1, 2], [NaN, 1, 2], [NaN, 1, 2], [NaN, 1, 2]]],
  ])("a trace %s gives no pit lane", (_, trace) => {
    const m = model(trace);
    expect(m).not.toBeNull();
    expect(m!.pit).toBeNull();
  });

  it("a trace that starts running backwards is trimmed to where it turns forward", () => {
    const th = [0.33, 0.32, 0.31, 0.3].map((t) => [R * Math.cos(t), R * Math.sin(t), 2000]);
    const m = model([...th, ...arc(0.3, 0.9, bulge).slice(1)])!;
    expect(m.pit!.from).toBeCloseTo(at(0.3), 0);
    expect(m.pit!.span).toBeCloseTo(at(0.6), 0);
  });

  // the lane's points, one after another, each ahead of the last along the lane's direction
  const folds = (pit: NonNullable<ReturnType<typeof model>>["pit"]) => {
    const k = pit!.pts.length / 3;
    let n = 0;
    for (let i = 1; i < k; i++) if ((pit!.pts[i * 3] - pit!.pts[i * 3 - 3]) * pit!.dir[i * 2] + (pit!.pts[i * 3 + 2] - pit!.pts[i * 3 - 1]) * pit!.dir[i * 2 + 1] <= 0) n++;
    return n;
  };
  it("a trace that steps back on itself in the middle draws a lane without folds", () => {
    const a = arc(0.3, 0.9, bulge);
    const mid = a.length >> 1;
    // two passes stitched: 4 m back, then on again
    const back = [a[mid - 1], a[mid], [(a[mid][0] + a[mid - 1][0]) / 2, (a[mid][1] + a[mid - 1][1]) / 2, 2000]];
    const m = model([...a.slice(0, mid - 1), ...back, ...a.slice(mid + 1)])!;
    expect(m.pit).not.toBeNull();
    expect(folds(m.pit)).toBe(0);
    expect(m.pit!.span).toBeCloseTo(at(0.6), 0);
  });

  it("the traced Mexico City lane joins its track", () => {
    const m = buildTrackModel(mexico())!;
    const pit = m.pit!;
    expect(pit).not.toBeNull();
    expect(pit.span).toBeLessThan(m.n / 2);
    expect(folds(pit)).toBe(0);
    for (const d of [0, pit.length]) {
      const p = pit.at(d);
      const i = m.nearest(p.x, p.z);
      expect(Math.hypot(p.x - m.pts[i * 3], p.z - m.pts[i * 3 + 2])).toBeLessThan(m.width / 2 + 20);
    }
  });
});

describe("bad views", () => {
  it.each([
    ["null", null],
    ["no points", { points: [] }],
    ["3 points", loopView(circle(600, 3))],
    ["4 points of which 2 hold NaN", { points: [[0, 0, 0, 100, 0], [NaN, 1, 0, 100, 0.2], [5, 5, 0, 100, 0.5], [1, "x", 0, 0, 0.7]] }],
    ["4 copies of one point", { points: [[1, 1, 0, 100, 0], [1, 1, 0, 100, 0.2], [1, 1, 0, 100, 0.5], [1, 1, 0, 100, 0.7]] }],
  ])("%s → no model, no exception", (_, v) => expect(buildTrackModel(v as never)).toBeNull());
  it("NaN points among good ones are left out", () => {
    const v = loopView(circle(2400));
    v.points[5] = [NaN, 0, 0, 0, 0.1];
    const m = buildTrackModel(v)!;
    expect(m.n).toBe(600);
    expect(Number.isFinite(m.pts.reduce((a, b) => a + b, 0))).toBe(true);
  });
});

describe("off the page's thread", () => {
  it("the model's data, posted as a structured clone and put back together, searches alike", async () => {
    const m = buildTrackModel(mexico())!;
    const back = assemble(structuredClone(dataOf(m)));
    const r = rng(3);
    for (let k = 0; k < 50; k++) {
      const x = (r() - 0.5) * 1200, z = (r() - 0.5) * 1200;
      expect(back.nearest(x, z)).toBe(m.nearest(x, z));
      expect(back.world(x, z, 2230)).toEqual(m.world(x, z, 2230));
      expect(back.pit!.near(x, z)).toEqual(m.pit!.near(x, z));
    }
    expect(back.pit!.at(100)).toEqual(m.pit!.at(100));
    // without workers (as here) the async build is the same build
    const a = (await buildTrackModelAsync(mexico()))!;
    expect(a.n).toBe(m.n);
    expect(Array.from(a.line)).toEqual(Array.from(m.line));
    expect(await buildTrackModelAsync({ points: [] })).toBeNull();
  });
});
