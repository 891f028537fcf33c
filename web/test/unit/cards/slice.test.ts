// The lap-book cards follow the store through `lapBook`: it must move with every change they
// draw (a lap in, a deletion, new drivers, a reset) and hold while only the clock runs.
import { describe, expect, it } from "vitest";
import type { ServiceClient } from "../../../src/service/client";
import { LiveSessionStore } from "../../../src/live/store";
import { lapBook } from "../../../src/live/useLive";

const N = 400;
const R = 4000 / (2 * Math.PI);
const TRACK = { points: Array.from({ length: N }, (_, i) => [R * Math.cos((2 * Math.PI * i) / N), R * Math.sin((2 * Math.PI * i) / N), 0, 180, i / N]), laps: [[1, 0]] };
const E = Date.parse("2000-07-02T13:00:00Z");
const at = (t: number) => [R * Math.cos(t / 10000), R * Math.sin(t / 10000), 0];

// With `moving`, two cars' positions for 2 minutes: the clock runs on ticks and the updates wait
// for it; without, an update goes in at once.
function setup(moving: boolean) {
  const on = new Map<string, (p: unknown) => void>();
  const client = { on: (ev: string, cb: (p: unknown) => void) => (on.set(ev, cb), () => on.delete(ev)), onClose: () => () => {}, call: async () => ({}), serviceNow: () => null };
  const send = (ev: string, p: unknown) => on.get(ev)!(p);
  let wall = 0;
  const s = new LiveSessionStore(client as unknown as ServiceClient, TRACK, { now: () => wall, frame: () => {}, every: () => () => {} });
  s.minRun = 1;
  s.run = 1;
  s.speed = s.pace = 1;
  send("drivers", { run: 1, drivers: [{ driver: "1", line: 1 }, { driver: "2", line: 2 }] });
  const samples = [];
  for (let t = 0; t < 120000; t += 250) samples.push([new Date(E + t).toISOString(), { "1": at(t), "2": at(t - 2000) }]);
  if (moving) send("positions", { run: 1, t: 119750, samples });
  const tick = (ms: number) => s.tick((wall += ms));
  return { s, send, tick };
}
const same = (a: unknown[], b: unknown[]) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

describe("lapBook", () => {
  it("holds while the clock runs", () => {
    const { s, tick } = setup(true);
    // the first gap of each car is content (the gaps card draws its line): past that
    for (let i = 0; i < 60; i++) tick(100);
    const k0 = lapBook(s);
    const [v0, t0] = [s.getVersion(), s.time];
    for (let i = 0; i < 20; i++) tick(100);
    expect(s.getVersion()).toBeGreaterThan(v0);
    expect(s.time).toBeGreaterThan(t0);
    expect(same(lapBook(s), k0)).toBe(true);
  });

  it("moves with a lap, a deletion, new drivers and a reset", () => {
    const { s, send, tick } = setup(false);
    const changes: [string, () => void][] = [
      ["a lap", () => send("lap_completed", { run: 1, driver: "1", lap: 2, lap_time: 80.1, t_start: 1000, t_end: 81100 })],
      ["a deletion", () => send("timing", { run: 1, session: { control: { deleted: [{ driver: "1", lap: 2 }] } }, lines: [] })],
      ["new drivers", () => send("drivers", { run: 1, drivers: [{ driver: "1", line: 2 }, { driver: "2", line: 1 }] })],
      ["a reset", () => s.reset()],
    ];
    for (const [what, change] of changes) {
      const before = lapBook(s);
      change();
      for (let i = 0; i < 5; i++) tick(100);
      expect(same(lapBook(s), before), what).toBe(false);
    }
  });
});
