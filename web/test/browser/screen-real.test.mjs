// The board screen in Chromium against the real `kvt-engine serve` on the fixtures' data root,
// each run bounded: the 2025 Mexico City Qualifying replayed at 5× from lap 5 (the tower
// reorders, the map moves the cars, the speed steps and wraps, the tabs switch, the tower is
// resized, the progress bar plays from a chosen minute), and the live route following a recording that `kvt-engine rehearse` writes during
// the test, from "Reading the recording" to "Session over"; the Telemetry route opened directly;
// a race without car positions and a live capture without car streams replayed on their own
// session time.
// Screenshots are kept in web-shots/screen beside the fixtures.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from "vitest";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { launch, newContext, REACT_DEPS, sourcePage, sourceServer, watchErrors } from "./harness.mjs";

const fx = realFixtures();
const SHOTS = fx ? join(fx.dir, "..", "web-shots", "screen") : null;
const pathOf = (slug) => fx.sessions.find((s) => s.slug === slug).path.replace(/\/$/, "");
const VITE_NOISE = /\[vite\]|:24678\/|WebSocket closed without opened/;

describe.skipIf(!fx)("the board screen on the real engine", () => {
  let browser, real, src, context, recordings;
  beforeAll(async () => {
    // a recordings folder of this suite's own: the rehearsal must not show in the others' lists
    recordings = mkdtempSync(join(tmpdir(), "trelvane-screen-rec-"));
    mkdirSync(SHOTS, { recursive: true });
    // the feed's address closed: nothing here reaches the network, on any machine
    [browser, real] = await Promise.all([launch(), startRealEngine(fx, { KVT_FEED_URL: "http://127.0.0.1:9" }, { recordings })]);
    src = await sourceServer(async () => real.ready, { deps: REACT_DEPS });
    context = await newContext(browser);
    context.setDefaultTimeout(15000);
  }, 60000);
  afterAll(async () => {
    await context?.close();
    await browser?.close();
    await src?.close();
    await real?.stop();
    if (recordings) rmSync(recordings, { recursive: true, force: true });
  });

  // `ready` runs once the page's modules are loaded, before the screen mounts
  // `stored`: storage the page starts with
  async function open(o, ready = async () => {}, stored = {}) {
    const page = await sourcePage(context);
    const errors = watchErrors(page);
    await page.goto(src.url + "/__blank");
    await page.evaluate((s) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, stored);
    await page.evaluate(async () => void (await window.__import("/test/browser/screen-page.tsx")));
    await ready();
    await page.evaluate(async (o) => (await window.__import("/test/browser/screen-page.tsx")).mount(o), o);
    await page.locator(".screen-board-screen").waitFor();
    return { page, errors: () => errors.filter((e) => !VITE_NOISE.test(e)) };
  }
  const order = (page) => page.locator(".screen-tower-row").evaluateAll((rows) => rows.map((r) => r.dataset.car).join(","));
  // Where the map draws each car (its scene's placed cars, rounded to a metre).
  const placed = (page) =>
    page.evaluate(async () => {
      const s = (await window.__import("/test/browser/screen-page.tsx")).scenes.at(-1);
      return s ? Object.fromEntries([...s.cars].map(([d, c]) => [d, Math.round(c.x) + "," + Math.round(c.z)])) : {};
    });

  it("replays the 2025 Mexico City Qualifying at 5× from lap 5", async () => {
    // the pill off: what it shows is its own suite's
    const { page, errors } = await open({ route: "replay", path: pathOf("mexico-2025-q"), start: { lap: 5 }, map: "real" }, async () => {}, { "trelvane.pill.on": "0" });
    // a page left drawing its map would slow the run after it
    onTestFinished(() => page.close());
    // a smaller window: SwiftShader draws every frame on the CPU, and a busy machine's page
    // answers each step only between frames
    await page.setViewportSize({ width: 1100, height: 640 });
    // the circuit first (the lap's time is in its table), then the run warms up to lap 5
    await expect
      .poll(() => page.locator(".screen-tower-row").count(), { timeout: 60000, interval: 1000, message: "tower rows beside: " + (await page.locator(".screen-map-slot").innerText().catch(() => "")) })
      .toBeGreaterThanOrEqual(15);
    // the whole circuit from above: the cars as dots, which a busy machine draws many times faster
    // than the models of the chase camera; chosen before the map's first frame, while the page
    // still answers a click at once (a busy machine's page drawing the models took over 15 s)
    await page.getByRole("group", { name: "Camera" }).getByRole("button", { name: "2D" }).click({ timeout: 60000 });
    await page.locator(".screen-map canvas").waitFor({ timeout: 40000 });
    // the tower reorders as laps land, and the map moves the cars
    // the track model and the first placements take a while on a busy machine
    await expect.poll(async () => Object.keys(await placed(page)).length, { timeout: 90000, interval: 1000 }).toBeGreaterThan(5);
    const first = await order(page);
    const was = await placed(page);
    await expect.poll(() => order(page), { timeout: 30000, interval: 500 }).not.toBe(first);
    // on a loaded machine the map may draw a frame a second: wait for its labels to move
    const moved = async () => {
      const now = await placed(page);
      return Object.keys(now).filter((d) => d in was && now[d] !== was[d]).length;
    };
    await expect.poll(moved, { timeout: 30000, interval: 500 }).toBeGreaterThan(0);
    // paused from here: a busy machine's page answers clicks while the replay runs only slowly;
    // a screenshot waits for a frame, which with the map drawn in software can take seconds
    await page.evaluate(async () => (await window.__import("/test/browser/screen-page.tsx")).scenes.at(-1).store.pause(true));
    await page.screenshot({ path: join(SHOTS, "replay-mexico-2025-q.png"), timeout: 60000 });
    // the speed steps 5, 10, 20, wraps to 1 and stays there on Shift-click; "." steps up again
    const speed = page.locator("button.speed");
    const seen = [await speed.textContent()];
    for (let i = 0; i < 3; i++) {
      await speed.click();
      seen.push(await speed.textContent());
    }
    await speed.click({ modifiers: ["Shift"] });
    seen.push(await speed.textContent());
    await page.locator("body").press(".");
    seen.push(await speed.textContent());
    expect(seen).toEqual(["5×", "10×", "20×", "1×", "1×", "2×"]);
    // the tabs by key and by click, the tower's width by its separator
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.keyboard.press("t");
    await expect.poll(() => page.getByRole("tab", { name: "Telemetry" }).getAttribute("aria-selected")).toBe("true");
    await page.getByRole("tab", { name: "Board" }).click({ timeout: 60000 });
    // back on the board the map is drawn again in software: a cold 2-core run's page took over
    // 15 s to show the separator
    const sep = page.getByRole("separator", { name: "Tower width: drag, or use the arrows" });
    await sep.focus({ timeout: 60000 });
    // (and as long to take each key while it draws)
    await sep.press("ArrowLeft", { timeout: 60000 });
    await sep.press("ArrowLeft", { timeout: 60000 });
    await expect.poll(() => sep.getAttribute("aria-valuenow")).toBe("250");
    // nothing went wrong along the way: no notice but the map's own
    expect(await page.locator(".screen-map-notice").count()).toBe(0);
    // the progress bar by minutes, the circuit's three part starts as its breaks: a click on
    // minute 27 (in Q2) plays from there (a busy machine's engine may be silent a while meanwhile)
    const bar = page.getByRole("slider", { name: "Play the replay from minute" });
    expect(await page.locator(".screen-progress .screen-cell.screen-break").count()).toBe(3);
    await page.locator('.screen-progress .screen-cell[data-n="27"]').click();
    await expect.poll(async () => Number(await bar.getAttribute("aria-valuenow")), { timeout: 60000, interval: 500 }).toBeGreaterThanOrEqual(27);
    expect(errors()).toEqual([]);
  }, 240000);

  it("the Telemetry route opened directly compares two laps of the Mexico City Qualifying within 20 s; a session without car data says so", async () => {
    const { page, errors } = await open({ route: "telemetry", path: pathOf("mexico-2025-q") }, async () => {}, { "trelvane.pill.on": "0" });
    onTestFinished(() => page.close());
    await expect.poll(() => page.locator(".telemetry-compare-table tbody tr").count(), { timeout: 20000, interval: 250 }).toBeGreaterThanOrEqual(2);
    await page.screenshot({ path: join(SHOTS, "telemetry-direct.png") });
    expect(errors()).toEqual([]);
    const other = await open({ route: "telemetry", path: pathOf("baku-2023-sprint") }, async () => {}, { "trelvane.pill.on": "0" });
    onTestFinished(() => other.page.close());
    await expect.poll(() => other.page.locator(".telemetry-compare-note").textContent(), { timeout: 20000 }).toBe("No car data in this session: its laps can't be compared");
  }, 60000);

  it("a race without car positions replays on its session time: the lap head moves, pause holds it", async () => {
    // the 2023 Baku Sprint from just before its start (its circuit from the built-in layouts)
    const { page, errors } = await open({ route: "replay", path: pathOf("baku-2023-sprint"), start: { ms: 2_700_000 } }, async () => {}, { "trelvane.pill.on": "0" });
    onTestFinished(() => page.close());
    // wide enough for the race board's circle beside the map
    await page.setViewportSize({ width: 1600, height: 900 });
    const play = page.locator("button.play");
    await expect.poll(() => play.isDisabled(), { timeout: 30000 }).toBe(false);
    const head = () => page.locator(".tower-clock").textContent();
    await expect.poll(head, { timeout: 30000 }).toBe("Lap 1 / 17");
    await expect.poll(head, { timeout: 40000, interval: 500 }).toBe("Lap 2 / 17");
    // the circle fills from the laps' gaps
    await expect.poll(() => page.getByText("Fills when the leader completes lap 1").count()).toBe(0);
    await play.click();
    await expect.poll(() => play.getAttribute("aria-label")).toBe("Play");
    await page.screenshot({ path: join(SHOTS, "replay-without-positions.png") });
    expect(errors()).toEqual([]);
  }, 90000);

  it("a live capture without car streams replays on its session time: the countdown runs, pause holds it, speed steps", async () => {
    const dir = process.env.KVT_TEST_RECORDINGS;
    if (!dir) throw new Error("KVT_TEST_RECORDINGS is not set beside KVT_WEB_FIXTURES: the recordings fixture converts the captures");
    // the 2025 Hungarian Qualifying as captured live, from 40 s before Q1 starts
    const { page, errors } = await open({ route: "replay", path: join(dir, "2025_hungary_qualifying.jsonl"), start: { ms: 700_000 } }, async () => {}, { "trelvane.pill.on": "0" });
    onTestFinished(() => page.close());
    const play = page.locator("button.play");
    await expect.poll(() => play.isDisabled(), { timeout: 30000 }).toBe(false);
    const left = () => page.locator(".tower-clock").textContent();
    await expect.poll(left, { timeout: 40000, interval: 250 }).toMatch(/^17:[0-4]\d left$/);
    const running = await left();
    await expect.poll(left, { interval: 250 }).not.toBe(running);
    await play.click();
    await expect.poll(() => play.getAttribute("aria-label")).toBe("Play");
    // the head is drawn every 250 ms: what it showed before the pause goes with the next drawing,
    // which a loaded runner may draw late; held once a second's four drawings leave it as it was
    const after = (ms) => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), ms);
    await expect.poll(async () => {
      const was = await left();
      await after(1000);
      return (await left()) === was;
    }).toBe(true);
    const held = await left();
    await after(1500);
    expect(await left()).toBe(held);
    await play.click();
    await expect.poll(left, { interval: 250 }).not.toBe(held);
    await page.getByRole("button", { name: "Replay speed 5×: faster" }).click();
    await expect.poll(() => page.locator("button.speed").textContent()).toBe("10×");
    await page.screenshot({ path: join(SHOTS, "capture-without-car-streams.png") });
    expect(errors()).toEqual([]);
  }, 120000);

  it("the live route follows a rehearsed recording from Reading the recording to Session over", async () => {
    // 20 minutes at once (Q1 under way), the rest written at 60× and followed at 50×: about
    // 55 s; started once the page is loaded, so a slow machine misses no part
    const out = join(recordings, "rehearsal.jsonl");
    let rehearse = null, stderr = "", ended = null;
    const start = async () => {
      rehearse = spawn(fx.engine, ["rehearse", pathOf("mexico-2025-q"), "--out", out, "--burst", "20", "--speed", "60"], {
        env: { ...process.env, KVT_DATA: fx.root },
        stdio: ["ignore", "ignore", "pipe"],
      });
      rehearse.stderr.on("data", (d) => (stderr += d));
      ended = new Promise((resolve) => rehearse.once("exit", (code) => resolve(code)));
    };
    try {
      const { page, errors } = await open({ route: "live", recording: "newest" }, start);
      onTestFinished(() => page.close());
      const states = () => page.evaluate(async () => (await window.__import("/test/browser/screen-page.tsx")).states.slice());
      await expect.poll(() => states(), { timeout: 30000 }).toContain("Live");
      await page.screenshot({ path: join(SHOTS, "live-rehearsal.png"), timeout: 60000 });
      await expect.poll(async () => (await states()).at(-1), { timeout: 110000, interval: 500 }).toBe("Session over");
      expect(await ended, stderr).toBe(0);
      // first match wins along the session: each of these in this order, whatever lies between
      const seen = await states();
      const wanted = ["Reading the recording", "Live", "Q1 over", "Live", "Q2 over", "Live", "Session over"];
      let at = 0;
      for (const s of seen) if (s === wanted[at]) at++;
      expect(at, seen.join(" → ")).toBe(wanted.length);
      await page.screenshot({ path: join(SHOTS, "live-rehearsal-over.png"), timeout: 60000 });
      expect(errors()).toEqual([]);
    } finally {
      if (rehearse && rehearse.exitCode === null) rehearse.kill();
    }
  }, 180000);
});
