// The fake engine against the real one: the same calls, the same shapes of answers and the same
// error codes; events of the fake's fixture against the real capture. Rows the real engine does
// not serve yet ("isn't built yet") are the fake's own until they land.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { merged, shapeDiff } from "./shape.mjs";

const fx = realFixtures();
const MEX = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

// [method, params]: one row per call the front end makes, grouped by family.
const CALLS = [
  ["hello", {}],
  ["hello", { x: 1 }],
  ["subscribe", { events: ["timing", "drivers"] }],
  ["subscribe", { events: ["nope"] }],
  ["no.such.method", {}],
  ["sessions", {}],
  ["sessions", { year: 2025 }],
  ["recordings", {}],
  ["live.status", {}],
  ["live.stop", {}],
  ["live.speed", { speed: 2 }],
  ["live.pause", { paused: true }],
  ["live.timing", {}],
  ["live.start", { source: "2024/2024-01-01_Nowhere/2024-01-01_Race/", speed: null }],
  ["live.start", { source: MEX + "/", speed: 99 }],
  ["auth.status", {}],
  ["auth.signin", { cookie: "not-a-token" }],
  ["cache.status", {}],
  ["cache.usage", {}],
  ["cache.pause", { paused: false }],
  ["cache.calendar", { year: "x" }],
  ["track", { path: MEX }],
  ["telemetry", { path: MEX, drivers: ["1"], laps: [3] }],
  ["multiviewer", {}],
  ["recap", { path: MEX }],
  ["recap", { path: "2025/../x" }],
  ["recap", {}],
  ["radio.key", {}],
  ["weather", { lat: 19.4, lon: -99.09, from: "2025-10-24", to: "2025-10-26" }],
  ["displays.status", {}],
  ["displays.status", { x: 1 }],
  ["displays.pair", {}],
  ["displays.edit", { id: 5 }],
  ["displays.edit", { id: "nope", name: "Hall" }],
  ["displays.identify", { id: "nope" }],
  ["displays.forget", {}],
  ["displays.enable", { on: "yes" }],
  ["displays.clock", { run: 1, at: "soon" }],
  ["displays.clock", { run: 1, at: 5 }],
  ["displays.share", { view: {} }],
  ["displays.share", { mirror: true }],
  ["displays.nope", {}],
  ["anywhere.status", {}],
  ["anywhere.status", { x: 1 }],
  ["anywhere.enable", { on: 1 }],
  ["anywhere.enable", {}],
  ["anywhere.open", {}],
  ["anywhere.nope", {}],
];

const notBuilt = (r) => r.error && /isn't built yet$/.test(r.error.message);
// The real engine asks the forecast service, which a test machine cannot reach; until the run
// points it at a local stand-in, its answer there is the reach failure and the fake speaks for it.
const unreachable = (method, r) => method === "weather" && r.error && r.error.code === -32000;

async function answer(sock, method, params) {
  try {
    return { result: await sock.call(method, params) };
  } catch (e) {
    return { error: { code: e.code, message: e.message } };
  }
}

// The session views answer "being built" (-32004) or "downloading" (-32010) while the engine
// prepares them; the fixture's engine cannot finish that (no archive to download from), so the
// fake speaks for the ready answer, whose shapes the engine's own views tests hold.
const preparing = (method, r) => (method === "track" || method === "telemetry") && r.error && [-32004, -32010].includes(r.error.code);

describe.skipIf(!fx)("the fake engine keeps the real engine's shapes", () => {
  let fake, real, fs, rs;
  beforeAll(async () => {
    fake = await startFakeEngine();
    real = await startRealEngine(fx);
    fs = await rpcSocket(fake.ready.url + "/?token=" + fake.ready.token);
    rs = await rpcSocket(real.ready.url + "/?token=" + encodeURIComponent(real.ready.token));
  });
  afterAll(async () => {
    fs?.close();
    rs?.close();
    await fake?.close();
    await real?.stop();
  });

  it.each(CALLS)("%s %j", async (method, params) => {
    const r = await answer(rs, method, params);
    const f = await answer(fs, method, params);
    if (notBuilt(r)) return; // the fake speaks for this row until the engine serves it
    if (unreachable(method, r)) return;
    if (preparing(method, r)) return;
    if (r.error) {
      expect(f.error?.code, JSON.stringify(f)).toBe(r.error.code);
      return;
    }
    expect(f.error, JSON.stringify(f.error)).toBeUndefined();
    expect(shapeDiff(f.result, r.result)).toEqual([]);
  });

  // The board screen treats a failure of these as "not running" and ignores it; until they land
  // the real engine answers -32000 "isn't built yet", which the screen must take quietly.
  it.each([
    ["track", { path: MEX }],
    ["multiviewer", {}],
    ["displays.share", {}],
    ["displays.clock", { run: 1, at: 5, pace: 1, paused: false }],
  ])("the board screen's %s %j: a result, or -32000 isn't built yet", async (method, params) => {
    const r = await answer(rs, method, params);
    if (preparing(method, r)) return;
    if (r.error) {
      expect(r.error.code, JSON.stringify(r.error)).toBe(-32000);
      expect(r.error.message).toMatch(/isn't built yet$/);
    } else expect(r.result).not.toBeUndefined();
  });

  it("a wrong token is refused with 401 by both", async () => {
    for (const url of [fake.ready.url, real.ready.url]) {
      const e = await rpcSocket(url + "/?token=wrong").catch((x) => x);
      expect(e.status).toBe(401);
    }
  });

  it("the fixture's events have the shapes of the real capture, and a live run plays them alike", async () => {
    const cap = fx.capture("mexico-2025-q");
    const all = new Map();
    for (const e of cap.events) all.set(e.method, [...(all.get(e.method) ?? []), e.params]);
    const realByMethod = new Map([...all].map(([m, v]) => [m, merged(v)]));
    for (const e of fake.fixture.events) {
      expect(realByMethod.has(e.method), e.method).toBe(true);
      expect(shapeDiff(e.params, realByMethod.get(e.method), e.method, [], { optionalKeys: true })).toEqual([]);
    }
    // the same run on both: the start's status and the events a subscriber gets, in kind
    const runs = [];
    for (const s of [fs, rs]) {
      await s.call("subscribe", { events: ["drivers", "timing", "lap_completed", "live_ended"] });
      const seen = new Set();
      const off = s.onNotification((m) => seen.add(m.method));
      // generous: a whole replay on a loaded 2-core machine
      const ended = s.waitFor("live_ended", 100000);
      const status = await s.call("live.start", { source: MEX + "/", speed: null });
      const last = await ended;
      off();
      await s.call("live.stop");
      runs.push({ status, last, seen: [...seen].sort() });
    }
    expect(shapeDiff(runs[0].status, runs[1].status)).toEqual([]);
    expect(shapeDiff(runs[0].last, runs[1].last)).toEqual([]);
    expect(runs[0].seen).toEqual(runs[1].seen);
  }, 240000);
});
