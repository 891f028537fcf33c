// Outside checks: the real engine's captured runs of two sessions replayed into the store
// through the fake engine, against the official results. Neither session has positions, so
// the store applies every update as it arrives.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { lapSeconds } from "../../src/live/profile";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures } from "../real/engine.mjs";

const fx = realFixtures();
const official = (rel: string) =>
  JSON.parse(readFileSync(join(__dirname, "..", "..", "..", "..", "shared", "data", "fastf1-test-data", "jolpica", "ergast", "f1", rel), "utf8")).MRData.RaceTable.Races[0];

describe.skipIf(!fx)("the store against official results", () => {
  let fake: any;
  beforeAll(async () => {
    fake = await startFakeEngine();
  });
  afterAll(async () => {
    await fake?.close();
  });

  async function replay(slug: string): Promise<LiveSessionStore> {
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
    const end = Date.now() + 20000;
    while (!store.finished) {
      if (Date.now() > end) throw new Error(slug + ": the replay did not end");
      await new Promise((r) => setTimeout(r, 10));
      store.tick((wall += 16));
    }
    return store;
  }

  it("2021 Mexico City Qualifying: per-part bests and the knocked-out parts", async () => {
    const store = await replay("mexico-2021-q");
    const results = official("2021/18/qualifying.json").QualifyingResults as any[];
    const mismatches: string[] = [];
    for (const r of results) {
      const laps = store.book.history.get(r.number) ?? [];
      ["Q1", "Q2", "Q3"].forEach((q, i) => {
        const times = laps.filter((l) => l.part === i + 1 && !l.deleted && l.lap_time !== null).map((l) => l.lap_time!);
        const mine = times.length > 0 ? Math.min(...times) : null;
        const theirs = lapSeconds(r[q]);
        if (mine === null && theirs === null) return;
        if (mine === null || theirs === null || Math.abs(mine - theirs) > 0.0005) mismatches.push(`${r.Driver.code} ${q}: ${mine} vs ${r[q] ?? "none"}`);
      });
    }
    // These laps are missing from the recorded feed itself: the engine's lap events and its
    // timing screen (part_bests) hold no such time, so no store can show them.
    expect(mismatches).toEqual([
      "BOT Q2: 76.955 vs 1:16.864",
      "GAS Q3: 76.504 vs 1:16.456",
      "LEC Q3: 76.857 vs 1:16.837",
      "NOR Q2: 77.8 vs 1:17.473",
      "RAI Q2: 78.046 vs 1:17.958",
    ]);
    const rows = store.rows();
    const label = new Map(rows.map((row) => [row.driver, row.gap.text]));
    for (const r of results) {
      const p = Number(r.position);
      const want = p > 15 ? "Q1" : p > 10 ? "Q2" : null;
      if (want) expect([r.Driver.code, label.get(r.number)]).toEqual([r.Driver.code, want]);
    }
    store.dispose();
  });

  it("2023 Azerbaijan Sprint: the final order", async () => {
    const store = await replay("baku-2023-sprint");
    // Sargeant (2, classified 20th after his accident) is in neither the feed's driver list nor
    // its timing lines; the other nineteen follow the official order.
    const results = (official("2023/4/sprint.json").SprintResults as any[]).map((r) => r.number).filter((n) => n !== "2");
    expect(store.rows().map((r) => r.driver)).toEqual(results);
    expect(store.order()).toEqual(results);
    expect(store.rows().at(-1)!.gap.text).toBe("Out");
    store.dispose();
  });
});
