// The live session store in headless Chromium, fed the captured 2025 Mexico City Qualifying
// (every event of the real engine's run) through the engine client's receive path and ticked at
// 60 Hz of page time at 50× without rendering: total script time beside JSON.parse of the same
// texts in the same page (medians of 7 rounds, and the median of each round's ratio), and the
// time of each tick with 20 cars.
//   KVT_WEB_FIXTURES=build/web-fixtures npm --prefix web run bench
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import { launch, newContext, sourcePage, sourceServer } from "../test/browser/harness.mjs";

const dir = process.env.KVT_WEB_FIXTURES;
if (!dir) throw new Error("KVT_WEB_FIXTURES is not set: make the fixtures with ctest -R web_engine_fixture");
const capture = JSON.parse(readFileSync(join(dir, "capture", "mexico-2025-q.json"), "utf8"));
const texts: string[] = capture.events.map((e: { method: string; params: unknown }) => JSON.stringify({ jsonrpc: "2.0", method: e.method, params: e.params }));
const run = capture.events.find((e: { params?: { run?: number } }) => typeof e.params?.run === "number").params.run;

it("store intake and ticks beside JSON.parse", async () => {
  const browser = await launch();
  const src = await sourceServer(async () => ({}));
  try {
    const page = await sourcePage(await newContext(browser));
    await page.goto(src.url + "/__blank");
    type Round = { parse: number; store: number; ticks: number[]; cars: number };
    const got: Round[] = await page.evaluate(
      async ({ texts, run }: { texts: string[]; run: number }) => {
        const w = window as unknown as { __import: (p: string) => Promise<any> };
        const { ServiceClient } = await w.__import("/src/service/client.ts");
        const { LiveSessionStore } = await w.__import("/src/live/store.ts");
        const rounds: { parse: number; store: number; ticks: number[]; cars: number }[] = [];
        for (let round = 0; round < 7; round++) {
          let t0 = performance.now();
          let sink = 0;
          for (const t of texts) sink += JSON.parse(t).params ? 1 : 0;
          const parse = performance.now() - t0;
          const sock: any = { readyState: 1, send() {}, close() {}, onopen: null, onmessage: null, onclose: null, onerror: null };
          const svc = new ServiceClient(sock);
          let wall = 0;
          const store = new LiveSessionStore(svc, null, { now: () => wall, frame: () => {}, every: () => () => {} });
          store.minRun = store.run = run;
          store.speed = store.pace = 50;
          const ticks: number[] = [];
          let i = 0;
          t0 = performance.now();
          // Messages go in while the feed is less than a second ahead of what the clock needs.
          while (i < texts.length || (store.playing && store.time < store.newest)) {
            while (i < texts.length && (!store.hasPositions || (store.playing && store.newest < store.time + store.lag() + 1000))) sock.onmessage({ data: texts[i++] });
            wall += 1000 / 60;
            const a = performance.now();
            store.tick(wall);
            ticks.push(performance.now() - a);
          }
          const total = performance.now() - t0;
          rounds.push({ parse, store: total, ticks, cars: store.samples.size + sink * 0 });
          store.dispose();
        }
        return rounds;
      },
      { texts, run },
    );
    const med = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
    const p99 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(0.99 * (xs.length - 1))];
    const parse = med(got.map((r) => r.parse));
    const store = med(got.map((r) => r.store));
    const tickP99 = med(got.map((r) => p99(r.ticks)));
    const tickMax = med(got.map((r) => Math.max(...r.ticks)));
    // Each round's parse and store run back to back, so the ratio within a round is the one a
    // busy host disturbs least.
    const perRound = med(got.map((r) => r.store / r.parse));
    console.log(
      `store in Chromium: ${texts.length} messages, ${got[0].cars} cars, ${got[0].ticks.length} ticks; JSON.parse ${parse.toFixed(0)} ms, ` +
        `store with its ticks ${store.toFixed(0)} ms: ratio ${(store / parse).toFixed(2)}, per round ${perRound.toFixed(2)} (target ≤ 3); tick p99 ${tickP99.toFixed(2)} ms, max ${tickMax.toFixed(2)} ms (target p99 ≤ 2)`,
    );
  } finally {
    await src.close();
    await browser.close();
  }
});
