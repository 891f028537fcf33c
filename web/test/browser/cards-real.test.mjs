// The board's cards in Chromium on the real engine: `kvt-engine serve` over the fixtures' data
// root replays the 2023 Azerbaijan and 2025 Miami Sprints with live.start from a chosen lap, at
// 50×, to the end. The cards then read what the engine says: the race-control log its
// live.control messages, once each and in order; the runs its stint table; the top speeds the
// maxima of its laps; the spell strip the periods of its timing screen.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { compareRuns } from "../real/stints.mjs";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";

const fx = realFixtures();
const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;

describe.skipIf(!fx)("the cards on the real engine's Sprint replays", () => {
  let browser, real, src, context;
  beforeAll(async () => {
    [browser, real] = await Promise.all([launch(), startRealEngine(fx)]);
    src = await sourceServer(async () => real.ready, { deps: REACT_DEPS });
    context = await newContext(browser);
    context.setDefaultTimeout(15000);
  });
  afterAll(async () => {
    await context?.close();
    await browser?.close();
    await src?.close();
    await real?.stop();
  });

  // The engine's own answer to a method, on a socket of the test's.
  async function ask(method, params) {
    const sock = await rpcSocket(real.ready.url + "/?token=" + encodeURIComponent(real.ready.token));
    try {
      return await sock.call(method, params);
    } finally {
      sock.close();
    }
  }

  it.each([
    // Baku: a VSC and a safety car early on, no race-control stream in the data
    ["baku-2023-sprint", 4, { rain: ["Dry"], diffs: [] }],
    // Miami: no weather in the data; "Dry" before the first lap, then "Wet" on inters until the
    // stops of laps 11–14; a safety car from lap 15
    ["miami-2025-sprint", 10, { rain: ["Dry", "Wet", "Dry"], diffs: ["12 L13-L13: MEDIUM, the stint INTERMEDIATE"] }],
  ])("%s from lap %i to the end", async (slug, from, want) => {
    const session = fx.sessions.find((s) => s.slug === slug);
    const cap = fx.capture(slug).events;
    const laps = cap.filter((e) => e.method === "lap_completed").map((e) => e.params);
    const lastTiming = cap.filter((e) => e.method === "timing").at(-1).params;
    // the chosen lap starts where the leader ended the one before
    const ms = laps.find((l) => l.position === 1 && l.lap === from - 1).t_end;
    const page = await context.newPage();
    const errors = watchErrors(page);
    await page.addInitScript({ content: "window.__import = (p) => import(p);" });
    await page.goto(src.url + "/__blank");
    await page.evaluate(async (o) => {
      // every rain state the conditions card shows, in order, from its first draw
      window.__rain = [];
      const note = () => {
        const t = document.querySelector('[data-box="conditions"] .cond-rain')?.textContent;
        if (t && window.__rain.at(-1) !== t) window.__rain.push(t);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
      await (await window.__import("/test/browser/cards-page.tsx")).mount(o);
    }, {
      kind: "race", source: session.path, at: { ms },
      boxes: [
        { id: "circle", w: 600, h: 360 }, { id: "gaps", w: 600, h: 300 }, { id: "pace", w: 420, h: 500 }, { id: "tyres", w: 500, h: 500 },
        { id: "traps", w: 420, h: 640 }, { id: "control", w: 400, h: 300 }, { id: "conditions", w: 200, h: 160 },
      ],
    });
    const count = () => page.evaluate(() => [...window.__cards.store.book.history.values()].reduce((n, h) => n + h.length, 0));
    // about 25–35 s at 50× here; generous room on a loaded runner
    await expect.poll(count, { timeout: 120000, interval: 250 }).toBe(laps.length);
    // and on to the end of the feed, where nothing moves any more
    await expect.poll(() => page.evaluate(() => window.__cards.store.finished), { timeout: 90000, interval: 250 }).toBe(true);
    const box = (id) => page.locator(`[data-box="${id}"]`);

    // race control: the log holds the engine's messages once each, in order
    const all = (await page.evaluate(() => window.__cards.svc.call("live.control"))).messages.map((m) => m.utc + "|" + m.message);
    const logged = () =>
      page.evaluate(async () => {
        const { controlLog } = await window.__import("/src/cards/control.ts");
        return controlLog(window.__cards.store).list.map((m) => m.utc + "|" + m.message);
      });
    // a fetch the last summary asked for may still be on its way
    await expect.poll(logged, { timeout: 10000 }).toEqual(all);
    const got = { all, log: await logged(), asked: await page.evaluate(() => window.__cards.calls.filter((c) => c === "live.control").length - 1) };
    expect(new Set(got.log).size).toBe(got.log.length);
    if (got.all.length === 0) expect(await box("control").textContent()).toBe("No messages yet");
    else {
      // the skip put the count far beyond the 8 recent messages: the log was fetched
      expect(got.asked).toBeGreaterThanOrEqual(1);
      expect(await box("control").locator(".card-rc-row").count()).toBeGreaterThan(5);
    }

    // runs: the engine's stints, but for the named differences
    const table = await ask("metrics", { path: session.path, level: "stint", columns: ["driver", "stint", "compound", "tyre_new", "lap_start", "lap_end"] });
    const shape = await page.evaluate(async () => {
      const { runsOf } = await window.__import("/src/cards/speeds.ts");
      const { runsShape } = await window.__import("/test/real/stints.mjs");
      const { runs, laps } = runsShape(window.__cards.store.book.history, runsOf);
      return { runs: [...runs], laps: [...laps] };
    });
    const runs = compareRuns(new Map(shape.runs), new Map(shape.laps), table.rows);
    expect({ cuts: runs.cuts, diffs: runs.diffs }).toEqual({ cuts: 0, diffs: want.diffs });
    expect(await box("tyres").locator("g[data-car]").count()).toBe(new Set(laps.map((l) => l.driver)).size);

    // top speeds: the laps sent after the skip carry the capture's speeds; the card shows each car's maximum
    const mine = await page.evaluate(() => [...window.__cards.store.book.history.values()].flat().filter((l) => l.speed_st !== null).map((l) => [l.driver, l.lap, l.speed_st]));
    const capOf = new Map(laps.map((l) => [l.driver + "/" + l.lap, l.speed_st]));
    expect(mine.filter(([d, n, v]) => capOf.get(d + "/" + n) !== v)).toEqual([]);
    const top = new Map();
    for (const [d, , v] of mine) top.set(d, Math.max(top.get(d) ?? -Infinity, v));
    const rows = await box("traps").locator(".card-bars-row").evaluateAll((els) => els.map((e) => [e.getAttribute("data-car"), Number(e.querySelector(".card-bars-cell")?.textContent)]));
    expect(rows.length).toBe(top.size);
    expect(rows).toEqual([...top].sort((a, b) => b[1] - a[1]).map(([d, v]) => [expect.any(String), v]));
    expect(rows.every(([d, v]) => top.get(d) === v)).toBe(true);

    // conditions: the rain states in order, and the spells of the engine's timing screen
    expect(await page.evaluate(() => window.__rain)).toEqual(want.rain);
    const periods = lastTiming.session.control.periods.map((p) => (p.from_lap === p.to_lap ? "Lap " + p.from_lap : "Laps " + p.from_lap + "\u2013" + p.to_lap));
    expect(await box("conditions").locator("svg.spells").getAttribute("aria-label")).toBe(periods.join(", "));

    // the circle counts the laps to the total and places every car; the pace ranks
    const total = lastTiming.session.laps.total;
    expect(await box("circle").locator(".card-lapcount").textContent()).toBe(total + "/" + total);
    expect(await box("circle").locator("circle.card-circle-dot").count()).toBeGreaterThanOrEqual(15);
    // a line for each car with two official gaps to the leader (no positions in these sessions)
    const gapped = new Map();
    for (const l of laps) if (l.position === 1 || (l.gap_leader_s !== null && !(l.gap_leader_laps > 0))) gapped.set(l.driver, (gapped.get(l.driver) ?? 0) + 1);
    expect(await box("gaps").locator("path[data-car]").count()).toBe([...gapped.values()].filter((n) => n >= 2).length);
    await expect.poll(() => box("pace").locator(".card-bars-row").count()).toBeGreaterThan(10);
    expect(await box("pace").locator(".card-bars-row .card-bars-cell").first().textContent()).toBe("best");
    expect(errors.filter((e) => !VITE_CLIENT.test(e))).toEqual([]);
    await page.close();
  }, 180000);
});
