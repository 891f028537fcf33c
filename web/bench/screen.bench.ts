// The board screen replaying the 2025 Mexico City Qualifying at 5× from lap 5 for 60 s in
// headless Chromium against the real engine (tower, map and the default board's cards), beside
// the map card alone over the same replay in the same run: long tasks (over 50 ms) and the
// page's script time per drawn frame (Chromium's ScriptDuration over the frames counted). Both
// pages are built as the application is (production React), into a folder of this run's own;
// the map alone is set as the screen sets it (3D, following the first car: drawn as models).
//   KVT_WEB_FIXTURES=build/web-fixtures KVT_ENGINE=build/kvt-engine taskset -c 6,7 npm --prefix web run bench -- screen
// KVT_PROFILE=FILE.cpuprofile keeps the whole screen's CPU profile of the measured run (DevTools reads it).
import { it } from "vitest";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { realFixtures, startRealEngine } from "../test/real/engine.mjs";
import { launch, newContext, WEB } from "../test/browser/harness.mjs";
import { createDevServer } from "../scripts/serve.mjs";

// The two pages built for production, served with "/__service" as the shell's page is.
async function builtPages(service: () => Promise<unknown>) {
  const { build } = await import("vite");
  const out = mkdtempSync(join(tmpdir(), "trelvane-bench-screen-"));
  // the test runner's NODE_ENV would give React's development build
  const env = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  await build({
    root: WEB,
    configFile: join(WEB, "vite.config.ts"),
    mode: "production",
    logLevel: "error",
    // a profiled run keeps the functions' names
    build: { outDir: out, emptyOutDir: true, minify: !process.env.KVT_PROFILE, rolldownOptions: { input: { screen: join(WEB, "bench/screen/screen.html"), map: join(WEB, "bench/screen/map.html") } } },
  });
  process.env.NODE_ENV = env;
  const server = createDevServer({ dist: out, service });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}`,
    close: async () => {
      await new Promise((r) => server.close(() => r(null)));
      rmSync(out, { recursive: true, force: true });
    },
  };
}

const RUN_MS = 60_000;
const LAP = 5;

// Frames, long tasks and script time while `page` runs for RUN_MS after `start`.
// With `profile`, the page's CPU profile over the measured run is written there.
async function measure(page: Page, start: () => Promise<void>, profile?: string) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.addInitScript(() => {
    const w = window as unknown as { __frames: number; __long: number[]; __scripts: [number, string][] };
    w.__frames = 0;
    w.__long = [];
    w.__scripts = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => w.__long.push(e.duration))).observe({ type: "longtask" });
    // a long task of the page's own script, told from drawing: one script run of a frame over 50 ms
    new PerformanceObserver((l) =>
      l.getEntries().forEach((e) => {
        for (const sc of (e as unknown as { scripts: { duration: number; invoker: string; sourceFunctionName: string }[] }).scripts ?? [])
          if (sc.duration > 50) w.__scripts.push([sc.duration, (sc.sourceFunctionName || "") + " " + sc.invoker]);
      }),
    ).observe({ type: "long-animation-frame" });
    const tick = () => ((w.__frames += 1), requestAnimationFrame(tick));
    requestAnimationFrame(tick);
  });
  await start();
  // measured once the replay has reached its lap and the map draws its cars as models (built
  // once, seconds of work on a busy machine), and a few seconds more
  const drawn = () =>
    page.waitForFunction(() => ((window as unknown as { __scene?: { models: { count: number } } }).__scene?.models.count ?? 0) > 0, null, { timeout: 120_000, polling: 1000 }).then(
      () => true,
      () => false,
    );
  // a replay that never got going (seen now and then on a loaded machine) is opened once more
  let models = await drawn();
  if (!models) {
    await page.reload();
    models = await drawn();
  }
  await page.waitForTimeout(5000);
  const metric = async () => Object.fromEntries(((await cdp.send("Performance.getMetrics")).metrics as { name: string; value: number }[]).map((m) => [m.name, m.value]));
  const f0 = await page.evaluate(() => (window as unknown as { __frames: number }).__frames);
  const l0 = await page.evaluate(() => (window as unknown as { __long: number[] }).__long.length);
  const s0 = await page.evaluate(() => (window as unknown as { __scripts: unknown[] }).__scripts.length);
  const m0 = await metric();
  if (profile) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.start");
  }
  await page.waitForTimeout(RUN_MS);
  const m1 = await metric();
  if (profile) writeFileSync(profile, JSON.stringify((await cdp.send("Profiler.stop")).profile));
  const f1 = await page.evaluate(() => (window as unknown as { __frames: number }).__frames);
  const long = await page.evaluate((from) => (window as unknown as { __long: number[] }).__long.slice(from), l0);
  const scripts = await page.evaluate((from) => (window as unknown as { __scripts: [number, string][] }).__scripts.slice(from), s0);
  const frames = f1 - f0;
  const script = (m1.ScriptDuration - m0.ScriptDuration) * 1000;
  return { frames, scriptPerFrame: script / frames, long, scripts, models };
}

it("board screen at 5× beside the map card alone", async () => {
  const fx = realFixtures() as { sessions: { slug: string; path: string }[] } | null;
  if (!fx) throw new Error("KVT_WEB_FIXTURES is not set: make the fixtures with ctest -R web_engine_fixture");
  const path = fx.sessions.find((s) => s.slug === "mexico-2025-q")!.path.replace(/\/$/, "");
  const [browser, real] = await Promise.all([launch(), startRealEngine(fx as never, { KVT_FEED_URL: "http://127.0.0.1:9" })]);
  const src = await builtPages(async () => real.ready);
  try {
    const at = (page: string) => `${src.url}/bench/screen/${page}.html?path=${encodeURIComponent(path)}&lap=${LAP}`;
    const open = async () => (await newContext(browser)).newPage();
    const mapPage = await open();
    const mapAlone = await measure(mapPage, () => mapPage.goto(at("map")).then(() => undefined));
    await mapPage.close();
    const screenPage = await open();
    const screen = await measure(screenPage, () => screenPage.goto(at("screen")).then(() => undefined), process.env.KVT_PROFILE);
    await screenPage.close();
    const ms = (x: number) => x.toFixed(2) + " ms";
    const longest = (xs: number[]) => (xs.length ? Math.max(...xs).toFixed(0) : "0");
    const own = (r: typeof screen) => `${r.scripts.length} long script runs (longest ${longest(r.scripts.map((x) => x[0]))} ms)${r.models ? "" : ", its cars not yet drawn as models"}`;
    console.log(
      `board screen, Mexico City Qualifying at 5× for ${RUN_MS / 1000} s: ${screen.frames} frames, script ${ms(screen.scriptPerFrame)} per frame, ${own(screen)}, ` +
        `${screen.long.length} long tasks with drawing (longest ${longest(screen.long)} ms); ` +
        `map card alone: ${mapAlone.frames} frames, script ${ms(mapAlone.scriptPerFrame)} per frame, ${own(mapAlone)}, ${mapAlone.long.length} long tasks with drawing; ` +
        `ratio ${(screen.scriptPerFrame / mapAlone.scriptPerFrame).toFixed(2)} (target ≤ 1.5, no long script run)`,
    );
    const runs = new Map<string, number>();
    for (const [, what] of screen.scripts) runs.set(what, (runs.get(what) ?? 0) + 1);
    if (runs.size > 0) console.log("the screen's long script runs: " + [...runs].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([w, n]) => n + "× " + w).join("; "));
  } finally {
    await browser.close();
    await src.close();
    await real.stop();
  }
});
