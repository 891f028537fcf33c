// Gap sampling along the track: two cars on a round 4 km outline, one 2 s behind the other.
import { describe, expect, it } from "vitest";
import type { ServiceClient } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";

const N = 400;
const R = 4000 / (2 * Math.PI);
const TRACK = { points: Array.from({ length: N }, (_, i) => [R * Math.cos((2 * Math.PI * i) / N), R * Math.sin((2 * Math.PI * i) / N), 0, 180, i / N]), laps: [[1, 0]] };
const LAP_MS = 80000;
const E = Date.parse("2000-07-02T13:00:00Z");
const at = (t: number) => {
  const a = (2 * Math.PI * (((t / LAP_MS) % 1) + 1)) % (2 * Math.PI);
  return [R * Math.cos(a), R * Math.sin(a), 0];
};

// A client that only hands its listeners over, so the test delivers the engine's events.
function fakeClient() {
  const on = new Map<string, (p: unknown) => void>();
  const client = { on: (ev: string, cb: (p: unknown) => void) => (on.set(ev, cb), () => on.delete(ev)), onClose: () => () => {}, call: async () => ({}), serviceNow: () => null };
  return { client: client as unknown as ServiceClient, send: (ev: string, p: unknown) => on.get(ev)!(p) };
}

function setup() {
  const { client, send } = fakeClient();
  let wall = 0;
  const s = new LiveSessionStore(client, TRACK, { now: () => wall, frame: () => {}, every: () => () => {} });
  s.minRun = 1;
  s.run = 1;
  s.speed = s.pace = 1;
  const feed = (from: number, to: number, behind = 2000) => {
    const samples = [];
    for (let t = from; t < to; t += 250) samples.push([new Date(E + t).toISOString(), { "1": at(t), "2": at(t - behind) }]);
    send("positions", { run: 1, t: to - 250, samples });
  };
  const tick = (ms: number) => s.tick((wall += ms));
  send("drivers", { run: 1, drivers: [{ driver: "1", line: 1 }, { driver: "2", line: 2 }] });
  return { s, send, feed, tick };
}

describe("gap sampling", () => {
  it("samples once per second of feed time and finds the 2 s gap", () => {
    const { s, feed, tick } = setup();
    feed(0, 90000);
    tick(16);
    const start = s.gapAt;
    for (let i = 0; i < 300; i++) tick(100);
    expect(s.gapAt - start).toBe(Math.floor((s.time - start) / 1000) * 1000);
    expect(s.trackGap.get("2")).toBeCloseTo(2, 1);
    const line = s.gapLines.get("2")!;
    expect(line.length).toBeGreaterThan(20);
    for (let i = 1; i < line.length; i++) expect(line[i][0]).toBeGreaterThanOrEqual(line[i - 1][0]);
  });

  it("catches up at most 60 s of feed time in one tick", () => {
    const { s, feed, tick } = setup();
    feed(0, 20000);
    tick(16);
    feed(20000, 400000);
    tick(16);
    const before = s.gapAt;
    // A jump of the clock far ahead: sampling starts again 60 s behind it.
    s.clock = s.newest - 10000;
    tick(16);
    expect(s.gapAt).toBeGreaterThan(before);
    expect(s.time - s.gapAt).toBeLessThan(1000);
    expect(s.edge.filter((e) => e[1] > before).length).toBeLessThanOrEqual(61);
  });

  it("a change of leader keeps the progress continuous", () => {
    const { s, send, feed, tick } = setup();
    feed(0, 60000);
    for (let i = 0; i < 200; i++) tick(100);
    // The new order shows when the clock reaches the newest positions, as every deferred update.
    send("drivers", { run: 1, drivers: [{ driver: "2", line: 1 }, { driver: "1", line: 2 }] });
    feed(60000, 120000);
    let p = 0;
    for (let i = 0; i < 2000 && s.drivers.get("2")!.line !== 1; i++) {
      p = s.front!.p;
      tick(100);
    }
    expect(s.drivers.get("2")!.line).toBe(1);
    tick(1000);
    expect(s.front!.car).toBe("2");
    // The new leader is 2 s (1/40 lap) behind the old one: its progress is that much lower,
    // give or take the second the clock moved on.
    expect(Math.abs(s.front!.p - (p - 2000 / LAP_MS))).toBeLessThan(1500 / LAP_MS);
  });

  it("a lap of the leader re-anchors the progress to the official count", () => {
    const { s, send, feed, tick } = setup();
    feed(0, 60000);
    for (let i = 0; i < 200; i++) tick(100);
    send("lap_completed", { run: 1, driver: "1", lap: 5, t_end: null, lap_time: 80 });
    feed(60000, 70000);
    let p = 0;
    for (let i = 0; i < 2000 && !s.laps.has("1"); i++) {
      p = s.front!.p;
      tick(50);
    }
    expect(s.laps.has("1")).toBe(true);
    expect(Math.round(s.front!.p - p)).toBe(Math.round(5 - p));
    expect(s.gapLines.get("2")!.at(-1)![0]).toBeGreaterThan(4);
  });
});

describe("reading the store from React", () => {
  it("renders with the store's version", async () => {
    const { renderToStaticMarkup } = await import("react-dom/server");
    const { createElement } = await import("react");
    const { useLiveVersion } = await import("../../src/live/useLive");
    const { s } = setup();
    const View = () => createElement("b", null, String(useLiveVersion(s)));
    expect(renderToStaticMarkup(createElement(View))).toBe(`<b>${s.version}</b>`);
  });
});
