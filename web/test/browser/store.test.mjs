// The live session store in Chromium against the real engine on the 2025 Mexico City
// Qualifying: started at three of Norris's laps, the clock starts at the lap, the rows follow
// the engine's last timing screen at or before the displayed session time, each driver's best
// lap is the best of the engine's lap facts shown by then, no lap shows before the clock reaches
// its end, the clock keeps behind the newest positions, and listeners run at most once per frame.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { launch, openSourcePage } from "./harness.mjs";

const fx = realFixtures();
// Norris's laps 3, 12 and 15: their start in session ms (from the fixture's capture).
const LAPS = [
  [3, 1052294],
  [12, 2609369],
  [15, 3096727],
];

describe.skipIf(!fx)("the store on the real engine", () => {
  let real, session, page, errors;
  beforeAll(async () => {
    let browser;
    [browser, real] = await Promise.all([launch(), startRealEngine(fx)]);
    session = await openSourcePage(browser, async () => real.ready);
    ({ page, errors } = session);
  });
  afterAll(async () => {
    await session?.close();
    await real?.stop();
  });

  it.each(LAPS)("lap %s: clock, rows, laps and frames", async (lap, startMs) => {
    const path = fx.sessions.find((s) => s.slug === "mexico-2025-q").path;
    const got = await page.evaluate(
      async ({ path, startMs }) => {
        const { ServiceClient } = await window.__import("/src/service/client.ts");
        const { LiveSessionStore } = await window.__import("/src/live/store.ts");
        const { screenRows } = await window.__import("/src/live/rows.ts");
        // Session time is re-read from every positions message; a millisecond covers rounding.
        const JITTER_MS = 1;
        const svc = window.__svc ?? (window.__svc = await ServiceClient.connect());
        const store = new LiveSessionStore(svc, null);
        const timings = [];
        const offTiming = svc.on("timing", (p) => timings.push(p));
        const frames = new Set();
        let sameFrame = 0;
        const early = [];
        let ahead = 0;
        let worstLead = Infinity;
        store.subscribe(() => {
          const f = document.timeline.currentTime;
          if (frames.has(f)) sameFrame++;
          frames.add(f);
          if (!store.playing) return;
          const st = store.sessionTime;
          for (const h of store.book.history.values()) for (const l of h) if (l.t_end !== null && l.t_end > st + JITTER_MS) early.push([l.driver, l.lap, l.t_end, st, store.sessionAt]);
          if (store.time > store.newest) ahead++;
          worstLead = Math.min(worstLead, store.newest - store.time);
        });
        // Views that animate tick the store every frame, as the track maps do.
        let ticking = true;
        const frame = (now) => {
          if (!ticking) return;
          store.tick(now);
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        const asked = performance.now();
        await store.start(path, { ms: startMs }, 10);
        const t0 = performance.now();
        while (!store.playing) {
          // polled each frame so the first reading is the starting frame's
          await new Promise((r) => requestAnimationFrame(() => r()));
          if (store.playing) break;
          if (performance.now() - t0 > 20000) throw new Error("the clock did not start");
        }
        const startedAt = store.sessionTime;
        // the replay runs from the moment it was asked for: at 10× no further on than that
        const waited = performance.now() - asked;
        await new Promise((r) => setTimeout(r, 2500));
        ticking = false;
        await store.pause(true);
        await new Promise((r) => setTimeout(r, 300));
        store.tick(performance.now());
        const st = store.sessionTime;
        const profile = store.profile();
        const rows = JSON.stringify(store.rows(profile));
        const before = timings.filter((t) => t.t <= st);
        const last = before[before.length - 1];
        const next = timings.find((t) => t.t > st);
        const expected = last ? JSON.stringify(screenRows(last, profile, false)) : null;
        const nextRows = next && next.t - st < 250 ? JSON.stringify(screenRows(next, profile, false)) : null;
        const lines = store.screen?.lines?.length ?? 0;
        // Each driver's best lap against the engine's lap facts of this run: the clean laps
        // (a time, no pit in or out, not on the deleted list of the screen shown) ended by now.
        // A lap ending within the jitter of the clock may be on either side of it.
        const facts = await svc.call("live.laps", {});
        const deleted = store.screen?.session?.control?.deleted ?? [];
        const struck = (l) =>
          deleted.some((d) => String(d.driver) === l.driver && (typeof d.time === "number" ? Math.abs(d.time - l.lap_time) <= 0.0005 + 1e-9 : d.lap === l.lap));
        const bestsBy = (upTo) => {
          const out = Object.fromEntries([...store.drivers.keys()].map((d) => [d, null]));
          for (const l of facts.laps) {
            if (l.t_end > upTo || typeof l.lap_time !== "number" || l.pit_in || l.pit_out || struck(l)) continue;
            out[l.driver] = Math.min(out[l.driver] ?? Infinity, l.lap_time);
          }
          return out;
        };
        const bests = Object.fromEntries([...store.drivers.keys()].map((d) => [d, store.bestLap(d)]));
        const factBests = [bestsBy(st - JITTER_MS), bestsBy(st + JITTER_MS)];
        offTiming();
        store.dispose();
        return { bests, factBests, factCount: facts.laps.length, startedAt, waited, st, matches: rows === expected || rows === nextRows, lines, sameFrame, frames: frames.size, early, ahead, worstLead, lag: store.lag() };
      },
      { path, startMs },
    );
    // The clock starts at the lap's start and runs at 10× from there: by the first frame that shows
    // it, no further on than 10 × the time since the start was asked (a loaded runner delivers
    // the engine's messages and draws its frames late).
    expect(got.startedAt - startMs).toBeGreaterThanOrEqual(0);
    expect(got.startedAt - startMs, `${Math.round(got.waited)} ms after the start was asked`).toBeLessThan(10 * got.waited + 100);
    expect(got.lines).toBe(20);
    expect(got.matches).toBe(true);
    expect(got.factCount).toBeGreaterThan(20);
    expect(Object.keys(got.bests)).toHaveLength(20);
    expect(Object.values(got.bests).filter((v) => v !== null).length).toBeGreaterThan(0);
    expect(got.factBests).toContainEqual(got.bests);
    expect(got.early).toEqual([]);
    expect(got.ahead).toBe(0);
    expect(got.sameFrame).toBe(0);
    expect(got.frames).toBeGreaterThan(10);
    expect(got.worstLead).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });
});
