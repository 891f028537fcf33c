// The board's GPS-warning poll: every 250 ms at the store's time, the set of doubted drivers
// kept by identity while unchanged.
import { describe, expect, it } from "vitest";
import { GpsTrust } from "../../../src/track/gps";
import { GpsWatch, POLL_MS, doubted } from "../../../src/track/gpsWatch";

function fakeEvery() {
  const timers: { ms: number; cb: () => void }[] = [];
  return { timers, every: (ms: number, cb: () => void) => (timers.push({ ms, cb }), () => timers.splice(0, timers.length)) };
}

describe("the GPS warning poll", () => {
  it("asks every driver every 250 ms at the store's time; an unchanged set keeps its identity", () => {
    const trust = new GpsTrust();
    const store = { trust, clock: 0, drivers: new Map([["1", {}], ["4", {}]]) };
    const clock = fakeEvery();
    const w = new GpsWatch(store, clock.every);
    expect(clock.timers.map((t) => t.ms)).toEqual([POLL_MS]);
    let changes = 0;
    w.subscribe(() => changes++);
    const v = 250 / 3.6;
    // car 4 runs at 250 km/h with its fixes frozen from 10 s on; car 1 runs true
    for (let t = 0; t <= 16000; t += 250) {
      trust.fix("1", t, (v * t) / 1000, 250, false);
      trust.fix("4", t, (v * Math.min(t, 10000)) / 1000, 250, false);
      store.clock = t;
      clock.timers[0].cb();
    }
    expect([...w.doubts]).toEqual(["4"]);
    const same = w.doubts;
    clock.timers[0].cb();
    expect(w.doubts).toBe(same);
    expect(changes).toBe(1);
    w.dispose();
    expect(clock.timers).toEqual([]);
  });

  it.each([
    ["no trust attached", null, 1000],
    ["something that is not a trust", { doubt: 3 }, 1000],
    ["no clock yet", new GpsTrust(), Number.NaN],
  ])("with %s nobody is doubted", (_, trust, clock) => {
    const prev = new Set<string>();
    expect(doubted({ trust, clock, drivers: new Map([["1", {}]]) }, prev)).toBe(prev);
  });
});
