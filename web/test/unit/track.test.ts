// The Mexico City reference lap (made by web/scripts/data/track-fixture.mjs from the feed) as
// the store reads it: nearest points and lap fractions.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { asTrack, fractionAt, nearest } from "../../src/live/track";

const view = JSON.parse(readFileSync(join(__dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));

describe("the Mexico City reference lap", () => {
  const track = asTrack(view)!;
  it("has the track view's shape: pole lap, metres, fractions from 0 to 1, lap starts in session ms", () => {
    expect([view.tla, view.lap, view.lap_time]).toEqual(["NOR", 21, 75.586]);
    expect(track.points.length).toBe(view.points.length);
    expect(track.points[0][4]).toBe(0);
    expect(track.points.at(-1)![4]).toBe(1);
    for (let i = 1; i < track.points.length; i++) expect(track.points[i][4]).toBeGreaterThanOrEqual(track.points[i - 1][4]);
    // The engine's own lap facts give Norris's lap 3 the start 1052294 ms.
    expect(track.laps).toContainEqual([3, 1052294]);
  });
  it("a point's fraction is found from its position, with and without a hint", () => {
    for (const i of [5, 100, 200, 270]) {
      const [x, y, , , f] = track.points[i];
      const j = nearest(track.points, x + 1, y - 1);
      expect(j).toBe(i);
      expect(nearest(track.points, x, y, i - 10)).toBe(i);
      expect(fractionAt(track.points, j, x, y)).toBeCloseTo(f, 4);
    }
  });
  it("bad views are refused or cleaned", () => {
    expect(asTrack(null)).toBeNull();
    expect(asTrack({ points: [[1, 2, 3, 4, "x"], [1, 2, 3, 4, 0.5]], laps: [[1, "x"], [2, 5]] })).toMatchObject({ points: [[1, 2, 3, 4, 0.5]], laps: [[2, 5]] });
  });
});
