// Car placement and GPS trust on a 2.4 km circle (600 points of 4 m, 200 km/h all round), with
// and without a traced pit lane; cars are fed as the store keeps them: {t, x, y, z} in the
// feed's frame.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { GpsTrust, tolerance } from "../../../src/track/gps";
import { buildTrackModel, type TrackModel } from "../../../src/track/model";
import { CarPlacement, blendAngle, type Sample } from "../../../src/track/placement";
import { circle, loopView, mexico } from "./shapes";

const L = 2400;
const R = L / (2 * Math.PI);
const flat = buildTrackModel(loopView(circle(L)))!;
// A lane 18 m inside the circle between 0.3 and 0.9 rad.
const laneTrace = (() => {
  const out: number[][] = [];
  const k = Math.round((0.6 * R) / 4);
  for (let i = 0; i <= k; i++) {
    const th = 0.3 + (0.6 * i) / k;
    const r = R - 18 * Math.sin((Math.PI * i) / k);
    out.push([r * Math.cos(th), r * Math.sin(th), 2000]);
  }
  return out;
})();
const withPit = buildTrackModel(loopView(circle(L)), { pitTrace: laneTrace })!;

// A fix at angle th and radius r in the feed's frame.
const at = (t: number, th: number, r = R): Sample => ({ t, x: r * Math.cos(th), y: r * Math.sin(th), z: 2000 });
// Fixes every `every` ms from t0 to t1 at kmh along the circle from angle th0.
function run(t0: number, t1: number, kmh: number, th0 = 0, every = 250, r = R): Sample[] {
  const out: Sample[] = [];
  for (let t = t0; t <= t1; t += every) out.push(at(t, th0 + ((kmh / 3.6) * ((t - t0) / 1000)) / R, r));
  return out;
}
const place = (m: TrackModel, kmh: number | null = 200) => new CarPlacement(m, () => kmh);
const lateral = (m: TrackModel, p: number[]) => {
  const i = m.nearest(p[0], p[2]);
  return (p[0] - m.pts[i * 3]) * m.dir[i * 2 + 1] - (p[2] - m.pts[i * 3 + 2]) * m.dir[i * 2];
};

describe("GPS trust", () => {
  it.each([
    [250, 80],
    [400, (0.8 * 400) / 3.6],
    [20, 80],
  ])("the tolerance at %i km/h is %f m", (kmh, m) => expect(tolerance(kmh)).toBeCloseTo(m, 6));

  it("a car frozen at 250 km/h is flagged once its run is 80 m ahead, for at least 1 s", () => {
    const g = new GpsTrust();
    const v = 250 / 3.6;
    let d = 0;
    for (let t = 0; t <= 20000; t += 250) g.fix("1", t, (d = (v * t) / 1000), 250, false);
    const frozen = d;
    const seen: number[] = [];
    for (let t = 20250; t <= 26000; t += 250) {
      g.fix("1", t, frozen, 250, false);
      if (g.doubt("1", t)) seen.push(t);
    }
    expect(seen.length).toBeGreaterThan(0);
    const sp = g.doubt("1", seen[0])!;
    // not before the run is 80 m past the frozen fix; shown once the spell is 1 s old
    expect((v * (sp.from - 20000)) / 1000).toBeGreaterThan(80);
    expect(seen[0] - sp.from).toBeGreaterThanOrEqual(1000);
    // fixes moving again: the spell ends and is still covered for 1.5 s after its end
    for (let t = 26250; t <= 30000; t += 250) g.fix("1", t, frozen + (v * (t - 20000)) / 1000, 250, false);
    expect(g.spells("1").length).toBe(1);
    const end = g.spells("1")[0].to;
    expect(g.doubt("1", end + 1400)).not.toBeNull();
    expect(g.doubt("1", end + 1600)).toBeNull();
  });

  it.each([
    ["at 20 km/h", 20, false],
    ["with the pit flag", 250, true],
  ])("a frozen car %s is never flagged", (_, kmh, pit) => {
    const g = new GpsTrust();
    for (let t = 0; t <= 60000; t += 250) {
      g.fix("1", t, t < 10000 ? ((kmh / 3.6) * t) / 1000 : (kmh / 3.6) * 10, kmh, pit);
      expect(g.doubt("1", t)).toBeNull();
    }
  });

  it("late, repeated or bad samples are ignored without a throw", () => {
    const g = new GpsTrust();
    g.fix("1", 1000, 10, 200, false);
    g.fix("1", 900, 5000, 200, false);
    g.fix("1", Number.NaN, 5000, 200, false);
    g.fix("1", 1250, Number.NaN, 200, false);
    expect(g.doubt("1", 1250)).toBeNull();
    expect(g.doubt("nobody", 1250)).toBeNull();
  });
});

describe("placement", () => {
  it("a car at the reference pace is placed on the racing line, moving on, pace about 1", () => {
    const p = place(flat);
    const fixes = run(0, 20000, 200);
    const out = [0, 0, 0];
    let prev = -Infinity;
    for (let t = 1000; t <= 19000; t += 16) {
      expect(p.at("1", fixes, t, out)).toBe(true);
      const s = p.where("1");
      expect(s).toBeGreaterThanOrEqual(prev);
      prev = s;
      expect(lateral(flat, out)).toBeCloseTo(p.across(flat.line, s), 1);
    }
    expect(p.paceOf("1")).toBeCloseTo(1, 1);
    // 19 s at 200 km/h along the circle, in points
    expect(p.where("1")).toBeCloseTo(((200 / 3.6) * 19) / flat.step, -0.5);
  });

  it.each([
    ["straddling t evenly move", 14000, true],
    ["all before t do not move", 10250, false],
  ])("fixes %s the stored pace", (_, upto, moves) => {
    const p = place(flat);
    const out = [0, 0, 0];
    const slow = run(0, 10000, 200);
    // from 10 s on the car runs at 300 km/h
    const fast = run(10250, 14000, 300, ((200 / 3.6) * 10 + (300 / 3.6) * 0.25) / R);
    const fixes = [...slow, ...fast].filter((f) => f.t <= upto);
    for (let t = 1000; t <= 10000; t += 100) p.at("1", slow, t, out);
    const before = p.paceOf("1");
    p.at("1", fixes, 12000, out);
    expect(Math.abs(p.paceOf("1") - before) > 0.05).toBe(moves);
  });

  // At 50× the store holds a minute of fixes beyond the display time, while the car data that
  // has arrived and the timing screen's pit flag reach only a few seconds past it.
  it.each([
    ["car data arrives 8 s ahead of the display time", false],
    ["the timing screen had the car in the pit until 10 s", true],
  ])("a freeze 50 s ahead is judged when the display nears it: %s", (_, pitFirst) => {
    let shown = 0;
    const v = 250 / 3.6;
    const p = new CarPlacement(flat, (_d, t) => (t <= shown + 8000 ? 250 : null));
    // 250 km/h round the circle, the fixes from 50 s to 55 s held at the one of 50 s
    const fixes = run(0, 70000, 250).map((f) => (f.t > 50000 && f.t <= 55000 ? { ...f, ...at(f.t, (v * 50) / R) } : f));
    const out = [0, 0, 0];
    let flagged = false;
    for (shown = 0; shown <= 58000; shown += 100) {
      p.at("1", fixes, shown, out, pitFirst && shown < 10000);
      if (p.trust.doubt("1", shown)) flagged = true;
    }
    expect(flagged).toBe(true);
    const sp = p.trust.spells("1");
    expect(sp.length).toBe(1);
    expect(sp[0].from).toBeGreaterThan(51000);
  });

  it.each([
    ["at 25 km/h, 300 ms later, is dropped", 25, 300, false],
    ["at 15 km/h, 300 ms later, is kept", 15, 300, true],
    ["without a speed, 1,200 ms later, is kept", null, 1200, true],
    ["without a speed, 800 ms later, is dropped", null, 800, false],
  ])("a repeat of the last fix %s", (_, kmh, later, kept) => {
    const p = place(flat, kmh);
    const out = [0, 0, 0];
    const fixes = run(0, 3000, 25, 0, 250);
    p.at("1", fixes, 3000, out);
    const n = p.fixCount("1");
    fixes.push({ ...fixes.at(-1)!, t: 3000 + later });
    p.at("1", fixes, 3000 + later, out);
    expect(p.fixCount("1")).toBe(kept ? n + 1 : n);
  });

  it("a car with the pit flag and no traced lane blends onto the side lane over 1.4 s, on the side cars were seen leaving", () => {
    const p = place(flat);
    const out = [0, 0, 0];
    const half = flat.width / 2;
    // car 2 leaves the road to the right (negative offset) with the pit flag: the pits are there
    const right = run(0, 6000, 60, 1, 250, R + half + 6);
    for (let t = 2000; t <= 6000; t += 100) p.at("2", right, t, out, true);
    expect(p.pitSide).toBeLessThan(0);
    // car 1 only has the flag, on the road: it goes to that side
    const fixes = run(0, 30000, 60);
    for (let t = 2000; t < 10000; t += 100) p.at("1", fixes, t, out);
    expect(p.pitted("1")).toBe(false);
    const seen: [number, boolean][] = [];
    for (let t = 10000; t <= 12000; t += 100) {
      p.at("1", fixes, t, out, true);
      seen.push([t, p.pitted("1")]);
    }
    // the blend passes half-way 0.7 s in, and is full at 1.4 s
    expect(seen.find(([, v]) => v)![0]).toBeCloseTo(10700, -2.5);
    expect(lateral(flat, out)).toBeCloseTo(-(half + 2.5), 1);
    expect(p.clock("1")).toEqual({ out: Number.NaN });
    // the flag clears: the marker shows the time of leaving, then goes 15 s later
    let left = Number.NaN;
    for (let t = 12100; t <= 29000; t += 100) {
      p.at("1", fixes, t, out, false);
      const c = p.clock("1");
      if (Number.isNaN(left) && c && Number.isFinite(c.out)) left = c.out;
      if (t < left + 15000) expect(c).not.toBeNull();
      else if (t >= left + 15000) expect(c).toBeNull();
    }
    expect(left).toBeCloseTo(12800, -2.5);
  });

  it.each([
    ["20 m off the road stays on it", 20, false],
    ["35 m off the road goes to the side lane", 35, true],
  ])("with a traced lane, a car with the pit flag %s (the 25 m rule)", (_, off, side) => {
    const p = place(withPit);
    const out = [0, 0, 0];
    // far from the lane (which lies between 0.3 and 0.9 rad), outside the circle
    const fixes = run(0, 12000, 60, 3, 250, R + withPit.width / 2 + off);
    for (let t = 2000; t <= 10000; t += 100) p.at("1", fixes, t, out, true);
    expect(p.pitted("1")).toBe(side);
  });

  it("a car driving the traced lane blends onto it over 1.4 s and shows the lane's attitude", () => {
    const p = place(withPit, 60);
    const out = [0, 0, 0];
    const pit = withPit.pit!;
    // along the lane at 60 km/h, its fixes taken from the lane itself, then on along the track
    const fixes: Sample[] = [];
    const v = 60 / 3.6;
    for (let t = 0, u = 0; u <= pit.length; t += 250, u += v / 4) {
      const a = pit.at(u);
      fixes.push({ t, x: a.x + 0, y: -a.z + 0, z: 2000 });
    }
    // the local frame is centred on the circle, so feed x = local x and feed y = −local z
    let opened = Number.NaN;
    let full = Number.NaN;
    for (let t = 0; t <= fixes.at(-1)!.t; t += 50) {
      p.at("1", fixes, t, out, true);
      if (Number.isNaN(opened) && p.pitted("1")) opened = t;
      const near = pit.near(out[0], out[2]);
      if (Number.isNaN(full) && !Number.isNaN(opened) && Math.abs(near.e) < 0.05) full = t;
    }
    expect(Number.isFinite(opened)).toBe(true);
    expect(full - opened).toBeLessThan(1400);
    expect(p.attitude("1")).not.toBeNull();
  });

  // Car 5's second visit of the 2025 Mexico City Qualifying (a real-engine capture): into the
  // lane, 55 s waiting at its exit 7.6 m off the traced lane (whose end is eased onto the racing
  // line), out again; the feed's own in-pit spell. A full-speed replay passes on a timing screen
  // only every few minutes: one had it in the pit only from 10 s into the wait on.
  const wait = JSON.parse(readFileSync(join(__dirname, "..", "..", "fixtures", "pit-wait-mexico-2025-q.json"), "utf8"));
  const waitFixes: Sample[] = wait.positions.map(([t, x, y, z]: number[]) => ({ t: wait.t0 + t, x, y, z }));
  const waitKmh = (_d: string, t: number) => {
    let v: number | null = null;
    for (const [at, kmh] of wait.speeds as number[][]) if (wait.t0 + at <= t && t - wait.t0 - at <= 3000) v = kmh;
    return v;
  };
  const [pitIn, pitOut] = (wait.pit as number[]).map((t) => wait.t0 + t);
  const screen = wait.t0 + wait.fullSpeedScreen;
  // A car standing still 10 m inside the circle at 0.6 rad, 8 m off the traced lane's line.
  const mex = buildTrackModel(mexico())!;
  const midway: Sample[] = Array.from({ length: 81 }, (_, i) => at(i * 250, 0.6, R - 10));
  // name, model, fixes, speeds, the flag from and until, a time it must show in the lane, and
  // whether the car standing still may cross from the road to the lane at once (no gap there)
  const cases: [string, TrackModel, Sample[], (d: string, t: number) => number | null, number, number, number, boolean][] = [
    ["with the feed's own pit flag", mex, waitFixes, waitKmh, pitIn, pitOut, screen + 3000, false],
    ["with the flag 10 s late, as a screen every 10 s of feed has it", mex, waitFixes, waitKmh, pitIn + 10000, pitOut + 10000, screen + 3000, false],
    ["with the flag only from 10 s into the wait, as a full-speed replay had it", mex, waitFixes, waitKmh, screen, Infinity, screen + 3000, false],
    ["with the flag dropped while it waits", mex, waitFixes, waitKmh, pitIn, screen, Number.NaN, false],
    ["without the flag", mex, waitFixes, waitKmh, Infinity, Infinity, Number.NaN, false],
    ["standing midway in a lane 18 m off the road, the flag coming after 8 s", withPit, midway, () => 0, 8000, Infinity, 15000, true],
  ];
  it.each(cases)("a car found in the pit lane only as it waits there stays on the road or the lane: %s", (_, m, fixes, kmh, from, to, pittedAt, leaps) => {
    const p = new CarPlacement(m, kmh);
    const out = [0, 0, 0];
    const pit = m.pit!;
    const off: string[] = [];
    let pitted: boolean | null = null;
    let prev: number[] | null = null;
    let leap = 0;
    for (let t = fixes[0].t + 2000; t <= fixes.at(-1)!.t; t += 50) {
      const flag = t >= from && t < to;
      if (!p.at("5", fixes, t, out, flag)) continue;
      const i = m.nearest(out[0], out[2]);
      const road = Math.hypot(out[0] - m.pts[i * 3], out[2] - m.pts[i * 3 + 2]) - m.width / 2;
      const lane = Math.abs(pit.near(out[0], out[2]).e);
      if (road > 1 && lane > 3) off.push(`${t - fixes[0].t}: ${road.toFixed(1)} m off the road, ${lane.toFixed(1)} m off the lane`);
      if (pitted === null && t >= pittedAt) pitted = p.pitted("5");
      if (prev && kmh("5", t) === 0) leap = Math.max(leap, Math.hypot(out[0] - prev[0], out[2] - prev[2]));
      prev = [...out];
    }
    expect(off).toEqual([]);
    // standing still, it moves between 50 ms frames no faster than a blend onto the lane
    if (!leaps) expect(leap).toBeLessThan(1);
    // and where it had the flag while waiting, it is shown in the lane
    if (Number.isFinite(pittedAt)) expect(pitted).toBe(true);
  });

  it.each([
    [3.0, -3.0, 0.5, Math.PI],
    [-3.0, 3.0, 0.5, -Math.PI],
    [0.2, -0.2, 0.5, 0],
    [Math.PI - 0.1, -Math.PI + 0.1, 1, -Math.PI + 0.1],
  ])("attitude turns from %f toward %f the shorter way round (%f → %f)", (a, b, w, want) => {
    const got = blendAngle(a, b, w);
    expect(Math.cos(got)).toBeCloseTo(Math.cos(want), 6);
    expect(Math.sin(got)).toBeCloseTo(Math.sin(want), 6);
    expect(Math.abs(got - a)).toBeLessThanOrEqual(Math.PI * w + 1e-9);
  });

  it("bad input: NaN fixes, a fix 10 km away, time going backwards, no time — the car held or hidden, never off the road", () => {
    const p = place(flat);
    const out = [0, 0, 0];
    expect(p.at("1", [], 1000, out)).toBe(false);
    const fixes = run(0, 5000, 200);
    fixes.splice(10, 0, { t: 2600, x: Number.NaN, y: 1, z: 0 }, { t: 2610, x: 10000, y: 10000, z: 0 }, { t: 2620, x: 0, y: 0, z: 0 });
    const check = (t: number) => {
      if (p.at("1", fixes, t, out)) expect(Math.abs(lateral(flat, out))).toBeLessThanOrEqual(flat.width / 2);
    };
    for (let t = 500; t <= 5000; t += 50) check(t);
    expect(p.at("1", fixes, Number.NaN, out)).toBe(false);
    check(1000); // back in time
    check(-1e12);
    expect(p.at("nobody", [{ t: 1, x: Number.NaN, y: 0, z: 0 }], 1, out)).toBe(false);
    expect(p.attitude("nobody")).toBeNull();
    expect(Number.isNaN(p.where("nobody"))).toBe(true);
  });
});
