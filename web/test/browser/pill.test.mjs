// The pill in Chromium on the sample race: the card's cells and facts, the docked strip's rest
// setting and its storage keys across windows, pressing the card holding its timers, and
// race-control texts drawn as text only.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";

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
async function open(o, storage = {}) {
  const page = await context.newPage();
  const all = watchErrors(page);
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  await page.goto(src.url + "/__blank");
  await page.evaluate((s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  await page.evaluate(async (o) => (await window.__import("/test/browser/pill-page.tsx")).mount(o), o);
  return { page, errors: () => all.filter((e) => !VITE_CLIENT.test(e)) };
}

describe("the pill on the sample race", () => {
  it("the card lays its facts in cells of at least 132 × 38 px", async () => {
    const { page, errors } = await open({ card: { w: 420, h: 120 } });
    const cells = page.locator("[data-box=card] .pill-cell");
    await expect.poll(() => cells.count()).toBeGreaterThan(0);
    const boxes = await cells.evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => [r.width, r.height]));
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
    const fact = page.locator("[data-box=card] .pill-fact[data-key=fastest]");
    await expect.poll(() => fact.locator(".pill-badge").textContent()).toBe(fastest[0]);
    expect(await fact.locator(".pill-text").textContent()).toBe(fastest[1]);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("rest 'hide' and no moment: the strip is gone; hovering its place opens it, leaving closes it again", async () => {
    const { page, errors } = await open({});
    const pill = page.locator(".pill");
    await expect.poll(() => pill.getAttribute("data-state")).toBe("gone");
    await pill.hover();
    await expect.poll(() => pill.getAttribute("data-state")).toBe("open");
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
    const w = await page.locator(".pill").evaluate((e) => e.getBoundingClientRect().width);
    expect(w % 2).toBe(0);
    expect(w).toBeGreaterThanOrEqual(200);
    expect(w).toBeLessThanOrEqual(576);
    await page.evaluate(() => window.dispatchEvent(new StorageEvent("storage", { key: "trelvane.pill.on", newValue: "0" })));
    await expect.poll(() => page.locator(".pill").count()).toBe(0);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("the in-page menu sets rest and size in storage and turns the pill off", async () => {
    const { page, errors } = await open({}, { "trelvane.pill.rest": "facts" });
    await page.locator(".pill-menu-button").click();
    await page.getByRole("menuitemradio", { name: "L" }).click();
    expect(await page.evaluate(() => localStorage.getItem("trelvane.pill.size"))).toBe("l");
    await expect.poll(() => page.locator(".pill").evaluate((e) => e.getBoundingClientRect().height)).toBe(40);
    await page.getByRole("menuitemcheckbox").locator("input").uncheck();
    expect(await page.evaluate(() => localStorage.getItem("trelvane.pill.rest"))).toBe("hide");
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

  it("a narrow docked strip hides", async () => {
    const { page } = await open({ host: 120 }, { "trelvane.pill.rest": "facts" });
    await page.waitForFunction(() => !!window.__pill);
    await page.waitForTimeout(300);
    expect(await page.locator(".pill").count()).toBe(0);
    await page.close();
  });
});
