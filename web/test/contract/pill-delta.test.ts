// The pill's live delta on the real 2025 Mexico City Qualifying, with its positions and car data:
// the engine's captured run reaches the store as a 1× replay would bring it, on a fake clock
// (each event once the feed time reached passes its own), the track view's lap traces attached,
// and the delta checked every 200 ms as the pill does. Against the engine's official lap times:
// the laps that beat the session best by a tenth were shown in purple on the way, those that
// beat only the followed car's own best in green, and a delta shown near the line agrees with
// the lap time the car then set.
//
// The capture is made as fast as the engine goes, so it holds only some of the timing screens a
// 1× run sends (which ones depends on how fast the machine was): a screen can say a car is in
// the pit minutes after it left. The followed car needs no screen to be a candidate, so every
// car's laps are checked as a user following that car sees them; the field around one followed
// car is checked where the store's screen had the car on track.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { EVENTS, LiveSessionStore } from "../../src/live/store";
import type { Lap } from "../../src/live/laps";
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
  // the session's best and the car's own among the laps ended before it. A deletion reaches the
  // store with a timing screen, so when depends on the capture: `best` and `own` count the laps
  // deleted later (the lowest the pill compares against), `kept` leaves them out (the highest).
  best: number | null;
  kept: number | null;
  own: number | null;
}

describe.skipIf(!fx)("the live delta on the real Mexico City Qualifying", () => {
  let fake: any;
  // what the pill showed following FOLLOWED with the field around it, and following each car
  const shown: Seen[] = [];
  const mine: Seen[] = [];
  // each car's turns as a candidate beside the followed one: on the store's timing screen, not
  // out or in the pit ([session time, candidate] at each change)
  const listed = new Map<string, [number, boolean][]>();
  // the session time of every check, and the car the pill following FOLLOWED showed then
  const field: [number, string | null][] = [];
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
    const pickers = new Map<string, DeltaPicker>();
    const seenLaps = new Map<string, number>();
    const official: Lap[] = [];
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
      // the official laps as the store applies them
      for (const d of store.drivers.keys()) {
        const hist = store.book.history.get(d) ?? [];
        for (let i = seenLaps.get(d) ?? 0; i < hist.length; i++) {
          const l = hist[i];
          if (l.t_end !== null && l.t_start !== null && l.lap_time !== null && l.lap_time > 0 && !l.pit_in && !l.pit_out) official.push(l);
        }
        seenLaps.set(d, hist.length);
      }
      checks++;
      const t = store.clock - store.sessionAt;
      const all = deltaSamples(store, FOLLOWED, false);
      const got = picker.update(wall, all, FOLLOWED);
      if (got) shown.push({ t, car: got.sample.car, tone: got.tone, sample: got.sample });
      field.push([t, got?.sample.car ?? null]);
      for (const d of store.drivers.keys()) {
        const on = store.line(d) !== null && !store.gone(d);
        const turns = listed.get(d) ?? listed.set(d, []).get(d)!;
        if (Number.isFinite(t) && (turns.length === 0 || turns[turns.length - 1][1] !== on)) turns.push([t, on]);
        // Following this car: it wins over every other, so whether it is shown depends on its
        // own sample alone (the one a race would take).
        const p = pickers.get(d) ?? pickers.set(d, new DeltaPicker()).get(d)!;
        const own = all.find((s) => s.car === d) ?? deltaSamples(store, d, true)[0];
        const seen = p.update(wall, own ? [own] : [], d);
        if (seen) mine.push({ t, car: d, tone: seen.tone, sample: seen.sample });
      }
    }
    // the bests each lap had to beat, with the deletions the store heard by the end
    const low = (a: number | null, b: number) => (a === null ? b : Math.min(a, b));
    let best: number | null = null, kept: number | null = null;
    const own = new Map<string, number | null>();
    for (const l of official.sort((a, b) => a.t_end! - b.t_end!)) {
      laps.push({ car: l.driver, lap: l.lap, start: l.t_start!, end: l.t_end!, time: l.lap_time!, best, kept, own: own.get(l.driver) ?? null });
      best = low(best, l.lap_time!);
      own.set(l.driver, low(own.get(l.driver) ?? null, l.lap_time!));
      if (!l.deleted) kept = low(kept, l.lap_time!);
    }
    store.dispose();
  }, 180000);
  afterAll(async () => {
    await fake?.close();
  });

  it("checks the whole session every 200 ms and shows a delta on many laps", () => {
    expect(checks).toBeGreaterThan(15000);
    expect(laps.length).toBeGreaterThan(100);
    expect(new Set(mine.map((s) => s.car)).size).toBeGreaterThan(10);
  });

  it("never shows a delta before 12 % of a lap, nor before 40 % after a lap near the car's best", () => {
    for (const s of [...shown, ...mine]) if (s.sample.fraction !== null) expect(s.sample.fraction, JSON.stringify(s)).toBeGreaterThanOrEqual(earliest(s.sample.nearBest));
  });

  // The delta shown from the lap traces while a lap ran: the samples of that car between the
  // lap's start and end. (Those from the sector times read the capture's timing screen, which
  // may be one from laps before.)
  const during = (l: OfficialLap, tone: "p" | "g", from: Seen[]) =>
    from.filter((s) => s.car === l.car && s.t > l.start && s.t <= l.end && s.tone === tone && s.sample.fraction !== null);
  const beat = () => laps.filter((l) => l.best !== null && l.time < l.best - 0.1);
  const named = (l: OfficialLap) => `${l.car} lap ${l.lap} ${l.time} (best ${l.best})`;

  it("every lap that beat the session's best by a tenth was shown in purple on its way to one following that car", () => {
    expect(beat().length).toBeGreaterThan(3);
    expect(beat().filter((l) => during(l, "p", mine).length === 0).map(named)).toEqual([]);
  });

  it("the followed car wins: it is shown beside the field exactly when it is shown alone", () => {
    const alone = mine.filter((s) => s.car === FOLLOWED).map((s) => `${s.t} ${s.tone}`);
    expect(alone.length).toBeGreaterThan(100);
    expect(shown.filter((s) => s.car === FOLLOWED).map((s) => `${s.t} ${s.tone}`)).toEqual(alone);
  });

  // Which laps these are depends on the timing screens the capture holds.
  it("following one car, another's lap that beat the best by a tenth was shown in purple when it was a candidate to the line", () => {
    // a candidate from where its delta counts at the latest (40 % of the lap) to the line
    const candidate = (l: OfficialLap) => {
      const from = l.start + 0.4 * l.time * 1000;
      let on = false;
      for (const [t, c] of listed.get(l.car) ?? []) {
        if (t > l.end) break;
        if (t <= from) on = c;
        else if (!c) return false;
      }
      return on;
    };
    const others = beat().filter((l) => l.car !== FOLLOWED && candidate(l));
    // a lap of another car is missed only when the followed car, which wins, was on show all
    // the while
    const followedShown = (l: OfficialLap) => field.every(([t, car]) => t <= l.start + 0.4 * l.time * 1000 || t > l.end || car === FOLLOWED);
    expect(others.filter((l) => during(l, "p", shown).length === 0 && !followedShown(l)).map(named)).toEqual([]);
  });

  it("the followed car's laps that beat only its own best by a tenth were shown in green", () => {
    const own = laps.filter((l) => l.car === FOLLOWED && l.own !== null && l.time < l.own - 0.1 && (l.kept === null || l.time > l.kept + 0.1));
    expect(own.length).toBeGreaterThan(0);
    for (const from of [shown, mine]) expect(own.filter((l) => during(l, "g", from).length === 0).map((l) => `lap ${l.lap} ${l.time} (own ${l.own})`)).toEqual([]);
  });

  it("a delta to the best shown to the lap's last metres agrees with the lap time then set within 0.1 s", () => {
    let compared = 0;
    for (const l of laps) {
      // a best that a deletion moved is left out: which one the pill had depends on the capture
      if (l.best === null || l.kept !== l.best) continue;
      // the samples of this lap by where they stood in it (the display's line and the official
      // one lie some milliseconds apart), on show to its last metres but before the lap's own
      // time, which the timing brings a moment ahead of the cars, became the best
      const late = during(l, "p", mine).filter((s) => {
        const f = s.sample.fraction!;
        return f >= 0.97 && f <= 0.995 && s.sample.toBest !== null && Math.abs((s.t - l.start) / 1000 / l.time - f) < 0.05;
      });
      if (late.length === 0) continue;
      const last = late[late.length - 1];
      compared++;
      expect(Math.abs(last.sample.toBest! - (l.time - l.best)), `${l.car} lap ${l.lap}: ${last.sample.toBest} at ${last.sample.fraction}, the lap ${l.time} against ${l.best}`).toBeLessThanOrEqual(0.1);
    }
    expect(compared).toBeGreaterThan(5);
  });
});
