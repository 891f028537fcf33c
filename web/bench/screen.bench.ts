// The board screen replaying the 2025 Mexico City Qualifying at 5× from lap 5 for 60 s in
// headless Chromium against the real engine (tower, map and the default board's cards), beside
// the map card alone over the same replay in the same run: long tasks (over 50 ms) and the
// page's script time per drawn frame (Chromium's ScriptDuration over the frames counted).
//   KVT_WEB_FIXTURES=build/web-fixtures KVT_ENGINE=build/kvt-engine taskset -c 6,7 npm --prefix web run bench -- screen
import { it } from "vitest";
import type { Page } from "playwright-core";
import { realFixtures, startRealEngine } from "../test/real/engine.mjs";
import { launch, newContext, REACT_DEPS, sourcePage, sourceServer } from "../test/browser/harness.mjs";

const RUN_MS = 60_000;
const LAP = 5;

// Frames, long tasks and script time while `page` runs for RUN_MS after `start`.
async function measure(page: Page, start: () => Promise<void>) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.evaluate(() => {
    const w = window as unknown as { __frames: number; __long: number[] };
    w.__frames = 0;
    w.__long = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => w.__long.push(e.duration))).observe({ type: "longtask" });
    const tick = () => ((w.__frames += 1), requestAnimationFrame(tick));
    requestAnimationFrame(tick);
  });
  await start();
  // the replay reaches its lap first: measured from then on
  await page.waitForTimeout(5000);
  const metric = async () => Object.fromEntries(((await cdp.send("Performance.getMetrics")).metrics as { name: string; value: number }[]).map((m) => [m.name, m.value]));
  const f0 = await page.evaluate(() => (window as unknown as { __frames: number }).__frames);
  const l0 = await page.evaluate(() => (window as unknown as { __long: number[] }).__long.length);
  const m0 = await metric();
  await page.waitForTimeout(RUN_MS);
  const m1 = await metric();
  const f1 = await page.evaluate(() => (window as unknown as { __frames: number }).__frames);
  const long = await page.evaluate((from) => (window as unknown as { __long: number[] }).__long.slice(from), l0);
  const frames = f1 - f0;
  const script = (m1.ScriptDuration - m0.ScriptDuration) * 1000;
  return { frames, scriptPerFrame: script / frames, long };
}

it("board screen at 5× beside the map card alone", async () => {
  const fx = realFixtures() as { sessions: { slug: string; path: string }[] } | null;
  if (!fx) throw new Error("KVT_WEB_FIXTURES is not set: make the fixtures with ctest -R web_engine_fixture");
  const path = fx.sessions.find((s) => s.slug === "mexico-2025-q")!.path.replace(/\/$/, "");
  const [browser, real] = await Promise.all([launch(), startRealEngine(fx as never, { KVT_FEED_URL: "http://127.0.0.1:9" })]);
  const src = await sourceServer(async () => real.ready, { deps: REACT_DEPS as never[] });
  try {
    const open = async () => {
      const page = await sourcePage(await newContext(browser));
      await page.goto(src.url + "/__blank");
      return page;
    };
    const mapPage = await open();
    const mapAlone = await measure(mapPage, () =>
      mapPage.evaluate(async ({ path, lap }: { path: string; lap: number }) => (await (window as any).__import("/bench/screen/map-page.tsx")).mount(path, lap), { path, lap: LAP }),
    );
    await mapPage.close();
    const screenPage = await open();
    const screen = await measure(screenPage, () =>
      screenPage.evaluate(async ({ path, lap }: { path: string; lap: number }) => (await (window as any).__import("/test/browser/screen-page.tsx")).mount({ route: "replay", path, start: { lap }, map: "real" }), { path, lap: LAP }),
    );
    await screenPage.close();
    const ms = (x: number) => x.toFixed(2) + " ms";
    console.log(
      `board screen, Mexico City Qualifying at 5× for ${RUN_MS / 1000} s: ${screen.frames} frames, script ${ms(screen.scriptPerFrame)} per frame, ` +
        `${screen.long.length} long tasks (longest ${screen.long.length ? Math.max(...screen.long).toFixed(0) : 0} ms); ` +
        `map card alone: ${mapAlone.frames} frames, script ${ms(mapAlone.scriptPerFrame)} per frame, ${mapAlone.long.length} long tasks; ` +
        `ratio ${(screen.scriptPerFrame / mapAlone.scriptPerFrame).toFixed(2)} (target ≤ 1.5, no long task)`,
    );
  } finally {
    await browser.close();
    await src.close();
    await real.stop();
  }
});
