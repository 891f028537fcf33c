// The map's marks (turn, sector and overtake labels, the chevrons and their thinning), the
// followed car's panel and pit clock, the chase camera's rise and moves, and the key.
import { describe, expect, it } from "vitest";
import { ChasePitch, climbPitch, moveOf } from "../../../src/map/chase";
import { keyItems } from "../../../src/map/layers";
import { DEFAULT_LAYERS } from "../../../src/map/layers";
import { labelCarOf } from "../../../src/map/labels";
import { chevronLevel, chevronSpots, overtakeLabels, sectorLabels, sectorOf, turnLabels, turnNumbers } from "../../../src/map/marks";
import { cutMargin, panelLines, panelLook, pitClock, stopText, type PanelInput } from "../../../src/map/panel";
import type { TrackModel } from "../../../src/track/model";

describe("turn labels", () => {
  const corners = [
    { turns: "4", name: "Recta", apex_frac: 0.3 },
    { turns: "1", name: "Espinoza", apex_frac: 0.08 },
    { turns: "2-3", name: "Espinoza", apex_frac: 0.12 },
    { turns: null, name: "Unlabelled", apex_frac: 0.5 },
    { turns: "5", name: "Recta", apex_frac: Number.NaN },
    { turns: "6", name: null, apex_frac: 0.6 },
  ];

  it("at the corners' apexes in lap order, the name only where it differs from the previous turn's; the catalogue's markers no corner names", () => {
    const got = turnLabels(corners, [{ n: "1", at: 0.07 }, { n: "3", at: 0.13 }, { n: "9", at: 0.8 }]);
    expect(got.map((l) => [l.text, l.frac])).toEqual([
      ["1 Espinoza", 0.08],
      ["2–3", 0.12],
      ["4 Recta", 0.3],
      ["6", 0.6],
      ["9", 0.8],
    ]);
    expect(turnLabels(null, null)).toEqual([]);
  });

  it.each([
    ["4", ["4"]],
    ["4-6", ["4", "5", "6"]],
    ["12–13", ["12", "13"]],
    [7, ["7"]],
    ["", []],
    [null, []],
  ])("turns %j name %j", (t, want) => expect(turnNumbers(t)).toEqual(want));
});

describe("sector and overtake labels", () => {
  it("S2 and S3 where they begin; both overtake points; none without marks", () => {
    expect(sectorLabels([0.33, 0.66]).map((l) => [l.text, l.frac])).toEqual([["S2", 0.33], ["S3", 0.66]]);
    expect(overtakeLabels({ detect: 0.86, activate: 0.9 }).map((l) => l.text)).toEqual(["Overtake detection", "Overtake activation"]);
    expect(sectorLabels(null)).toEqual([]);
    expect(overtakeLabels(null)).toEqual([]);
    expect([0, 0.32, 0.33, 0.65, 0.7, 1.05].map((f) => sectorOf(f, [0.33, 0.66]))).toEqual([0, 0, 1, 1, 2, 0]);
  });
});

describe("chevrons", () => {
  it("every 10 m along each zone, across the line too, the zone's first surviving every thinning", () => {
    const spots = chevronSpots([{ from: 0.95, to: 0.05 }, { from: 0.5, to: 0.51 }], 4000);
    // 400 m and 40 m: 41 and 5 chevrons
    expect(spots.length).toBe(46);
    expect(spots[0]).toEqual({ frac: 0.95, level: 10 });
    expect(spots[20].frac).toBeCloseTo(0, 9);
    expect(spots.slice(1, 9).map((s) => s.level)).toEqual([0, 1, 0, 2, 0, 1, 0, 3]);
  });

  it.each([
    [0.2, 0],
    [1, 0],
    [1.5, 1],
    [2, 1],
    [3, 2],
    [50, 6],
  ])("%f m a pixel keeps chevrons from level %i (each kept one at least 10 px from the next)", (mpp, level) => {
    expect(chevronLevel(mpp)).toBe(level);
    expect((10 * 2 ** chevronLevel(mpp)) / mpp).toBeGreaterThanOrEqual(10);
  });
});

describe("the followed car's panel", () => {
  const base: PanelInput = {
    race: true,
    qualifying: false,
    place: 3,
    quiet: null,
    gapText: "+1.234",
    leads: false,
    last: { text: "1:19.456", tone: "g" },
    tyre: { letter: "M", laps: 12 },
    delta: null,
    best: null,
    knockedOut: null,
    cutMargin: null,
  };

  it.each<[string, Partial<PanelInput>, [string, string | null][]]>([
    ["a race: place, gap, last lap toned, tyre", {}, [["P3", null], ["+1.234", null], ["1:19.456", "g"], ["M 12", null]]],
    ["a yellow last lap is untoned", { last: { text: "1:20.000", tone: "y" } }, [["P3", null], ["+1.234", null], ["1:20.000", null], ["M 12", null]]],
    ["the leader", { place: 1, leads: true, gapText: "Leader" }, [["P1", null], ["Leader", "quiet"], ["1:19.456", "g"], ["M 12", null]]],
    ["in the pit", { quiet: "Pit" }, [["P3", null], ["Pit", "quiet"], ["1:19.456", "g"], ["M 12", null]]],
    [
      "practice: the live delta (purple under the session best), the best lap, the tyre",
      { race: false, delta: { best: -123, own: -300 }, best: { text: "1:18.000", session: true }, last: null },
      [["P3", null], ["−0.12", "p"], ["1:18.000", "p"], ["M 12", null]],
    ],
    ["practice: green when only its own best is beaten", { race: false, delta: { best: 456, own: -10 }, best: { text: "1:18.500", session: false } }, [["P3", null], ["+0.46", "g"], ["1:18.500", null], ["M 12", null]]],
    ["practice: yellow otherwise", { race: false, delta: { best: 456, own: 10 } }, [["P3", null], ["+0.46", "y"], ["M 12", null]]],
    [
      "qualifying: no tyre, the margin to the cut",
      { race: false, qualifying: true, delta: { best: 50, own: -20 }, best: { text: "1:17.100", session: false }, cutMargin: -0.0456 },
      [["P3", null], ["+0.05", "g"], ["1:17.100", null], ["−0.046", null]],
    ],
    ["qualifying: knocked out, its time when it went out", { race: false, qualifying: true, quiet: "Q1", knockedOut: "1:18.222", best: { text: "1:18.222", session: false } }, [["P3", null], ["Q1", "quiet"], ["1:18.222", null]]],
  ])("%s", (_, over, want) => expect(panelLines({ ...base, ...over }).map((l) => [l.text, l.tone])).toEqual(want));

  it("the margin to the cut: against the first car below it when through, the last car through when not", () => {
    const bests = new Map([[10, 77.0], [11, 77.2], [12, 77.5]]);
    const at = (p: number) => bests.get(p) ?? null;
    expect(cutMargin(10, 77.0, 10, at)).toBeCloseTo(-0.2, 9);
    expect(cutMargin(12, 77.5, 10, at)).toBeCloseTo(0.5, 9);
    expect(cutMargin(3, 76.5, null, at)).toBeNull();
    expect(cutMargin(3, null, 10, at)).toBeNull();
  });

  it.each([
    [90, 1, 1],
    [60, 1, 1],
    [30, 0.5, 1],
    [27, 0.45, 0.5],
    [24, 0.4, 0],
    [10, 10 / 60, 0],
  ])("a car %i px long: panel scale %f, opacity %f", (px, scale, opacity) => {
    const l = panelLook(px);
    expect(l.scale).toBeCloseTo(scale, 9);
    expect(l.opacity).toBeCloseTo(opacity, 9);
  });

  it.each([
    [0, "Pit 0.0s"],
    [23456, "Pit 23.4s"],
    [59999, "Pit 59.9s"],
    [60000, "Pit 1:00.0"],
    [61234, "Pit 1:01.2"],
    [125678, "Pit 2:05.6"],
  ])("pit clock at %i ms: %s", (ms, want) => expect(pitClock(ms)).toBe(want));

  it("after the stop, its stationary and lane times", () => {
    expect(stopText({ lap: 20, stop_s: 2.43, lane_s: 21.27 })).toBe("Stop 2.4s · Lane 21.3s");
    expect(stopText({ lap: 20, stop_s: 2.4 })).toBe("Stop 2.4s");
    expect(stopText({ lap: 20 })).toBeNull();
    expect(stopText(null)).toBeNull();
  });

  it("\"Pit\", \"Out lap\", \"Out\" and \"Stop\" are quiet statuses on the map", () => {
    const row = (text: string, quiet = false) => ({ driver: "1", gap: { text, quiet }, bestLap: { text: "" }, laps: 3 });
    expect(["Pit", "Out lap", "Out", "Stop", "+1.234"].map((t) => labelCarOf(row(t), 4).quiet)).toEqual(["Pit", "Out lap", "Out", "Stop", null]);
  });
});

// A straight run north, 2 m a point, climbing from point 100 on.
function slope(climbFrom: number, rise: number): TrackModel {
  const n = 400;
  const pts = new Float64Array(n * 3);
  for (let i = 0; i < n; i++) (pts[i * 3 + 2] = i * 2), (pts[i * 3 + 1] = i > climbFrom ? (i - climbFrom) * rise : 0);
  return { n, step: 2, width: 12, pts } as unknown as TrackModel;
}

describe("the chase camera", () => {
  it("rises to see over track that climbs ahead, not over track to the side of the view", () => {
    const flat = climbPitch(slope(1000, 0), 10, 0, [0, 0, 20], 55);
    // flat ground: only the 10 m clearance over the nearest points 15 m ahead
    expect(flat).toBeCloseTo(Math.atan2(10 * (16 / 60), 16), 2);
    const climb = climbPitch(slope(20, 0.5), 10, 0, [0, 0, 20], 55);
    expect(climb).toBeGreaterThan(flat + 0.1);
    // looking across the climb (east) it is out of the view's width: flat again
    expect(climbPitch(slope(20, 0.5), 10, Math.PI / 2, [0, 0, 20], 55)).toBe(0);
  });

  it("rises with 120 ms and sinks with 1200 ms", () => {
    const p = new ChasePitch();
    expect(p.update(0.2, 16)).toBe(0.2);
    const up = p.update(0.6, 120);
    expect(up).toBeCloseTo(0.2 + 0.4 * (1 - Math.exp(-1)), 9);
    const down = p.update(0.2, 1200);
    expect(down).toBeCloseTo(up + (0.2 - up) * (1 - Math.exp(-1)), 9);
  });

  const v = (x: number, y: number, z: number) => ({ x, y, z, set(a: number, b: number, c: number) { (this.x = a), (this.y = b), (this.z = c); } });

  it("moves over 1100 ms × (1 + hop / 6), rising midway over a long move", () => {
    const short = moveOf(v(0, 100, -100), v(0, 0, 0), v(0, 100, -110), v(0, 0, 0), 0);
    expect(short.hop).toBe(0);
    expect(short.ms).toBe(1100);
    const long = moveOf(v(0, 100, -100), v(0, 0, 0), v(3000, 100, -100), v(3000, 0, 0), 0);
    expect(long.ms).toBeCloseTo(1100 * (1 + long.hop / 6), 9);
    expect(long.hop).toBeGreaterThan(3);
    const pos = v(0, 0, 0), target = v(0, 0, 0);
    long.at(0.5, pos, target);
    expect(target.x).toBeCloseTo(1500, 9);
    const mid = Math.hypot(pos.x - target.x, pos.y - target.y, pos.z - target.z);
    expect(mid).toBeCloseTo(Math.hypot(100, 100) * 2 ** long.hop, 6);
    long.at(1, pos, target);
    expect([pos.x, pos.y, pos.z]).toEqual([expect.closeTo(3000, 6), expect.closeTo(100, 6), expect.closeTo(-100, 6)]);
  });
});

describe("the key", () => {
  const marks = { sectors: [0.33, 0.66] as [number, number], zones: [{ zone: "A", from: 0.1, to: 0.2, low: null, fia: ["", null, ""] as [string, null, string] }], overtake: { detect: 0.8, activate: 0.85, fia: ["", ""] as [string, string] } };
  it("explains only what is shown, when the key is on", () => {
    const all = { ...DEFAULT_LAYERS, sectors: true, zones: true, overtake: true, key: true };
    expect(keyItems(all, marks, { trail: true }).map((k) => k.label)).toEqual(["S1", "S2", "S3", "Straight", "Detection", "Activation", "Fastest", "Own best"]);
    expect(keyItems({ ...all, key: false }, marks, { trail: true })).toEqual([]);
    // no marks at this circuit, no followed car with a reference lap: nothing to explain
    expect(keyItems(all, null, { trail: false })).toEqual([]);
    expect(keyItems({ ...all, zones: false, trail: false }, marks, { trail: true }).map((k) => k.label)).toEqual(["S1", "S2", "S3", "Detection", "Activation"]);
  });
});
