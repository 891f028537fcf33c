// The live session store against the fake engine over loopback, on an injected clock and
// frame queue: run control, warming, the display clock, deferred updates, mirroring and bad
// input.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { feedTime, LiveSessionStore, nearestStep } from "../../src/live/store";
import { clockLeft } from "../../src/screen/state";
import { RpcError, startFakeEngine } from "../fake-engine/index.mjs";

let fake: any;
const SRC = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race";
const E = Date.parse("2000-07-02T13:00:00Z");
const iso = (ms: number) => new Date(ms).toISOString();
// A square-ish outline of 4 km: lap fraction along x then y.
const TRACK = {
  points: Array.from({ length: 400 }, (_, i) => [i * 10, 0, 0, 200, i / 400]),
  laps: [[1, 0], [12, 600000], [13, 690000]],
};

const env = (): Partial<ClientEnv> => ({
  WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
  inShell: () => false,
  fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
});
// Generous: a loaded machine may take long; a fault still shows as a time-out.
const until = async (fn: () => boolean, ms = 20000) => {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 2));
  }
};
const sent = (from: number, method?: string) => fake.requests.slice(from).filter((r: any) => !method || r.method === method);

async function make(track: unknown = TRACK) {
  const svc = await ServiceClient.connect(env());
  const wall = { t: 1000 };
  const frames: (() => void)[] = [];
  const store = new LiveSessionStore(svc, track, { now: () => wall.t, frame: (cb) => frames.push(cb), every: () => () => {} });
  const runFrames = () => frames.splice(0).forEach((f) => f());
  return { svc, wall, frames, runFrames, store };
}
// Every socket, whatever its run: the store alone decides what it takes.
const emit = (method: string, params: unknown) => {
  for (const c of fake.conns) fake.emit(method, params, { to: c });
};
// Positions of the given cars every 250 ms of session time [from, to), at feed time E + t.
function positions(run: number, from: number, to: number, cars: string[] = ["1", "2"], path = SRC) {
  const samples: unknown[] = [];
  for (let t = from; t < to; t += 250) samples.push([iso(E + t), Object.fromEntries(cars.map((c, i) => [c, [((t / 100) % 4000) - i * 50, 0, 0]]))]);
  return { run, path, t: to - 250, samples };
}
async function feed(s: LiveSessionStore, run: number, from: number, to: number, cars?: string[], path?: string) {
  emit("positions", positions(run, from, to, cars, path));
  await until(() => s.newest >= E + to - 250 || s.resets > 1e9);
}

beforeAll(async () => {
  fake = await startFakeEngine();
  fake.state.timelines = { [SRC]: [], "recordings/x": [] };
});
afterAll(async () => {
  await fake.close();
});

describe("starting at a lap", () => {
  it("skips to 6 s before the lap at speed 50, asks the wanted speed once buffered, starts at the lap", async () => {
    const { svc, store, wall } = await make();
    let laps = 0;
    svc.on("lap_completed", () => laps++);
    const r0 = fake.requests.length;
    await store.start(SRC + "/", { lap: 12 }, 5);
    expect(sent(r0).map((r: any) => r.method)).toEqual(["live.stop", "subscribe", "live.start", "live.drivers"]);
    expect(sent(r0, "live.start")[0].params).toEqual({ source: SRC + "/", speed: 50, skip_to: 594000 });
    expect(store.warming).toBe(true);
    const run = store.runId!;
    // L at 5× is 6500 + 7500 = 14000 ms: the wanted speed goes out once 20 s are buffered.
    await feed(store, run, 594000, 613000);
    store.tick((wall.t += 16));
    expect(sent(r0, "live.speed")).toEqual([]);
    await feed(store, run, 613000, 614500);
    store.tick((wall.t += 16));
    store.tick((wall.t += 16));
    await until(() => !store.warming);
    expect(sent(r0, "live.speed").map((r: any) => r.params)).toEqual([{ speed: 5 }]);
    expect(store.playing).toBe(false);
    // A lap at the feed's edge, between the end of warming and the starting tick, waits.
    emit("lap_completed", { run, path: SRC, driver: "1", lap: 14, t_end: 614000, lap_time: 80 });
    await until(() => laps === 1);
    expect(store.laps.size).toBe(0);
    // The starting tick puts the clock at the lap's start, then runs its 16 ms at 5×.
    store.tick((wall.t += 16));
    expect(store.time - 16 * 5).toBeCloseTo(E + 600000, 6);
    expect(store.sessionTime - 16 * 5).toBeCloseTo(600000, 6);
    expect(store.laps.size).toBe(0);
    store.dispose();
  });
});

describe("starting at a time in a session without positions", () => {
  it("holds what comes until the feed is 30 s past the chosen time, then takes it in order and asks the wanted speed", async () => {
    const { store, wall } = await make(null);
    const r0 = fake.requests.length;
    await store.start(SRC, { ms: 300000 }, 5);
    expect(sent(r0, "live.start")[0].params).toEqual({ source: SRC, speed: 50, skip_to: 294000 });
    const run = store.runId!;
    emit("lap_completed", { run, path: SRC, driver: "1", lap: 3, t_end: 296000, lap_time: 80 });
    emit("lap_completed", { run, path: SRC, driver: "1", lap: 4, t_end: 301000, lap_time: 81 });
    emit("timing", { run, path: SRC, t: 301500, waiting: false, session: {}, lines: [] });
    await until(() => sent(r0, "live.drivers").length === 1 && fake.requests.length > r0);
    await new Promise((r) => setTimeout(r, 50));
    store.tick((wall.t += 16));
    expect([store.warming, store.book.history.size, sent(r0, "live.speed").length]).toEqual([true, 0, 0]);
    emit("timing", { run, path: SRC, t: 329999, waiting: false, session: {}, lines: [] });
    await new Promise((r) => setTimeout(r, 50));
    store.tick((wall.t += 16));
    expect(store.warming).toBe(true);
    emit("timing", { run, path: SRC, t: 330000, waiting: false, session: {}, lines: [] });
    await until(() => {
      store.tick((wall.t += 16));
      return !store.warming;
    });
    expect(store.book.history.get("1")!.map((l) => l.lap)).toEqual([3, 4]);
    expect(store.screen?.t).toBe(330000);
    await until(() => sent(r0, "live.speed").length === 1);
    expect(sent(r0, "live.speed")[0].params).toEqual({ speed: 5 });
    // from here on an update is taken as it comes
    emit("lap_completed", { run, path: SRC, driver: "1", lap: 5, t_end: 381000, lap_time: 80 });
    await until(() => store.book.history.get("1")!.length === 3);
    store.dispose();
  });
});

// The real engine's events of the 2023 Baku Sprint, a race without car positions, from just
// before its start until the leader completed lap 3 (test/real/blind-excerpt.mjs cut them).
const BLIND = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "blind-baku-2023-sprint.json"), "utf8"));
const BLIND_SRC: string = BLIND.path;
const timeOf = (e: any): number | null => (e.method === "timing" ? e.params.t : e.method === "lap_completed" ? e.params.t_end : null);
const LAP1 = 2716328;

// The engine's pacing played on the injected clock: each wall step of 100 ms the events up to
// the session time reached go out (those without a time with the next one that has one) and the
// store ticks; every 500 ms the last screen goes again at the time reached, as the engine sends
// its timing screen (the fixture, cut at 50×, has one per 25 s); paused, nothing goes and the
// session time stands.
class Paced {
  i = 0;
  steps = 0;
  screen: any = null;
  at: number;
  speed: number;
  paused = false;
  constructor(readonly run: number, readonly store: LiveSessionStore, readonly wall: { t: number }, from: number, speed: number) {
    this.at = from;
    this.speed = speed;
  }
  async step(ms: number): Promise<void> {
    for (let w = 0; w < ms; w += 100) {
      if (!this.paused) this.at += 100 * this.speed;
      let sent = 0;
      while (this.i < BLIND.events.length) {
        const e = BLIND.events[this.i];
        const t = timeOf(e);
        if (t !== null && t > this.at) break;
        emit(e.method, { ...e.params, run: this.run, path: BLIND_SRC });
        if (e.method === "timing") this.screen = e.params;
        this.i++;
        sent++;
      }
      if (++this.steps % 5 === 0 && !this.paused && this.screen && this.at < 86_400_000) {
        emit("timing", { ...this.screen, run: this.run, path: BLIND_SRC, t: this.at });
        sent++;
      }
      if (sent > 0) await new Promise((r) => setTimeout(r, 5));
      this.store.tick((this.wall.t += 100));
    }
  }
  get done(): boolean {
    return this.i >= BLIND.events.length;
  }
}

describe("a replay without positions: the clock runs on the feed's session time", () => {
  const cases: { name: string; at: { ms?: number } | null; from: number; check(p: Paced, s: LiveSessionStore): Promise<void> }[] = [
    {
      name: "from the start at 5×: the clock runs a little behind the feed, with the lap head and the total",
      at: null,
      from: BLIND.skip_to,
      async check(p, s) {
        await p.step(8000);
        expect(s.playing).toBe(true);
        expect(s.hasPositions).toBe(false);
        const lag = p.at - s.sessionTime;
        expect(lag).toBeGreaterThanOrEqual(0);
        expect(lag).toBeLessThanOrEqual(2500 + 500 * 5 + 600 * 5);
        while (!p.done) await p.step(1000);
        await p.step(3000);
        expect([s.leaderLap(), s.totalLaps()]).toEqual([3, 17]);
      },
    },
    {
      name: "pause holds the clock, play runs it on",
      at: null,
      from: LAP1,
      async check(p, s) {
        await p.step(8000);
        expect(s.playing).toBe(true);
        await s.pause(true);
        p.paused = true;
        const t0 = s.sessionTime;
        await p.step(2000);
        expect(s.sessionTime).toBeCloseTo(t0, 6);
        await s.pause(false);
        p.paused = false;
        await p.step(2000);
        expect(s.sessionTime - t0).toBeGreaterThan(2000 * 5 * 0.8);
      },
    },
    {
      name: "a faster speed moves the session clock faster",
      at: null,
      from: LAP1,
      async check(p, s) {
        await p.step(8000);
        await s.setSpeed(10);
        p.speed = 10;
        await p.step(4000);
        const t0 = s.sessionTime;
        await p.step(2000);
        const rate = (s.sessionTime - t0) / 2000;
        expect(rate).toBeGreaterThan(8);
        expect(rate).toBeLessThan(12);
      },
    },
    {
      name: "from lap 1's start: warming ends 30 s on and the clock starts at the feed",
      at: { ms: LAP1 },
      from: LAP1 - 6000,
      async check(p, s) {
        await p.step(500);
        expect([s.warming, s.playing]).toEqual([true, false]);
        p.speed = 50;
        while (s.warming) await p.step(100);
        p.speed = 5;
        await p.step(1000);
        expect(s.playing).toBe(true);
        expect(s.sessionTime).toBeGreaterThanOrEqual(LAP1 + 30000 - 6000);
        expect(s.screen?.t).toBeGreaterThanOrEqual(LAP1 + 30000);
        // lap 1 ends 109 s after its start: taken as it comes
        while (p.at < LAP1 + 112000) await p.step(1000);
        expect(s.book.history.size).toBeGreaterThan(5);
      },
    },
    {
      name: "from the session's end (the Telemetry route): the laps go in once the run has ended",
      at: { ms: 86_400_000 },
      from: BLIND.skip_to,
      async check(p, s) {
        p.speed = 1e6;
        while (!p.done) await p.step(100);
        expect(s.book.history.size).toBe(0);
        emit("live_ended", { run: p.run, path: BLIND_SRC, running: false, ended: "end" });
        await new Promise((r) => setTimeout(r, 20));
        await p.step(200);
        expect([s.warming, s.finished]).toEqual([false, true]);
        expect(s.book.history.get("16")?.map((l) => l.lap)).toEqual([1, 2, 3]);
      },
    },
  ];
  beforeAll(() => {
    fake.state.timelines[BLIND_SRC] = [];
  });
  for (const c of cases)
    it(c.name, async () => {
      const { store, wall } = await make(null);
      await store.start(BLIND_SRC, c.at, 5);
      const p = new Paced(store.runId!, store, wall, c.from, 5);
      await c.check(p, store);
      store.dispose();
    });

  it("the session clock's stamp gives the UTC base: the countdown runs with the clock; positions after all restart it", async () => {
    const { store, wall } = await make(null);
    await store.start(SRC, null, 1);
    const run = store.runId!;
    const base = Date.parse("2025-07-26T14:00:00.000Z");
    const screen = (t: number, clock: object | null) => emit("timing", { run, path: SRC, t, session: { clock }, lines: [] });
    for (let t = 0; t <= 40000; t += 500) {
      screen(t, t >= 10000 ? { remaining: "0:18:00", utc: new Date(base + 10000).toISOString(), running: true } : null);
      await new Promise((r) => setTimeout(r, 2));
      store.tick((wall.t += 500));
    }
    expect(store.playing).toBe(true);
    const left = (clock: any) => clockLeft(clock, store.timeNow);
    const c = store.screen!.session.clock;
    const l0 = left(c)!;
    for (let t = 40500; t <= 50000; t += 500) {
      screen(t, c);
      await new Promise((r) => setTimeout(r, 2));
      store.tick((wall.t += 500));
    }
    expect(l0 - left(c)!).toBeCloseTo(10000, -2);
    expect(18 * 60000 - left(c)!).toBeCloseTo(store.sessionTime - 10000, -2);
    emit("positions", positions(run, 50000, 60000));
    await until(() => store.hasPositions);
    store.tick((wall.t += 16));
    expect(store.blind).toBe(false);
    expect(store.sessionAt).toBeCloseTo(E, -3);
    store.dispose();
  });
});

describe("the display clock", () => {
  it("10× → 1× keeps the clock, then drifts toward the smaller lag at up to 10 % extra", async () => {
    const { store, wall } = await make();
    await store.start(SRC, null, 10);
    const run = store.runId!;
    await feed(store, run, 0, 60000);
    store.tick((wall.t += 16));
    const t0 = store.time;
    expect(fake.requests.at(-1).method).not.toBe("live.speed");
    await store.setSpeed(1);
    expect(store.time).toBe(t0);
    expect(store.pace).toBe(1);
    expect(store.lag()).toBeCloseTo(store.newest - store.time, 6);
    store.tick((wall.t += 1000));
    const moved = store.time - t0;
    expect(moved).toBeGreaterThan(1000);
    expect(moved).toBeLessThanOrEqual(1100);
    expect(fake.requests.at(-1)).toMatchObject({ method: "live.speed", params: { speed: 1 } });
    store.dispose();
  });

  it("never runs past newest when the feed stops", async () => {
    const { store, wall } = await make();
    await store.start(SRC, null, 1);
    const run = store.runId!;
    await feed(store, run, 0, 30000);
    for (let i = 0; i < 400; i++) {
      store.tick((wall.t += 100));
      expect(store.time).toBeLessThanOrEqual(store.newest);
    }
    expect(store.time).toBe(store.newest);
    store.dispose();
  });

  it("a delay of 10 → 12 s glides, 10 → 40 s jumps, and counts only while following", async () => {
    const { store, wall } = await make();
    await store.follow(SRC);
    const run = store.runId!;
    await feed(store, run, 0, 120000);
    store.tick((wall.t += 16));
    store.setDelay(10000);
    const e0 = store.epoch;
    const c0 = store.time;
    store.setDelay(12000);
    expect([store.epoch, store.time, store.delay, store.delayNow]).toEqual([e0, c0, 12000, 10000]);
    for (let i = 0; i < 80; i++) store.tick((wall.t += 100));
    expect(store.delayNow).toBeCloseTo(12000, 0);
    const s1 = store.sessionTime;
    store.setDelay(40000);
    expect(store.epoch).toBe(e0 + 1);
    expect(store.newest - store.time).toBeCloseTo(store.lag(), 6);
    expect(store.lag()).toBeGreaterThanOrEqual(40000);
    // The jump takes the session clock back with it, at once and after the next tick.
    expect(store.sessionTime).toBeLessThan(s1 - 27000);
    store.tick((wall.t += 16));
    expect(store.sessionTime).toBeCloseTo(store.time - E, 6);
    store.dispose();
    const replay = await make();
    await replay.store.start(SRC, null, 1);
    const before = replay.store.lag();
    replay.store.setDelay(30000);
    expect(replay.store.lag()).toBe(before);
    replay.store.dispose();
  });

  it("a lap is not visible before the clock reaches its end", async () => {
    const { store, wall } = await make();
    await store.start(SRC, null, 1);
    const run = store.runId!;
    await feed(store, run, 0, 40000);
    store.tick((wall.t += 16));
    const at = store.sessionTime;
    emit("lap_completed", { run, path: SRC, driver: "1", lap: 1, t_end: at + 500, lap_time: 80, s1: 25, s2: 27, s3: 28 });
    emit("lap_completed", { run: run - 1, driver: "2", lap: 1, t_end: 0, lap_time: 70 });
    await new Promise((r) => setTimeout(r, 30));
    expect(store.laps.size).toBe(0);
    store.tick((wall.t += 400));
    expect(store.laps.size).toBe(0);
    store.tick((wall.t += 200));
    expect([...store.laps.keys()]).toEqual(["1"]);
    store.dispose();
  });

  it("an anchor jittering back moves neither the session clock back nor a lap or screen ahead of it", async () => {
    const { svc, store, wall } = await make();
    let heard = 0;
    svc.on("lap_completed", () => heard++);
    await store.start(SRC, null, 10);
    const run = store.runId!;
    await feed(store, run, 0, 30000);
    store.tick((wall.t += 16));
    expect(store.playing).toBe(true);
    // Each message's session time falls short of its last sample by 0 to 900 ms, so the offset
    // read from it (sessionAt) swings up to 900 ms later and back; laps and screens come with
    // the feed's edge, some 21.5 s ahead of the clock at 10×, each filed under its message's offset.
    const JITTER = [0, 900, 200, 600, 0, 850, 400, 0, 0, 700];
    const screens: number[] = [];
    let shown = -Infinity;
    let lap = 0;
    for (let k = 0; k < 80; k++) {
      const from = 30000 + k * 500;
      const m = positions(run, from, from + 500);
      m.t -= JITTER[k % JITTER.length];
      emit("positions", m);
      await until(() => store.newest >= E + from + 250);
      for (const t of [from - 400, from - 100]) {
        emit("timing", { run, path: SRC, t, session: {}, lines: [] });
        emit("lap_completed", { run, path: SRC, driver: String(1 + (lap % 2)), lap: 1 + (lap++ >> 1), t_end: t, lap_time: 80 });
        screens.push(t);
      }
      await until(() => heard === lap);
      for (let f = 0; f < 3; f++) {
        store.tick((wall.t += 16));
        const st = store.sessionTime;
        expect(st).toBeGreaterThanOrEqual(shown);
        shown = st;
        const early = [...store.book.history.values()].flat().filter((l) => l.t_end !== null && l.t_end > st);
        expect(early).toEqual([]);
        const due = screens.filter((t) => t <= st);
        expect(store.screen?.t ?? null).toBe(due.length > 0 ? Math.max(...due) : null);
        // The session clock keeps to the offsets read: never more than the jitter off them.
        expect(Math.abs(st - (store.time - E) + 450)).toBeLessThanOrEqual(451);
      }
    }
    expect([...store.book.history.values()].flat().length).toBeGreaterThan(20);
    store.dispose();
  });

  it("a lap ending beyond the newest positions waits for them, or for the feed to go quiet", async () => {
    const { store, wall } = await make();
    await store.start(SRC, null, 1);
    const run = store.runId!;
    await feed(store, run, 0, 20000);
    for (let i = 0; i < 200; i++) store.tick((wall.t += 100));
    expect(store.time).toBe(store.newest);
    emit("lap_completed", { run, path: SRC, driver: "1", lap: 1, t_end: 20500, lap_time: 80 });
    emit("lap_completed", { run, path: SRC, driver: "2", lap: 1, t_end: 30000, lap_time: 81 });
    await until(() => store.held.length === 2);
    await feed(store, run, 20000, 20250);
    store.tick((wall.t += 100));
    expect(store.laps.size).toBe(0);
    await feed(store, run, 20250, 21000);
    for (let i = 0; i < 10; i++) store.tick((wall.t += 100));
    expect([...store.laps.keys()]).toEqual(["1"]);
    // No positions come after: once quiet for 2 s with the clock at the end, the rest shows.
    wall.t += 2000;
    store.tick((wall.t += 100));
    expect([...store.laps.keys()].sort()).toEqual(["1", "2"]);
    store.dispose();
  });

  it("a stall that says nothing holds laps just past the newest positions; the feed's end lets them go", async () => {
    const { store, wall } = await make();
    await store.start(SRC, null, 1);
    const run = store.runId!;
    await feed(store, run, 0, 20000);
    for (let i = 0; i < 200; i++) store.tick((wall.t += 100));
    expect(store.time).toBe(store.newest);
    emit("lap_completed", { run, path: SRC, driver: "1", lap: 1, t_end: 20500, lap_time: 80 });
    await until(() => store.held.length === 1);
    wall.t += 5000;
    store.tick((wall.t += 100));
    expect(store.laps.size).toBe(0);
    await feed(store, run, 20000, 21000);
    for (let i = 0; i < 10; i++) store.tick((wall.t += 100));
    expect([...store.laps.keys()]).toEqual(["1"]);
    emit("lap_completed", { run, path: SRC, driver: "2", lap: 1, t_end: 22000, lap_time: 81 });
    await until(() => store.held.length === 1);
    wall.t += 3000;
    store.tick((wall.t += 100));
    expect(store.laps.size).toBe(1);
    emit("live_ended", { run, ended: "end" });
    await until(() => store.held.length === 2);
    store.tick((wall.t += 100));
    expect([store.laps.size, store.finished]).toEqual([2, true]);
    store.dispose();
  });

  it("listeners run at most once per frame", async () => {
    const { store, runFrames, frames } = await make();
    const heard = vi.fn();
    store.subscribe(heard);
    for (let i = 0; i < 5; i++) store.bump();
    expect(frames.length).toBe(1);
    runFrames();
    expect(heard).toHaveBeenCalledTimes(1);
    store.bump();
    runFrames();
    expect(heard).toHaveBeenCalledTimes(2);
    store.dispose();
  });
});

describe("cars out", () => {
  it("20 s without positions is out; in the pit never", async () => {
    const { store, wall } = await make();
    await store.start(SRC, null, 1);
    const run = store.runId!;
    await feed(store, run, 0, 10000, ["1", "2"]);
    await feed(store, run, 10000, 60000, ["2"]);
    for (let i = 0; i < 400; i++) store.tick((wall.t += 100));
    expect(store.isOut("2")).toBe(false);
    expect(store.isOut("1")).toBe(true);
    expect(store.isOut("99")).toBe(true);
    emit("timing", { run, path: SRC, t: 0, session: {}, lines: [{ driver: "1", line: 1, in_pit: true }] });
    await until(() => store.timingSeen);
    store.tick((wall.t += 100));
    expect(store.isOut("1")).toBe(false);
    store.dispose();
  });
});

describe("following", () => {
  it("a followed recording that moves to a new path resets", async () => {
    const { store } = await make();
    await store.follow("recordings/x");
    const run = store.runId!;
    const r = store.resets;
    await feed(store, run, 0, 2000, ["1"], "2000/a/b");
    expect(store.resets).toBe(r);
    emit("timing", { run, path: "2000/c/d", waiting: true, t: 0, lines: [] });
    await feed(store, run, 2000, 4000, ["1"], "live");
    expect(store.resets).toBe(r);
    emit("positions", positions(run, 4000, 5000, ["1"], "2000/c/d"));
    await until(() => store.resets === r + 1);
    expect(store.livePath).toBe("2000/c/d");
    store.dispose();
  });
  it.each([[7.0, 5], [7.1, 10], [1.4, 1], [1.5, 2], [30, 20], [40, 50], [0.2, 1]])("a measured %s× gives speed %s", (rate, step) => expect(nearestStep(rate)).toBe(step));
  it("measures the feed's rate over 8 s of wall time", async () => {
    const { store, wall } = await make();
    await store.follow(SRC);
    const run = store.runId!;
    await feed(store, run, 0, 1000);
    wall.t += 8000;
    await feed(store, run, 1000, 1000 + 7.1 * 8000 + 250);
    expect(store.speed).toBe(10);
    store.dispose();
  });
});

describe("mirroring", () => {
  it("follows the desk's marks: old ones ignored, big errors jump, in sync within 250 ms then 500 ms", async () => {
    const { svc, store, wall } = await make();
    const r0 = fake.requests.length;
    await store.mirror({ run: 77, running: true, speed: 1, paused: false });
    expect(sent(r0).map((r: any) => r.method)).toEqual(["subscribe", "live.drivers", "live.laps"].slice(0, sent(r0).length));
    const mark = (at: number, extra: object = {}) => (svc as any).emit("display.clock", { run: 77, at, pace: 1, paused: false, ...extra });
    emit("positions", positions(77, 0, 30000));
    await until(() => store.hasPositions);
    // No mark yet: the clock stands for 3 s, out of sync.
    store.tick((wall.t += 100));
    expect([store.playing, store.synced]).toEqual([false, false]);
    mark(E + 10000);
    store.tick((wall.t += 100));
    expect(store.playing).toBe(true);
    expect(store.time).toBeCloseTo(E + 10100, 6);
    expect(store.synced).toBe(true);
    // A desk 1.5 s ahead is caught up smoothly, not jumped.
    const e0 = store.epoch;
    mark(E + 11700);
    store.tick((wall.t += 100));
    expect(store.epoch).toBe(e0);
    expect(store.synced).toBe(false);
    for (let i = 0; i < 40; i++) store.tick((wall.t += 100));
    expect(store.synced).toBe(true);
    // Over 2 s away: a jump, with a new epoch.
    mark(E + 25000);
    store.tick((wall.t += 100));
    expect(store.epoch).toBe(e0 + 1);
    expect(store.time).toBeCloseTo(E + 25100, 6);
    // A mark older than 4 s is ignored: the clock ticks on by itself.
    wall.t += 5000;
    const c = store.time;
    store.tick((wall.t += 100));
    expect(store.time).toBeGreaterThan(c);
    expect(store.clockMark()).toBeNull();
    store.dispose();
  });
});

describe("a mirror over a new connection", () => {
  it("carries the run on where it stood: nothing reset, the drivers and laps asked again, no longer lost", async () => {
    let close = () => {};
    const calls: string[] = [];
    const client = {
      on: () => () => {},
      onClose: (cb: () => void) => ((close = cb), () => {}),
      call: async (m: string) => (calls.push(m), m === "live.laps" ? { run: 7, laps: [] } : m === "live.drivers" ? { drivers: [] } : {}),
      serviceNow: () => null,
    };
    const store = new LiveSessionStore(client as never, TRACK, { now: () => 0, frame: () => {}, every: () => () => {} });
    const status = { run: 7, running: true, speed: 1, paused: false };
    await store.mirror(status);
    expect(calls).toEqual(["subscribe", "live.drivers", "live.laps"]);
    const resets = store.resets;
    close();
    expect(store.lost).toBe(true);
    calls.length = 0;
    await store.mirror(status);
    expect([store.lost, store.runId, store.resets]).toEqual([false, 7, resets]);
    expect(calls).toEqual(["subscribe", "live.drivers", "live.laps"]);
    // subscribing again without a loss asks nothing more of the run
    calls.length = 0;
    await store.mirror(status);
    expect(calls).toEqual(["subscribe"]);
    store.dispose();
  });
  it("takes the desk's time at once after the clock stood through the loss, where it would glide", async () => {
    const on = new Map<string, (p: unknown) => void>();
    let close = () => {};
    const client = {
      on: (ev: string, cb: (p: unknown) => void) => (on.set(ev, cb), () => {}),
      onClose: (cb: () => void) => ((close = cb), () => {}),
      call: async (m: string) => (m === "live.laps" ? { run: 7, laps: [] } : m === "live.drivers" ? { drivers: [] } : {}),
      serviceNow: () => null,
    };
    const wall = { t: 1000 };
    const store = new LiveSessionStore(client as never, TRACK, { now: () => wall.t, frame: (cb) => cb(), every: () => () => {} });
    const status = { run: 7, running: true, speed: 1, paused: false };
    await store.mirror(status);
    on.get("positions")!(positions(7, 0, 60000));
    on.get("display.clock")!({ run: 7, at: E + 10000, pace: 1, paused: false });
    store.tick((wall.t += 100));
    expect(store.time).toBeCloseTo(E + 10100, 6);
    close();
    // 1.5 s down: the clock stands; the desk goes on
    for (let i = 0; i < 15; i++) store.tick((wall.t += 100));
    expect(store.time).toBeCloseTo(E + 10100, 6);
    await store.mirror(status);
    on.get("display.clock")!({ run: 7, at: E + 11600, pace: 1, paused: false });
    store.tick((wall.t += 100));
    expect(store.time).toBeCloseTo(E + 11700, 6);
    expect(store.synced).toBe(true);
    store.dispose();
  });
});

describe("the clock mark", () => {
  it("carries the pace the clock moves at, its catch-up included, so a display carries it on in step", async () => {
    const { store, wall } = await make();
    await store.start(SRC, null, 5);
    const run = store.runId!;
    await feed(store, run, 0, 60000);
    // held at the first sample, the clock then lets its extra lag go: it moves faster than 5×
    for (let i = 0; i < 60; i++) store.tick((wall.t += 100));
    const mark = store.clockMark()!;
    const before = store.time;
    store.tick((wall.t += 100));
    const rate = (store.time - before) / 100;
    expect(rate).toBeGreaterThan(5.2);
    expect(mark.pace).toBeCloseTo(rate, 1);
    // where a display carries the mark on to stays with the clock (at 5× it fell 50 ms behind)
    expect(Math.abs(mark.at + 100 * mark.pace - store.time)).toBeLessThan(2);
    store.dispose();
  });
});

describe("run control", () => {
  it("events below minRun and answers after a reset are dropped", async () => {
    const { store } = await make();
    let release!: () => void;
    fake.override("live.drivers", async () => {
      await new Promise<void>((r) => (release = r));
      return { drivers: [{ driver: "1", tla: "OLD", line: 1 }] };
    });
    const first = store.start(SRC, null, 1);
    await until(() => release !== undefined);
    fake.override("live.drivers", () => ({ drivers: [{ driver: "4", tla: "NEW", line: 1 }] }));
    const second = store.start(SRC, null, 1);
    release();
    await first;
    await second;
    expect([...store.drivers.values()].map((d) => d.tla)).toEqual(["NEW"]);
    emit("drivers", { run: store.runId! - 1, drivers: [{ driver: "9", tla: "BAD" }] });
    emit("drivers", { run: store.runId!, drivers: [{ driver: "5", tla: "NOW" }] });
    await until(() => store.drivers.has("5"));
    fake.override("live.drivers", (ctx: any) => ({ drivers: ctx.conn.run.drivers }));
    store.dispose();
  });

  it("two stores on one client never interleave stop → subscribe → start", async () => {
    const svc = await ServiceClient.connect(env());
    const opts = { now: () => 0, frame: () => {}, every: () => () => {} };
    const a = new LiveSessionStore(svc, TRACK, opts);
    const b = new LiveSessionStore(svc, TRACK, opts);
    const r0 = fake.requests.length;
    await Promise.all([a.start(SRC, null, 1), b.start(SRC, null, 2)]);
    expect(sent(r0).map((r: any) => r.method)).toEqual([
      "live.stop", "subscribe", "live.start", "live.drivers",
      "live.stop", "subscribe", "live.start", "live.drivers",
    ]);
    a.dispose();
    b.dispose();
    svc.close();
  });

  it("dispose asks the status, then stops only its own running run", async () => {
    const mine = await make();
    await mine.store.start(SRC, null, 1);
    const r0 = fake.requests.length;
    mine.store.dispose();
    await until(() => sent(r0).length >= 2);
    expect(sent(r0).map((r: any) => r.method)).toEqual(["live.status", "live.stop"]);
    // Disposed while its start is on the way: the run it started is still stopped.
    const early = await make();
    const r2 = fake.requests.length;
    const starting = early.store.start(SRC, null, 1);
    early.store.dispose();
    await starting;
    await until(() => sent(r2).some((r: any) => r.method === "live.status") && sent(r2).at(-1).method === "live.stop");
    expect(sent(r2).map((r: any) => r.method)).toEqual(["live.stop", "subscribe", "live.start", "live.status", "live.stop"]);
    const idle = await make();
    const r1 = fake.requests.length;
    idle.store.dispose();
    await until(() => sent(r1).length >= 1);
    await new Promise((r) => setTimeout(r, 20));
    expect(sent(r1).map((r: any) => r.method)).toEqual(["live.status"]);
  });

  it("-32004 from live.speed or live.pause is ignored; other errors reach the caller", async () => {
    const { store } = await make();
    await expect(store.setSpeed(2)).resolves.toBeUndefined();
    store.status = { running: true };
    await expect(store.pause(true)).resolves.toBeUndefined();
    fake.override("live.speed", () => {
      throw new RpcError(-32000, "engine trouble");
    });
    await expect(store.setSpeed(3)).rejects.toThrow("engine trouble");
    fake.override("live.speed", () => ({ running: true }));
    store.dispose();
  });
});

describe("bad input from the engine", () => {
  it("no exception escapes a handler and the store stays consistent", async () => {
    const errors: unknown[] = [];
    const oldReport = (globalThis as any).reportError;
    (globalThis as any).reportError = (e: unknown) => errors.push(e);
    const { store, wall } = await make();
    await store.start(SRC, null, 1);
    const run = store.runId!;
    emit("positions", { run, path: SRC, t: "soon", samples: [["not a time", { "1": [1, 2, 3] }], [iso(E), { "1": ["x", 2, 3], "2": [Number.NaN, 1, 1] }], "junk", null] });
    emit("positions", { run, path: SRC, t: 1000, samples: [[iso(E + 1000), { "77": [5, 5, 5] }], [iso(E + 500), { "77": [6, 6, 6] }]] });
    const big = Array.from({ length: 10000 }, (_, i) => [iso(E + 2000 + i * 10), { "1": [i, 0, 0] }]);
    emit("positions", { run, path: SRC, t: 101990, samples: big });
    emit("car_data", { run, samples: [[iso(E), { "1": [1, "fast", 3, 200, 1] }], [iso(E + 10), { "1": [9000, 300, 7, 140, 0] }], [iso(E + 5), { "1": [1, 1, 1, 1, 1] }]] });
    emit("timing", { run, path: SRC, t: "x", session: null });
    emit("timing", { run, path: SRC, t: 5, session: { control: { deleted: "no" } }, lines: "none" });
    emit("lap_completed", { run, driver: "1", lap: "two", lap_time: Number.NaN });
    emit("lap_completed", { run, driver: "1", lap: 2, lap_time: "1:20", t_end: null });
    emit("drivers", { run, drivers: "nobody" });
    emit("metrics_updated", { run, levels: "driver" });
    emit("live_ended", { run, ended: "end" });
    // With positions in, the end waits for the clock, which runs to the newest sample first.
    await until(() => (store.tick((wall.t += 1000)), store.finished));
    for (let i = 0; i < 100; i++) store.tick((wall.t += 50));
    expect(errors).toEqual([]);
    expect(store.fixes("77").map((f) => f.x)).toEqual([5]);
    expect(store.fixes("1").length).toBe(10000);
    expect(store.fixes("2")).toEqual([]);
    expect(store.drive("1", E + 10)).toMatchObject({ rpm: 9000, throttle: 100, brake: 0 });
    expect(store.rows().length).toBeGreaterThanOrEqual(0);
    expect(store.laps.get("1")?.lap_time ?? null).toBeNull();
    expect(store.time).toBeLessThanOrEqual(store.newest);
    (globalThis as any).reportError = oldReport;
    store.dispose();
  });
});

describe("sample times", () => {
  it("read the feed's UTC texts as Date.parse does, across minutes, days and other shapes", () => {
    const texts = [
      "2025-10-25T20:47:27.877Z",
      "2025-10-25T20:47:59.999Z",
      "2025-10-25T20:48:00.000Z",
      "2025-10-25T23:59:59.500Z",
      "2025-10-26T00:00:00.250Z",
      "2025-10-25T20:47:27.877Z",
      "2025-10-25T20:47:27Z",
      "2025-10-25T20:47:27.8771Z",
      "2025-10-25T20:47:27.877+01:00",
      "2025-10-25T20:47:67.877Z",
      "2025-10-25T20:47:2x.877Z",
      "2025-13-25T20:47:27.877Z",
      "not a time at all, 24 ch",
      "",
    ];
    for (const t of texts) expect([t, feedTime(t)]).toEqual([t, Date.parse(t)]);
  });
});
