// The delta card: its tones, range, easing, labels and band worked out from real lap traces on a
// plain 4 km loop (80 s reference lap), and the card drawn full size and as the compact widget.
import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { chartRange, deltaTone, deltaView, ease, hoverAt, miniTip, type DeltaInput } from "../../../src/track/delta";
import { DeltaCard } from "../../../src/track/DeltaCard";
import { LapTraces } from "../../../src/track/traces";
import type { LiveSessionStore } from "../../../src/live/store";

const N = 400;
const model = { n: N, step: 10, speed: new Float64Array(N).fill(180) };
function drive(tr: LapTraces, c: string, from: number, to: number, pace: number, t0: number): number {
  let t = t0;
  for (let s = from; s <= to + 1e-9; s += pace, t += 200) tr.at(c, s, t);
  return t - 200;
}

describe("readouts", () => {
  it.each([
    [-0.1, 0.2, "p"],
    [0.1, -0.1, "g"],
    [0.1, 0.1, "y"],
    [null, -0.2, "g"],
    [0, 0, "y"],
    [null, null, "y"],
  ])("best %s, own %s → tone %s", (best, own, tone) => expect(deltaTone(best, own)).toBe(tone));

  it.each([
    [[], 0.3],
    [[0.25], 0.3],
    [[0.3], 0.3],
    [[0.31], 0.4],
    [[-0.72, 0.1], 0.8],
    [[1.01], 1.1],
    [[2], 2],
  ])("the chart's range for deltas %j is ±%f s", (ds, range) => expect(chartRange(ds.map((d) => [0.5, d, null] as [number, number, null]))).toBe(range));

  it("readouts ease with a 120 ms time constant, at once with reduced motion", () => {
    expect(ease(0, 1, 120, false)).toBeCloseTo(1 - Math.exp(-1), 9);
    expect(ease(0, 1, 1200, false)).toBeCloseTo(1, 4);
    expect(ease(0, 1, 16, true)).toBe(1);
    expect(ease(null, 0.5, 16, false)).toBe(0.5);
    expect(ease(0.2, null, 16, false)).toBeNull();
  });

  it.each([
    [2, 3, 8, "g", "Sector 2 · mini sector 3 of 8", "Personal best"],
    [1, 1, 6, "p", "Sector 1 · mini sector 1 of 6", "Fastest of anyone"],
    [3, 6, 6, "y", "Sector 3 · mini sector 6 of 6", "Slower"],
    [1, 2, 6, "pit", "Sector 1 · mini sector 2 of 6", "Pit lane"],
    [1, 2, 6, null, "Sector 1 · mini sector 2 of 6", "Not run yet"],
  ])("mini sector %i.%i of %i with %s reads %s / %s", (s, i, m, status, title, text) => expect(miniTip(s, i, m, status)).toEqual({ title, status: text }));
});

describe("the chart's cross-hair", () => {
  it.each([
    [0.244, "24 % of the lap", -0.1],
    [0.5, "50 % of the lap", 0.2],
    [1.3, "100 % of the lap", 0.2],
  ])("at %f reads %s with the nearest point's delta", (f, label, best) => {
    const pts: [number, number, number][] = [[0, 0, 0], [0.25, -0.1, 0.05], [0.5, 0.2, -0.3]];
    expect(hoverAt(pts, f)).toMatchObject({ label, best });
  });
  it("reads nothing without points", () => expect(hoverAt([], 0.5)).toBeNull());
});

describe("the card's view", () => {
  const segs = (k: number) => Array.from({ length: k }, (_, i) => (i < 2 ? "g" : null));
  const input = (tr: LapTraces | null, now: number, extra: Partial<DeltaInput> = {}): DeltaInput => ({
    traces: tr,
    car: "1",
    now,
    times: { best: 80, own: 80 },
    last: { lap: 6, lap_time: 80, s: [26.5, 27.1, 26.4], tones: ["p", "g", "y"] },
    sectors: [{ segments: segs(8) }, { segments: segs(8) }, { segments: segs(6) }],
    cuts: null,
    ...extra,
  });

  it("no traces, or a car without a lap: \"No lap\" and no readouts", () => {
    for (const v of [deltaView(input(null, 0)), deltaView(input(new LapTraces(model), 0))]) {
      expect(v).toMatchObject({ state: "none", label: "No lap", best: null, own: null, tip: "No lap at pace yet" });
      expect(v.band.map((b) => b.minis.length)).toEqual([8, 8, 6]);
    }
  });

  it("a live lap shows the next lap's number, its deltas and tone, the band filled to the car", () => {
    const tr = new LapTraces(model);
    let t = drive(tr, "1", -5, N + 5, 1, 0);
    t = drive(tr, "1", N + 6, N + 200, 1.02, t + 200);
    const v = deltaView(input(tr, t + 6000));
    expect(v.state).toBe("live");
    expect(v.label).toBe("Lap 7");
    expect(v.tip).toBe("Lap 7 so far");
    expect(v.best!).toBeLessThan(0);
    expect(v.tone).toBe("p");
    expect(v.trace!.at).toBeCloseTo(0.5, 2);
    // half-way round: sector 1 (to a third) filled, sector 3 not
    expect(v.band[0].minis.every((m) => m.filled)).toBe(true);
    expect(v.band[2].minis.some((m) => m.filled)).toBe(false);
    expect(v.band[0].minis[2]).toMatchObject({ title: "Sector 1 · mini sector 3 of 8", text: "Not run yet" });
  });

  it("a completed lap is held for 5 s with its time and sector times, then the next lap shows", () => {
    const tr = new LapTraces(model);
    const end = drive(tr, "1", -5, N + 2, 1, 0);
    const held = deltaView(input(tr, end + 4000));
    expect(held).toMatchObject({ state: "held", label: "Lap 6 · 1:20.000", tip: "Lap 6, last at pace", best: null });
    expect(held.band.map((b) => [b.label, b.time, b.tone])).toEqual([
      ["S1", "26.500", "p"],
      ["S2", "27.100", "g"],
      ["S3", "26.400", "y"],
    ]);
    drive(tr, "1", N + 3, N + 40, 1, end + 200);
    expect(deltaView(input(tr, end + 5200)).state).toBe("live");
  });
});

describe("the card", () => {
  const store = (traces: LapTraces | null) =>
    ({
      lapTiming: traces ? { splits: traces } : null,
      clock: 1000,
      book: { laps: new Map(), timing: new Map() },
      drivers: new Map([["1", { driver: "1", tla: "VER" }], ["4", { driver: "4", tla: "NOR" }]]),
      line: () => null,
      bestLap: (d?: string) => (d === undefined || d === "4" ? 75.586 : 76.1),
      bestSplit: () => null,
    }) as unknown as LiveSessionStore;

  it("full size: the fastest lap's holder, own best and \"No lap\" before any lap", () => {
    const html = renderToStaticMarkup(<DeltaCard store={store(new LapTraces(model))} car="1" reduced />);
    expect(html).toContain("Fastest · NOR");
    expect(html).toContain("Own best");
    expect(html).toContain("No lap");
    expect(html).toContain("<svg");
  });

  it("the compact widget is at most 94 px high and labels its own best \"PB\"", () => {
    const html = renderToStaticMarkup(<DeltaCard store={store(null)} car="1" compact reduced />);
    expect(html).toContain("max-height:94px");
    expect(html).toMatch(/>PB </);
    expect(html).not.toContain("<svg");
  });
});
