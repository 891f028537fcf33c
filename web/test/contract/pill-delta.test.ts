// The pill's live delta on the real 2025 Mexico City Qualifying, with its positions and car data:
// the engine's captured run reaches the store as a 1× replay would bring it, on a fake clock
// (each event once the feed time reached passes its own), the track view's lap traces attached,
// and the delta checked every 200 ms as the pill does. Against the engine's official lap times:
// the laps that beat the session best by a tenth were shown in purple on the way, those that
// beat only the followed car's own best in green, and a delta shown near the line agrees with
// the lap time the car then set.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { EVENTS, LiveSessionStore } from "../../src/live/store";
import { buildTrackModel } from "../../src/track/model";
import { TrackTiming } from "../../src/track/timing";
import { CHECK_MS, DeltaPicker, deltaSamples, earliest, type DeltaSample } from "../../src/pill/delta";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures } from "../real/engine.mjs";

const fx = realFixtures();
const view = JSON.parse(readFileSync(join(__dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));
// The car the user follows: one that improved its own best by a tenth four times while others
// held the session best.
const FOLLOWED = "81";

interface Seen {
  t: number;
  car: string;
  tone: "p" | "g";
  sample: DeltaSample;
}
interface OfficialLap {
  car: string;
  lap: number;
  start: number;
  end: number;
  time: number;
  // the session's best and the car's own, as they stood when the lap began
  best: number | null;
  own: number | null;
}

describe.skipIf(!fx)("the live delta on the real Mexico City Qualifying", () => {
  let fake: any;
  const shown: Seen[] = [];
  const laps: OfficialLap[] = [];
  let checks = 0;

  beforeAll(async () => {
    fake = await startFakeEngine();
    const model = buildTrackModel(view)!;
    const session = fx!.sessions.find((s: any) => s.slug === "mexico-2025-q");
    fake.state.timelines = { [session.path]: fx!.capture("mexico-2025-q").events };
    const svc = await ServiceClient.connect({
      WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
      inShell: () => false,
      fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
    });
    // Every event collected as the fake engine sends them (as fast as it goes), then handed to
    // the store in its turn on the fake clock: once the feed time reached at 1× since the first
    // event passes its own (an event without a time goes with the one before).
    const until = Date.now() + 150000;
    const inbox: { method: string; params: unknown; t: number }[] = [];
    let sent = 0, lastT = -Infinity, ended = false;
    for (const ev of EVENTS)
      svc.on(ev, (p) => {
        const t = (p as { t?: unknown })?.t;
        if (typeof t === "number" && Number.isFinite(t)) lastT = Math.max(lastT, t);
        inbox.push({ method: ev, params: p, t: lastT });
        if (ev === "live_ended") ended = true;
      });
    const listeners = new Map<string, Set<(p: unknown) => void>>();
    const gated = new Proxy(svc, {
      get(target, key) {
        if (key === "on")
          return (ev: string, cb: (p: unknown) => void) => {
            const set = listeners.get(ev) ?? listeners.set(ev, new Set()).get(ev)!;
            set.add(cb);
            return () => set.delete(cb);
          };
        // the store runs at 1×; the fake engine sends everything at once, the clock paces it
        if (key === "call")
          return (method: string, params: Record<string, unknown> = {}) =>
            target.call(method, method === "live.start" ? { ...params, speed: null } : method === "live.speed" ? { speed: null } : params).then((r: any) =>
              method === "live.start" && r && typeof r === "object" ? { ...r, speed: 1 } : r,
            );
        const v = Reflect.get(target, key, target);
        return typeof v === "function" ? v.bind(target) : v;
      },
    });
    const deliver = async (feedAt: number) => {
      for (;;) {
        while (sent < inbox.length && inbox[sent].t <= feedAt) {
          const e = inbox[sent++];
          for (const cb of [...(listeners.get(e.method) ?? [])]) cb(e.params);
        }
        if (sent < inbox.length || ended) return;
        if (Date.now() > until) throw new Error("the replay did not end");
        await new Promise((r) => setTimeout(r, 2));
      }
    };
    let wall = 0;
    const store = new LiveSessionStore(gated, null, { now: () => wall, frame: (cb) => cb(), every: () => () => {} });
    const timing = new TrackTiming(store, model);
    const picker = new DeltaPicker();
    const seenLaps = new Map<string, number>();
    const best = { all: null as number | null, own: new Map<string, number>() };
    await store.start(session.path, null, 1);
    while (!ended && !Number.isFinite(lastT)) await deliver(-Infinity).then(() => new Promise((r) => setTimeout(r, 2)));
    const feed0 = inbox.find((e) => Number.isFinite(e.t))!.t;
    while (!store.finished) {
      if (Date.now() > until) throw new Error("the replay did not end");
      if (wall > 3 * 3600 * 1000) throw new Error("the store never finished the replay");
      wall += CHECK_MS;
      await deliver(feed0 + wall);
      store.tick(wall);
      timing.frame();
      // the official laps as the store applies them, with the bests they had to beat
      for (const d of store.drivers.keys()) {
        const hist = store.book.history.get(d) ?? [];
        for (let i = seenLaps.get(d) ?? 0; i < hist.length; i++) {
          const l = hist[i];
          if (l.t_end === null || l.t_start === null) continue;
          const clean = l.lap_time !== null && l.lap_time > 0 && !l.pit_in && !l.pit_out && !l.deleted;
          if (clean) laps.push({ car: d, lap: l.lap, start: l.t_start, end: l.t_end, time: l.lap_time!, best: best.all, own: best.own.get(d) ?? null });
          if (clean) {
            best.all = Math.min(best.all ?? Infinity, l.lap_time!);
            best.own.set(d, Math.min(best.own.get(d) ?? Infinity, l.lap_time!));
          }
        }
        seenLaps.set(d, hist.length);
      }
      checks++;
      const got = picker.update(wall, deltaSamples(store, FOLLOWED, false), FOLLOWED);
      if (got) shown.push({ t: store.clock - store.sessionAt, car: got.sample.car, tone: got.tone, sample: got.sample });
    }
    store.dispose();
  }, 180000);
  afterAll(async () => {
    await fake?.close();
  });

  it("checks the whole session every 200 ms and shows a delta on many laps", () => {
    expect(checks).toBeGreaterThan(15000);
    expect(laps.length).toBeGreaterThan(100);
    expect(new Set(shown.map((s) => s.car)).size).toBeGreaterThan(5);
  });

  it("never shows a delta before 12 % of a lap, nor before 40 % after a lap near the car's best", () => {
    for (const s of shown) if (s.sample.fraction !== null) expect(s.sample.fraction, JSON.stringify(s)).toBeGreaterThanOrEqual(earliest(s.sample.nearBest));
  });

  // The delta shown while a lap ran: the samples of that car between the lap's start and end.
  const during = (l: OfficialLap, tone?: "p" | "g") => shown.filter((s) => s.car === l.car && s.t > l.start && s.t <= l.end && (!tone || s.tone === tone));

  it("every lap that beat the session's best by a tenth was shown in purple on its way", () => {
    const beat = laps.filter((l) => l.best !== null && l.time < l.best - 0.1);
    expect(beat.length).toBeGreaterThan(3);
    // among cars shown the followed car wins: a lap of another car is missed only when the
    // followed car was not on show meanwhile
    const followedShown = (l: OfficialLap) => shown.some((s) => s.car === FOLLOWED && s.t > l.start && s.t <= l.end);
    const missed = beat.filter((l) => during(l, "p").length === 0 && (l.car === FOLLOWED || !followedShown(l))).map((l) => `${l.car} lap ${l.lap} ${l.time} (best ${l.best})`);
    expect(missed).toEqual([]);
  });

  it("the followed car's laps that beat only its own best by a tenth were shown in green", () => {
    const mine = laps.filter((l) => l.car === FOLLOWED && l.own !== null && l.time < l.own - 0.1 && (l.best === null || l.time > l.best + 0.1));
    expect(mine.length).toBeGreaterThan(0);
    const missed = mine.filter((l) => during(l).length === 0 || !during(l).some((s) => s.tone === "g")).map((l) => `lap ${l.lap} ${l.time} (own ${l.own})`);
    expect(missed).toEqual([]);
  });

  it("a delta to the best shown to the lap's last metres agrees with the lap time then set within 0.1 s", () => {
    let compared = 0;
    for (const l of laps) {
      if (l.best === null) continue;
      // the samples of this lap by where they stood in it (the display's line and the official
      // one lie some milliseconds apart), on show to its last metres but before the lap's own
      // time, which the timing brings a moment ahead of the cars, became the best
      const late = shown.filter((s) => {
        const f = s.sample.fraction;
        return s.car === l.car && s.tone === "p" && f !== null && f >= 0.97 && f <= 0.995 && s.sample.toBest !== null && Math.abs((s.t - l.start) / 1000 / l.time - f) < 0.05;
      });
      if (late.length === 0) continue;
      const last = late[late.length - 1];
      compared++;
      expect(Math.abs(last.sample.toBest! - (l.time - l.best)), `${l.car} lap ${l.lap}: ${last.sample.toBest} at ${last.sample.fraction}, the lap ${l.time} against ${l.best}`).toBeLessThanOrEqual(0.1);
    }
    expect(compared).toBeGreaterThan(3);
  });
});
