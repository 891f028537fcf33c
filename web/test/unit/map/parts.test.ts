// The trail, the chase heading, the keys, the road colours and the pop-out window's settings and
// life.
import { describe, expect, it } from "vitest";
import { buildTrackModel } from "../../../src/track/model";
import { ChaseHeading, trackHeading } from "../../../src/map/chase";
import { chequered, edgeStyle, revealed } from "../../../src/map/edges";
import { keyAction } from "../../../src/map/keys";
import { MapWindow, MAP_WINDOW_KEY, readMapWindow, writeMapWindow, type WindowEnv } from "../../../src/map/mapWindow";
import { roadColours, roadStatusOf, VSC_BLOCK, type Rgb } from "../../../src/map/roadColour";
import { Trail, trailLimit } from "../../../src/map/trail";
import { circle, loopView } from "../track/shapes";

describe("trail", () => {
  it.each([
    [5000, 1000],
    [4239.7, 847],
    [20000, 1999],
  ])("the point limit of a %f m lap is %i", (lap, n) => expect(trailLimit(lap)).toBe(n));

  const road = (s: number, out: number[]) => ((out[0] = s), (out[1] = 0), (out[2] = 0));
  it("points 2 m apart, gaps filled along the racing line, 15 s kept, at most the limit", () => {
    const tr = new Trail(1000, 1, road);
    expect(tr.limit).toBe(200);
    tr.add(0, 0, 0, 0, 0);
    tr.add(50, 1, 1, 0, 0); // under 2 m: not kept
    expect(tr.points.length).toBe(1);
    tr.add(100, 10, 10, 0, 0); // 10 m on: 4 points filled between
    expect(tr.points.map((p) => p.s)).toEqual([0, 2, 4, 6, 8, 10]);
    for (let t = 200, s = 12; t <= 40000; t += 100, s += 2) tr.add(t, s, s, 0, 0);
    expect(tr.points.length).toBeLessThanOrEqual(200);
    expect(tr.points[0].t).toBeGreaterThanOrEqual(40000 - 15000);
  });

  it.each([
    ["ahead beyond 60 m + 110 m/s", 1000, 60 + 110 + 1, true],
    ["ahead within it", 1000, 60 + 110 - 1, false],
    ["back beyond 60 m", 0, -61, true],
    ["back in time", -10, 5, true],
  ])("a jump %s clears it: %s", (_, dt, ds, clears) => {
    const tr = new Trail(5000, 1, road);
    for (let t = 0, s = 100; t <= 1000; t += 100, s += 8) tr.add(t, s, s, 0, 0);
    const before = tr.points.length;
    const last = tr.points.at(-1)!;
    tr.add(last.t + (dt as number), last.s + (ds as number), 0, 0, 0);
    expect(tr.points.length < before).toBe(clears);
  });
});

describe("chase heading", () => {
  const m = buildTrackModel(loopView(circle(2400)))!;
  it("at 1× it turns with the track; at 10× it keeps the preset's azimuth", () => {
    for (const [pace, turns] of [[1, true], [10, false]] as const) {
      const h = new ChaseHeading();
      const seen: number[] = [];
      for (let s = 0; s < m.n / 2; s += 2) seen.push(h.update(trackHeading(m, s), 0.3, pace, 100));
      const spread = Math.max(...seen.map((a) => Math.abs(Math.atan2(Math.sin(a - seen[0]), Math.cos(a - seen[0])))));
      if (turns) expect(spread).toBeGreaterThan(1);
      else expect(seen.every((a) => a === 0.3)).toBe(true);
    }
  });
});

describe("keys", () => {
  it.each([
    ["+", { zoom: 1 / 1.6 }],
    ["=", { zoom: 1 / 1.6 }],
    ["−", { zoom: 1.6 }],
    ["_", { zoom: 1.6 }],
    ["ArrowLeft", { pan: [-80, 0] }],
    ["ArrowDown", { pan: [0, 80] }],
    ["0", { reset: true }],
    ["x", null],
  ])("%s", (key, want) => expect(keyAction(key)).toEqual(want));
});

describe("road colours", () => {
  const road: Rgb = [0.1, 0.1, 0.1], yellow: Rgb = [1, 0.8, 0], critical: Rgb = [0.9, 0.2, 0.2];
  const colours = (control: unknown, spans: Record<number, [number, number]> = {}) => {
    const out = new Float32Array(400 * 3);
    roadColours(400, (i) => i / 400, roadStatusOf(control, (k) => spans[k] ?? null), { road, yellow, critical }, out);
    return (i: number) => [out[i * 3], out[i * 3 + 1], out[i * 3 + 2]];
  };
  const toward = (c: number[], to: Rgb) => (c[0] - road[0]) / (to[0] - road[0]);
  it("a red flag 80 % toward the critical colour, a safety car 70 % toward yellow, all road", () => {
    const red = colours({ status: "red" });
    const sc = colours({ status: "sc" });
    for (const i of [0, 133, 399]) {
      expect(toward(red(i), critical)).toBeCloseTo(0.8, 5);
      expect(toward(sc(i), yellow)).toBeCloseTo(0.7, 5);
    }
  });
  it("a VSC alternates blocks of 40 samples plain and 70 % yellow", () => {
    const vsc = colours({ status: "vsc" });
    for (let i = 0; i < 400; i++) expect(toward(vsc(i), yellow)).toBeCloseTo(Math.floor(i / VSC_BLOCK) % 2 ? 0.7 : 0, 5);
  });
  it("a yellow in marshal sector 7 tints only its span 65 %, a double yellow 90 %; a span across the line wraps", () => {
    const spans = { 7: [0.5, 0.6] as [number, number], 1: [0.95, 0.05] as [number, number] };
    for (const [double, f] of [[false, 0.65], [true, 0.9]] as const) {
      const c = colours({ status: "yellow", yellow: [{ sector: 7, double }] }, spans);
      expect(toward(c(220), yellow)).toBeCloseTo(f, 5);
      expect(toward(c(199), yellow)).toBeCloseTo(0, 5);
      expect(toward(c(240), yellow)).toBeCloseTo(0, 5);
    }
    const wrap = colours({ status: "yellow", yellow: [{ sector: 1 }] }, spans);
    expect(toward(wrap(399), yellow)).toBeCloseTo(0.65, 5);
    expect(toward(wrap(10), yellow)).toBeCloseTo(0.65, 5);
    expect(toward(wrap(30), yellow)).toBeCloseTo(0, 5);
  });
});

describe("the pop-out window", () => {
  it.each([
    [null, { top: false, spaces: false }],
    ["not json", { top: false, spaces: false }],
    ['{"top":true}', { top: true, spaces: false }],
    ['{"top":true,"spaces":true}', { top: true, spaces: true }],
  ])("the stored %s reads as %o", (stored, want) => expect(readMapWindow({ getItem: () => stored })).toEqual(want));

  it("writes what it reads", () => {
    const kept = new Map<string, string>();
    writeMapWindow({ setItem: (k, v) => kept.set(k, v) }, { top: true, spaces: false });
    expect(readMapWindow({ getItem: (k) => kept.get(k) ?? null })).toEqual({ top: true, spaces: false });
    expect([...kept.keys()]).toEqual([MAP_WINDOW_KEY]);
  });

  // a fake window: a document of its own, closed when told
  function env() {
    const opened: { win: any }[] = [];
    let tick: (() => void) | null = null;
    const mkDoc = () => {
      const els: any[] = [];
      const el = (tag: string): any => ({ tag, id: "", style: {}, attrs: {} as Record<string, string>, children: [] as any[], setAttribute(n: string, v: string) { this.attrs[n] = v; }, appendChild(c: any) { this.children.push(c); els.push(c); }, remove() {}, cloneNode() { return el(tag); } });
      return { title: "", documentElement: { ...el("html"), attributes: [] }, head: { ...el("head"), querySelectorAll: () => [] }, body: el("body"), createElement: el, getElementById: (id: string) => els.find((e) => e.id === id) ?? null };
    };
    const e: WindowEnv = {
      open: () => {
        const win = { closed: false, document: mkDoc(), focus() {}, close() { this.closed = true; } };
        opened.push({ win });
        return win as unknown as Window;
      },
      every: (_ms, fn) => ((tick = fn), () => (tick = null)),
      document: mkDoc() as unknown as Document,
      onUnload: () => () => {},
    };
    return { e, opened, tick: () => tick?.() };
  }

  it("opening twice leaves one window titled \"Track map\"; closing it docks the map at the next check", () => {
    const { e, opened, tick } = env();
    let docked = 0;
    const w = new MapWindow(e, () => docked++);
    const root = w.show();
    expect(w.show()).toBe(root);
    expect(opened.length).toBe(1);
    expect(opened[0].win.document.title).toBe("Track map");
    tick();
    expect(docked).toBe(0);
    opened[0].win.closed = true;
    tick();
    expect(docked).toBe(1);
    expect(w.open).toBeNull();
  });
});

describe("edge lines and the start line by zoom", () => {
  it.each([
    [40, 1, 0],
    [8, 1, 0],
    [5.5, 1.3, 0.275],
    [3, 1.6, 0.55],
    [0.5, 1.6, 0.55],
    [Number.NaN, 1, 0],
  ])("a road %f px wide: edges %f px, %f of the way to the ink", (px, width, ink) => {
    const s = edgeStyle(px);
    expect(s.width).toBeCloseTo(width, 9);
    expect(s.ink).toBeCloseTo(ink, 9);
  });

  it.each([
    [0.1, true],
    [0.5, true],
    [0.5001, false],
    [4, false],
  ])("one pixel over %f m: chequered %s", (m, want) => expect(chequered(m)).toBe(want));
});

describe("the road's reveal", () => {
  it.each([
    [0, false, 0],
    [350, false, 1 - 0.75 ** 4],
    [700, false, 1 - 0.5 ** 4],
    [1400, false, 1],
    [5000, false, 1],
    [-10, false, 0],
    [0, true, 1],
  ])("%f ms in (reduced motion %s): %f drawn", (ms, reduced, want) => expect(revealed(ms, reduced)).toBeCloseTo(want, 9));
});
