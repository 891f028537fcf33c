// The board screen in Chromium against the fake engine: a replay of the Mexico City Qualifying
// capture (tower rows, speed steps and their wrap, keys, the tower's width, the tabs), the live
// route following a recording (state texts from scripted screens, the feed delay's keys against
// paging on replays), and bad answers (a circuit of too few points, MultiViewer failing).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine, RpcError } from "../fake-engine/index.mjs";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { settled, settledAll } from "./settle.mjs";
import { DEFAULT_BOARDS } from "../../src/board/setups.ts";

let browser, fake, src, context, PATH;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  PATH = fake.fixture?.path ?? "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
  src = await sourceServer(async () => fake.ready, { deps: REACT_DEPS });
  context = await newContext(browser);
  context.setDefaultTimeout(8000);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await src?.close();
  await fake?.close();
});

const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;
// `before` runs on the blank page, before the screen mounts
async function open(o, stored = {}, { ctx = context, before = async () => {} } = {}) {
  const page = await ctx.newPage();
  const all = watchErrors(page);
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  await page.goto(src.url + "/__blank");
  await page.evaluate((s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, stored);
  await before(page);
  await page.evaluate(async (o) => (await window.__import("/test/browser/screen-page.tsx")).mount(o), o);
  await page.locator(".screen-board-screen").waitFor();
  return { page, errors: () => all.filter((e) => !VITE_CLIENT.test(e)) };
}
const timing = (session, lines = []) => ({ method: "timing", params: { path: "live", waiting: false, session, lines, run: 1, t: 0 } });

describe("replay", () => {
  it("draws the tower, steps the speed with its wrap, resizes the tower and switches tabs", async () => {
    const { page, errors } = await open({ route: "replay", path: PATH });
    await expect.poll(() => page.locator(".screen-tower-row").count()).toBeGreaterThan(0);
    // one start per opened replay, at 5× from the chosen start
    expect(fake.requests.filter((r) => r.method === "live.start").map((r) => r.params.speed)).toEqual([5]);
    // the head twice, the copy hidden from assistive technology; qualifying's fixed heads and its clock
    expect(await page.locator(".screen-tower-head").nth(1).getAttribute("aria-hidden")).toBe("true");
    expect(await page.locator(".screen-tower-head").first().locator(".th-gap").textContent()).toBe("Gap");
    await expect.poll(() => page.locator(".tower-clock").textContent()).toMatch(/^(\d+:)?\d+:\d\d left$/);
    const speed = page.locator("button.speed");
    expect(await speed.textContent()).toBe("5×");
    expect(await speed.getAttribute("title")).toBe("Faster (.), slower (, or Shift-click)");
    const seen = [];
    for (let i = 0; i < 3; i++) {
      await speed.click();
      seen.push(await speed.textContent());
    }
    expect(seen).toEqual(["10×", "20×", "1×"]);
    await speed.click({ modifiers: ["Shift"] });
    expect(await speed.textContent()).toBe("1×");
    await page.locator("body").press(".");
    expect(await speed.getAttribute("aria-label")).toBe("Replay speed 2×: faster");
    await page.locator("body").press(",");
    expect(await speed.textContent()).toBe("1×");
    // the tower's width by the arrows on its separator, stored
    const sep = page.getByRole("separator", { name: "Tower width: drag, or use the arrows" });
    await sep.focus();
    await sep.press("ArrowRight");
    expect(await page.evaluate(() => localStorage.getItem("trelvane.tower.v2"))).toBe("310");
    // keys on the separator do not switch tabs; on the page they do
    // (focus leaves the separator without a click: a click in the bar lands on one of its controls)
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.keyboard.press("t");
    await expect.poll(() => page.getByRole("tab", { name: "Telemetry" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.evaluate(() => localStorage.getItem("trelvane.tab"))).toBe("telemetry");
    // the telemetry tab keeps the tower's width, its times whole
    await expect.poll(() => page.locator(".screen-tower").evaluate((t) => Math.round(t.getBoundingClientRect().width))).toBe(310);
    expect(await settledAll(page.locator(".screen-tower-row .t-time"), (ts) => ts.filter((t) => t.scrollWidth > t.clientWidth + 1).length)).toBe(0);
    await page.keyboard.press("b");
    await expect.poll(() => page.getByRole("tab", { name: "Board" }).getAttribute("aria-selected")).toBe("true");
    // a window of 1,000 px starts the bar's squeeze at level 3; 1,500 px at 0
    await page.setViewportSize({ width: 1000, height: 800 });
    await expect.poll(() => page.locator(".app-screen-bar").getAttribute("class")).toMatch(/\bsq[345]\b/);
    await page.setViewportSize({ width: 1500, height: 800 });
    await expect.poll(() => page.locator(".app-screen-bar").getAttribute("class")).not.toMatch(/\bsq[45]\b/);
    // the first car is followed until the user picks; a click on the followed row stops, another follows
    const first = page.locator(".screen-tower-row").first();
    await expect.poll(() => first.getAttribute("class")).toContain("screen-followed");
    await first.click();
    await expect.poll(() => first.getAttribute("class")).not.toContain("screen-followed");
    await first.click();
    await expect.poll(() => first.getAttribute("class")).toContain("screen-followed");
    expect(errors()).toEqual([]);
    await page.close();
  }, 60000);

  it("a replay opened at a lap starts there even when its circuit answers late", async () => {
    // the lap table is the circuit's: lap 5 starts 1,237,974 ms in
    fake.override("track", async (ctx, p) => {
      await new Promise((r) => setTimeout(r, 1500));
      return { path: p.path, points: [0, 1, 2, 3, 4].map((i) => [i * 10, i, 0, 200, i / 5]), laps: [[4, 1_129_473], [5, 1_237_974]] };
    });
    const before = fake.requests.length;
    try {
      const { page } = await open({ route: "replay", path: PATH, start: { lap: 5 } });
      // the catching-up veil over the map while nothing can be shown yet, the play button waiting
      await page.getByRole("status", { name: "Catching up" }).waitFor();
      expect(await page.locator("button.play").getAttribute("title")).toBe("Catching up");
      expect(await page.locator("button.play").isDisabled()).toBe(true);
      await expect.poll(() => fake.requests.slice(before).filter((r) => r.method === "live.start").length, { timeout: 15000 }).toBe(1);
      expect(fake.requests.slice(before).find((r) => r.method === "live.start").params.skip_to).toBe(1_237_974 - 6000);
      await page.close();
    } finally {
      fake.override("track", null);
    }
  });

  it("the catching-up veil shows once the screen has had nothing to show for 400 ms", async () => {
    // a context of its own: a page's clock stays installed for every later page of its context
    const timed = await newContext(browser);
    // the circuit never answers: the view is never ready to show cars
    fake.override("track", () => new Promise(() => {}));
    try {
      timed.setDefaultTimeout(15000);
      // the clock stopped before the screen mounts: its timers all start at that moment
      const { page } = await open({ route: "replay", path: PATH }, { "trelvane.probe": "1" }, {
        ctx: timed,
        before: async (page) => {
          await page.clock.install();
          await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        },
      });
      // the store is made in the same round of effects that starts the veil's wait
      await expect.poll(() => page.evaluate(() => "__kvt" in window)).toBe(true);
      const veil = page.getByRole("status", { name: "Catching up" });
      await page.clock.runFor(399);
      expect(await veil.count()).toBe(0);
      await page.clock.runFor(2);
      await veil.waitFor();
    } finally {
      await timed.close();
      fake.override("track", null);
    }
  });

  it("Space pauses and plays; the part keys and the head's part buttons play from a part's start", async () => {
    const parts = [[1, 816_110], [2, 2_316_106], [3, 3_696_104]];
    fake.override("track", (ctx, p) => ({ path: p.path, points: [0, 1, 2, 3, 4].map((i) => [i * 10, i, 0, 200, i / 5]), laps: [[1, 816_231], [2, 900_000]], lap_time: 75.586, parts }));
    const before = fake.requests.length;
    try {
      const { page, errors } = await open({ route: "replay", path: PATH });
      const play = page.locator("button.play");
      await expect.poll(() => play.getAttribute("aria-label"), { timeout: 20000 }).toBe("Pause");
      expect(await play.getAttribute("title")).toBe("Pause (space)");
      await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
      await page.keyboard.press(" ");
      await expect.poll(() => play.getAttribute("aria-label")).toBe("Play");
      expect(await play.getAttribute("title")).toBe("Play (space)");
      await page.keyboard.press(" ");
      await expect.poll(() => play.getAttribute("aria-label")).toBe("Pause");
      // (the button turns at once; the request reaches the fake engine a moment later)
      await expect.poll(() => fake.requests.slice(before).filter((r) => r.method === "live.pause").map((r) => r.params.paused)).toEqual([true, false]);
      // "2" plays from Q2's start; the head's Q3 button from Q3's
      const starts = () => fake.requests.slice(before).filter((r) => r.method === "live.start").map((r) => r.params.skip_to ?? null);
      const was = (await starts()).length;
      await page.keyboard.press("2");
      await expect.poll(async () => (await starts()).length).toBe(was + 1);
      const q3 = page.getByRole("button", { name: "Q3" });
      expect(await q3.getAttribute("title")).toBe("Play from the start of Q3");
      await q3.click();
      await expect.poll(async () => (await starts()).length).toBe(was + 2);
      const [k2, k3] = (await starts()).slice(was);
      expect(k3 - k2).toBe(3_696_104 - 2_316_106);
      expect(errors()).toEqual([]);
      await page.close();
    } finally {
      fake.override("track", null);
    }
  });

  it("a circuit of fewer than 4 points draws no map and says so", async () => {
    fake.override("track", () => ({ path: PATH, points: [[0, 0, 0, 0, 0], [1, 1, 0, 1, 0]], laps: [] }));
    try {
      const { page } = await open({ route: "replay", path: PATH, favourite: "16" });
      await expect.poll(() => page.locator(".screen-map-notice").textContent()).toBe("The circuit can't be drawn: too few points");
      expect(await page.locator(".stand-in-map").count()).toBe(0);
      // the favourite driver is followed first; a "display.follow" from a device follows its car
      await expect.poll(() => page.locator(".screen-tower-row.screen-followed").getAttribute("data-car")).toBe("16");
      fake.sendRaw(JSON.stringify({ jsonrpc: "2.0", method: "display.follow", params: { car: "44" } }));
      await expect.poll(() => page.locator(".screen-tower-row.screen-followed").getAttribute("data-car")).toBe("44");
      // the replayed session is named in the bar, and the live switch is off with nothing growing
      expect(await page.locator(".screen-board-name").textContent()).toBe(" Mexico City Qualifying");
      expect(await page.getByRole("switch", { name: "Live" }).isDisabled()).toBe(true);
      expect(await page.getByRole("switch", { name: "Live" }).getAttribute("title")).toBe("Nothing is live right now: the switch turns on when a session is");
      await page.close();
    } finally {
      fake.override("track", null);
    }
  });
});

describe("map", () => {
  const circuit = JSON.parse(readFileSync(join(import.meta.dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));
  it("draws the circuit, follows the car the tower follows, and offers the camera and Recentre", async () => {
    fake.override("track", () => structuredClone(circuit));
    let page;
    try {
      let errors;
      ({ page, errors } = await open({ route: "replay", path: PATH, map: "real" }));
      // a small map: SwiftShader draws every frame on the CPU, and on a busy machine each click
      // waits for a frame
      await page.setViewportSize({ width: 900, height: 560 });
      page.setDefaultTimeout(30000);
      // the track model is built first: seconds on a busy machine
      await page.locator(".screen-map canvas").waitFor({ timeout: 40000 });
      const scene = () => page.evaluate(async () => {
        const { scenes } = await window.__import("/test/browser/screen-page.tsx");
        const s = scenes.at(-1);
        return s ? { followed: s.followed, view: s.view, frames: s.frames } : null;
      });
      await expect.poll(async () => (await scene())?.frames ?? 0).toBeGreaterThan(0);
      // the map follows the tower's first car until the user picks another row
      const rows = page.locator(".screen-tower-row");
      await expect.poll(() => rows.count()).toBeGreaterThan(2);
      const first = await rows.first().getAttribute("data-car");
      await expect.poll(async () => (await scene()).followed).toBe(first);
      // paused from here: a busy machine's page answers clicks while the replay runs only slowly
      await page.evaluate(async () => (await window.__import("/test/browser/screen-page.tsx")).scenes.at(-1).store.pause(true));
      const third = rows.nth(2);
      const car = await third.getAttribute("data-car");
      await third.click();
      await expect.poll(async () => (await scene()).followed).toBe(car);
      // the highlight off: the map lets go, the screen keeps the car; on again, the map takes it back
      const toggle = page.locator(".screen-follow-toggle");
      await toggle.click();
      await expect.poll(async () => (await scene()).followed).toBe(null);
      expect(await third.getAttribute("class")).toContain("screen-followed");
      await toggle.click();
      await expect.poll(async () => (await scene()).followed).toBe(car);
      // the camera: 2D looks down, 3D at this flat circuit from an angle
      const camera = page.getByRole("group", { name: "Camera" });
      await camera.getByRole("button", { name: "2D" }).click();
      await expect.poll(async () => (await scene()).view).toBe("top");
      expect(await camera.getByRole("button", { name: "2D" }).getAttribute("aria-pressed")).toBe("true");
      await camera.getByRole("button", { name: "3D" }).click();
      await expect.poll(async () => (await scene()).view).toMatch(/^(elevation|diagonal)$/);
      // Recentre only once the view was moved: by the map's zoom, gone when used
      const recentre = page.getByRole("button", { name: "Recentre" });
      expect(await recentre.count()).toBe(0);
      await page.getByRole("button", { name: "Zoom in" }).click();
      await recentre.waitFor();
      expect(await recentre.getAttribute("title")).toMatch(/^Back behind \S+$/);
      await recentre.click();
      await expect.poll(() => recentre.count()).toBe(0);
      expect(errors()).toEqual([]);
    } finally {
      // a page left drawing its map would slow every test after it
      await page?.close();
      fake.override("track", null);
    }
  }, 150000);

  it("a failure's notice says what failed in plain words, clear of the map's buttons", async () => {
    fake.override("track", () => structuredClone(circuit));
    fake.override("live.start", () => {
      throw new RpcError(-32000, "cannot open /home/ana/.local/share/trelvane/data/2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/manifest.json: No such file or directory");
    });
    let page;
    try {
      ({ page } = await open({ route: "replay", path: PATH, map: "real" }));
      await page.setViewportSize({ width: 900, height: 560 });
      page.setDefaultTimeout(30000);
      await page.locator(".screen-map canvas").waitFor({ timeout: 40000 });
      const note = page.locator(".screen-map-notice");
      await expect.poll(() => note.textContent()).toBe("The replay couldn't start");
      // the zoom, help and camera buttons all stay uncovered
      await page.getByRole("button", { name: "How to move the map" }).waitFor();
      const hits = await settled(page.locator(".screen-map-slot"), (slot) => {
        const n = slot.querySelector(".screen-map-notice").getBoundingClientRect();
        return [...slot.querySelectorAll("button")].filter((b) => {
          const r = b.getBoundingClientRect();
          return r.width > 0 && Math.min(r.right, n.right) - Math.max(r.left, n.left) > 0 && Math.min(r.bottom, n.bottom) - Math.max(r.top, n.top) > 0;
        }).map((b) => b.textContent.trim() || b.getAttribute("aria-label"));
      });
      expect(hits).toEqual([]);
      expect(await page.getByRole("button", { name: "2D" }).count()).toBe(1);
    } finally {
      fake.override("track", null);
      fake.override("live.start", null);
      await page?.close();
    }
  }, 90000);
});

describe("live", () => {
  const rec = () => ({ file: "live-rec", growing: true, name: "Qualifying", meeting: "Mexico City Grand Prix", session: "Qualifying", over: false });
  // with the pill off: while it shows, it carries the warn and crit texts instead of the bar
  it.each([
    [{ status: "Started", track: { status: "4" } }, "0", "Safety car"],
    // the pill shown: the bar keeps the flag all the same
    [{ status: "Started", track: { status: "4" } }, "1", "Safety car"],
    [{ status: "Finished", part: 1, type: "Qualifying", name: "Qualifying", track: { status: "1" } }, "1", "Q1 over"],
    [{ status: "Nonsense", track: { status: "x" } }, "0", "Starting soon"],
  ])("the state text from a scripted screen %#", async (session, pill, text) => {
    fake.state.timelines = { "live-rec": [timing(session)] };
    const { page, errors } = await open({ route: "live", recording: rec() }, { "trelvane.pill.on": pill, "trelvane.probe": "1" });
    await expect.poll(() => page.locator(".screen-state-text").textContent()).toBe(text);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it('"[" and "]" change the delay on live, not the board\'s page; on a replay they page the board', async () => {
    fake.state.timelines = { "live-rec": [timing({ status: "Started", track: { status: "1" } })] };
    // the race board opened as a setup: its three pages from the start
    const setup = { "trelvane.setups.v1": JSON.stringify([{ id: "mine0001", name: "Mine", ...DEFAULT_BOARDS.race }]), "trelvane.setup.race": "mine0001" };
    const { page } = await open({ route: "live", recording: rec() }, { "trelvane.delay": "87000", ...setup });
    const btn = page.locator(".delay-btn");
    const board = (p, a) => p.locator(".board").getAttribute(a).then(Number);
    await expect.poll(() => btn.textContent()).toContain("87 s");
    await expect.poll(() => board(page, "data-pages")).toBe(3);
    await page.keyboard.press("Shift+BracketRight");
    await expect.poll(() => btn.textContent()).toContain("90 s");
    expect(await page.evaluate(() => localStorage.getItem("trelvane.delay"))).toBe("90000");
    await btn.click();
    const pop = page.getByRole("dialog", { name: "Feed delay" });
    expect(await pop.getByRole("button", { name: "+5" }).isDisabled()).toBe(true);
    expect(await pop.getByRole("button", { name: "+1" }).isDisabled()).toBe(true);
    expect(await pop.getByRole("button", { name: "+5" }).getAttribute("title")).toBe("+5 s (Shift ])");
    const b = await btn.boundingBox();
    const p = await settled(pop, (e) => e.getBoundingClientRect().toJSON());
    expect(Math.round(p.y - (b.y + b.height))).toBe(6);
    await page.keyboard.press("Escape");
    await page.keyboard.press("[");
    await expect.poll(() => btn.textContent()).toContain("89 s");
    await page.keyboard.press("]");
    await expect.poll(() => btn.textContent()).toContain("90 s");
    expect(await board(page, "data-page")).toBe(0);
    await page.close();

    const r = await open({ route: "replay", path: PATH }, { "trelvane.delay": "5000" });
    await r.page.locator(".screen-tower-row").first().waitFor();
    await expect.poll(() => board(r.page, "data-pages")).toBe(2);
    await r.page.keyboard.press("]");
    await expect.poll(() => board(r.page, "data-page")).toBe(1);
    await r.page.keyboard.press("[");
    await expect.poll(() => board(r.page, "data-page")).toBe(0);
    expect(await r.page.locator(".delay-btn").count()).toBe(0);
    expect(await r.page.evaluate(() => localStorage.getItem("trelvane.delay"))).toBe("5000");
    await r.page.close();
  });

  // live asks again after any failure; a replay while the engine still downloads the circuit
  it.each([
    ["live", -32000, "track isn't built yet"],
    ["replay", -32010, "Mexico City Grand Prix's circuit is being downloaded: ask again shortly"],
  ])("a failed %s circuit (%d) shows its message and is asked again 10 s later", async (route, code, message) => {
    let calls = 0;
    fake.override("track", (ctx, p) => {
      calls++;
      if (calls === 1) throw new RpcError(code, message);
      return { path: p.path, points: [0, 1, 2, 3, 4].map((i) => [i * 10, i, 0, 200, i / 5]), laps: [] };
    });
    try {
      const t = timing({ status: "Started", track: { status: "1" } });
      t.params.path = PATH;
      fake.state.timelines = { "live-rec": [t] };
      // every text the map's notice shows, kept: the failure's stands only until the next ask,
      // which a loaded runner may reach before its first look
      const notices = (p) =>
        p.evaluate(() => {
          window.__notices = [];
          new MutationObserver(() => {
            const t = document.querySelector(".screen-map-notice")?.textContent;
            if (t && window.__notices.at(-1) !== t) window.__notices.push(t);
          }).observe(document, { subtree: true, childList: true, characterData: true });
        });
      const { page } = await open(route === "live" ? { route, recording: rec() } : { route, path: PATH }, {}, { before: notices });
      await expect.poll(() => page.evaluate(() => window.__notices)).toContain(message);
      // the second ask 10 s after the first failure, then the circuit drawn: room for a busy machine
      await page.locator(".stand-in-map").waitFor({ timeout: 30000 });
      expect(calls).toBe(2);
      await page.close();
    } finally {
      fake.override("track", null);
    }
  }, 60000);

  it("while sync holds, the delay follows MultiViewer, its keys and controls are off and Live is hidden", async () => {
    // the capture as the live feed (its end left out: the feed goes on), so the store plays;
    // MultiViewer's picture is then set 20 s behind the board
    const feed = fake.fixture.events.filter((e) => e.method !== "live_ended").map((e) => ({ ...e, params: "path" in e.params ? { ...e.params, path: "live" } : e.params }));
    fake.state.timelines = { "live-rec": feed };
    const { page, errors } = await open({ route: "live", recording: rec() }, { "trelvane.multiviewer": "off", "trelvane.probe": "1" });
    try {
      await expect.poll(() => page.locator(".screen-state-text").textContent()).toBe("Live");
      const btn = page.locator(".delay-btn");
      expect(await btn.textContent()).toContain("Delay");
      // MultiViewer seen, without a clock yet: sync turned on in the pop-over, the controls by hand
      fake.state.multiviewer = { running: true, players: [{ id: 1, type: "MAIN", live: true }] };
      await btn.click();
      const pop = page.getByRole("dialog", { name: "Feed delay" });
      await pop.getByRole("switch", { name: "Sync with MultiViewer" }).click();
      expect(await page.evaluate(() => localStorage.getItem("trelvane.multiviewer"))).toBe("on");
      await expect.poll(() => pop.textContent()).toContain("Open Live Timing in MultiViewer to sync: the board follows its timing, and its delay");
      await pop.getByRole("button", { name: "Adjust by hand" }).click();
      const slider = pop.getByRole("slider", { name: "Delay, seconds" });
      expect(await slider.isDisabled()).toBe(false);
      // its picture 20 s behind the feed as the board has it (its time plus the delay in force),
      // read from the page at every call: the capture's feed stands still while a fixed clock
      // would run on, so the wanted delay is kept by construction, not by the machine's pace
      fake.state.multiviewer = async () => {
        const b = await page.evaluate(() => ({ head: window.__kvt.timeNow + window.__kvt.delayNow, at: Date.now() }));
        return { running: true, clock: { track_time: b.head - 20_000, system_time: b.at, paused: false }, players: [{ id: 1, type: "MAIN", live: true }] };
      };
      await expect.poll(() => btn.getAttribute("class")).toContain("synced");
      expect(await slider.isDisabled()).toBe(true);
      for (const name of ["−5", "−1", "+1", "+5", "No delay"]) expect(await pop.getByRole("button", { name, exact: true }).isDisabled()).toBe(true);
      expect(await btn.getAttribute("title")).toBe("Following MultiViewer's Live Timing. Change its delay there, and the board follows");
      // the delay taken from MultiViewer: about 20 s (less the time between the page's reading and
      // its steering), and the Live text gone while it holds
      const seconds = async () => Number(/(\d+) s/.exec(await btn.textContent())?.[1] ?? NaN);
      await expect.poll(seconds).toBeGreaterThanOrEqual(17);
      expect(await seconds()).toBeLessThanOrEqual(21);
      expect(await page.locator(".screen-state-text").count()).toBe(0);
      // the keys are off too: nothing stored
      await page.keyboard.press("Escape");
      await page.keyboard.press("]");
      await page.keyboard.press("Shift+BracketLeft");
      expect(await page.evaluate(() => localStorage.getItem("trelvane.delay"))).toBe(null);
      expect(errors()).toEqual([]);
    } finally {
      delete fake.state.multiviewer;
      await page.close();
    }
  }, 60000);

  it("offers to sync 5 s after MultiViewer runs, once per browser session", async () => {
    fake.state.multiviewer = { running: true, players: [] };
    try {
      fake.state.timelines = { "live-rec": [timing({ status: "Started", track: { status: "1" } })] };
      const { page } = await open({ route: "live", recording: rec() }, { "trelvane.multiviewer": "off" });
      const dialog = page.getByRole("dialog", { name: "MultiViewer is running" });
      await dialog.waitFor({ timeout: 20000 });
      expect(await dialog.textContent()).toContain("Open Live Timing in MultiViewer to sync.");
      await dialog.getByRole("button", { name: "Not now" }).click();
      expect(await page.evaluate(() => sessionStorage.getItem("trelvane.mv-asked"))).toBe("live");
      expect(await page.evaluate(() => localStorage.getItem("trelvane.multiviewer"))).toBe("off");
      await page.close();
    } finally {
      delete fake.state.multiviewer;
    }
  });

  it("offers to switch to the cached session MultiViewer plays, once; asked for, says when it isn't running", async () => {
    const other = "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint";
    fake.state.multiviewer = { running: true, players: [{ id: 1, type: "MAIN", path: other }] };
    try {
      const { page } = await open({ route: "replay", path: PATH, sessions: [{ path: other, year: 2023, date: null, meeting: "Azerbaijan Grand Prix", session: "Sprint", metrics: true }] });
      const dialog = page.getByRole("dialog", { name: "MultiViewer is playing Azerbaijan Grand Prix · Sprint" });
      await dialog.waitFor();
      expect(await dialog.textContent()).toContain("Switch the board to it? It'll follow MultiViewer's picture.");
      await dialog.getByRole("button", { name: "Switch" }).click();
      const opened = () => page.evaluate(async () => (await window.__import("/test/browser/screen-page.tsx")).opened.slice());
      expect(await opened()).toEqual([other]);
      // MultiViewer gone: the tool says so, and OK closes it
      delete fake.state.multiviewer;
      await expect.poll(async () => {
        await page.getByRole("button", { name: "Find a MultiViewer session" }).click();
        const shown = await page.getByRole("dialog", { name: "MultiViewer isn't running" }).count();
        if (!shown) await page.keyboard.press("Escape");
        return shown;
      }).toBe(1);
      await page.getByRole("dialog", { name: "MultiViewer isn't running" }).getByRole("button", { name: "OK" }).click();
      expect(await page.getByRole("dialog").count()).toBe(0);
      await page.close();
    } finally {
      delete fake.state.multiviewer;
    }
  });

  it("a failing multiviewer, displays.share and displays.clock are treated as not running", async () => {
    const fail = () => {
      throw new RpcError(-32000, "multiviewer isn't built yet");
    };
    for (const m of ["multiviewer", "displays.share", "displays.clock"]) fake.override(m, fail);
    try {
      fake.state.timelines = { "live-rec": [timing({ status: "Started", track: { status: "1" } })] };
      const { page, errors } = await open({ route: "live", recording: rec() });
      await expect.poll(() => page.locator(".screen-state-text").textContent()).toBe("Live");
      expect(await page.locator(".delay-btn").textContent()).toContain("Delay");
      expect(errors()).toEqual([]);
      await page.close();
    } finally {
      for (const m of ["multiviewer", "displays.share", "displays.clock"]) fake.override(m, null);
    }
  });
});

describe("the tower's rows", () => {
  it("a reordered row slides from where it was; a row that kept its place does not move, also after the card grew", async () => {
    const page = await context.newPage();
    const errors = watchErrors(page);
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await page.addInitScript({ content: "window.__import = (p) => import(p);" });
    await page.goto(src.url + "/__blank");
    // each slide as it starts (it is over in 420 ms, maybe before a loaded runner looks)
    await page.evaluate(() => {
      window.__slides = [];
      const animate = Element.prototype.animate;
      Element.prototype.animate = function (frames, o) {
        if (this.dataset?.car) window.__slides.push([this.dataset.car, frames[0].transform]);
        return animate.call(this, frames, o);
      };
    });
    // one reorder's slides all start in one frame: the ones started since the last call
    const slid = async (n) => {
      await expect.poll(() => page.evaluate(() => window.__slides.length)).toBe(n);
      return Object.fromEntries(await page.evaluate(() => window.__slides.splice(0)));
    };
    await page.evaluate(async () => (await window.__import("/test/browser/tower-page.tsx")).mount({ w: 320, h: 600, cars: 5, drivers: 20 }));
    const tops = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#card li[data-car]")].map((li) => [li.dataset.car, li.offsetTop])));
    await expect.poll(async () => Object.keys(await tops()).length).toBe(5);
    // the rows shown once (laid out is not yet seen: an order no frame drew has nothing to slide from)
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    let was = await tops();
    // cars 1 and 3 swap places
    await page.evaluate(() => window.__order([3, 2, 1, 4, 5]));
    await expect.poll(async () => (await tops())["1"]).toBe(was["3"]);
    expect(await slid(2)).toEqual({ 1: `translateY(${was["1"] - was["3"]}px)`, 3: `translateY(${was["3"] - was["1"]}px)` });
    // a taller card spreads the rows out, nothing slides for that; then cars 4 and 5 swap, and
    // only they slide, by a row of the new card
    await page.evaluate(() => window.__order([3, 2, 1, 4, 5], 800));
    await expect.poll(async () => (await tops())["5"]).toBeGreaterThan(was["5"]);
    was = await tops();
    await page.evaluate(() => window.__order([3, 2, 1, 5, 4], 800));
    await expect.poll(async () => (await tops())["4"]).toBe(was["5"]);
    expect(await slid(2)).toEqual({ 4: `translateY(${was["4"] - was["5"]}px)`, 5: `translateY(${was["5"] - was["4"]}px)` });
    expect(errors.filter((e) => !VITE_CLIENT.test(e))).toEqual([]);
    await page.close();
  });
});
