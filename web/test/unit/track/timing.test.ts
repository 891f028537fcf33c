// The frame driver over a store: cars placed and timed at the display clock, its traces and
// trust attached to the store, and a jump in the store (a new run or a seek) starting over.
import { describe, expect, it } from "vitest";
import { Series } from "../../../src/live/series";
import type { LiveSessionStore } from "../../../src/live/store";
import { buildTrackModel } from "../../../src/track/model";
import { TrackTiming } from "../../../src/track/timing";
import { circle, loopView } from "./shapes";

const L = 2400;
const R = L / (2 * Math.PI);
const model = buildTrackModel(loopView(circle(L)))!;

function fakeStore() {
  const rows = new Series();
  for (let t = 0; t <= 60000; t += 250) {
    const th = ((200 / 3.6) * (t / 1000)) / R - 0.2;
    rows.push(t, R * Math.cos(th), R * Math.sin(th), 0);
  }
  return {
    clock: Number.NaN,
    resets: 0,
    sessionAt: 0,
    drivers: new Map([["1", {}]]),
    samples: new Map([["1", rows]]),
    book: { history: new Map<string, unknown[]>() },
    lapTiming: null as unknown,
    trust: null as unknown,
    inPit: () => false,
    pitOut: () => false,
    drive: () => ({ kmh: 200 }),
  };
}

describe("the frame driver", () => {
  it("places and times every car at the store's clock, attached to the store; a jump starts over", () => {
    const s = fakeStore();
    const timing = new TrackTiming(s as unknown as LiveSessionStore, model);
    expect((s.lapTiming as { splits: unknown }).splits).toBe(timing.traces);
    expect(s.trust).toBe(timing.placement.trust);
    const seen: string[] = [];
    timing.frame((d) => seen.push(d)); // no clock yet: nothing placed
    expect(seen).toEqual([]);
    for (let t = 1000; t <= 59000; t += 100) {
      s.clock = t;
      timing.frame((d) => seen.push(d));
    }
    expect(seen.length).toBe(581);
    // 58 s at 200 km/h from just before the line: one whole lap of 43.2 s timed
    expect(timing.traces.held("1")).toMatchObject({ whole: true, time: expect.closeTo(43200, -2) });
    s.resets++;
    s.clock = 1000;
    timing.frame();
    expect(timing.traces.best?.stale).toBe(true);
    expect(timing.traces.held("1")).toBeNull();
    timing.dispose();
    expect([s.lapTiming, s.trust]).toEqual([null, null]);
  });
});
