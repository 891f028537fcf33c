// The cards' models on the real engine's captured runs of the 2025 and 2021 Mexico City
// Qualifying, replayed into the store through the fake engine: the sectors card per part against
// the official Q1/Q2/Q3 times, best sectors against the minima of the laps' s1–s3, and each
// car's top speed at the four points against the maxima of the laps' speed columns; the runs
// card's runs of every captured session against the engine's stint table.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { lapSeconds } from "../../src/live/profile";
import { sectorRows } from "../../src/cards/timing";
import { POINTS, runsOf, topSpeeds } from "../../src/cards/speeds";
import { allLaps } from "../../src/cards/common";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { compareRuns, runsShape } from "../real/stints.mjs";

const fx = realFixtures();
const official = (rel: string) =>
  JSON.parse(readFileSync(join(__dirname, "..", "..", "..", "..", "shared", "data", "fastf1-test-data", "jolpica", "ergast", "f1", rel), "utf8")).MRData.RaceTable.Races[0];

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
    fake.state.timelines = { [session.path]: fx!.capture(slug).events };
    const svc = await ServiceClient.connect({
      WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
      inShell: () => false,
      fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
    });
    let wall = 0;
    const store = new LiveSessionStore(svc, null, { now: () => wall, frame: (cb) => cb(), every: () => () => {} });
    await store.start(session.path, null, 50);
    // the 2025 run carries positions and car data: generous room on a loaded runner
    const end = Date.now() + 90000;
    while (!store.finished) {
      if (Date.now() > end) throw new Error(slug + ": the replay did not end");
      await new Promise((r) => setTimeout(r, 10));
      store.tick((wall += 16));
    }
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

  // Each car's runs against the engine's stints; each difference the feed itself explains is
  // named in `want`.
  it.each([
    // Every car's lap 1 in a Qualifying, and two pit laps of 2021 (31 L8, 55 L15), are cuts.
    // The live feed first called two sets of 2025 new; the session's final tyre list calls them used.
    ["mexico-2025-q", 20, ["27 L8-L10: new, the stint used", "4 L14-L16: new, the stint used"]],
    ["mexico-2021-q", 22, []],
    ["baku-2023-sprint", 0, []],
    // Car 12 pitted on laps 12 and 13: the live feed put it on mediums from lap 13, the final
    // tyre list keeps the inters for that lap as a stint of its own.
    ["miami-2025-sprint", 0, ["12 L13-L13: MEDIUM, the stint INTERMEDIATE"]],
  ])("%s: each car's runs are the engine's stints, %i cut at pit laps", async (slug, cuts, diffs) => {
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
    expect({ cuts: got.cuts, diffs: got.diffs }).toEqual({ cuts, diffs });
  }, 120000);
});
