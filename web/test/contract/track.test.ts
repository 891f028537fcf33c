// The track model, car placement, GPS trust and lap traces on the real 2025 Mexico City
// Qualifying: the engine's captured run replayed through the fake engine into the store on a
// fake clock, every car placed and timed at every display frame; against the engine's own
// racing-line length and the official lap times. One car's fixes are frozen for 5 s at 250 km/h
// in the stream to see the GPS warning raised.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { EVENTS, LiveSessionStore, feedTime } from "../../src/live/store";
import { buildTrackModel, type TrackModel } from "../../src/track/model";
import { TrackTiming } from "../../src/track/timing";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures } from "../real/engine.mjs";

const fx = realFixtures();
const view = JSON.parse(readFileSync(join(__dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));
// The engine's racing line of this session (its outlines output), metres.
const RACING_LINE_M = 4239.7;
const FROZEN = "4";

interface Frame {
  t: number;
  s: number;
  x: number;
  z: number;
  kmh: number | null;
  pitted: boolean;
  doubt: boolean;
}

// The capture with one car's fixes held at the first fix after `from` for 5 s.
function freeze(events: any[], car: string, from: number): any[] {
  let held: number[] | null = null;
  return events.map((e) => {
    if (e.method !== "positions") return e;
    const samples = e.params.samples.map(([ts, cars]: [string, Record<string, number[]>]) => {
      const t = feedTime(ts);
      if (!cars[car] || t < from || t > from + 5000) return [ts, cars];
      held ??= cars[car];
      return [ts, { ...cars, [car]: held }];
    });
    return { ...e, params: { ...e.params, samples } };
  });
}

describe.skipIf(!fx)("the real Mexico City Qualifying on the track", () => {
  let fake: any;
  let model: TrackModel;
  const frames = new Map<string, Frame[]>();
  const measured = new Map<string, { end: number; time: number }[]>();
  const official = new Map<string, { end: number; time: number; pit: boolean }[]>();
  let frozenAt = Number.NaN;
  const spells: string[] = [];
  let sessionAt = Number.NaN;

  beforeAll(async () => {
    fake = await startFakeEngine();
    model = buildTrackModel(view)!;
    const session = fx!.sessions.find((s: any) => s.slug === "mexico-2025-q");
    const events = fx!.capture("mexico-2025-q").events;
    // The frozen car: the first car-data sample of car 4 at 245–255 km/h after 20 minutes (the
    // feed has it out of the pit from 954 s to 1524 s). The GPS check is off while a car's pit
    // flag stands, and the capture holds a screen only every few minutes (the engine keeps just
    // the newest one waiting when replaying at full speed), so the flag may stand for minutes
    // after the car left, as it never does in a 1× run: where the screen in force 10 s before
    // the freeze (fixes are judged up to 5 s ahead of the display) has the car in the pit, a
    // copy with it out goes in then.
    let offset = Number.NaN;
    for (const e of events) {
      if (e.method === "positions" && e.params.samples.length > 0 && Number.isNaN(offset)) offset = feedTime(e.params.samples.at(-1)[0]) - e.params.t;
      if (e.method !== "car_data" || !(e.params.t > 1200000) || Number.isFinite(frozenAt)) continue;
      for (const [ts, cars] of e.params.samples) {
        const v = cars[FROZEN];
        if (v && v[1] >= 245 && v[1] <= 255) {
          frozenAt = feedTime(ts);
          break;
        }
      }
    }
    if (!Number.isFinite(frozenAt) || Number.isNaN(offset)) throw new Error("no car-data sample of car 4 at 250 km/h");
    const fresh = frozenAt - offset - 10000;
    const at = events.findIndex((e: any) => typeof e.params?.t === "number" && e.params.t >= fresh);
    const screen = events.slice(0, at).findLast((e: any) => e.method === "timing");
    const line = (screen?.params.lines ?? []).find((l: any) => l.driver === FROZEN);
    if (line && (line.in_pit === true || JSON.stringify(line.sectors ?? []).includes('"pit"'))) {
      const out = structuredClone(screen);
      out.params.t = fresh;
      const l = out.params.lines.find((l: any) => l.driver === FROZEN);
      l.in_pit = false;
      l.pit_out = false;
      for (const sec of l.sectors ?? []) if (Array.isArray(sec.segments)) sec.segments = sec.segments.map((g: unknown) => (g === "pit" ? null : g));
      events.splice(at, 0, out);
    }
    fake.state.timelines = { [session.path]: freeze(events, FROZEN, frozenAt) };
    const svc = await ServiceClient.connect({
      WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
      inShell: () => false,
      fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
    });
    // The engine's events reach the store as a 50× replay sends them, on the fake clock: each in
    // its turn once the feed time reached at 50× since the first event passes its own (an event
    // without a time goes with the one before). Handed over as the socket brings them, how fast
    // this machine happened to send and read them would decide what each frame sees.
    const until = Date.now() + 90000;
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
    const { placement, traces } = timing;
    const seenLaps = new Map<string, number>();
    const doubted = new Map<string, number>();
    await store.start(session.path, null, 50);
    // Frames of 4 ms of page time (200 ms of feed at 50×).
    const frame = () => {
      store.tick(wall);
      const t = store.clock;
      timing.frame((d, out) => {
        const sp = placement.trust.doubt(d, t);
        if (sp && doubted.get(d) !== sp.from) (doubted.set(d, sp.from), spells.push(`${d} from ${sp.from}`));
        const list = frames.get(d) ?? frames.set(d, []).get(d)!;
        list.push({ t, s: placement.where(d), x: out[0], z: out[2], kmh: store.drive(d, t)?.kmh ?? null, pitted: placement.pitted(d), doubt: !!sp });
      });
      if (!Number.isFinite(t)) return;
      sessionAt = store.sessionAt;
      for (const d of store.drivers.keys()) {
        // the official laps as the store applies them, their ends in feed time
        const hist = store.book.history.get(d) ?? [];
        for (let i = seenLaps.get(d) ?? 0; i < hist.length; i++) {
          const l = hist[i];
          if (l.t_end === null) continue;
          const o = official.get(d) ?? official.set(d, []).get(d)!;
          o.push({ end: l.t_end + store.sessionAt, time: l.lap_time ?? Number.NaN, pit: l.pit_in || l.pit_out || l.deleted });
        }
        seenLaps.set(d, hist.length);
        const h = traces.held(d);
        const m = measured.get(d) ?? measured.set(d, []).get(d)!;
        if (h && (m.length === 0 || m[m.length - 1].end !== h.end)) m.push({ end: h.end, time: h.time });
      }
    };
    // the feed time of the first event with one: the replay's start
    while (!ended && !Number.isFinite(lastT)) await deliver(-Infinity).then(() => new Promise((r) => setTimeout(r, 2)));
    const feed0 = inbox.find((e) => Number.isFinite(e.t))!.t;
    while (!store.finished) {
      if (Date.now() > until) throw new Error("the replay did not end");
      if (wall > 4 * 3600 * 1000) throw new Error("the store never finished the replay");
      wall += 4;
      await deliver(feed0 + 50 * wall);
      frame();
    }
    store.dispose();
  }, 120000);
  afterAll(async () => {
    await fake?.close();
  });

  it("the model's lap agrees with the engine's racing line and the traced pit lane joins it", () => {
    expect(Math.abs(model.n - (model.n * model.step) / 4)).toBeLessThan(4);
    expect(Math.abs(model.n * model.step - RACING_LINE_M) / RACING_LINE_M).toBeLessThan(0.02);
    const pit = model.pit!;
    expect(pit.span).toBeLessThan(model.n / 2);
    for (const d of [0, pit.length]) {
      const p = pit.at(d);
      const i = model.nearest(p.x, p.z);
      expect(Math.hypot(p.x - model.pts[i * 3], p.z - model.pts[i * 3 + 2])).toBeLessThan(model.width / 2 + 20);
    }
  });

  it("every placement lies on the road or the pit lane, and progress never runs backwards outside it", () => {
    const off: string[] = [];
    const back: string[] = [];
    let count = 0;
    for (const [d, list] of frames) {
      for (let i = 0; i < list.length; i++) {
        const f = list[i];
        count++;
        const j = model.nearest(f.x, f.z);
        const road = Math.hypot(f.x - model.pts[j * 3], f.z - model.pts[j * 3 + 2]) - model.width / 2;
        const lane = model.pit ? Math.abs(model.pit.near(f.x, f.z).e) : Infinity;
        if (road > 1 && lane > 3) off.push(`${d} at ${f.t}: ${road.toFixed(1)} m off the road, ${lane.toFixed(1)} m off the lane`);
        // the lane, with the queue at its exit where cars wait for the light at walking pace
        const lanePos = (q: Frame) => {
          const near = model.pit!.near(q.x, q.z);
          return q.pitted || (near.u > -20 && near.u < model.pit!.length + 20 && Math.abs(near.e) < 8);
        };
        const p = list[i - 1];
        if (p && f.t > p.t && f.s < p.s - 1e-9 && !lanePos(p) && !lanePos(f)) back.push(`${d} at ${f.t}: ${(p.s - f.s).toFixed(2)} points back at ${(f.s % model.n).toFixed(0)}`);
      }
    }
    console.log(`placements: ${count}, off the road: ${off.length}, backwards: ${back.length}`, off.slice(0, 25), back.slice(0, 10));
    expect(count).toBeGreaterThan(200000);
    expect(off).toEqual([]);
    expect(back).toEqual([]);
  });

  it("the speed the placements imply over 1 s windows stays within 1.5× of the car data", () => {
    const wrong: string[] = [];
    let windows = 0;
    for (const [d, list] of frames) {
      const pits = list.filter((f, i) => f.pitted && !list[i - 1]?.pitted).map((f) => f.t);
      for (let i = 0, j = 0; i < list.length; i++) {
        while (j < list.length && list[j].t - list[i].t < 1000) j++;
        if (j >= list.length) break;
        const a = list[i], b = list[j];
        if (b.t - a.t > 2000 || a.pitted || b.pitted || a.kmh === null || b.kmh === null || a.kmh < 60 || b.kmh < 60) continue;
        if (d === FROZEN && a.t > frozenAt - 2000 && a.t < frozenAt + 8000) continue;
        windows++;
        const implied = (((b.s - a.s) * model.step) / (b.t - a.t)) * 3600;
        const kmh = (a.kmh + b.kmh) / 2;
        const pitNear = pits.some((p) => Math.abs(p - a.t) < 15000);
        if (implied > 1.5 * kmh || implied < kmh / 1.5) wrong.push(`${d} at ${a.t}: ${implied.toFixed(0)} against ${kmh.toFixed(0)} km/h${pitNear ? " near pit" : ""}`);
      }
    }
    console.log(`1 s windows: ${windows}, outside 1.5×: ${wrong.length}, near a pit stop ${wrong.filter((w) => w.endsWith("near pit")).length}`, wrong);
    expect(windows).toBeGreaterThan(100000);
    expect(wrong.length / windows).toBeLessThan(0.005);
  });

  it("the lap traces' measured times agree with the official lap times within 0.3 s on 95 % of flying laps", () => {
    const all = [...official.values()].flat().filter((l) => !l.pit && Number.isFinite(l.time));
    const best = Math.min(...all.map((l) => l.time));
    const flying = [...official].flatMap(([d, ls]) => ls.filter((l) => !l.pit && l.time <= best * 1.07).map((l) => ({ d, ...l })));
    const misses: string[] = [];
    for (const l of flying) {
      const m = (measured.get(l.d) ?? []).find((x) => Math.abs(x.end - l.end) <= 3000);
      if (!m || Math.abs(m.time / 1000 - l.time) > 0.3) misses.push(`${l.d} ending ${l.end}: ${m ? (m.time / 1000).toFixed(3) : "none"} against ${l.time}`);
    }
    console.log(`flying laps: ${flying.length}, outside 0.3 s: ${misses.length}`, misses);
    expect(flying.length).toBeGreaterThan(80);
    expect(misses.length / flying.length).toBeLessThanOrEqual(0.05);
  });

  it("GPS doubt spells are counted, and the injected 5 s freeze at 250 km/h is flagged", () => {
    const frozen = (frames.get(FROZEN) ?? []).filter((f) => f.t >= frozenAt && f.t <= frozenAt + 6500);
    const injected = spells.filter((sp) => sp.startsWith(FROZEN + " ") && Math.abs(Number(sp.split(" ")[2]) - frozenAt) < 8000);
    console.log(`GPS doubt spells over the session: ${spells.length - injected.length} in the real feed, ${injected.length} on the injected freeze at ${frozenAt} (session offset ${sessionAt})`, spells);
    expect(injected.length).toBe(1);
    expect(Number.isFinite(frozenAt)).toBe(true);
    expect(frozen.some((f) => f.doubt)).toBe(true);
    // and the spell starts only once the car has run 80 m past the frozen fix (> 1.1 s at 250 km/h)
    const first = frozen.find((f) => f.doubt)!;
    expect(first.t - frozenAt).toBeGreaterThan(1100);
  });
});
