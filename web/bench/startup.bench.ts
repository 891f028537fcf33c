// Start-up in headless Chromium against the fake engine (no delays): from the page's navigation
// to the first frame drawn with the application's root in state `in` (signed in, one session
// listed), from the production build in web/dist, beside the bare status page connecting and
// drawing hello's answer, built the same way by this run; pages alternate, 15 rounds, medians.
//   npm --prefix web run bench -- startup        (after bash web/scripts/build.sh)
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { it } from "vitest";
import { build } from "vite";
import { createDevServer } from "../scripts/serve.mjs";
import { startFakeEngine } from "../test/fake-engine/index.mjs";
import { DIST, WEB, distServer, launch, newContext } from "../test/browser/harness.mjs";

const ROUNDS = 15;

// Records, in page time, the first frame drawn once `selector` is in the document.
function drawnAt(selector: string) {
  const w = window as unknown as { __drawn?: number };
  const look = () =>
    requestAnimationFrame(() => {
      if (document.querySelector(selector)) w.__drawn = performance.now();
      else look();
    });
  look();
}

it("start-up to the first drawn screen beside the status page", async () => {
  const out = mkdtempSync(join(tmpdir(), "kvt-status-build-"));
  await build({
    root: join(WEB, "bench", "status"),
    configFile: join(WEB, "vite.config.ts"),
    logLevel: "error",
    build: { outDir: out, emptyOutDir: true },
  });
  const [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  const state = fake.state as Record<string, unknown>;
  state.auth = { signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active" };
  state.sessions = [{ path: "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race", year: 2026, date: "2026-03-15", meeting: "Chinese Grand Prix", session: "Race", metrics: true }];
  const app = await distServer(async () => fake.ready);
  const status = createDevServer({ dist: out, service: async () => fake.ready });
  await new Promise<void>((r) => status.listen(0, "127.0.0.1", () => r()));
  const statusUrl = `http://127.0.0.1:${(status.address() as { port: number }).port}`;
  const context = await newContext(browser);
  try {
    const once = async (url: string, selector: string) => {
      const page = await context.newPage();
      await page.addInitScript(drawnAt, selector);
      await page.goto(url);
      await page.waitForFunction(() => (window as unknown as { __drawn?: number }).__drawn !== undefined, null, { timeout: 30000 });
      const ms = await page.evaluate(() => (window as unknown as { __drawn: number }).__drawn);
      await page.close();
      return ms;
    };
    const runApp = () => once(app.url + "/", '.app[data-app="in"] .app-screen');
    const runStatus = () => once(statusUrl + "/", 'dd[data-key="schema_version"]');
    await runApp();
    await runStatus();
    const a: number[] = [];
    const s: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      a.push(await runApp());
      s.push(await runStatus());
    }
    const med = (xs: number[]) => [...xs].sort((x, y) => x - y)[xs.length >> 1];
    console.log(
      `start-up in Chromium (${DIST}): application to its first drawn screen in state in ${med(a).toFixed(1)} ms, ` +
        `status page to hello's answer ${med(s).toFixed(1)} ms: ratio ${(med(a) / med(s)).toFixed(2)} (target ≤ 1.5)`,
    );
  } finally {
    await context.close();
    await browser.close();
    await app.close();
    await new Promise<void>((r) => status.close(() => r()));
    await fake.close();
    rmSync(out, { recursive: true, force: true });
  }
});
