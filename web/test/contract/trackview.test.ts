// The track-view fixture the front end's track tests use against the real engine's `track`
// answer for the same session: the same shape, the same reference lap, and points on the same
// line, so the model built from either is the same circuit.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildTrackModel } from "../../src/track/model";
import { rpcSocket } from "../real/rpc.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { shapeDiff } from "./shape.mjs";

const fx = realFixtures();
const MEX = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const fixture = JSON.parse(readFileSync(join(__dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));

// Distance from (x, y) to the closed polyline of points.
function offLine(points: number[][], x: number, y: number): number {
  let best = Infinity;
  for (let i = 0; i < points.length; i++) {
    const a = points[i], b = points[(i + 1) % points.length];
    const dx = b[0] - a[0], dy = b[1] - a[1];
    const len = dx * dx + dy * dy;
    const u = len > 0 ? Math.max(0, Math.min(1, ((x - a[0]) * dx + (y - a[1]) * dy) / len)) : 0;
    best = Math.min(best, Math.hypot(a[0] + dx * u - x, a[1] + dy * u - y));
  }
  return best;
}

describe.skipIf(!fx)("the track-view fixture against the real engine's answer", () => {
  let real: any, sock: any, answer: any;
  beforeAll(async () => {
    real = await startRealEngine(fx);
    sock = await rpcSocket(real.ready.url + "/?token=" + encodeURIComponent(real.ready.token));
    answer = await sock.call("track", { path: MEX });
  });
  afterAll(async () => {
    sock?.close();
    await real?.stop();
  });

  it("has the real answer's shape and reference lap", () => {
    expect(shapeDiff(fixture, answer)).toEqual([]);
    expect([fixture.path, fixture.driver, fixture.tla, fixture.lap, fixture.lap_time]).toEqual([answer.path, answer.driver, answer.tla, answer.lap, answer.lap_time]);
    expect(Math.abs(fixture.points.length - answer.points.length)).toBeLessThanOrEqual(answer.points.length * 0.02);
  });

  it("draws the same line, and the model of either is the same circuit", () => {
    const far = fixture.points.map((p: number[]) => offLine(answer.points, p[0], p[1]));
    expect(Math.max(...far)).toBeLessThan(5);
    for (const [p, q] of [[fixture.points[0], answer.points[0]]]) expect(Math.hypot(p[0] - q[0], p[1] - q[1])).toBeLessThan(20);
    const a = buildTrackModel(fixture)!;
    const b = buildTrackModel(answer)!;
    expect(Math.abs(a.n - b.n)).toBeLessThanOrEqual(2);
    expect(Math.abs(a.n * a.step - b.n * b.step)).toBeLessThan(0.005 * a.n * a.step);
    expect(b.pit).not.toBeNull();
  });
});
