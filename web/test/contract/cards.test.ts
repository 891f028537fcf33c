// The cards' models on the real engine's captured runs of the 2025 and 2021 Mexico City
// Qualifying, replayed into the store through the fake engine: the sectors card per part against
// the official Q1/Q2/Q3 times, best sectors against the minima of the laps' s1–s3, and each
// car's top speed at the four points against the maxima of the laps' speed columns; the runs
// card's runs of every captured session against the engine's stint table. Then the synthetic
// race (pit stops, a safety car) run by the real engine: runs, pace from its live tables, the
// spell strip, race control and the ring against what was simulated.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { lapSeconds } from "../../src/live/profile";
import { sectorRows } from "../../src/cards/timing";
import { POINTS, runsOf, topSpeeds } from "../../src/cards/speeds";
import { allLaps, periodsOf } from "../../src/cards/common";
import { countingLaps } from "../../src/cards/pace";
import { fetchPace, paceView } from "../../src/cards/PaceCard";
import { spellCounts, spells } from "../../src/cards/conditions";
import { controlLog, parseMessage } from "../../src/cards/control";
import { ringNow } from "../../src/cards/ring";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { sharedData } from "../real/data.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { compareRuns, runsShape } from "../real/stints.mjs";

const fx = realFixtures();

// Events the real engine sent, played into a store of the front end by the fake engine at 50×
// on a clock of the test's, to the end of the feed.
async function replayed(fake: any, path: string, events: unknown[], track: unknown = null): Promise<LiveSessionStore> {
  fake.state.timelines = { [path]: events };
  const svc = await ServiceClient.connect({
    WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
    inShell: () => false,
    fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
  });
  let wall = 0;
  const store = new LiveSessionStore(svc, track, { now: () => wall, frame: (cb) => cb(), every: () => () => {} });
  await store.start(path, null, 50);
  // the 2025 run carries positions and car data: generous room on a loaded runner
  const end = Date.now() + 90000;
  while (!store.finished) {
    if (Date.now() > end) throw new Error(path + ": the replay did not end");
    await new Promise((r) => setTimeout(r, 10));
    store.tick((wall += 16));
  }
  return store;
}
const official = (rel: string) =>
  JSON.parse(readFileSync(join(sharedData(), "fastf1-test-data", "jolpica", "ergast", "f1", rel), "utf8")).MRData.RaceTable.Races[0];

describe.skipIf(!fx)("the cards on the real engine's captured runs", () => {
  let fake: any;
  const stores = new Map<string, LiveSessionStore>();
  beforeAll(async () => {
    fake = await startFakeEngine();
  });
  afterAll(async () => {
    for (const s of stores.values()) s.dispose();
    await fake?.close();
  });

  async function replay(slug: string): Promise<LiveSessionStore> {
    if (stores.has(slug)) return stores.get(slug)!;
    const session = fx!.sessions.find((s: any) => s.slug === slug);
    const store = await replayed(fake, session.path, fx!.capture(slug).events);
    stores.set(slug, store);
    return store;
  }

  it("2021 Mexico City: each driver's best lap per part equals the official Q1, Q2 and Q3 times", async () => {
    const store = await replay("mexico-2021-q");
    const results = official("2021/18/qualifying.json").QualifyingResults as any[];
    const laps = allLaps(store);
    const del = (l: any) => store.book.isDeleted(l);
    const byPart = [1, 2, 3].map((part) => new Map(sectorRows(laps.filter((l) => l.part === part), del).map((r) => [r.car, r.values.lap])));
    const mismatches: string[] = [];
    for (const r of results)
      ["Q1", "Q2", "Q3"].forEach((q, i) => {
        const mine = byPart[i].get(r.number) ?? null;
        const theirs = lapSeconds(r[q]);
        if (mine === null && theirs === null) return;
        if (mine === null || theirs === null || Math.abs(mine - theirs) > 0.0005) mismatches.push(`${r.Driver.code} ${q}: ${mine} vs ${r[q] ?? "none"}`);
      });
    // These laps are missing from the recorded feed itself (the engine's lap events and its
    // timing screen hold no such time).
    expect(mismatches).toEqual([
      "BOT Q2: 76.955 vs 1:16.864",
      "GAS Q3: 76.504 vs 1:16.456",
      "LEC Q3: 76.857 vs 1:16.837",
      "NOR Q2: 77.8 vs 1:17.473",
      "RAI Q2: 78.046 vs 1:17.958",
    ]);
  });

  it.each(["mexico-2025-q", "mexico-2021-q"])("%s: best sectors are the minima of s1–s3 over undeleted laps; top speeds the maxima with their laps", async (slug) => {
    const store = await replay(slug);
    const laps = allLaps(store);
    const del = (l: any) => store.book.isDeleted(l);
    const events = fx!.capture(slug).events.filter((e: any) => e.method === "lap_completed").map((e: any) => e.params);
    const rows = new Map(sectorRows(laps, del).map((r) => [r.car, r]));
    let compared = 0;
    for (const d of new Set<string>(events.map((e: any) => String(e.driver)))) {
      const mine = events.filter((e: any) => String(e.driver) === d && !del({ ...e, driver: d }));
      (["s1", "s2", "s3"] as const).forEach((k) => {
        const xs = mine.map((e: any) => e[k]).filter((v: unknown) => typeof v === "number");
        const want = xs.length > 0 ? Math.min(...xs) : null;
        expect([d, k, rows.get(d)?.values[k] ?? null]).toEqual([d, k, want]);
        compared++;
      });
      for (const [point] of POINTS) {
        const all = events.filter((e: any) => String(e.driver) === d && typeof e[point] === "number" && e[point] > 0);
        const top = topSpeeds(laps, point).rows.find((r) => r.car === d) ?? null;
        if (all.length === 0) {
          expect([d, point, top]).toEqual([d, point, null]);
          continue;
        }
        const max = Math.max(...all.map((e: any) => e[point]));
        const lap = Math.min(...all.filter((e: any) => e[point] === max).map((e: any) => e.lap));
        expect([d, point, top?.value, top?.lap]).toEqual([d, point, max, lap]);
      }
    }
    expect(compared).toBeGreaterThan(40);
  }, 120000);

  // Each car's runs against the engine's stints. Where the card's rule starts a run at a pit lap
  // inside a stint, the cut is named; so is each difference the feed itself explains.
  it.each([
    // A Qualifying car's lap 1 ends at the pit exit: every car's lap 2 starts a run of its own.
    // The live feed first called two sets of 2025 new; the session's final tyre list calls them used.
    ["mexico-2025-q", true, [], ["27 L8-L10: new, the stint used", "4 L14-L16: new, the stint used"]],
    // Car 31's lap 8 and car 55's lap 15 are both in- and out-laps (through the pits, lap time
    // none) on the same set: the engine's stint goes on.
    ["mexico-2021-q", true, ["31 L8", "55 L15"], []],
    ["baku-2023-sprint", false, [], []],
    // Car 12 pitted on laps 12 and 13: the live feed put it on mediums from lap 13, the final
    // tyre list keeps the inters for that lap as a stint of its own.
    ["miami-2025-sprint", false, [], ["12 L13-L13: MEDIUM, the stint INTERMEDIATE"]],
  ])("%s: each car's runs are the engine's stints (every car's lap 2 cut: %s; other cuts %j)", async (slug, lapTwo, cuts, diffs) => {
    const session = fx!.sessions.find((s: any) => s.slug === slug);
    const store = await replay(slug);
    const eng = await startRealEngine(fx);
    let table: any;
    try {
      const sock = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
      table = await sock.call("metrics", { path: session.path, level: "stint", columns: ["driver", "stint", "compound", "tyre_new", "lap_start", "lap_end"] });
      sock.close();
    } finally {
      await eng.stop();
    }
    const { runs, laps } = runsShape(store.book.history, runsOf);
    const got = compareRuns(runs, laps, table.rows);
    expect(got.cars).toBeGreaterThan(15);
    expect(got.runs).toBe(table.rows.length + got.cuts);
    const second = [...runs.keys()].filter((car) => laps.get(car)!.some((l: { lap: number }) => l.lap === 2)).map((car) => car + " L2");
    const named = got.cutAt.filter((c: string) => !(lapTwo && second.includes(c)));
    if (lapTwo) expect(second.every((c) => got.cutAt.includes(c))).toBe(true);
    expect({ cuts: named, diffs: got.diffs }).toEqual({ cuts, diffs });
  }, 120000);
});

// The synthetic race (57 laps, one or two stops a car, a safety car near half distance) written
// as a cached session, run by the real engine at full speed; its events and live tables are then
// played into a store through the fake engine.
interface TruthLap {
  driver: string;
  lap: number;
  position: number;
  lap_time_s: number;
  gap_leader_s: number | null;
  pit_in: boolean;
  pit_out: boolean;
}
const SYNTHETIC = process.env.KVT_SYNTHETIC_RACE;
const PACE_ORACLE = join(__dirname, "..", "..", "..", "tests", "oracles", "pace_all.py");
describe.skipIf(!fx || !SYNTHETIC)("the cards on the synthetic race through the real engine", () => {
  let truth: { path: string; laps: number; neutral_laps: number[]; timeline: TruthLap[] };
  let metrics: { lap: { rows: any[] }; stint: { rows: any[] } };
  let control: { messages: any[] };
  let fake: any;
  let store: LiveSessionStore;
  let dir = "";
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "cards-synthetic-"));
    const made = spawnSync(SYNTHETIC!, ["--root", join(dir, "root")], { encoding: "utf8", timeout: 60000 });
    if (made.status !== 0) throw new Error("kvt-synthetic-race failed: " + made.stderr);
    truth = JSON.parse(made.stdout);
    const eng = await startRealEngine({ ...fx!, root: join(dir, "root") }, {}, { recordings: join(dir, "recordings") });
    const events: { method: string; params: unknown }[] = [];
    try {
      const sock = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
      await sock.call("subscribe", { events: null });
      const off = sock.onNotification((m: { method: string; params: unknown }) => events.push({ method: m.method, params: m.params }));
      const ended = sock.waitFor("live_ended", 60000);
      await sock.call("live.start", { source: truth.path, speed: null });
      await ended;
      off();
      // the columns the pace card asks for
      metrics = {
        lap: await sock.call("live.metrics", { level: "lap", columns: ["lap", "stint", "fuel_corrected_s", "clean"] }),
        stint: await sock.call("live.metrics", { level: "stint", columns: ["stint", "compound", "clean_laps", "deg_s_per_lap", "deg_se"] }),
      };
      control = await sock.call("live.control", {});
      await sock.call("live.stop");
      sock.close();
    } finally {
      await eng.stop();
    }
    fake = await startFakeEngine();
    fake.state.metrics = metrics;
    store = await replayed(fake, truth.path, events);
  }, 180000);
  afterAll(async () => {
    store?.dispose();
    await fake?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });
  const mine = (d: string) => truth.timeline.filter((r) => r.driver === d).sort((a, b) => a.lap - b.lap);
  const cars = () => [...new Set(truth.timeline.map((r) => r.driver))].sort();

  it("each car's runs end at its stops and start again on the next lap, on the compounds of the engine's stints", () => {
    expect(allLaps(store).length).toBe(truth.timeline.length);
    let stops = 0;
    for (const d of cars()) {
      const laps = mine(d);
      const ins = laps.filter((r) => r.pit_in).map((r) => r.lap);
      stops += ins.length;
      const want = [1, ...ins.map((n) => n + 1)].map((from, i) => [from, ins[i] ?? laps.at(-1)!.lap]);
      const runs = runsOf(d, store.book.history.get(d)!);
      expect([d, runs.map((r) => [r.laps[0].lap, r.laps.at(-1)!.lap])]).toEqual([d, want]);
      const stints = metrics.stint.rows.filter((s) => String(s.driver) === d).sort((a, b) => a.stint - b.stint);
      expect([d, runs.map((r) => r.compound)]).toEqual([d, stints.map((s) => s.compound)]);
    }
    expect(stops).toBeGreaterThan(cars().length);
  });

  it("pace reads every row of the engine's live tables; All equals the Python transcription; deg weighted by clean laps", async () => {
    const data = (await fetchPace(store))!;
    expect([data.laps.length, data.stints.length]).toEqual([metrics.lap.rows.length, metrics.stint.rows.length]);
    // what the card reads is what the engine sent
    const sent = new Map(metrics.stint.rows.map((s) => [s.driver + "/" + s.stint, s]));
    for (const s of data.stints) {
      const o = sent.get(s.driver + "/" + s.stint)!;
      expect([s.compound, s.clean_laps, s.deg]).toEqual([o.compound, o.clean_laps, o.deg_s_per_lap]);
    }
    const { laps, stints } = countingLaps(data.laps, data.stints, () => null);
    // a stint counts with 5 clean laps or more: every car here runs long enough
    expect(new Set(laps.map((l) => l.car)).size).toBe(cars().length);
    expect(stints.length).toBeGreaterThan(cars().length);
    const all = paceView(store, data, "all");
    const [want] = JSON.parse(execFileSync("python3", [PACE_ORACLE], { input: JSON.stringify([laps.map((l) => [l.car, l.compound, l.t])]) }).toString());
    expect(all.base).toBe(want.base);
    expect(Object.fromEntries(all.rows.map((r) => [r.car, r.pace]))).toEqual(want.pace);
    expect(all.sub).toBe("All \u00b7 as on " + want.base[0] + want.base.slice(1).toLowerCase());
    expect(all.compounds.length).toBeGreaterThan(1);
    for (const c of all.compounds)
      for (const r of paceView(store, data, c).rows) {
        const own = stints.filter((s) => s.driver === r.car && s.compound === c && s.deg !== null);
        const w = own.reduce((n, s) => n + s.clean_laps!, 0);
        if (own.length === 0) expect(r.deg).toBeNull();
        else expect(r.deg).toBeCloseTo(own.reduce((n, s) => n + s.deg! * s.clean_laps!, 0) / w, 12);
      }
  });

  it("the spell strip and race control tell the safety car's laps", async () => {
    const periods = periodsOf(store);
    const [a, b] = [truth.neutral_laps[0], truth.neutral_laps.at(-1)];
    expect(spells(periods, true, null, truth.laps, null).map((s) => s.text)).toEqual(["Laps " + a + "\u2013" + b]);
    expect(spellCounts(periods)).toBe("1 SC");
    const l = controlLog(store);
    l.sync();
    await expect.poll(() => l.list.length).toBeGreaterThan(0);
    const log = l.list;
    expect(log.map((m) => m.message)).toEqual(control.messages.map((m) => m.message));
    expect(log.filter((m) => parseMessage(m).label === "Safety car").map((m) => m.lap)).toEqual([a, b]);
  });

  it("the ring at the flag: every car by its simulated gap, one turn from the leader's last five green laps", () => {
    const ring = ringNow(store);
    const last = cars().map((d) => mine(d).at(-1)!).sort((x, y) => x.position - y.position);
    expect(ring.entries.map((e) => e.car)).toEqual(last.map((r) => r.driver));
    for (const [i, e] of ring.entries.entries()) expect(Math.abs(e.g - (last[i].gap_leader_s ?? 0))).toBeLessThan(0.0015);
    // the leader's laps after lap 1, not at the pit, not under the safety car, within 7 % of its best
    const neutral = new Set(truth.neutral_laps);
    const green = mine(last[0].driver).filter((r) => r.lap > 1 && !r.pit_in && !r.pit_out && !neutral.has(r.lap));
    const best = Math.min(...green.map((r) => r.lap_time_s));
    const five = green.filter((r) => r.lap_time_s <= best * 1.07).slice(-5);
    expect(ring.ref.n).toBe(5);
    expect(ring.ref.j).toBeCloseTo(five.reduce((n, r) => n + r.lap_time_s, 0) / 5, 3);
    expect(ring.condition).toBe("green");
  });
});

// The ring on the real engine's `track` answer for the 2025 Mexico City Qualifying: the outline's
// speeds give the time fraction of the lap, the traced pit lane fits it, and before any green lap
// one turn is the outline's lap.
describe.skipIf(!fx)("the ring on the engine's track", () => {
  it("time fraction from the outline's speeds, the pit lane's arc, one turn from the outline's lap", async () => {
    const session = fx!.sessions.find((s: any) => s.slug === "mexico-2025-q");
    const eng = await startRealEngine(fx);
    let answer: any;
    try {
      const sock = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
      answer = await sock.call("track", { path: session.path.replace(/\/$/, "") });
      sock.close();
    } finally {
      await eng.stop();
    }
    const store = new LiveSessionStore({ on: () => () => {}, onClose: () => () => {}, call: () => Promise.reject(new Error("none")) } as unknown as ServiceClient, answer, { every: () => () => {} });
    // the session the ring's circuit marks and pit lane are looked up by
    store.status = { running: false, path: answer.path };
    expect(store.track!.points.length).toBe(answer.points.length);
    const ring = ringNow(store);
    expect(ring.ref).toEqual({ j: answer.lap_time, n: 0 });
    const fs = Array.from({ length: 201 }, (_, i) => Math.min(i / 200, 1 - 1e-9));
    const ts = fs.map(ring.toTime);
    expect(ts[0]).toBeCloseTo(0, 9);
    expect(ts.at(-1)).toBeCloseTo(1, 6);
    for (let i = 1; i < ts.length; i++) expect(ts[i]).toBeGreaterThanOrEqual(ts[i - 1]);
    // the slow corners take a larger share of the time than of the distance
    expect(Math.max(...fs.map((f, i) => Math.abs(ts[i] - f)))).toBeGreaterThan(0.01);
    const lane = ring.lane!;
    expect(lane, "the pit lane").not.toBeNull();
    expect((lane.to - lane.from + 1) % 1).toBeLessThan(0.5);
  });
});
