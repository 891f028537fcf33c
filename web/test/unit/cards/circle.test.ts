// The circle card's model: one turn of the ring, the time fraction, the ring entries, the rejoin
// projection, the gap labels, the label set over time and the three layouts.
import { describe, expect, it } from "vitest";
import { Series } from "../../../src/live/series";
import { clampToArc, GHOST_AFTER_MS, laneSpan, StopGhost, LabelSet, turnMarks, gapLabel, greenLaps, lossUnder, pitLossOf, referenceLap, rejoinAt, relax, ringEntries, ringLayout, RingTrack, timeFraction, type CarInput, type Entry } from "../../../src/cards/circle";
import type { Lap } from "../../../src/live/laps";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pitLanes } from "../../../data/pitLanes";
import { leaderOf } from "../../../src/cards/ring";

const lap = (driver: string, n: number, o: Partial<Lap> = {}): Lap => ({
  run: 1, path: null, driver, lap: n, t_start: null, t_end: null, lap_time: 90, s1: null, s2: null, s3: null, pit_in: false, pit_out: false,
  compound: null, tyre_new: null, part: null, position: null, gap_leader_s: null, gap_leader_laps: null, interval_s: null, interval_laps: null,
  speed_st: null, personal_best: null, overall_best: null, deleted: false, ...o,
});
const car = (c: string, o: Partial<CarInput> = {}): CarInput => ({ car: c, retired: false, out: false, inPit: false, lap: null, point: null, trackGap: null, cleanGap: null, ...o });

describe("one turn of the ring", () => {
  it("averages the leader's last five green laps within 7 % of its best", () => {
    const laps = [lap("1", 1, { lap_time: 100 }), ...[2, 3, 4, 5, 6, 7, 8].map((n) => lap("1", n, { lap_time: 80 + n })), lap("1", 9, { lap_time: 95 }), lap("1", 10, { lap_time: 81, pit_in: true })];
    // laps 2–8 are 82…88; 95 is beyond 82 × 1.07; lap 8 is under a safety car
    const r = referenceLap(laps, greenLaps([{ kind: "sc", from_lap: 8, to_lap: 8 }]), 77);
    expect(r).toEqual({ j: (83 + 84 + 85 + 86 + 87) / 5, n: 5 });
  });
  it.each([
    [77, 77],
    [30, 90],
    [null, 90],
  ])("without green laps: the outline's lap %s → %s", (outline, j) => expect(referenceLap([lap("1", 1)], () => true, outline).j).toBe(j));

  it.each([
    // the car that last crossed the line in P1, whatever order the timing screen lists
    ["the latest P1", [car("1", { lap: lap("1", 9, { position: 1 }) }), car("4", { lap: lap("4", 10, { position: 1 }) }), car("16", { lap: lap("16", 10, { position: 2 }) })], "4"],
    ["a retired car left out", [car("1", { lap: lap("1", 9, { position: 1 }) }), car("4", { lap: lap("4", 10, { position: 1 }), retired: true })], "1"],
    ["no positions", [car("1", { lap: lap("1", 9) }), car("4")], null],
  ])("the leader by the laps: %s", (_, cars, want) => expect(leaderOf(cars as CarInput[])).toBe(want));

  it("pit losses by meeting, under VSC and safety car", () => {
    expect(pitLossOf("2025/2025-05-04_Miami_Grand_Prix/2025-05-04_Race")).toBe(21.41);
    expect(pitLossOf("2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-26_Race")).toBe(23.99);
    expect(lossUnder(22, "sc")).toBeCloseTo(9.9, 12);
    expect(lossUnder(22, "vsc")).toBeCloseTo(13.2, 12);
  });
});

describe("the time fraction of the lap", () => {
  it("fewer than 20 outline points: the lap fraction as it is", () => {
    const pts = Array.from({ length: 19 }, (_, i) => [0, 0, 0, i === 0 ? 100 : 300, i / 19]);
    const f = timeFraction(pts);
    for (const x of [0, 0.1, 0.37, 0.99]) expect(f(x)).toBe(x);
  });
  it.each([0, 0.0041, 0.05])("at one speed the time fraction is the lap fraction, the outline's first point at %f", (first) => {
    const pts = Array.from({ length: 40 }, (_, i) => [0, 0, 0, 250, first + (i / 40) * (1 - first)]);
    const f = timeFraction(pts);
    for (const x of [0, first / 2, first, 0.3, 0.999]) expect(f(x)).toBeCloseTo(x, 12);
  });
  it("slow half of the lap takes the larger share of its time; speeds filled forward and floored at 40 km/h", () => {
    // first half at 100 km/h, second at 300: the first half takes 3/4 of the time
    const n = 40;
    const pts = Array.from({ length: n }, (_, i) => [0, 0, 0, i < n / 2 ? 100 : 300, i / n]);
    const f = timeFraction(pts);
    expect(f(0)).toBeCloseTo(0, 9);
    expect(f(0.5)).toBeGreaterThan(0.7);
    expect(f(0.5)).toBeLessThan(0.76);
    expect(f(1 - 1e-12)).toBeCloseTo(1, 6);
    // missing speeds take the previous; a 0 km/h stretch counts at 40
    const holes = Array.from({ length: n }, (_, i) => [0, 0, 0, i % 2 === 0 ? 200 : Number.NaN, i / n]);
    const g = timeFraction(holes);
    expect(g(0.25)).toBeCloseTo(0.25, 9);
  });
});

describe("ring entries", () => {
  it("chains gaps down the running order and leaves out cars more than 3 laps behind or retired", () => {
    const j = 90;
    const cars = [
      car("1", { lap: lap("1", 20, { position: 1 }) }),
      car("2", { lap: lap("2", 20, { position: 2, gap_leader_s: 4 }) }),
      car("3", { lap: lap("3", 20, { position: 3, interval_s: 1.5 }) }),
      car("4", { lap: lap("4", 19, { position: 4, interval_s: 2, interval_laps: 1 }) }),
      car("5", { lap: lap("5", 16, { position: 5, gap_leader_s: 1 }) }),
      car("6", { lap: lap("6", 20, { position: 6 }), retired: true }),
    ];
    expect(ringEntries(cars, 20, j).map((e) => [e.car, e.g])).toEqual([["1", 0], ["2", 4], ["3", 5.5], ["4", 97.5]]);
  });
  it("takes the last gap-line point near the front (or any for a car in the pit), and the pit car's entry gap", () => {
    const cars = [
      car("1", { lap: lap("1", 5, { position: 1 }), point: [10.0, 0] }),
      car("2", { lap: lap("2", 5, { position: 2, gap_leader_s: 3 }), point: [9.97, 3.4] }),
      // stale point: the lap data's gap instead
      car("3", { lap: lap("3", 5, { position: 3, gap_leader_s: 8 }), point: [9.5, 6] }),
      car("4", { lap: lap("4", 5, { position: 4, gap_leader_s: 30 }), point: [9.0, 40], inPit: true, trackGap: 12 }),
      car("5", { lap: lap("5", 5, { position: 5, gap_leader_s: 50 }), out: true, cleanGap: { s: 20, laps: 1 } }),
    ];
    expect(ringEntries(cars, 5, 90)).toEqual([
      { car: "1", g: 0, pit: false, entry: null },
      { car: "2", g: 3.4, pit: false, entry: null },
      { car: "3", g: 8, pit: false, entry: null },
      { car: "4", g: 40, pit: true, entry: 12 },
      { car: "5", g: 50, pit: true, entry: 110 },
    ]);
  });
});

describe("rejoinAt", () => {
  const field: Entry[] = [0, 5, 10, 15, 19.9, 20, 25, 32, 32.1, 40].map((g, i) => ({ car: "c" + i, g, pit: false, entry: null }));
  it.each([
    // picked c2 at 10 s: a 22 s loss puts it at 32 s, so cars up to 32 s are ahead
    ["green", 22, 8, "c7", "c8"],
    // under a safety car the loss is 9.9 s: only cars up to 19.9 s
    ["safety car", lossUnder(22, "sc"), 5, "c4", "c5"],
  ])("under %s (loss %f) it rejoins P%i behind %s, ahead of %s", (_, loss, place, ahead, behind) => {
    const r = rejoinAt(field, "c2", loss as number)!;
    expect([r.place, r.ahead, r.behind]).toEqual([place, ahead, behind]);
  });
  it("a car in the pit counts at max(its gap, entry gap + loss)", () => {
    const e: Entry[] = [
      { car: "a", g: 0, pit: false, entry: null },
      { car: "p", g: 4, pit: true, entry: 5 },
      { car: "b", g: 20, pit: false, entry: null },
    ];
    // p counts at 5 + 22 = 27, beyond a's projected 22: a rejoins ahead of it
    expect(rejoinAt(e, "a", 22)).toMatchObject({ place: 2, ahead: "b", behind: "p" });
    // with its gap already beyond entry + loss, the gap holds
    expect(rejoinAt([...e.slice(0, 1), { car: "p", g: 30, pit: true, entry: 1 }], "a", 22)).toMatchObject({ place: 1, behind: "p" });
    expect(rejoinAt(e, "zz", 22)).toBeNull();
  });
});

describe("gap labels", () => {
  it.each([
    [144, 90, false, "1L +54.0"],
    [0, 90, true, "Leader"],
    [12.345, 90, false, "+12.3"],
    [180, 90, false, "2L +0.0"],
    [89.99, 90, false, "+90.0"],
  ])("gap %f at j %f (leader %s) → %s", (g, j, leader, text) => expect(gapLabel(g, j, leader)).toBe(text));
});

describe("layout at three card sizes", () => {
  it.each([
    [900, 500, "beside"],
    [420, 800, "above"],
    [360, 300, "alone"],
    [200, 160, "alone"],
  ])("%i × %i: %s", (w, h, mode) => expect(ringLayout(w, h).mode).toBe(mode));
  it("the small form below 90 px keeps at least 36 px", () => {
    const l = ringLayout(140, 140);
    expect(l.small).toBe(true);
    expect(l.r).toBe(36);
  });
});

describe("positions on the ring", () => {
  it("a car moving steadily is fitted where it is, across the line, repeats skipped", () => {
    const t = new RingTrack();
    for (let k = 0; k <= 20; k++) t.push("a", k * 250, (0.9 + k * 0.01) % 1);
    t.push("a", 5001, 0.1);
    const at = t.at("a", 2500, false)!;
    expect(Math.min(at, 1 - at)).toBeCloseTo(0, 4);
    expect(t.at("b", 0, false)).toBeNull();
    // back in time: the history starts again
    t.push("a", 100, 0.5);
    expect(t.at("a", 100, false)).toBeCloseTo(0.5, 9);
  });

  // An outline of 40 points round a circle of 1 km, fractions 0 … 0.975, and a car on it at one
  // lap a minute, sampled every 270 ms as the feed does.
  const outline = Array.from({ length: 40 }, (_, i) => [1000 * Math.sin((i / 40) * 2 * Math.PI), 1000 * Math.cos((i / 40) * 2 * Math.PI), 0, 200, i / 40] as [number, number, number, number, number]);
  const lap = (ms: number) => (ms / 60_000) % 1;
  const rows = (until: number) => {
    const s = new Series();
    for (let ms = 0; ms <= until; ms += 270) s.push(ms, 1000 * Math.sin(lap(ms) * 2 * Math.PI), 1000 * Math.cos(lap(ms) * 2 * Math.PI), 0);
    return s;
  };
  const plain = (f: number) => f;
  it("fits the car's own samples, whatever the frame rate it is asked at", () => {
    const s = rows(120_000);
    // asked 60 times a second, and once a second, up to the same time
    const fast = new RingTrack();
    for (let t = 20_000; t <= 30_000; t += 1000 / 60) fast.feed("a", s, outline, plain, t);
    const slow = new RingTrack();
    for (let t = 20_000; t <= 30_000; t += 1000) slow.feed("a", s, outline, plain, t);
    const a = fast.at("a", 30_000, false)!;
    expect(slow.at("a", 30_000, false)).toBeCloseTo(a, 12);
    // on the line between outline points the chord's projection is a little off the arc
    expect(a).toBeCloseTo(lap(30_000), 3);
  });
  it("starts again from 10 s before a time that went back more than a second, or jumped more than 60 s", () => {
    const s = rows(200_000);
    const t = new RingTrack();
    t.feed("a", s, outline, plain, 100_000);
    t.feed("a", s, outline, plain, 40_000);
    expect(t.at("a", 40_000, false)).toBeCloseTo(lap(40_000), 3);
    t.feed("a", s, outline, plain, 110_000);
    expect(t.at("a", 110_000, false)).toBeCloseTo(lap(110_000), 3);
    // a new outline: every history goes
    const other = outline.map((p) => [...p] as typeof p);
    t.feed("b", undefined, other, plain, 110_000);
    expect(t.at("a", 110_000, false)).toBeNull();
  });
});

describe("labels", () => {
  const R = 100;
  const lab = (car: string, angle: number, prio: number) => ({ car, angle, width: 40, prio });
  it("spreads labels apart and keeps each near its wanted angle", () => {
    const out = relax([lab("a", 1, 0), lab("b", 1.01, 1), lab("c", 3, 2)], R);
    const a = out.find((o) => o.car === "a")!.angle;
    const b = out.find((o) => o.car === "b")!.angle;
    expect(Math.abs(b - a) * R).toBeGreaterThanOrEqual(47.9);
    expect(out.find((o) => o.car === "c")!.angle).toBeCloseTo(3, 6);
  });
  it("drops the lowest priorities when they cannot fit in 98 % of the circle", () => {
    const many = Array.from({ length: 20 }, (_, i) => lab("c" + i, i * 0.3, i));
    // each takes 48 px of a 628 px circle: 12 fit
    expect(relax(many, R).map((o) => o.car).sort()).toEqual(many.slice(0, 12).map((l) => l.car).sort());
  });
  it("hides labels pushed beyond 48 px (84 once shown), holds hidden 12 s and shown 5 s, recomputes at most every 900 ms", () => {
    const set = new LabelSet();
    // five labels crowded on one spot: the outer ones would move far
    const crowd = (n: number) => Array.from({ length: n }, (_, i) => lab("c" + i, 1, i));
    const first = set.place(crowd(5), R, 0, "k").map((o) => o.car);
    expect(first.length).toBeLessThan(5);
    expect(first).toContain("c0");
    const hidden = ["c0", "c1", "c2", "c3", "c4"].filter((c) => !first.includes(c));
    // within 900 ms the same set, without computing
    expect(set.place(crowd(5), R, 500, "k").map((o) => o.car)).toEqual(first);
    expect(set.computed).toBe(1);
    // a new key recomputes at once
    set.place(crowd(5), R, 600, "k2");
    expect(set.computed).toBe(2);
    // spread out, the hidden ones still wait until 12 s have passed
    const apart = ["c0", "c1", "c2", "c3", "c4"].map((c, i) => lab(c, i * 1.2, i));
    expect(set.place(apart, R, 5000, "k").map((o) => o.car)).not.toContain(hidden[0]);
    expect(set.place(apart, R, 12_700, "k").map((o) => o.car)).toContain(hidden[0]);
  });
  // Two labels wanted at one angle are pushed apart symmetrically: each moves (width + 8) / 2 px.
  it.each([
    // width, pushed px, shown before (and past its 5 s), → shown
    [112, 60, false, false],
    [112, 60, true, true],
    [200, 104, true, false],
  ])("a label pushed by its neighbour (width %i: %i px; shown before %s) is shown: %s", (width, _px, before, want) => {
    const set = new LabelSet();
    const x = { car: "x", angle: 1, width, prio: 0 };
    if (before) set.place([x, { car: "a", angle: 4, width, prio: 1 }], R, 0, "k");
    const got = set.place([x, { car: "a", angle: 1, width, prio: 1 }], R, 6000, "k").map((o) => o.car);
    expect(got.includes("a")).toBe(want);
    expect(got).toContain("x");
  });
  it("a shown label stays 5 s however far it is pushed", () => {
    const set = new LabelSet();
    const x = { car: "x", angle: 1, width: 200, prio: 0 };
    set.place([x, { car: "a", angle: 4, width: 200, prio: 1 }], R, 0, "k");
    const crowded = [x, { car: "a", angle: 1, width: 200, prio: 1 }];
    expect(set.place(crowded, R, 4000, "k").map((o) => o.car).sort()).toEqual(["a", "x"]);
    expect(set.place(crowded, R, 5000, "k").map((o) => o.car)).toEqual(["x"]);
  });
  it("a car that leaves the ring between two recomputes loses its label at once", () => {
    const set = new LabelSet();
    const three = ["a", "b", "c"].map((c, i) => lab(c, i * 2, i));
    expect(set.place(three, R, 0, "k").map((o) => o.car).sort()).toEqual(["a", "b", "c"]);
    expect(set.place(three.slice(0, 2), R, 100, "k").map((o) => o.car).sort()).toEqual(["a", "b"]);
    expect(set.computed).toBe(1);
  });
});

describe("turn numbers", () => {
  it("sit at least 28 px of arc from the line, the sector lines and earlier turns", () => {
    // r = 100: 28 px is 0.0446 of a turn
    const turns = [{ n: "1", at: 0.03 }, { n: "2", at: 0.1 }, { n: "3", at: 0.12 }, { n: "4", at: 0.5 }, { n: "5", at: 0.98 }, { n: "6", at: Number.NaN }];
    expect(turnMarks(turns, (f) => f, 100, [0, 0.52]).map((t) => t.n)).toEqual(["2"]);
    expect(turnMarks(turns, (f) => f, 400, [0]).map((t) => t.n)).toEqual(["1", "2", "3", "4", "5"]);
  });
});

describe("the pit lane on the ring", () => {
  const mexico = JSON.parse(readFileSync(join(import.meta.dirname, "..", "..", "fixtures", "track-mexico-2025-q.json"), "utf8")).points;
  const traced = pitLanes.meetings.Mexico_City_Grand_Prix.points;
  // a square outline of 400 m a side, fractions clockwise from (0, 0)
  const square = Array.from({ length: 40 }, (_, i) => {
    const s = (i / 40) * 1600;
    const [x, y] = s < 400 ? [s, 0] : s < 800 ? [400, s - 400] : s < 1200 ? [1200 - s, 400] : [0, 1600 - s];
    return [x, y, 0, 200, i / 40] as [number, number, number, number, number];
  });
  it("the traced Mexico City lane meets its outline across the line, under a tenth of a lap", () => {
    const span = laneSpan(mexico, traced)!;
    expect(span.from).toBeGreaterThan(0.97);
    expect(span.to).toBeLessThan(0.07);
  });
  it.each([
    ["ends on the track", [[100, 30], [200, 30], [300, 30]], { from: 0.0625, to: 0.1875 }],
    ["an end 59 m off", [[100, 59], [300, 59]], { from: 0.0625, to: 0.1875 }],
    ["an end 61 m off", [[100, 61], [300, 0]], null],
    ["entry to exit over half a lap", [[100, 0], [400, 200], [200, 400], [0, 300]], null],
    ["run backwards (exit before entry: most of a lap)", [[300, 0], [100, 0]], null],
    ["one usable point", [[100, 0], [Number.NaN, 0]], null],
    ["none", null, null],
  ])("%s", (_, trace, want) => {
    const got = laneSpan(square, trace as number[][] | null);
    if (want === null) expect(got).toBeNull();
    else {
      expect(got!.from).toBeCloseTo(want.from, 9);
      expect(got!.to).toBeCloseTo(want.to, 9);
    }
  });
  it.each([
    [0.5, 0.4, 0.6, 0.5],
    [0.7, 0.4, 0.6, 0.6],
    [0.3, 0.4, 0.6, 0.4],
    // across the line: 0.95 → 0.05
    [0.99, 0.95, 0.05, 0.99],
    [0.1, 0.95, 0.05, 0.05],
    [0.85, 0.95, 0.05, 0.95],
    [1.02, 0.95, 0.05, 0.02],
  ])("a pit car at %f on a lane %f → %f sits at %f", (f, from, to, want) => expect(clampToArc(f, from, to)).toBeCloseTo(want, 12));
});

describe("the ghost while the picked car stops", () => {
  const j = 100;
  const loss = 20;
  it("runs on from where the car was last on track, a loss behind, until 10 s after it leaves the pit", () => {
    const g = new StopGhost();
    // on track: a loss behind the car
    expect(g.at("a", 0, 0.5, false, j, loss)).toEqual({ f: expect.closeTo(0.3, 12), phase: "now" });
    expect(g.at("a", 1000, 0.51, false, j, loss)).toEqual({ f: expect.closeTo(0.31, 12), phase: "now" });
    // in the pit the car's own place is ignored: 0.51 at 1 s, advanced by one turn per 100 s
    for (const [t, f] of [[5000, 0.9], [20_000, 0.1]] as const)
      expect(g.at("a", t, f, true, j, loss)).toEqual({ f: expect.closeTo(0.51 + (t - 1000) / 1000 / j - 0.2, 12), phase: "pits" });
    // out at 30 s: held for 10 s more, then a loss behind the car again
    expect(g.at("a", 30_000, 0.8, false, j, loss)!.phase).toBe("out");
    expect(g.at("a", 30_000 + GHOST_AFTER_MS, 0.85, false, j, loss)).toEqual({ f: expect.closeTo(0.51 + 39 / j - 0.2, 12), phase: "out" });
    expect(g.at("a", 30_000 + GHOST_AFTER_MS + 1, 0.86, false, j, loss)).toEqual({ f: expect.closeTo(0.66, 12), phase: "now" });
  });
  it.each([
    ["last seen more than 30 s before the stop", [[0, 0.5, false], [30_001, 0.9, true]], { f: 0.7, phase: "pits" }],
    ["last seen 30 s before", [[0, 0.5, false], [30_000, 0.9, true]], { f: 0.6, phase: "pits" }],
    ["another car picked", [[0, 0.5, false], [1000, 0.9, true, "b"]], { f: 0.7, phase: "pits" }],
    ["time gone back", [[10_000, 0.5, false], [2000, 0.9, true]], { f: 0.7, phase: "pits" }],
    ["no place and no stop", [[0, null, false]], null],
  ])("%s: the car's own place", (_, steps, want) => {
    const g = new StopGhost();
    let got = null;
    for (const [t, f, pit, car] of steps as [number, number | null, boolean, string?][]) got = g.at(car ?? "a", t, f, pit, j, loss);
    if (want === null) expect(got).toBeNull();
    else expect(got).toEqual({ f: expect.closeTo(want.f, 12), phase: want.phase });
  });
});

describe("the ring between ticks of the clock", () => {
  it("is worked out again when what it reads changes, not when only the clock moved", async () => {
    const { sampleRace } = await import("../../../data/sampleRace");
    const { sampleStore } = await import("../../../src/cards/preview");
    const { ringNow } = await import("../../../src/cards/ring");
    const store = sampleStore(sampleRace);
    const first = ringNow(store);
    // a tick: the clock a frame on, the version with it
    store.clock -= 16;
    store.version++;
    expect(ringNow(store)).toBe(first);
    // a new timing screen, a gap-line sample, a lap: each a new ring
    for (const change of [() => (store.screen = { ...store.screen! }), () => (store.gapAt = (Number.isFinite(store.gapAt) ? store.gapAt : 0) + 1000), () => store.panelsVersion++]) {
      const before = ringNow(store);
      change();
      store.version++;
      expect(ringNow(store).id).not.toBe(before.id);
    }
  });
});
