// The pill in Chromium on the sample race: the card's cells and facts, the docked strip's rest
// setting and its storage keys across windows, pressing the card holding its timers, and
// race-control texts drawn as text only.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { settled, settledAll } from "./settle.mjs";

let browser, fake, src, context;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  src = await sourceServer(async () => fake.ready, { deps: REACT_DEPS });
  context = await newContext(browser);
  context.setDefaultTimeout(10000);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await src?.close();
  await fake?.close();
});

const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;
async function open(o, storage = {}, before = null) {
  const page = await context.newPage();
  const all = watchErrors(page);
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  await page.goto(src.url + "/__blank");
  await page.evaluate((s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  if (before) await page.evaluate(before);
  await page.evaluate(async (o) => (await window.__import("/test/browser/pill-page.tsx")).mount(o), o);
  return { page, errors: () => all.filter((e) => !VITE_CLIENT.test(e)) };
}

describe("the pill on the sample race", () => {
  it("the card lays its facts in cells of at least 132 × 38 px", async () => {
    const { page, errors } = await open({ card: { w: 420, h: 120 } });
    const cells = page.locator("[data-box=card] .pill-cell");
    await expect.poll(() => cells.count()).toBeGreaterThan(0);
    const boxes = await settledAll(cells, (els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.width, r.height]));
    for (const [w, h] of boxes) {
      expect(w).toBeGreaterThanOrEqual(132);
      expect(h).toBeGreaterThanOrEqual(38);
    }
    // the field's fastest lap: the quickest timed lap after lap 1 that is not a pit lap
    const fastest = await page.evaluate(() => {
      let best = null;
      for (const h of window.__pill.store.book.history.values())
        for (const l of h) if (l.lap > 1 && l.lap_time && !l.pit_in && !l.pit_out && !l.deleted && (!best || l.lap_time < best.lap_time)) best = l;
      const m = Math.floor(best.lap_time / 60);
      return [window.__pill.store.drivers.get(best.driver).tla, m + ":" + (best.lap_time - m * 60).toFixed(3).padStart(6, "0")];
    });
    const fact = page.locator("[data-box=card] .pill-cell .pill-fact[data-key=fastest]");
    await expect.poll(() => fact.locator(".pill-badge").textContent()).toBe(fastest[0]);
    expect(await fact.locator(".pill-text").textContent()).toBe(fastest[1]);
    // each fact spans the cells its drawn width needs: none is cut off
    const cut = await settledAll(cells, (els) => els.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
    expect(cut).toEqual([]);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("rest 'hide' and no moment: the strip is gone; hovering its place opens it, leaving closes it again", async () => {
    const { page, errors } = await open({});
    const pill = page.locator(".pill");
    await expect.poll(() => pill.getAttribute("data-state")).toBe("gone");
    await pill.hover();
    // open under the pointer: opened wide, it first floats under the bar, off the pointer, which
    // closes it again before it opens where the pointer is
    await expect.poll(() => pill.evaluate((e) => e.dataset.state + (e.matches(":hover") ? " under the pointer" : ""))).toBe("open under the pointer");
    const left = Date.now();
    await page.mouse.move(5, 700);
    await expect.poll(() => pill.getAttribute("data-state")).toBe("gone");
    // not before 900 ms
    expect(Date.now() - left).toBeGreaterThanOrEqual(850);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it.each([[{ "trelvane.pill.open": "1" }], [{ "trelvane.pill.rest": "chip" }]])("%o shows facts between news; another window turning the pill off hides it at once", async (storage) => {
    const { page, errors } = await open({}, storage);
    await expect.poll(() => page.locator(".pill").getAttribute("data-state")).toBe("open");
    const w = await settled(page.locator(".pill"), (e) => e.getBoundingClientRect().width);
    expect(w % 2).toBe(0);
    expect(w).toBeGreaterThanOrEqual(200);
    expect(w).toBeLessThanOrEqual(576);
    await page.evaluate(() => window.dispatchEvent(new StorageEvent("storage", { key: "trelvane.pill.on", newValue: "0" })));
    await expect.poll(() => page.locator(".pill").count()).toBe(0);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("the in-page menu sets rest and size in storage, holds the pill open until closed, and turns the pill off", async () => {
    const { page, errors } = await open({}, { "trelvane.pill.rest": "facts" });
    await page.locator(".pill-menu-button").click();
    await page.getByRole("menuitemradio", { name: "L" }).click();
    expect(await page.evaluate(() => localStorage.getItem("trelvane.pill.size"))).toBe("l");
    await expect.poll(() => page.locator(".pill").evaluate((e) => e.getBoundingClientRect().height)).toBe(40);
    await page.getByRole("menuitemcheckbox").locator("input").uncheck();
    expect(await page.evaluate(() => localStorage.getItem("trelvane.pill.rest"))).toBe("hide");
    // resting on nothing now, yet held open under its menu past the hover's 900 ms
    await page.waitForTimeout(1200);
    expect(await page.locator(".pill").getAttribute("data-state")).toBe("open");
    // Escape or a press elsewhere closes it
    const menu = page.getByRole("menu");
    await page.keyboard.press("Escape");
    await expect.poll(() => menu.count()).toBe(0);
    // (resting on nothing, the pill shows its menu button while hovered)
    await page.locator(".pill").hover();
    await page.locator(".pill-menu-button").click();
    await expect.poll(() => menu.count()).toBe(1);
    await page.mouse.click(5, 700);
    await expect.poll(() => menu.count()).toBe(0);
    await page.locator(".pill").hover();
    await page.locator(".pill-menu-button").click();
    await page.getByRole("menuitem", { name: "Turn off the pill" }).click();
    expect(await page.evaluate(() => localStorage.getItem("trelvane.pill.on"))).toBe("0");
    await expect.poll(() => page.locator(".pill").count()).toBe(0);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("race-control texts are drawn as text, never as markup; pressing the card holds its line", async () => {
    const text = "CAR 1 (VER) <img src=x onerror=window.__hit=1> 5 SECOND TIME PENALTY";
    const { page, errors } = await open({ card: { w: 420, h: 120 }, control: { periods: [], messages: [{ message: text, lap: null, driver: null }] } });
    const label = page.locator("[data-box=card] .pill-card-overlay .pill-label");
    await expect.poll(() => label.textContent()).toBe("Car 1 (VER) <img src=x onerror=window.__hit=1> 5 second time penalty");
    expect(await page.locator("[data-box=card] img").count()).toBe(0);
    expect(await page.evaluate(() => window.__hit ?? null)).toBeNull();
    // held while pressed: the line's timer does not move
    const card = page.locator("[data-box=card] .pill-card");
    const box = await card.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    // once the hold takes effect (the timer's next tick) the line's timer stands still
    const width = () => page.locator(".pill-timer").evaluate((e) => e.style.width);
    await expect.poll(async () => {
      const a = await width();
      await page.waitForTimeout(500);
      return a === (await width());
    }).toBe(true);
    await page.mouse.up();
    expect(errors()).toEqual([]);
    await page.close();
  });

  it.each([[380, null], [1000, "81"]])("a strip %i px wide (followed %s) draws as wide as what it shows, in even pixels, the facts that do not fit on later pages", async (hostW, followed) => {
    const { page, errors } = await open({ followed, host: hostW }, { "trelvane.pill.rest": "facts" });
    const pill = page.locator("[data-box=strip] .pill");
    await expect.poll(() => pill.locator(".pill-body .pill-fact").count()).toBeGreaterThan(0);
    const got = await settled(pill, (e) => {
      const box = e.getBoundingClientRect();
      const body = e.querySelector(".pill-body").getBoundingClientRect();
      const facts = [...e.querySelectorAll(".pill-body .pill-fact")].map((f) => f.getBoundingClientRect().right);
      return { w: box.width, right: box.right, body: body.width, facts, all: e.querySelectorAll(".pill-measure .pill-fact").length, pages: !!e.querySelector(".pill-progress") };
    });
    const length = Math.min(660, Math.max(200, hostW - 24));
    expect(got.w % 2).toBe(0);
    expect(got.w).toBe(Math.min(length, 2 * Math.ceil(got.body / 2)));
    // every fact shown lies inside the pill, clear of the menu button's 30 px
    for (const r of got.facts) expect(r).toBeLessThanOrEqual(got.right - 30 + 0.5);
    // a narrow strip pages its facts; the widest shows more of them at once
    // a narrow strip pages its facts, and a click turns the page
    if (hostW === 380) {
      expect(got.pages, JSON.stringify(got)).toBe(true);
      expect(got.facts.length).toBeLessThan(got.all);
      const keys = () => pill.locator(".pill-body .pill-fact").evaluateAll((fs) => fs.map((f) => f.dataset.key).join());
      const before = await keys();
      await pill.click();
      await expect.poll(keys).not.toBe(before);
    }
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("the followed car's place moves up or down when it changes", async () => {
    const { page, errors } = await open({ followed: "81" }, { "trelvane.pill.rest": "facts" });
    const place = page.locator("[data-box=strip] .pill-lead .pill-place");
    await expect.poll(() => place.textContent()).toMatch(/^P\d+$/);
    const was = Number((await place.textContent()).slice(1));
    await page.evaluate((p) => window.__pill.place("81", p), was - 1);
    await expect.poll(() => place.getAttribute("data-moved")).toBe("up");
    expect(await place.textContent()).toBe("▲P" + (was - 1));
    // the movement ends and the place stays
    await expect.poll(() => place.getAttribute("data-moved"), { timeout: 5000 }).toBeNull();
    expect(await place.textContent()).toBe("P" + (was - 1));
    await page.evaluate((p) => window.__pill.place("81", p), was + 1);
    await expect.poll(() => place.getAttribute("data-moved")).toBe("down");
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("the strip measures its parts only when they change, and still follows a restyle its markup doesn't show", async () => {
    // counts the pill's layout reads and its 100 ms redraw ticks
    const count = () => {
      window.__reads = 0;
      window.__ticks = 0;
      const read = Element.prototype.getBoundingClientRect;
      Element.prototype.getBoundingClientRect = function () {
        if (this.closest?.(".pill")) window.__reads++;
        return read.call(this);
      };
      const every = window.setInterval;
      window.setInterval = (f, ms, ...a) => every((...b) => (ms === 100 && window.__ticks++, f(...b)), ms, ...a);
    };
    const { page, errors } = await open({ followed: "81", host: 600 }, { "trelvane.pill.rest": "facts" }, count);
    const pill = page.locator("[data-box=strip] .pill");
    await expect.poll(() => pill.getAttribute("data-state")).toBe("open");
    await expect.poll(() => page.locator("[data-box=strip] .pill-body .pill-fact").count()).toBeGreaterThan(0);
    // the pill is as wide as what it shows
    const fits = () =>
      page.evaluate(() => {
        const w = document.querySelector("[data-box=strip] .pill").getBoundingClientRect().width;
        const b = document.querySelector("[data-box=strip] .pill-body").getBoundingClientRect().width;
        return w >= b - 0.5 && w - b < 2.5;
      });
    await expect.poll(fits).toBe(true);
    // twenty redraws of an unchanged strip: a page turn now and then re-measures, not every redraw
    const [r0, t0] = await page.evaluate(() => [window.__reads, window.__ticks]);
    await expect.poll(() => page.evaluate(() => window.__ticks), { timeout: 30_000 }).toBeGreaterThanOrEqual(t0 + 20);
    const [r1, t1] = await page.evaluate(() => [window.__reads, window.__ticks]);
    expect(r1 - r0).toBeLessThan((t1 - t0) / 2);
    // wider type through a style sheet alone: the observer sees the boxes grow and the strip follows
    const before = await settled(page, () => document.querySelector("[data-box=strip] .pill-body").getBoundingClientRect().width);
    await page.addStyleTag({ content: ".pill .pill-lead, .pill .pill-fact { font-size: 24px; letter-spacing: 0.1em; }" });
    await expect.poll(() => page.evaluate(() => document.querySelector("[data-box=strip] .pill-lead").getBoundingClientRect().width)).toBeGreaterThan(0);
    await expect.poll(async () => (await fits()) && (await page.evaluate(() => document.querySelector("[data-box=strip] .pill-body").getBoundingClientRect().width)) !== before).toBe(true);
    // what is shown stays within the strip's length (the facts were paged by their new widths)
    const over = await settled(page, () => {
      const el = document.querySelector("[data-box=strip] .pill");
      return el.querySelector(".pill-body").getBoundingClientRect().width - parseFloat(el.style.maxWidth);
    });
    expect(over).toBeLessThanOrEqual(0.5);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("a track-limits deletion shows its kick, the turn, the car and the struck time; the label speaks", async () => {
    const text = "CAR 1 (VER) TIME 1:31.402 DELETED - TRACK LIMITS AT TURN 11 LAP 60 15:02:11";
    const { page, errors } = await open({ control: { periods: [], messages: [{ message: text, lap: null, driver: "1" }] } });
    const pill = page.locator("[data-box=strip] .pill");
    await expect.poll(() => pill.getAttribute("data-state")).toBe("event");
    // the race's last moments come first: a click shows the next line
    await expect.poll(async () => {
      const k = await pill.locator(".pill-kick").first().textContent();
      if (k !== "Lap deleted") await pill.click();
      return k;
    }).toBe("Lap deleted");
    const tla = await page.evaluate(() => window.__pill.store.drivers.get("1").tla);
    expect(await pill.locator(".pill-kick").textContent()).toBe("Lap deleted");
    expect(await pill.locator(".pill-note").textContent()).toBe("T11 limits");
    expect(await pill.locator(".pill-moment-line .pill-badge").textContent()).toBe(tla);
    expect(await pill.locator(".pill-moment-line .pill-struck").textContent()).toBe("1:31.402");
    expect(await pill.getAttribute("aria-label")).toBe(tla + " lap deleted");
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("a docked strip showing a moment wider than its place floats under the bar, clear of its neighbours, centred on the window", async () => {
    const text = "CAR 1 (VER) 5 SECOND TIME PENALTY FOR LEAVING THE TRACK AND GAINING AN ADVANTAGE";
    const { page, errors } = await open({ host: 220, window: 1280, control: { periods: [], messages: [{ message: text, lap: null, driver: "1" }] } });
    const pill = page.locator("[data-box=strip] .pill");
    await expect.poll(() => pill.getAttribute("data-state")).toBe("event");
    const got = await settled(page, () => {
      const box = document.querySelector("[data-box=strip]").getBoundingClientRect();
      const el = document.querySelector("[data-box=strip] .pill");
      const r = el.getBoundingClientRect();
      return { w: r.width, mid: (r.left + r.right) / 2, top: r.top, under: box.bottom, window: innerWidth, float: el.classList.contains("pill-float"), z: getComputedStyle(el).zIndex };
    });
    expect(got.w).toBeGreaterThan(220);
    expect(got.w).toBeLessThanOrEqual(1280 - 48);
    expect(got.float).toBe(true);
    expect(Number(got.z)).toBeGreaterThan(0);
    // over the bar it would cover the buttons beside its place: it hangs below it
    expect(got.top).toBeGreaterThanOrEqual(got.under);
    expect(Math.abs(got.mid - got.window / 2)).toBeLessThanOrEqual(1);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("a narrow docked strip hides", async () => {
    const { page } = await open({ host: 120 }, { "trelvane.pill.rest": "facts" });
    await page.waitForFunction(() => !!window.__pill);
    await page.waitForTimeout(300);
    expect(await page.locator(".pill").count()).toBe(0);
    await page.close();
  });
});

// Inside the desktop shell, as a stand-in bridge gives it: the shell closes the pill's window on
// pill_close; the page's visibility is set by the test.
function standInShell() {
  window.__calls = [];
  const open = window.open.bind(window);
  window.open = (...a) => (window.__pillWin = open(...a));
  window.__TRELVANE__ = {
    invoke: async (name, body) => {
      window.__calls.push({ name, body });
      if (name === "pill_close") window.__pillWin?.close();
      return null;
    },
    listen: async () => async () => {},
  };
  let shown = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => shown });
  window.__show = (v) => ((shown = v), document.dispatchEvent(new Event("visibilitychange")));
}

describe("the pill window in the shell", () => {
  it("goes through pill_close while the page is hidden and opens again when it is shown", async () => {
    const { page, errors } = await open({ shell: true }, { "trelvane.pill.rest": "facts" }, standInShell);
    const drawn = () => page.evaluate(() => (window.__pillWin && !window.__pillWin.closed ? window.__pillWin.document.querySelectorAll(".pill").length : -1));
    const calls = (name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.body), name);
    await expect.poll(drawn).toBe(1);
    expect(await page.locator(".pill").count()).toBe(0);
    await expect.poll(async () => (await calls("pill_size")).length).toBe(1);
    await page.evaluate(() => window.__show("hidden"));
    await expect.poll(async () => (await calls("pill_close")).length).toBe(1);
    expect(await drawn()).toBe(-1);
    // shown again: a new window, asked for its size again, and still no strip in the page
    await page.evaluate(() => window.__show("visible"));
    await expect.poll(drawn).toBe(1);
    expect((await calls("pill_next")).length).toBe(2);
    await expect.poll(async () => (await calls("pill_size")).length).toBe(2);
    expect(await page.locator(".pill").count()).toBe(0);
    expect(errors()).toEqual([]);
    await page.evaluate(() => window.__pillWin?.close());
    await page.close();
  });
});

// The board screen's top bar over the fake engine's replay of the Mexico City Qualifying.
describe("the strip docked in the board screen's bar", () => {
  async function screen(width) {
    const page = await context.newPage();
    const all = watchErrors(page);
    await page.setViewportSize({ width, height: 700 });
    await page.addInitScript({ content: "window.__import = (p) => import(p);" });
    await page.goto(src.url + "/__blank");
    await page.evaluate(() => (localStorage.clear(), localStorage.setItem("trelvane.pill.rest", "facts")));
    const path = fake.fixture?.path ?? "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
    await page.evaluate(async (path) => (await window.__import("/test/browser/screen-page.tsx")).mount({ route: "replay", path }), path);
    await page.locator(".screen-board-screen .app-screen-bar").waitFor();
    return { page, errors: () => all.filter((e) => !VITE_CLIENT.test(e)) };
  }

  it("sits between the bar's groups with 16 px margins, centred in the room between them; hides where that room is under 150 px", async () => {
    const { page, errors } = await screen(1600);
    // the replay at 20×: its first timed lap comes sooner
    for (let i = 0; i < 2; i++) await page.locator("button.speed").click();
    const pill = page.locator(".app-screen-bar .pill-dock .pill");
    await expect.poll(() => pill.getAttribute("data-state"), { timeout: 20000 }).not.toBe("gone");
    // with the moments told so far clicked away (the excerpt's run soon ends), it rests on its facts
    await expect.poll(async () => {
      const st = await pill.getAttribute("data-state");
      if (st === "event") await pill.click();
      return st;
    }).toBe("open");
    const got = await settled(page, () => {
      const dock = document.querySelector(".app-screen-bar .pill-dock");
      const pill = dock.querySelector(".pill").getBoundingClientRect();
      const before = dock.previousElementSibling.getBoundingClientRect();
      const after = dock.nextElementSibling.getBoundingClientRect();
      return { pill: [pill.left, pill.right], before: before.right, after: after.left, tabs: dock.nextElementSibling.classList.contains("screen-tabs") };
    });
    expect(got.tabs).toBe(true);
    expect(got.pill[0]).toBeGreaterThanOrEqual(got.before + 16 - 0.5);
    expect(got.pill[1]).toBeLessThanOrEqual(got.after - 16 + 0.5);
    const mid = (got.before + got.after) / 2;
    expect(Math.abs((got.pill[0] + got.pill[1]) / 2 - mid)).toBeLessThanOrEqual(1);
    const dock = page.locator(".app-screen-bar .pill-dock");
    // narrower until the dock's room is under 150 px
    let w = 1600;
    for (; w > 600; w -= 50) {
      await page.setViewportSize({ width: w, height: 700 });
      const room = await settled(dock, (e) => e.getBoundingClientRect().width);
      if (room < 150) break;
    }
    expect(w).toBeGreaterThan(600);
    await expect.poll(() => dock.locator(".pill").count()).toBe(0);
    // room again: it comes back
    await page.setViewportSize({ width: 1600, height: 700 });
    await expect.poll(() => dock.locator(".pill").count()).toBe(1);
    expect(errors()).toEqual([]);
    await page.close();
  });
});
