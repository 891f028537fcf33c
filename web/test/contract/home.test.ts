// The home and sessions screens' feeds against the real engine: its calendar over the local
// archive builds the 2026 weekends as the fake's does; the season it cannot build yet keeps home
// waiting without an error, as the fake's missing document does; the forecast it cannot give
// leaves the hours an empty list; a circuit without a map leaves "No map of this circuit yet".
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readCalendar } from "../../src/app/values";
import { watchSeason, watchTrack, watchWeather, type Caller, type SeasonState } from "../../src/home/feeds";
import type { Forecast } from "../../src/home/weather";
import { buildWeekends } from "../../src/sessions/weekends";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { archiveServer } from "../real/programs.mjs";
import { rpcSocket } from "../real/rpc.mjs";

const fx = realFixtures();

// A socket as the feeds use it: calls, and events by name.
function caller(sock: any): Caller {
  return {
    call: (m, p) => sock.call(m, p ?? {}),
    on: (event, cb) => sock.onNotification((n: { method: string; params: unknown }) => n.method === event && cb(n.params)),
  };
}

// The first state a feed settles on, or the last one seen by the deadline.
async function settle<T>(start: (cb: (v: T) => void) => () => void, ms = 15000): Promise<T | undefined> {
  let got: T | undefined;
  let stop = () => {};
  await new Promise<void>((resolve) => {
    const t = setTimeout(resolve, ms);
    stop = start((v) => {
      got = v;
      clearTimeout(t);
      resolve();
    });
  });
  stop();
  return got;
}

describe.skipIf(!fx)("the home and sessions feeds on the real engine", () => {
  // The engine reaches no archive here: a circuit it goes to fetch for its drawing is never
  // written into the fixtures' root that the other suites read.
  let fake: any, real: any, rs: any, fs: any;
  beforeAll(async () => {
    // The results and forecast services at a closed loopback port: the run never depends on
    // whether this machine reaches the internet.
    real = await startRealEngine(fx!, { KVT_RESULTS_URL: "http://127.0.0.1:9", KVT_FORECAST_URL: "http://127.0.0.1:9" });
    fake = await startFakeEngine();
    rs = await rpcSocket(real.ready.url + "/?token=" + encodeURIComponent(real.ready.token));
    fs = await rpcSocket(fake.ready.url + "/?token=" + fake.ready.token);
  });
  afterAll(async () => {
    rs?.close();
    fs?.close();
    await fake?.close();
    await real?.stop();
  });

  it("the 2026 calendar over the local archive reads and builds weekends, each keyed by its date", async () => {
    const arch = await archiveServer(process.env.KVT_TEST_ARCHIVE_SERVER!, process.env.KVT_TEST_ARCHIVE!);
    const eng = await startRealEngine(fx!, { KVT_FEED_URL: arch.url });
    let answer: unknown;
    try {
      const sock = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
      answer = await sock.call("cache.calendar", { year: 2026 });
      sock.close();
    } finally {
      await eng.stop();
      await arch.stop();
    }
    const cal = readCalendar(answer);
    expect(cal).toBeDefined();
    expect(cal!.length).toBeGreaterThan(0);
    const ws = buildWeekends({ downloaded: [], archive: cal!, download: null, calendar: [], recording: null, canFollow: false, now: Date.parse("2026-12-31T00:00:00Z") });
    expect(ws.length).toBeGreaterThan(0);
    for (const w of ws) {
      expect(w.key).toMatch(/^\d{4}-\d\d-\d\d$/);
      expect(w.items.every((it) => it.path.startsWith("2026/"))).toBe(true);
    }
  });

  it("a season not built yet keeps home waiting, and one whose read failed says so, on both engines", async () => {
    for (const sock of [rs, fs]) {
      const code = await sock.call("season").then(() => null, (e: { code: number }) => e.code);
      const state = await settle<SeasonState>((cb) => watchSeason(caller(sock), cb), 3000);
      if (code === null) expect(state?.kind).toBe("in"); // the engine has a document: home shows it
      else {
        // being read: waiting, no error; once the read has failed (the results service is out of
        // reach, perhaps between the two asks): one line with its reason
        if (code !== -32004 || state?.kind !== "waiting") {
          expect(state?.kind).toBe("failed");
          expect(state?.kind === "failed" && state.text).toMatch(/^season data unreachable: \S/);
        }
      }
    }
  });

  it("the forecast the engine cannot give makes the hours an empty list", async () => {
    const round = { lat: 52.0786, lon: -1.01694, sessions: [{ name: "Race", start: "2026-07-05T14:00:00Z" }] };
    const f = await settle<Forecast>((cb) => watchWeather(caller(rs), round, cb));
    expect(f).toBeDefined();
    const direct = await rs.call("weather", { lat: 52.0786, lon: -1.01694, from: "2026-07-05", to: "2026-07-05" }).then(() => null, (e: { code: number }) => e.code);
    if (direct !== null) expect(f).toEqual({ now: null, hours: [] });
    else expect(Array.isArray(f!.hours)).toBe(true);
  });

  it("a circuit the engine is still fetching is asked again after 10 s; one it cannot draw leaves no map", async () => {
    const asks: number[] = [];
    const timers = { setTimeout: (_cb: () => void, ms: number) => asks.push(ms), clearTimeout: () => {}, setInterval: () => 0, clearInterval: () => {} };
    const path = "2026/2026-07-05_British_Grand_Prix/2026-07-05_Race";
    const code = await rs.call("track", { path }).then(() => null, (e: { code: number }) => e.code);
    expect([-32000, -32004, -32010]).toContain(code);
    let drawn: unknown = "none yet";
    const stop = watchTrack(caller(rs), { path }, (t) => (drawn = t), timers);
    await expect.poll(() => asks.length > 0 || drawn !== "none yet").toBe(true);
    stop();
    if (asks.length > 0) expect(asks).toEqual([10_000]);
    else expect(drawn).toBeNull();
  });
});
