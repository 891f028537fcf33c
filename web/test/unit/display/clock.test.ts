// The desktop's clock and a display's, on one clock: the desk's store replays a run and sends its
// marks every 500 ms through DisplayShare; an engine stamps each with its own clock and pushes it
// on to the device over a jittery link; the device's store mirrors the run, its engine clock
// taken from ping round trips by the client's own estimator. Every moment is the simulation's, so
// the two clocks are compared at the very same instant, frames late or not, and the bound cannot
// depend on the host's load.
import { describe, expect, it } from "vitest";
import { LiveSessionStore } from "../../../src/live/store";
import { DisplayShare } from "../../../src/screen/sync";
import { ClockSkew } from "../../../src/service/clock";

const SRC = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const E = Date.parse("2025-10-25T20:00:00Z");
const ENGINE_OFF = 1_700_000_000_000; // the engine's epoch clock
const DEVICE_DATE_OFF = ENGINE_OFF + 3_456; // the device's wall clock, a few seconds off
const DEVICE_PERF_OFF = 777; // its page clock, from its own origin
const TRACK = { points: Array.from({ length: 400 }, (_, i) => [i * 10, 0, 0, 200, i / 400]), laps: [[1, 0]] };
const iso = (ms: number) => new Date(ms).toISOString();

// A seeded generator: the same jitter every run.
function rng(seed: number) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32);
}

class World {
  t = 0;
  private seq = 0;
  private q: { at: number; seq: number; fn: () => void }[] = [];
  at(ms: number, fn: () => void): void {
    this.q.push({ at: Math.max(this.t, ms), seq: this.seq++, fn });
    this.q.sort((a, b) => a.at - b.at || a.seq - b.seq);
  }
  every(ms: number, fn: () => void, from = this.t + ms): () => void {
    let on = true;
    const go = (at: number) =>
      this.at(at, () => {
        if (!on) return;
        fn();
        go(at + ms);
      });
    go(from);
    return () => void (on = false);
  }
  // Runs everything due up to `to`, letting promise chains settle after each step.
  async run(to: number): Promise<void> {
    while (this.q.length && this.q[0].at <= to) {
      const e = this.q.shift()!;
      this.t = e.at;
      e.fn();
      for (let i = 0; i < 4; i++) await Promise.resolve();
    }
    this.t = to;
  }
}

function client(answer: (method: string, params: any) => unknown, serviceNow: () => number | null = () => null) {
  const on = new Map<string, Set<(p: unknown) => void>>();
  return {
    on: (ev: string, cb: (p: unknown) => void) => {
      if (!on.has(ev)) on.set(ev, new Set());
      on.get(ev)!.add(cb);
      return () => void on.get(ev)!.delete(cb);
    },
    onClose: () => () => {},
    call: async (m: string, p: any) => answer(m, p),
    serviceNow,
    emit: (ev: string, p: unknown) => on.get(ev)?.forEach((cb) => cb(p)),
  };
}

type Case = {
  speed: number;
  // one-way delays in ms: desk to engine (loopback), engine to device (the Wi-Fi, each way)
  desk: [number, number];
  wifi: [number, number];
  // the device's frames stall this long every 2 s (a loaded phone), 0 for none
  stall?: number;
  // at 20 s: the desk changes to this speed, or pauses for 5 s
  speedTo?: number;
  pause?: boolean;
};

async function simulate(c: Case) {
  const w = new World();
  const rand = rng(0x5eed + c.speed * 7 + (c.stall ?? 0) + (c.speedTo ?? 0) * 13);
  const delay = ([lo, hi]: [number, number]) => lo + (hi - lo) * rand();
  const engineNow = () => w.t + ENGINE_OFF;

  // The engine's replay: its feed time moves at the run's speed (not while paused) and goes out as
  // positions every 100 ms, to each client after its own delay.
  const RUN = 7;
  let feed = E;
  let pace = c.speed;
  let paused = false;
  let sentUpTo = E - 250;
  // Each way of each socket keeps its order, whatever its messages' delays.
  const link = (range: [number, number]) => {
    let due = 0;
    return (fn: () => void) => {
      due = Math.max(due, w.t + delay(range));
      w.at(due, fn);
    };
  };
  const deskUp = link(c.desk);
  const deskDown = link(c.desk);
  const devUp = link(c.wifi);
  const devDown = link(c.wifi);
  const listeners: { emit(ev: string, p: unknown): void; send: (fn: () => void) => void }[] = [];
  const tellAll = (ev: string, p: unknown) => {
    for (const l of listeners) l.send(() => l.emit(ev, p));
  };
  let last = 0;
  w.every(100, () => {
    if (!paused) feed += (w.t - last) * pace;
    last = w.t;
    const samples: unknown[] = [];
    for (let t = sentUpTo + 250; t <= feed; t += 250) {
      samples.push([iso(t), { "1": [(t / 100) % 4000, 0, 0], "44": [(t / 100 - 50) % 4000, 0, 0] }]);
      sentUpTo = t;
    }
    if (samples.length) tellAll("positions", { run: RUN, path: SRC, t: sentUpTo - E, samples });
  }, 0);

  // The desk: a replay started at the run's speed, its marks through DisplayShare.
  const desk = client((m, p) => {
    if (m === "live.stop") return { run: 0 };
    if (m === "live.start") return { run: RUN, running: true, speed: c.speed, paused: false };
    if (m === "live.speed") deskUp(() => (pace = p.speed));
    if (m === "live.pause") deskUp(() => (paused = p.paused));
    if (m === "live.drivers") return { drivers: [] };
    return {};
  });
  listeners.push({ emit: desk.emit, send: deskDown });
  const deskFrames: (() => void)[] = [];
  const deskStore = new LiveSessionStore(desk as never, TRACK, { now: () => w.t, frame: (cb) => deskFrames.push(cb), every: () => () => {} });

  // The device: its client's engine clock from pings every second, as the display connection's
  // own estimator takes them; the engine stamps each mark with its clock when it gets it.
  const skew = new ClockSkew();
  const deviceDate = () => w.t + DEVICE_DATE_OFF;
  const device = client(
    (m) => (m === "live.laps" ? { run: RUN, laps: [] } : m === "live.drivers" ? { drivers: [] } : {}),
    () => (skew.skew === null ? null : deviceDate() + skew.skew),
  );
  listeners.push({ emit: device.emit, send: devDown });
  w.every(1000, () => {
    const sent = deviceDate();
    devUp(() => {
      const t = engineNow();
      devDown(() => skew.add(sent, deviceDate(), t));
    });
  }, 150);
  const share = new DisplayShare(
    (m, p: any) => {
      if (m === "displays.clock")
        deskUp(() => {
          const push = { ...p, sent: engineNow() };
          devDown(() => device.emit("display.clock", push));
        });
      return Promise.resolve(true);
    },
    (ms, fn) => w.every(ms, fn),
    () => w.t,
  );
  const deviceFrames: (() => void)[] = [];
  const devStore = new LiveSessionStore(device as never, TRACK, { now: () => w.t + DEVICE_PERF_OFF, frame: (cb) => deviceFrames.push(cb), every: () => () => {} });

  await deskStore.start(SRC, null, c.speed);
  await devStore.mirror({ run: RUN, running: true, speed: c.speed, paused: false });
  share.clock(deskStore);

  // Frames: the desk every 16 ms; the device every 16 ms but stalled now and then.
  w.every(16, () => {
    deskStore.tick(w.t);
    deskFrames.splice(0).forEach((f) => f());
  });
  w.every(16, () => {
    if (c.stall && w.t % 2000 < c.stall) return;
    devStore.tick(w.t + DEVICE_PERF_OFF);
    deviceFrames.splice(0).forEach((f) => f());
  });
  const changes: number[] = [];
  if (c.speedTo) {
    changes.push(20_000);
    w.at(20_000, () => void deskStore.setSpeed(c.speedTo!));
  }
  if (c.pause) {
    changes.push(20_000, 25_000);
    w.at(20_000, () => void deskStore.pause(true));
    w.at(25_000, () => void deskStore.pause(false));
  }

  // Both clocks read at the same instants, between frames as well as on them, from the first
  // moment the device says it is in sync.
  const gaps: number[] = [];
  let syncedAt = Number.NaN;
  w.every(37, () => {
    if (Number.isNaN(syncedAt) && devStore.synced && devStore.playing) syncedAt = w.t;
    if (Number.isNaN(syncedAt) || !deskStore.playing) return;
    // no display can know of a change on the desk before its news has crossed both links
    if (changes.some((t) => w.t >= t && w.t <= t + c.desk[1] + c.wifi[1])) return;
    gaps.push(devStore.timeNow - deskStore.timeNow);
  });
  await w.run(45_000);
  deskStore.dispose();
  devStore.dispose();
  return { gaps, syncedAt, deskTime: deskStore.time - E };
}

describe("a display's clock beside the desktop's, on one clock", () => {
  it.each<[string, Case]>([
    ["1×, a quiet Wi-Fi", { speed: 1, desk: [0, 2], wifi: [3, 12] }],
    ["5×, the desk letting its start's extra lag go", { speed: 5, desk: [0, 2], wifi: [3, 12] }],
    ["5×, a jittery Wi-Fi", { speed: 5, desk: [0, 3], wifi: [5, 80] }],
    ["5×, the phone's frames stalling 400 ms every 2 s", { speed: 5, desk: [0, 2], wifi: [5, 40], stall: 400 }],
    ["5× slowed to 1× at 20 s", { speed: 5, desk: [0, 2], wifi: [5, 40], speedTo: 1 }],
    ["1× sped up to 5× at 20 s (its pace ramps up)", { speed: 1, desk: [0, 2], wifi: [5, 40], speedTo: 5 }],
    ["10×, paused for 5 s at 20 s", { speed: 10, desk: [0, 2], wifi: [5, 40], pause: true }],
  ])("%s: within 250 ms once in sync", async (_t, c) => {
    const { gaps, syncedAt, deskTime } = await simulate(c);
    // in sync once the desk's clock has started (at 1× it holds 8 s behind the feed's first
    // sample), and the desk's replay really ran
    expect(syncedAt).toBeLessThan(10_000);
    expect(deskTime).toBeGreaterThan(30_000);
    expect(gaps.length).toBeGreaterThan(800);
    const worst = Math.max(...gaps.map(Math.abs));
    expect(worst, "worst gap " + worst.toFixed(1) + " ms").toBeLessThanOrEqual(250);
  });
});
