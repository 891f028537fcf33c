// The tooltip layer and the one-time hints on the built page, on the page's fake clock; and the
// shell's side through a stand-in for the desktop shell's bridge: the shell's class on the root,
// the window brought to the front after a browser sign-in, the menus' "settings" and "updates",
// and no reconnection of its own when the engine goes.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";
import { settled } from "./settle.mjs";

const RACE = "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race";
const SIGNED = { signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 };

let browser, fake, server, context;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  server = await distServer(async () => fake.ready);
  context = await newContext(browser);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await fake?.close();
});
beforeEach(() => {
  for (const t of fake.state.pullTimers ?? []) clearTimeout(t);
  for (const k of Object.keys(fake.state)) delete fake.state[k];
  fake.state.auth = { ...SIGNED };
  fake.state.sessions = [{ path: RACE, year: 2026, date: "2026-03-15", meeting: "Chinese Grand Prix", session: "Race", metrics: true }];
});

// A page of its own on a paused fake clock, at `path` in state `in`.
async function clocked(path = "/", stored = {}) {
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.clock.install({ time: new Date("2026-03-16T10:00:00Z") });
  // When a hint appears, on the page's clock: the screens' own anchors can bring one while the
  // page loads, before the test holds the clock.
  await page.addInitScript(() => {
    new MutationObserver(() => {
      if (window.__hintAt === undefined && document.querySelector(".app-hint")) window.__hintAt = Date.now();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(server.url + "/display");
  await page.evaluate((s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, stored);
  await page.goto(server.url + path);
  await page.locator('.app[data-app="in"]').waitFor();
  // from here on the clock moves only when the test runs it (a loaded runner may have taken
  // seconds to get here)
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { page, errors };
}

describe("the tooltip layer", () => {
  it("opens 450 ms after the pointer rests, parks the title, shows key caps, closes when the pointer leaves", async () => {
    const { page, errors } = await clocked();
    const settings = page.locator(".header-button", { hasText: "Settings" });
    await settings.hover();
    await page.clock.runFor(449);
    expect(await page.locator(".app-tip-layer").count()).toBe(0);
    await page.clock.runFor(1);
    const tip = page.locator(".app-tip-layer");
    await tip.waitFor();
    expect(await tip.locator("span").first().textContent()).toBe("Settings");
    expect(await tip.locator("kbd").allTextContents()).toEqual(["Ctrl+,"]);
    expect([await settings.getAttribute("title"), await settings.getAttribute("data-tip-title")]).toEqual([null, "Settings (Ctrl+,)"]);
    // 8 px below the button, kept 6 px inside the window
    // (the tip is placed once it has been drawn and measured)
    const [b, t] = [await settings.boundingBox(), await settled(tip, (e) => e.getBoundingClientRect().toJSON())];
    expect(Math.round(t.y - (b.y + b.height))).toBe(8);
    expect(t.x + t.width).toBeLessThanOrEqual(1280 - 6 + 0.5);
    await page.mouse.move(640, 400);
    await page.mouse.move(-10, -10);
    await page.evaluate(() => document.documentElement.dispatchEvent(new MouseEvent("mouseleave")));
    await expect.poll(() => tip.count()).toBe(0);
    expect(await settings.getAttribute("title")).toBe("Settings (Ctrl+,)");
    expect(errors).toEqual([]);
    await page.close();
  });

  it.each([
    ["a press", (page) => page.mouse.down().then(() => page.mouse.up())],
    ["Escape", (page) => page.keyboard.press("Escape")],
    ["a scroll", (page) => page.evaluate(() => document.dispatchEvent(new Event("scroll")))],
  ])("closes on %s", async (_n, act) => {
    const { page } = await clocked();
    const displays = page.locator(".header-button", { hasText: "Displays" });
    await displays.hover();
    await page.clock.runFor(450);
    await page.locator(".app-tip-layer").waitFor();
    expect(await page.locator(".app-tip-layer").textContent()).toBe("Displays: the board on other screens");
    await act(page);
    await expect.poll(() => page.locator(".app-tip-layer").count()).toBe(0);
    expect(await displays.getAttribute("title")).toBe("Displays: the board on other screens");
    await page.close();
  });

  it("keyboard focus opens it at once and its loss closes it; touch and SVG titles get none", async () => {
    const { page } = await clocked();
    // from the navigation bar's last link, the next Tab reaches the header's Displays button
    await page.locator(".home-navbar a").last().focus();
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("data-tip-title"));
    expect(focused).toBe("Displays: the board on other screens");
    expect(await page.locator(".app-tip-layer").count()).toBe(1);
    await page.keyboard.press("Tab");
    expect(await page.locator(".app-tip-layer").textContent()).toBe("SettingsCtrl+,");
    await page.evaluate(() => document.activeElement.blur());
    await expect.poll(() => page.locator(".app-tip-layer").count()).toBe(0);
    await page.evaluate(() => {
      const b = document.querySelector(".header-button");
      b.dispatchEvent(new PointerEvent("pointerover", { bubbles: true, pointerType: "touch", clientX: 5 }));
      const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
      svg.setAttribute("title", "a shape");
      svg.setAttribute("width", "40");
      svg.setAttribute("height", "40");
      document.body.append(svg);
      svg.dispatchEvent(new PointerEvent("pointerover", { bubbles: true, pointerType: "mouse" }));
    });
    await page.clock.runFor(1000);
    expect(await page.locator(".app-tip-layer").count()).toBe(0);
    await page.close();
  });
});

describe("the hints", () => {
  async function anchors(page, ids) {
    // The screen's own controls carry their anchors; any the screen lacks at this moment get a
    // stand-in in a fixed row near the top, since the hints are what is tested here.
    await page.evaluate((ids) => {
      const row = document.createElement("div");
      row.style.cssText = "position:fixed;top:120px;left:40px;display:flex;gap:8px;z-index:1";
      for (const id of ids) {
        if (document.querySelector(`[data-hint-anchor="${id}"]`)) continue;
        const b = document.createElement("button");
        b.dataset.hintAnchor = id;
        b.textContent = id;
        row.append(b);
      }
      document.body.append(row);
    }, ids);
  }

  it("with a growing recording the live hint comes first, once, and a click on its anchor closes it", async () => {
    fake.state.recordings = [{ file: "live.jsonl", growing: true, name: "Race" }];
    const { page } = await clocked("/live");
    await anchors(page, ["add", "live", "setups"]);
    const hint = page.locator(".app-hint");
    await hint.waitFor();
    expect([await hint.getAttribute("data-hint"), await hint.textContent()]).toEqual(["live", "A session is live: switch over to follow it"]);
    expect(await page.evaluate(() => localStorage.getItem("trelvane.hints"))).toBe('["live"]');
    const [a, h] = [await page.locator('[data-hint-anchor="live"]').boundingBox(), await settled(hint, (e) => e.getBoundingClientRect().toJSON())];
    expect(Math.round(h.y - (a.y + a.height))).toBe(10);
    await page.locator('[data-hint-anchor="live"]').click();
    await expect.poll(() => hint.count()).toBe(0);
    await page.close();
  });

  it("without one: add, then setups on the next visit; each closes after 12 s", async () => {
    const shown = [];
    let stored = {};
    for (let visit = 0; visit < 3; visit++) {
      const { page } = await clocked("/replay/" + RACE, stored);
      await anchors(page, ["live", "add", "setups"]);
      await page.clock.runFor(100);
      const hint = page.locator(".app-hint");
      const came = await hint.waitFor({ timeout: 3000 }).then(
        () => true,
        () => false,
      );
      if (!came) shown.push(null);
      else {
        shown.push(await hint.getAttribute("data-hint"));
        await page.clock.runFor(11_800 - (await page.evaluate(() => Date.now() - window.__hintAt)));
        expect(await hint.count()).toBe(1);
        await page.clock.runFor(200);
        await expect.poll(() => hint.count()).toBe(0);
      }
      stored = { "trelvane.hints": await page.evaluate(() => localStorage.getItem("trelvane.hints")) };
      await page.close();
    }
    expect(shown).toEqual(["add", "setups", null]);
    expect(JSON.parse(stored["trelvane.hints"])).toEqual(["add", "setups"]);
  });
});

describe("inside the desktop shell (a stand-in bridge)", () => {
  async function inShell(path = "/") {
    const page = await context.newPage();
    await page.clock.install({ time: new Date("2026-03-16T10:00:00Z") });
    await page.addInitScript((ready) => {
      window.__calls = [];
      const handlers = new Map();
      window.__emitApp = (event, payload) => {
        for (const h of handlers.get(event) ?? []) h({ event, payload });
      };
      window.__TRELVANE__ = {
        invoke: async (name, body) => {
          window.__calls.push(name);
          if (name === "service_ready") return ready;
          return null;
        },
        listen: async (event, handler) => {
          if (!handlers.has(event)) handlers.set(event, new Set());
          handlers.get(event).add(handler);
          return async () => handlers.get(event).delete(handler);
        },
      };
    }, fake.ready);
    await page.goto(server.url + path);
    return page;
  }

  it("marks the root, opens Settings and asks for updates from the menus", async () => {
    const page = await inShell();
    await page.locator('.app[data-app="in"]').waitFor();
    expect(await page.evaluate(() => document.documentElement.classList.contains("in-shell"))).toBe(true);
    expect(await page.locator(".app").getAttribute("data-settings")).toBeNull();
    await page.evaluate(() => window.__emitApp("settings", null));
    await expect.poll(() => page.locator(".app").getAttribute("data-settings")).toBe("open");
    await page.evaluate(() => window.__emitApp("updates", null));
    await expect.poll(() => page.locator(".app").getAttribute("data-updates")).toBe("asked");
    // the menu's check is the user's: a second check after the quiet one at start, its answer in About
    await expect.poll(() => page.evaluate(() => window.__calls.filter((c) => c === "plugin:updater|check").length)).toBe(2);
    await expect.poll(() => page.locator('[data-section="about"] [data-update]').textContent()).toBe("Check for updatesUp to date");
    await page.close();
  });

  it("brings the window back after a browser sign-in, and leaves a lost engine to the shell, asking it how the engine is", async () => {
    fake.state.auth = { signed_in: false, signing_in: false, chrome: true };
    fake.state.chrome = { steps: ["signed_in"] };
    const page = await inShell();
    await page.getByRole("button", { name: "Connect F1 TV", exact: true }).click();
    await page.locator('.app[data-app="in"]').waitFor();
    // the window's own calls, apart from the one quiet update check made at start
    const windowCalls = () => page.evaluate(() => window.__calls.filter((c) => c !== "plugin:updater|check"));
    const checks = () => page.evaluate(() => window.__calls.filter((c) => c === "plugin:updater|check").length);
    // the connection's record, and the one kept to tell a new engine from it
    expect(await windowCalls()).toEqual(["service_ready", "service_ready", "focus"]);
    await page.evaluate(() => (window.__before = 1));
    for (const c of fake.conns) c.ws.close();
    await page.clock.runFor(30_000);
    // the shell still answers with the same engine: no reload, no reconnecting of its own, and
    // after 10 s of asking no more asking
    expect(await page.evaluate(() => window.__before)).toBe(1);
    const after = (await windowCalls()).slice(3);
    expect(after.length).toBe(41);
    expect(new Set(after)).toEqual(new Set(["service_ready"]));
    expect(await checks()).toBe(1);
    await page.close();
  });
});
