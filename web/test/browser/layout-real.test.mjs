// The built application's layout in Chromium against the real `kvt-engine serve` on the fixtures'
// data root, offline (every outside service at a closed port), signed in through the fake
// account: at 1280 × 720, 1440 × 900, 1920 × 1080 and 2560 × 1440 a replay without car positions
// draws its circuit from the built-in layouts with the cards around it and fills the window, the
// tower grows with it, and no text of the bar, the tower or a tile's head is cut or off the
// window; a phone reaches play, pause and speed; teammates and close team colours are drawn in
// different line styles; the recap's title, units and race trace match the rest of the app.
// Every layout is read once two reads two frames apart agree.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from "vitest";
import { startEngine } from "../../scripts/serve.mjs";
import { realFixtures } from "../real/engine.mjs";
import { fakeAccount } from "../real/programs.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";

const fx = realFixtures();
const SHOTS = fx ? join(fx.dir, "..", "web-shots", "layout") : null;
const SIZES = [[1280, 720], [1440, 900], [1920, 1080], [2560, 1440]];
const CLOSED = "http://127.0.0.1:9";
const pathOf = (slug) => fx.sessions.find((s) => s.slug === slug).path;
// the season's calendar and results cannot be fetched offline: the page says so, not an error
const OFFLINE = /Failed to load resource|127\.0\.0\.1:9\b/;

// What `read` gives once two reads two animation frames apart agree (15 s at most).
async function settled(page, read, arg) {
  const frames = () => page.evaluate(() => new Promise((r) => document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => r())))));
  const end = Date.now() + 15000;
  let last = JSON.stringify(await page.evaluate(read, arg));
  for (;;) {
    await frames();
    const now = await page.evaluate(read, arg);
    const text = JSON.stringify(now);
    if (text === last) return now;
    if (Date.now() > end) throw new Error("the layout did not settle: " + last + " then " + text);
    last = text;
  }
}

// In the page: every box under these roots that holds text and is cut (its content wider than
// it) or lies past the window's edge, as "text: why".
function cutTexts(roots) {
  const out = [];
  for (const el of document.querySelectorAll(roots.flatMap((r) => [r, r + " *"]).join(", "))) {
    const text = el.textContent.trim();
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    if (!text || s.display === "inline" || s.visibility === "hidden" || r.width === 0 || el.closest("svg, .pill-dock, [aria-hidden='true']")) continue;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`${text.slice(0, 40)}: ${el.scrollWidth} px in ${el.clientWidth}`);
    if (el.closest(".screen-board-bar") && (r.left < -0.5 || r.right > innerWidth + 0.5)) out.push(`${text.slice(0, 40)}: ${Math.round(r.left)}–${Math.round(r.right)} in a window of ${innerWidth}`);
  }
  return out;
}

// In the page: the board's boxes, the tower's and the clock's.
function boardLayout() {
  const box = (s) => document.querySelector(s)?.getBoundingClientRect().toJSON() ?? null;
  const view = box(".board-view");
  const tiles = [...document.querySelectorAll(".board-tile")].map((t) => ({ id: t.dataset.card, ...t.getBoundingClientRect().toJSON() }));
  const tower = document.querySelector(".screen-tower");
  return {
    window: { width: innerWidth, height: innerHeight },
    view,
    dots: box(".board-page-dots"),
    // the tiles on the page shown
    tiles: tiles.length,
    shown: view ? tiles.filter((t) => t.left >= view.left - 1 && t.right <= view.right + 1).map((t) => t.id) : [],
    tower: tower ? { width: tower.getBoundingClientRect().width, font: parseFloat(getComputedStyle(tower).fontSize) } : null,
    clock: box(".tower-clock"),
    notice: document.querySelector(".screen-map-notice")?.textContent ?? null,
  };
}

// The share of the map's pixels that are light (the road's edges and the turn numbers), from a
// picture of it without its buttons and notices: what the user sees, whatever draws it.
async function lightShare(page) {
  const map = page.locator(".screen-map");
  if ((await map.count()) === 0) return 0;
  const png = (await map.screenshot({ timeout: 60000, mask: [map.locator("button, .screen-map-notice")], maskColor: "#000" })).toString("base64");
  return page.evaluate(async (b64) => {
    const bmp = await createImageBitmap(await (await fetch("data:image/png;base64," + b64)).blob());
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const g = c.getContext("2d");
    g.drawImage(bmp, 0, 0);
    const d = g.getImageData(0, 0, bmp.width, bmp.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.min(d[i], d[i + 1], d[i + 2]) > 140) n++;
    return n / (bmp.width * bmp.height);
  }, png);
}

describe.skipIf(!fx)("the layout on the real engine, offline", () => {
  let browser, dir, acct, eng, ready, dist;
  beforeAll(async () => {
    if (!process.env.KVT_FAKE_ACCOUNT) throw new Error("KVT_FAKE_ACCOUNT is not set beside KVT_WEB_FIXTURES");
    dir = mkdtempSync(join(tmpdir(), "kvt-web-layout-"));
    mkdirSync(SHOTS, { recursive: true });
    [browser, acct] = await Promise.all([launch(), fakeAccount(process.env.KVT_FAKE_ACCOUNT)]);
    const env = { ...process.env };
    for (const k of ["KVT_SERVICE_TOKEN", "KVT_DATA", "KVT_F1TV_TOKEN"]) delete env[k];
    Object.assign(env, {
      KVT_FEED_URL: CLOSED, KVT_RESULTS_URL: CLOSED, KVT_FORECAST_URL: CLOSED,
      KVT_F1_ACCOUNT_URL: acct.url, KVT_CA_FILE: acct.ca, KVT_SECRETS: "file",
      XDG_STATE_HOME: join(dir, "state"), XDG_RUNTIME_DIR: dir,
    });
    eng = startEngine({ engine: fx.engine, args: ["--root", fx.root, "--recordings", join(dir, "recordings")], env });
    ready = await eng.ready;
    // signed in, as a user who opens a replay is
    const sock = await rpcSocket(ready.url + "/?token=" + encodeURIComponent(ready.token));
    await sock.call("auth.signin", { cookie: acct.cookie });
    sock.close();
    dist = await distServer(async () => ready);
  }, 60000);
  afterAll(async () => {
    await browser?.close();
    await dist?.close();
    await eng?.stop();
    await acct?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // The application at `address` in a window of w × h, the first-run hints already seen.
  async function open(address, [w, h], stored = {}) {
    const context = await newContext(browser, { viewport: { width: w, height: h } });
    context.setDefaultTimeout(20000);
    onTestFinished(() => context.close());
    await context.addInitScript((s) => {
      if (sessionStorage.getItem("layout-test")) return;
      sessionStorage.setItem("layout-test", "1");
      localStorage.setItem("trelvane.hints", JSON.stringify(["live", "add", "setups"]));
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, stored);
    const page = await context.newPage();
    const errors = watchErrors(page);
    await page.goto(dist.url + address);
    return { page, errors: () => errors.filter((e) => !OFFLINE.test(e)) };
  }
  // A replay run until most cars have a lap time in the tower, then paused: the cards have
  // their laps and nothing moves any more.
  async function pausedReplay(slug, size, stored) {
    const got = await open("/replay/" + pathOf(slug), size, { "trelvane.pill.on": "0", ...stored });
    const { page } = got;
    const timed = () => page.locator(".screen-tower-row .t-time").evaluateAll((ts) => ts.filter((t) => /\d:\d\d\.\d/.test(t.textContent)).length);
    // at 20× once the replay plays (by its key: a page drawing the map in software answers a
    // click only between frames)
    const speed = page.locator("button.speed");
    await expect.poll(() => page.locator("button.play").getAttribute("aria-label"), { timeout: 60000 }).toBe("Pause");
    for (let i = 0; i < 2; i++) await page.keyboard.press(".");
    await expect.poll(() => speed.textContent()).toBe("20×");
    await expect.poll(timed, { timeout: 120000, interval: 500 }).toBeGreaterThanOrEqual(8);
    const play = page.locator("button.play");
    await play.click();
    await expect.poll(() => play.getAttribute("aria-label")).toBe("Play");
    return got;
  }

  it.each([
    // Baku's circuit from its layout (2022's), the race board's circle, gaps and runs beside it
    ["baku-2023-sprint"],
    ["miami-2025-sprint"],
  ])("%s, without car positions, fills each window: its circuit drawn, cards around it, the tower grown, no text cut", async (slug) => {
    const { page, errors } = await pausedReplay(slug, SIZES[0]);
    const seen = [];
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      const at = `${w} × ${h}`;
      const l = await settled(page, boardLayout);
      seen.push(l);
      if (w === 1280 || w === 2560) await page.screenshot({ path: join(SHOTS, `${slug}-${w}.png`), timeout: 60000 });
      // the circuit drawn: no notice that it failed, light road edges over a good share of the map
      expect(l.notice ?? "", at).not.toMatch(/couldn't be loaded|can't be drawn/);
      expect(await lightShare(page), at).toBeGreaterThan(0.001);
      // the map with a card beside it on the page shown, more cards on the board's other pages
      expect(l.shown, at).toContain("map");
      expect(l.shown.length, at + ": " + l.shown).toBeGreaterThanOrEqual(2);
      expect(l.tiles, at).toBeGreaterThanOrEqual(4);
      // the board reaches the window's bottom, its page dots within it
      expect(l.window.height - l.view.bottom, at).toBeLessThanOrEqual(40);
      expect(l.dots.bottom, at).toBeLessThanOrEqual(l.window.height);
      // the tower's clock clear of the window's edge
      expect(l.clock.left, at).toBeGreaterThanOrEqual(4);
      expect(await settled(page, cutTexts, [".screen-board-bar", ".screen-tower", ".board-tile-head"]), at).toEqual([]);
    }
    // the tower and its type grow with the window: half as large again at 2560 × 1440
    const [small, , mid, large] = seen.map((l) => l.tower);
    expect(mid.width).toBeGreaterThan(small.width * 1.15);
    expect(large.width).toBeGreaterThan(small.width * 1.45);
    expect(large.font).toBeGreaterThanOrEqual(small.font * 1.45);
    expect(errors()).toEqual([]);
  }, 300000);

  it("the 2025 Mexico City Qualifying's bar, tower and tile heads hold their texts whole at each size", async () => {
    const { page, errors } = await pausedReplay("mexico-2025-q", SIZES[0]);
    await expect.poll(() => page.locator(".board-tile-head").count()).toBeGreaterThan(2);
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      const at = `${w} × ${h}`;
      expect(await settled(page, cutTexts, [".screen-board-bar", ".screen-tower", ".board-tile-head"]), at).toEqual([]);
      expect((await settled(page, boardLayout)).clock.left, at).toBeGreaterThanOrEqual(4);
    }
    expect(errors()).toEqual([]);
  }, 180000);

  // Each car's line on a chart as drawn: its computed dash pattern, by car number.
  const dashes = (page, selector) =>
    settled(page, (sel) => Object.fromEntries([...document.querySelectorAll(sel)].map((el) => [el.closest("[data-car], [data-driver]").dataset.car ?? el.closest("[data-driver]").dataset.driver, getComputedStyle(el).strokeDasharray])), selector);
  // these cars' lines (teammates, close colours such as McLaren's orange and Ferrari's red): no
  // two of them alike
  const apart = (got, cars) => {
    const seen = cars.map((c) => got[c]);
    expect(seen.every((d) => d !== undefined), JSON.stringify(got)).toBe(true);
    expect(new Set(seen).size, JSON.stringify(got)).toBe(cars.length);
  };

  it("the board's gaps card draws Leclerc, Sainz and Norris in three line styles, its chips the same", async () => {
    const { page, errors } = await pausedReplay("baku-2023-sprint", [1920, 1080]);
    const card = page.locator('.board-tile[data-card="gaps"]');
    // the board's page that holds the card ("]" turns the pages)
    const inView = () => settled(page, () => {
      const v = document.querySelector(".board-view").getBoundingClientRect();
      const t = document.querySelector('.board-tile[data-card="gaps"]').getBoundingClientRect();
      return t.left >= v.left - 1 && t.right <= v.right + 1;
    });
    for (let i = 0; i < 3 && !(await inView()); i++) await page.keyboard.press("]");
    expect(await inView()).toBe(true);
    for (const code of ["SAI", "NOR"]) {
      await card.getByRole("button", { name: "Add a driver" }).click();
      await card.getByRole("menuitem", { name: code }).click();
    }
    await expect.poll(() => card.locator(".card-filter-chip").allTextContents()).toEqual(["LEC", "SAI", "NOR"]);
    apart(await dashes(page, '.board-tile[data-card="gaps"] path[data-car]:is([data-car="16"], [data-car="55"], [data-car="4"])'), ["16", "55", "4"]);
    const chips = await settled(page, () => [...document.querySelectorAll('.board-tile[data-card="gaps"] .card-filter-chip')].map((c) => getComputedStyle(c).borderLeftStyle));
    expect(new Set(chips).size, chips.join()).toBe(3);
    expect(errors()).toEqual([]);
  }, 180000);

  it("the dark telemetry comparison draws Norris, Leclerc and Hamilton in three line styles, its key the same", async () => {
    const { page, errors } = await open("/telemetry/" + pathOf("mexico-2025-q"), [1440, 900], { "trelvane.pill.on": "0" });
    const rows = page.locator(".telemetry-compare-table tbody tr");
    await expect.poll(() => rows.count(), { timeout: 60000 }).toBeGreaterThanOrEqual(2);
    for (const car of ["4", "16", "44"])
      if ((await page.locator(`.telemetry-compare-table tr[data-car="${car}"]`).count()) === 0) await page.getByLabel("Add a driver").selectOption(car);
    await expect.poll(() => page.locator('.telemetry-compare-table tr:is([data-car="4"], [data-car="16"], [data-car="44"])').count()).toBe(3);
    apart(await dashes(page, '.telemetry-band[data-band="speed"] g[data-driver] polyline'), ["4", "16", "44"]);
    const keys = await settled(page, () => [4, 16, 44].map((c) => getComputedStyle(document.querySelector(`.telemetry-compare-table tr[data-car="${c}"] .telemetry-key`)).borderTopStyle));
    expect(new Set(keys).size, keys.join()).toBe(3);
    await page.screenshot({ path: join(SHOTS, "telemetry-comparison.png") });
    expect(errors()).toEqual([]);
  }, 120000);

  it.each(SIZES)("at %i × %i the recap has the meeting's flag, no ⚑, each unit after a space, its race trace across the panel and teammates apart", async (w, h) => {
    const { page, errors } = await open("/recap/" + pathOf("baku-2023-sprint"), [w, h]);
    const trace = page.locator('svg[aria-label="Race trace"]');
    await trace.waitFor({ timeout: 60000 });
    const got = await settled(page, () => {
      const t = document.querySelector('svg[aria-label="Race trace"]');
      const box = t.parentElement;
      return {
        flag: !!document.querySelector(".recap-top .country-flag"),
        marks: document.body.innerText.includes("\u2691"),
        units: [...document.querySelectorAll(".recap-numbers *")].map((e) => e.textContent).filter((x) => /\d(s|km\/h|s\/lap)\b/.test(x)),
        trace: t.getBoundingClientRect().width,
        room: box.clientWidth,
      };
    });
    expect(got).toMatchObject({ flag: true, marks: false, units: [] });
    expect(got.trace).toBeGreaterThanOrEqual(got.room - 1);
    // Red Bull's, Ferrari's and McLaren's pairs (orange beside red) on the trace
    const lines = await dashes(page, 'svg[aria-label="Race trace"] polyline[data-car]');
    apart(lines, ["11", "1"]);
    apart(lines, ["16", "55", "4", "81"]);
    expect(errors()).toEqual([]);
  }, 120000);

  it.each([["board"], ["telemetry"]])("a phone of 390 × 844 reaches play, pause and speed on the %s tab", async (tab) => {
    const { page, errors } = await open("/replay/" + pathOf("baku-2023-sprint"), [390, 844], { "trelvane.pill.on": "0", "trelvane.tab": tab });
    const play = page.locator("button.play");
    const speed = page.locator("button.speed");
    await expect.poll(() => play.isDisabled(), { timeout: 60000 }).toBe(false);
    // each whole within the window and the first thing under its middle
    const reach = (el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { inside: r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight && r.width > 0, hit: el.contains(top) };
    };
    for (const b of [play, speed]) expect(await settled(page, reach, await b.elementHandle())).toEqual({ inside: true, hit: true });
    expect(await settled(page, cutTexts, [".screen-board-bar"])).toEqual([]);
    const was = await play.getAttribute("aria-label");
    await play.click();
    await expect.poll(() => play.getAttribute("aria-label")).not.toBe(was);
    const s0 = await speed.textContent();
    await speed.click();
    await expect.poll(() => speed.textContent()).not.toBe(s0);
    expect(errors()).toEqual([]);
  }, 120000);
});
