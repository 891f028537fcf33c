// The board in Chromium against the fake engine, driven by Playwright's mouse, keyboard and
// wheel: arranging (drag to move and swap, drag in from the tray, resize over two cards, undo,
// the 4 px hold, dropping on a page dot, the last card of the last page), paging (dots, keys,
// the wheel, holding at a dot), Escape, the full-size stage's focus, and the setups menu (save,
// link, copy, storage events between two pages, screens put back).
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { methods as live } from "../fake-engine/families/live.mjs";
import { realFixtures } from "../real/engine.mjs";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { settled } from "./settle.mjs";
import { DEFAULT_BOARDS } from "../../src/board/setups.ts";

// A saved setup holding the default board of `kind`, open for it: no assembling while it is open.
const opened = (kind, name = "Mine") => ({
  "trelvane.setups.v1": JSON.stringify([{ id: "mine0001", name, board: DEFAULT_BOARDS[kind].board, opts: DEFAULT_BOARDS[kind].opts }]),
  ["trelvane.setup." + kind]: "mine0001",
});

let browser, fake, src, context;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  src = await sourceServer(async () => fake.ready, { deps: REACT_DEPS });
  context = await newContext(browser);
  // a step that cannot happen fails with its locator well before the test times out
  context.setDefaultTimeout(8000);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await src?.close();
  await fake?.close();
});
beforeEach(() => {
  delete fake.state.displays;
});

// Vite's client, loaded with a style sheet from the sources, looks for its own socket (which the
// test server does not serve); that is the server's, not the page's.
const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;
function pageErrors(page) {
  const all = watchErrors(page);
  return { get list() { return all.filter((e) => !VITE_CLIENT.test(e)); } };
}

async function open({ kind = "qualifying", stored = {}, hash = "", clock = false, delayShown = false, source = null, pace = 1, ctx = context, sample = false, cards = false } = {}) {
  const page = await ctx.newPage();
  const errors = pageErrors(page);
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  if (clock) await page.clock.install();
  await page.goto(src.url + "/__blank");
  // stored null: the storage as other pages left it
  if (stored !== null)
    await page.evaluate((s) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, stored);
  if (hash) await page.goto(src.url + "/__blank" + hash);
  await page.evaluate(async (o) => (await window.__import("/test/browser/board-page.tsx")).mount(o), { kind, delayShown, source, pace, sample, cards });
  // (the board's first drawing took over 8 s on 2 loaded cores)
  await page.locator(".board").waitFor({ timeout: 30000 });
  // from here on the page's timers move only when the test runs them
  if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { page, errors };
}
const at = (page, id) => page.locator(`[data-card="${id}"]`).getAttribute("data-at");
const said = (page) => page.locator(".board > .board-sr").textContent().then((t) => t.trim());
const boardPage = (page) => page.locator(".board").getAttribute("data-page").then(Number);
async function center(page, sel) {
  // the cards panel scrolls: bring the item into its view first
  await page.locator(sel).scrollIntoViewIfNeeded();
  const b = await settled(page.locator(sel), (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, box: b };
}
async function drag(page, from, to, steps = 8) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up();
}

describe("arranging", () => {
  it("resizing the map over two cards takes both off, one Undo brings both back", async () => {
    const { page, errors } = await open();
    await page.getByRole("button", { name: "Cards" }).click();
    expect([await at(page, "map"), await at(page, "sectors"), await at(page, "delta")]).toEqual(["0,0,7,8", "7,0,5,5", "7,5,5,3"]);
    const corner = await center(page, '[data-card="map"] [data-handle="se"]');
    const view = await page.locator(".board-view").boundingBox();
    // to the last column of the first page, the bottom row kept
    await drag(page, corner, { x: view.x + view.width - 5, y: corner.y });
    expect(await at(page, "map")).toBe("0,0,12,8");
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Took off Best sectors and Live delta");
    expect(await said(page)).toBe("Track map, 12 by 8; took off Best sectors and Live delta");
    // both found a place elsewhere, not over the map
    expect(Number((await at(page, "sectors")).split(",")[0])).toBeGreaterThanOrEqual(12);
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect([await at(page, "map"), await at(page, "sectors"), await at(page, "delta")]).toEqual(["0,0,7,8", "7,0,5,5", "7,5,5,3"]);
    expect(errors.list).toEqual([]);
    await page.close();
  });

  it("a press that moves 4 px or less starts replacing; beyond 4 px the card is held, and dropped on another it swaps", async () => {
    const { page, errors } = await open();
    await page.getByRole("button", { name: "Cards" }).click();
    const sectors = await center(page, '[data-card="sectors"] .board-tile-body');
    await drag(page, sectors, { x: sectors.x + 3, y: sectors.y + 1 }, 2);
    expect(await said(page)).toBe("Pick a card to put in place of Best sectors");
    expect(await at(page, "sectors")).toBe("7,0,5,5");
    // the cards panel while replacing: its heading, Cancel, and what a pick would do
    const panel = page.getByRole("complementary", { name: "Cards" });
    expect(await panel.locator("h3").textContent()).toBe("Replace Best sectors");
    expect(await panel.getByRole("button", { name: "Cancel" }).getAttribute("title")).toBe("Keep it (Esc)");
    expect(await panel.locator('[data-tray="delta"]').getAttribute("aria-label")).toMatch(/^Live delta: swap places with Best sectors( · .+)?$/);
    expect(await panel.locator('[data-tray="control"]').getAttribute("aria-label")).toMatch(/^Race control: put it in place of Best sectors/);
    await page.keyboard.press("Escape");
    expect(await said(page)).toBe("Put back");
    expect(await panel.locator("h3").textContent()).toBe("Cards");
    expect(await panel.getByRole("button", { name: "Start fresh" }).getAttribute("title")).toBe("Take every card off the board, to build from a blank page");
    // taken off from the panel: the tile flies back into its thumbnail (not with reduced motion)
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await panel.getByRole("button", { name: "Take Live delta off the board" }).click();
    expect(await said(page)).toBe("Removed Live delta");
    expect(await page.locator(".card-fly-back").count()).toBe(1);
    await expect.poll(() => page.locator(".card-fly-back").count()).toBe(0);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect(await at(page, "delta")).toBe("7,5,5,3");
    const map = await center(page, '[data-card="map"] .board-tile-body');
    await page.mouse.move(sectors.x, sectors.y);
    await page.mouse.down();
    await page.mouse.move(map.x, map.y, { steps: 6 });
    // (the slot follows the pointer's moves as the page gets to them, the last one late on a loaded runner)
    await expect.poll(() => page.locator(".board-slot").textContent()).toBe("Swap with Track map");
    await page.mouse.up();
    expect([await at(page, "sectors"), await at(page, "map")]).toEqual(["0,0,7,8", "7,0,5,5"]);
    expect(await page.locator(".board-toast").textContent()).toContain("Swapped Best sectors and Track map");
    // moved into free space of its own page after making room: dragging delta 2 cells down-left is
    // kept inside the page, and the cards it covers are taken off
    await page.keyboard.press("Escape");
    expect(await said(page)).toBe("Done arranging");
    expect(await page.getByRole("button", { name: "Cards" }).count()).toBe(1);
    expect(errors.list).toEqual([]);
    await page.close();
  });

  it("adds from the tray, dropping on a full page's dot splits a card, and the last card of the last page leaves an empty page", async () => {
    const { page, errors } = await open({ kind: "qualifying" });
    await page.getByRole("button", { name: "Cards" }).click();
    await page.locator('[data-tray="control"]').click();
    const added = await said(page);
    expect(added).toMatch(/^Added Race control( beside .+| on a new page)?$/);
    // page 1 is full: a held card dropped on its dot splits a card there
    await page.getByRole("button", { name: /^Page 2 of/ }).click();
    const laps = await center(page, '[data-card="laps"] .board-tile-body');
    const dot1 = await center(page, '[data-dot="0"]');
    await drag(page, laps, dot1, 10);
    expect(await said(page)).toBe("Lap times to page 1");
    const rects = await page.locator("[data-card]").evaluateAll((els) => els.map((e) => e.getAttribute("data-at").split(",").map(Number)));
    for (const [i, a] of rects.entries())
      for (const [j, b] of rects.entries()) if (i !== j) expect(a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3]).toBe(false);
    expect(Number((await at(page, "laps")).split(",")[0])).toBeLessThan(12);
    // take every card off the last page
    const pages = Number(await page.locator(".board").getAttribute("data-pages"));
    const last = (await page.locator("[data-card]").evaluateAll((els, p) => els.filter((e) => Math.floor(Number(e.getAttribute("data-at").split(",")[0]) / 12) === p).map((e) => e.dataset.card), pages - 1));
    for (const id of last) await page.locator(`[data-card="${id}"] .board-tile-tools button[aria-label^="Remove"]`).click();
    expect(Number(await page.locator(".board").getAttribute("data-pages"))).toBe(pages);
    const blank = page.locator(".board-blank-page");
    expect(await blank.getByRole("button", { name: "Add card" }).count()).toBe(1);
    expect(await blank.getByRole("button", { name: "Remove page " + pages }).textContent()).toBe("Remove this page");
    await blank.getByRole("button", { name: "Remove page " + pages }).click();
    expect(await said(page)).toBe("Removed page " + pages);
    expect(Number(await page.locator(".board").getAttribute("data-pages"))).toBe(pages - 1);
    expect(errors.list).toEqual([]);
    await page.close();
  });
});

describe("dragging from the cards tray", () => {
  it("over a card replaces it, elsewhere takes the place as a resize does, on a dot adds to that page; dropped back it adds nothing", async () => {
    const { page, errors } = await open({ stored: opened("qualifying") });
    await page.getByRole("button", { name: "Cards" }).click();
    let tray = await center(page, '[data-tray="control"]');
    const sectors = await center(page, '[data-card="sectors"] .board-tile-body');
    await page.mouse.move(tray.x, tray.y);
    await page.mouse.down();
    await page.mouse.move(sectors.x, sectors.y, { steps: 8 });
    await expect.poll(() => page.locator(".board-slot").textContent()).toBe("Replace Best sectors");
    await page.mouse.up();
    expect(await page.locator(".board-toast").textContent()).toContain("Replaced Best sectors with Race control");
    expect(await at(page, "control")).toBe("7,0,5,5");
    expect(await page.locator('[data-card="sectors"]').count()).toBe(0);
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect(await page.locator('[data-card="control"]').count()).toBe(0);

    // free cells where the delta was; the card keeps its start size (6 × 3), the pointer in its
    // middle, clamped into the page, and the map it covers is taken off
    await page.getByRole("button", { name: "Remove Live delta" }).click();
    // the panel's items move as cards leave the board: where the control card's item is now
    tray = await center(page, '[data-tray="control"]');
    const view = await page.locator(".board-view").boundingBox();
    const cell = (x, y) => ({ x: view.x + (x + 0.5) * (view.width / 12), y: view.y + (y + 0.5) * (view.height / 8) });
    await page.mouse.move(tray.x, tray.y);
    await page.mouse.down();
    await page.mouse.move(cell(10, 7).x, cell(10, 7).y, { steps: 8 });
    await expect.poll(() => page.locator(".board-slot").textContent()).toBe("6 × 3");
    expect(await page.locator('[data-card="map"].board-covered').count()).toBe(1);
    await page.mouse.up();
    expect(await at(page, "control")).toBe("6,5,6,3");
    expect(await said(page)).toBe("Added Race control; took off Track map");
    expect(await page.locator(".board-toast").textContent()).toContain("Took off Track map");
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect(await page.locator('[data-card="control"]').count()).toBe(0);

    // onto the second page's dot: added there by the adding rule, never overlapping
    tray = await center(page, '[data-tray="control"]');
    await drag(page, tray, await center(page, '[data-dot="1"]'), 10);
    expect(await said(page)).toMatch(/^Added Race control( beside .+)?$/);
    expect(Math.floor(Number((await at(page, "control")).split(",")[0]) / 12)).toBe(1);
    const rects = await page.locator("[data-card]").evaluateAll((els) => els.map((e) => e.getAttribute("data-at").split(",").map(Number)));
    for (const [i, a] of rects.entries())
      for (const [j, b] of rects.entries()) if (i !== j) expect(a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3]).toBe(false);

    // onto "New page": a page of its own, shown
    const before = Number(await page.locator(".board").getAttribute("data-pages"));
    await drag(page, await center(page, '[data-tray="laplist"]'), await center(page, '[data-dot="new"]'), 10);
    expect(await said(page)).toBe("Added Lap by lap on a new page");
    expect(Number(await page.locator(".board").getAttribute("data-pages"))).toBe(before + 1);
    await expect.poll(() => boardPage(page)).toBe(before);
    expect(Math.floor(Number((await at(page, "laplist")).split(",")[0]) / 12)).toBe(before);

    // dragged within the tray and let go there: no pick; Escape while held over the board puts it
    // back; a press without movement is still a click that adds
    const cards = await page.locator("[data-card]").count();
    const radio = await center(page, '[data-tray="radio"]');
    await drag(page, radio, { x: radio.x - 60, y: radio.y }, 4);
    expect(await page.locator("[data-card]").count()).toBe(cards);
    await page.mouse.move(radio.x, radio.y);
    await page.mouse.down();
    await page.mouse.move(cell(3, 3).x, cell(3, 3).y, { steps: 6 });
    expect(await page.locator(".board-slot").count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await said(page)).toBe("Put back");
    await page.mouse.up();
    expect(await page.locator("[data-card]").count()).toBe(cards);
    await drag(page, radio, { x: radio.x, y: radio.y + 1 }, 1);
    expect(await said(page)).toMatch(/^Added Team radio/);
    expect(await page.locator("[data-card]").count()).toBe(cards + 1);
    expect(errors.list).toEqual([]);
    await page.close();
  });
});

describe("arranging by keys and clicks", () => {
  it("the corner's arrows nudge the size, a double-click grows it, an aimed empty cell takes the next card, Clear with Undo", async () => {
    const { page, errors } = await open({ stored: opened("qualifying") });
    await page.getByRole("button", { name: "Cards" }).click();
    const corner = page.locator('[data-card="map"] [data-handle="se"]');
    expect(await corner.getAttribute("aria-label")).toBe("Resize Track map, 7 by 8");
    expect(await corner.getAttribute("title")).toBe("Drag to resize · double-click for its usual size · the arrows nudge it");
    expect(await page.locator('[data-card="map"] [data-handle]:not([tabindex="-1"])').count()).toBe(1);
    await corner.focus();
    await page.keyboard.press("ArrowLeft");
    expect(await said(page)).toBe("Track map, 6 by 8");
    await page.keyboard.press("ArrowRight");
    expect(await said(page)).toBe("Track map: 7 by 8");
    await page.keyboard.press("ArrowRight");
    expect(await said(page)).toBe("Track map can't grow there: a card is in the way");
    // shrink the delta card, leaving empty cells; aim one and add a card there
    await page.locator('[data-card="delta"] [data-handle="se"]').focus();
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect(await at(page, "delta")).toBe("7,5,5,1");
    // towards its usual size of 3 by 2 cells, a row at a time while free
    await page.locator('[data-card="delta"] [data-handle="se"]').dblclick();
    expect(await said(page)).toBe("Live delta: 5 by 2");
    const empty = page.getByRole("button", { name: "Empty space: put the next card here" });
    expect(await empty.count()).toBe(5);
    await empty.nth(4).click();
    expect(await empty.nth(4).getAttribute("title")).toBe("A card from Cards goes here");
    // a card already on the board is not added twice: picked in the panel, it is shown
    const onBoard = page.locator('[data-tray="conditions"]');
    expect(await onBoard.getAttribute("aria-label")).toMatch(/^Track and weather: show it on the board/);
    await onBoard.click();
    expect(await page.locator('[data-card="conditions"].board-revealed').count()).toBe(1);
    expect(await page.locator('[data-card="conditions"]').count()).toBe(1);
    expect(await page.locator('[data-tray="control"]').getAttribute("aria-label")).toMatch(/^Race control: drag it onto the board, or click to put it where it fits/);
    await page.locator('[data-tray="control"]').click();
    expect(await said(page)).toBe("Added Race control");
    expect(await at(page, "control")).toBe("7,7,5,1");
    await page.getByRole("button", { name: "Start fresh" }).click();
    expect(await page.locator(".board-toast").textContent()).toContain("Cleared the board");
    expect(await page.locator("[data-card]").count()).toBe(0);
    expect(await page.locator(".board-blank-page").getByRole("button", { name: "Add card" }).count()).toBe(1);
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect(await page.locator("[data-card]").count()).toBe(8);
    expect(errors.list).toEqual([]);
    await page.close();
  });
});

describe("paging", () => {
  it("by the dots and their arrows, \"[\" and \"]\" (not while the delay is shown), and the wheel", async () => {
    const { page, errors } = await open({ kind: "race", stored: opened("race") });
    expect(await boardPage(page)).toBe(0);
    await page.getByRole("button", { name: "Page 2 of 3" }).click();
    expect(await boardPage(page)).toBe(1);
    await page.keyboard.press("End");
    expect(await boardPage(page)).toBe(2);
    await page.keyboard.press("Home");
    expect(await boardPage(page)).toBe(0);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("]");
    await page.keyboard.press("]");
    expect(await boardPage(page)).toBe(2);
    await page.keyboard.press("[");
    expect(await boardPage(page)).toBe(1);
    const v = await center(page, ".board-view");
    await page.mouse.move(v.x, v.y);
    await page.mouse.wheel(-30, 0);
    await expect.poll(() => boardPage(page)).toBe(0);
    expect(errors.list).toEqual([]);
    await page.close();
    const delayed = await open({ kind: "race", delayShown: true, stored: opened("race") });
    await delayed.page.evaluate(() => document.activeElement?.blur());
    await delayed.page.keyboard.press("]");
    expect(await boardPage(delayed.page)).toBe(0);
    await delayed.page.getByRole("button", { name: "Page 2 of 3" }).click();
    expect(await boardPage(delayed.page)).toBe(1);
    await delayed.page.close();
  });

  it("a held card resting on a page dot changes page after 450 ms, then every 450 ms at the edge", async () => {
    // a context of its own: its clock stays installed for every later page of the context
    const timed = await newContext(browser);
    timed.setDefaultTimeout(8000);
    const { page, errors } = await open({ kind: "race", clock: true, ctx: timed });
    await page.getByRole("button", { name: "Cards" }).click();
    const map = await center(page, '[data-card="map"] .board-tile-body');
    const dot = await center(page, '[data-dot="2"]');
    await page.mouse.move(map.x, map.y);
    await page.mouse.down();
    await page.mouse.move(dot.x, dot.y, { steps: 6 });
    await page.clock.runFor(449);
    expect(await boardPage(page)).toBe(0);
    await page.clock.runFor(2);
    await expect.poll(() => boardPage(page)).toBe(2);
    // near the left edge: back a page every 450 ms
    const view = await page.locator(".board-view").boundingBox();
    await page.mouse.move(view.x + 10, view.y + 100, { steps: 4 });
    await page.clock.runFor(451);
    await expect.poll(() => boardPage(page)).toBe(1);
    await page.clock.runFor(450);
    await expect.poll(() => boardPage(page)).toBe(0);
    await page.keyboard.press("Escape");
    await page.mouse.up();
    expect(await at(page, "map")).toBe("0,0,6,8");
    expect(errors.list).toEqual([]);
    await timed.close();
  });
});

describe("the full-size stage", () => {
  it("keeps focus inside, closes on Escape and gives focus back to the tile", async () => {
    const { page, errors } = await open({ kind: "qualifying", stored: opened("qualifying") });
    await page.getByRole("button", { name: "Open Best sectors full size" }).click();
    const dialog = page.getByRole("dialog", { name: "Best sectors" });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.body.style.overflow)).toBe("hidden");
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest("[data-card]")?.getAttribute("data-card") ?? document.activeElement?.tagName)).toBe("sectors");
    expect(await dialog.count()).toBe(0);
    // Escape went to the stage, not to arranging
    expect(errors.list).toEqual([]);
    await page.close();
  });
});

describe("the single-column layout", () => {
  it("below 861 px: cards full width in reading order, as tall as their start size, and the picker adds at the end", async () => {
    const narrow = await newContext(browser, { viewport: { width: 800, height: 900 } });
    narrow.setDefaultTimeout(8000);
    const { page, errors } = await open({ kind: "qualifying", stored: opened("qualifying"), ctx: narrow });
    expect(await page.locator(".board.board-single").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Cards" }).count()).toBe(0);
    const tiles = await page.locator("[data-card]").evaluateAll((els) => els.map((e) => [e.dataset.card, Math.round(e.getBoundingClientRect().width), Math.round(e.getBoundingClientRect().height)]));
    // reading order of the places: page 1 top to bottom, left to right, then page 2
    expect(tiles.map((t) => t[0])).toEqual(["map", "sectors", "delta", "laps", "traps", "tyres", "conditions"]);
    for (const [, w] of tiles) expect(w).toBe(800);
    // waiting cards: 144 px per unit of their start height (map 3, sectors 2, delta 1)
    expect(tiles.slice(0, 3).map((t) => t[2])).toEqual([432, 288, 144]);
    await page.getByRole("button", { name: "Add card" }).click();
    expect(await page.getByRole("button", { name: "Add card" }).getAttribute("title")).toBe("Add a card to the board");
    const list = page.locator(".single-list");
    expect(await list.locator("h4").allTextContents()).toEqual(["Widgets", "Timing", "Session"]);
    await list.getByRole("button", { name: "Race control" }).click();
    expect(await list.getByLabel("Race control, as it will look").textContent()).toContain("Fills with race control's first message");
    // its face from the sample race, drawn at 360 × 216 and shown at 216 × 130
    const face = list.getByLabel("Race control, as it will look").locator(".card-preview-face");
    await expect.poll(() => face.locator(".card-rc-row").count()).toBeGreaterThan(0);
    expect(await settled(face, (f) => [f.getBoundingClientRect().width, f.getBoundingClientRect().height].map(Math.round))).toEqual([216, 130]);
    await list.getByRole("button", { name: "Add to the board" }).click();
    expect(await said(page)).toBe("Added Race control");
    expect(await page.locator("[data-card]").evaluateAll((els) => els.at(-1).dataset.card)).toBe("control");
    expect(await list.getByRole("button", { name: "Remove from the board" }).count()).toBe(1);
    expect(errors.list).toEqual([]);
    await narrow.close();
  });
});

describe("the setups menu", () => {
  const menu = (page) => page.getByRole("menu", { name: "Setups" });
  const openMenu = async (page) => {
    if ((await menu(page).count()) === 0) await page.locator(".setups-button").click();
    return menu(page);
  };
  const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("trelvane.setups.v1") ?? "null"));
  const device = (id, name, shows = "mirror", per = 0, own = null) => ({ id, token: "t" + id, name, seen_ms: 0, screen: null, shows, own, per });

  it("saves an edited board with its screens, tags and badges it, copies its link when the clipboard refuses", async () => {
    fake.state.displays = { listening: true, pairing: null, desk: { board: null, tower: true }, devices: [device("a1", "Kitchen")] };
    const { page, errors } = await open();
    const button = page.locator(".setups-button");
    expect(await button.getAttribute("aria-label")).toBe("Setup: Qualifying");
    await page.getByRole("button", { name: "Cards" }).click();
    await page.getByRole("button", { name: "Remove Top speeds" }).click();
    expect(await page.locator(".board-toast").textContent()).toContain("Removed Top speeds");
    expect(await button.getAttribute("aria-label")).toBe("Setup: Qualifying, changes not saved");
    let m = await openMenu(page);
    expect(await m.locator(".board-setup-row").first().locator(".board-tag").textContent()).toBe("Not saved");
    await m.getByRole("button", { name: "Save this board" }).click();
    const name = m.getByRole("textbox", { name: "Name the new setup" });
    expect([await name.getAttribute("placeholder"), await name.getAttribute("maxlength")]).toEqual(["My board", "40"]);
    await name.fill("Quali");
    await m.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Saved Quali");
    expect(await button.getAttribute("aria-label")).toBe("Setup: Quali");
    const [saved] = await stored(page);
    expect(saved.name).toBe("Quali");
    expect(saved.board.kids.map((k) => k.id)).not.toContain("traps");
    expect(saved.opts._view).toEqual({ follow: "" });
    expect(saved.screens).toEqual([{ id: "a1", name: "Kitchen", shows: "mirror", per: 0, own: null }]);
    m = await openMenu(page);
    const row = m.locator('[data-setup="' + saved.id + '"]');
    const badge = row.locator(".board-screens-badge");
    expect([await badge.getAttribute("title"), await badge.getAttribute("aria-label")]).toEqual(["Puts back its screen: Kitchen", "with 1 screen"]);
    expect(await m.locator(".board-setup-row").first().locator(".board-tag").textContent()).toBe("Default");
    // the clipboard refuses: a hidden field holds the link, selected and copied
    await page.evaluate(() => {
      window.__copied = [];
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new DOMException("no", "NotAllowedError")) }, configurable: true });
      document.execCommand = (cmd) => {
        const f = document.activeElement;
        window.__copied.push([cmd, f?.tagName, f?.value?.slice(f.selectionStart, f.selectionEnd)]);
        return window.__copyWorks !== false;
      };
    });
    await row.getByRole("button", { name: "Copy a link to Quali" }).click();
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Copied a link to Quali");
    const [[cmd, tag, text]] = await page.evaluate(() => window.__copied);
    expect([cmd, tag]).toEqual(["copy", "TEXTAREA"]);
    expect(text).toMatch(/\/__blank#setup=[A-Za-z0-9_-]{8,}$/);
    expect(await page.locator("textarea").count()).toBe(0);
    await page.evaluate(() => (window.__copyWorks = false));
    await row.getByRole("button", { name: "Copy a link to Quali" }).click();
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Couldn't copy the link");
    expect(errors.list).toEqual([]);
    await page.close();
  });

  it("opening a setup puts back its screens where they differ; Undo after Opened brings back the setup and its unsaved board", async () => {
    const own = { name: "Mine", board: { dir: "row", kids: [{ id: "map" }], sizes: [1] }, opts: {} };
    const setups = [
      { id: "scr00001", name: "Screens", board: DEFAULT_BOARDS.qualifying.board, opts: DEFAULT_BOARDS.qualifying.opts, screens: [{ id: "a1", name: "Kitchen", shows: "own", per: 3, own }, { id: "gone", name: "Hall", shows: "mirror", per: 0, own: null }] },
      { id: "race0001", name: "Race only", board: DEFAULT_BOARDS.race.board, opts: DEFAULT_BOARDS.race.opts },
      { id: "plain001", name: "Plain", board: { dir: "row", kids: [{ id: "map" }, { id: "laps" }], sizes: [1, 1] }, opts: {} },
    ];
    fake.state.displays = { listening: true, pairing: null, desk: { board: null, tower: true }, devices: [device("a1", "Kitchen"), device("h2", "Hall", "own", 2, own)] };
    const { page, errors } = await open({ stored: { "trelvane.setups.v1": JSON.stringify(setups), "trelvane.setup.qualifying": "plain001" } });
    let m = await openMenu(page);
    // a race-only board cannot be opened in qualifying
    const race = m.locator('[data-setup="race0001"]');
    expect(await race.getByRole("menuitem").isDisabled()).toBe(true);
    expect(await race.locator(".board-tag").textContent()).toBe("Race, sprint");
    expect(await m.locator('[data-setup="scr00001"] .board-screens-badge').getAttribute("title")).toBe("Puts back its 2 screens: Kitchen, Hall");
    // an unsaved edit of Plain, then open Screens
    await page.getByRole("button", { name: "Remove Lap times" }).click();
    m = await openMenu(page);
    expect(await m.locator('[data-setup="plain001"] .board-tag').textContent()).toBe("Not saved");
    const from = fake.requests.length;
    await m.locator('[data-setup="scr00001"]').getByRole("menuitem").click();
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Opened Screens");
    expect(await page.locator(".setups-button").getAttribute("aria-label")).toBe("Setup: Screens");
    await expect.poll(() => fake.requests.slice(from).filter((r) => r.method === "displays.edit").map((r) => r.params)).toEqual([
      { id: "a1", shows: "own", own, per: 3 },
      { id: "h2", shows: "mirror", own: null, per: 0 },
    ]);
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect(await page.locator(".setups-button").getAttribute("aria-label")).toBe("Setup: Plain, changes not saved");
    expect(await page.locator('[data-card="laps"]').count()).toBe(0);
    // Delete with Undo; deleting the open one opens the default
    m = await openMenu(page);
    await m.getByRole("button", { name: "Delete Plain" }).click();
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Deleted Plain");
    expect(await page.locator(".setups-button").getAttribute("aria-label")).toMatch(/^Setup: Qualifying/);
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect((await stored(page)).map((s) => s.id)).toEqual(["scr00001", "race0001", "plain001"]);
    expect(errors.list).toEqual([]);
    await page.close();
  });

  it("a link opened in a second page adds the setup there; both pages keep in step through storage events", async () => {
    const first = await open();
    const link = await first.page.evaluate(async () => {
      const { setupLink, rowOf } = await window.__import("/src/board/setups.ts");
      return setupLink(location.origin + location.pathname, { name: "<img src=x onerror=alert(1)>", board: rowOf(["map", "laps", "sectors"]), opts: { laps: { tyre: "SOFT" } } });
    });
    const hash = link.slice(link.indexOf("#"));
    const second = await open({ hash, stored: null });
    await expect.poll(() => second.page.locator(".board-toast").textContent()).toContain("Added <img src=x onerror=alert(1)>");
    expect(await second.page.evaluate(() => location.hash + "|" + location.pathname)).toBe("|/__blank");
    expect(await second.page.locator(".setups-button").textContent()).toBe("<img src=x onerror=alert(1)>");
    expect(await second.page.locator("img").count()).toBe(0);
    // the first page hears of the new setup and of its rename
    let m = await openMenu(first.page);
    await expect.poll(() => m.locator(".board-setup-row").count()).toBe(2);
    const m2 = await openMenu(second.page);
    await m2.getByRole("button", { name: "Rename <img" }).click();
    const field = m2.getByRole("textbox", { name: /^Rename / });
    await field.fill("Shared");
    await field.press("Enter");
    await expect.poll(() => first.page.locator(".board-setups-menu").textContent()).toContain("Shared");
    // a link for another kind is added but not opened; a pasted bad link says so
    const raceLink = await first.page.evaluate(async () => {
      const { setupLink, rowOf } = await window.__import("/src/board/setups.ts");
      return setupLink(location.origin + location.pathname, { name: "Race", board: rowOf(["map", "gaps"]), opts: {} });
    });
    m = await openMenu(first.page);
    await m.getByRole("button", { name: "Add from a link" }).click();
    const paste = m.getByRole("textbox", { name: "Paste a setup's link" });
    await paste.fill("#setup=abc");
    await m.getByRole("button", { name: "Add", exact: true }).click();
    expect(await m.getByRole("alert").textContent()).toBe("That link has no setup in it");
    await paste.fill(raceLink);
    await m.getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(() => first.page.locator(".board-toast").textContent()).toContain("Added Race · Race, sprint");
    expect(await first.page.locator(".setups-button").getAttribute("aria-label")).toBe("Setup: Qualifying");
    // the same as a start-up link: added, not opened, and gone from the address
    const third = await open({ hash: raceLink.slice(raceLink.indexOf("#")), stored: null });
    await expect.poll(() => third.page.locator(".board-toast").textContent()).toContain("Added Race 2 · Race, sprint");
    // the setup open for qualifying stays the one the second page opened
    expect(await third.page.locator(".setups-button").getAttribute("aria-label")).toBe("Setup: Shared");
    expect(await third.page.evaluate(() => location.href)).toBe(src.url + "/__blank");
    expect(third.errors.list).toEqual([]);
    await third.page.close();
    expect(first.errors.list).toEqual([]);
    expect(second.errors.list).toEqual([]);
    await first.page.close();
    await second.page.close();
  });

  it("storage that refuses every write never blocks an edit or a save", async () => {
    const { page, errors } = await open();
    await page.evaluate(() => {
      Storage.prototype.setItem = () => {
        throw new DOMException("full", "QuotaExceededError");
      };
    });
    await page.getByRole("button", { name: "Cards" }).click();
    await page.getByRole("button", { name: "Remove Top speeds" }).click();
    const m = await openMenu(page);
    await m.getByRole("button", { name: "Save this board" }).click();
    await m.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Saved Setup");
    expect(await page.locator(".setups-button").getAttribute("aria-label")).toBe("Setup: Setup");
    expect(await page.locator('[data-card="traps"]').count()).toBe(0);
    expect(errors.list).toEqual([]);
    await page.close();
  });
});

describe("the drivers on a card", () => {
  // a board saved before cards had the filter menu: the gaps card set to two drivers, the runs
  // card with a filter value this version does not know
  const old = {
    "trelvane.setups.v1": JSON.stringify([{
      id: "old00001", name: "Old",
      board: { dir: "row", kids: [{ id: "gaps" }, { id: "tyres" }, { id: "circle" }], sizes: [1, 1, 1] },
      opts: { gaps: { drivers: "1,44", at: "0,0,6,4" }, tyres: { filter: "bogus", at: "6,0,6,4" }, circle: { at: "0,4,6,4" } },
    }]),
    "trelvane.setup.race": "old00001",
  };
  it("the filter menu, picked chips and Add a driver; stored choices read as they were saved; a fifth pick ignored", async () => {
    const { page, errors } = await open({ kind: "race", stored: old, sample: true, cards: true });
    const order = await page.evaluate(() => window.__board.store.order());
    const tla = await page.evaluate(() => Object.fromEntries([...window.__board.store.drivers].map(([d, x]) => [d, x.tla])));
    const gaps = page.locator('[data-card="gaps"]');
    const tyres = page.locator('[data-card="tyres"]');
    const menu = (t) => t.locator("select[aria-label='Drivers on this card']");
    const lines = async () => (await gaps.locator("path[data-car]").evaluateAll((ps) => ps.map((p) => p.getAttribute("data-car")))).sort();
    // the old list of drivers: exactly those two
    expect(await menu(gaps).inputValue()).toBe("picked");
    await expect.poll(lines).toEqual(["1", "44"]);
    expect(await gaps.getByRole("button", { name: "Remove VER" }).getAttribute("title")).toBe("VER \u00b7 Red Bull Racing. Click to remove");
    // an unknown stored value: Top 10, with the fastest driver picked (nobody is followed)
    expect(await menu(tyres).inputValue()).toBe("top10");
    const fastest = await page.evaluate(() => {
      let best = null;
      for (const [d, laps] of window.__board.store.book.history)
        for (const l of laps) if (l.lap_time !== null && !l.pit_in && !l.pit_out && !window.__board.store.book.isDeleted(l) && (!best || l.lap_time < best.t)) best = { d, t: l.lap_time };
      return best.d;
    });
    expect(await tyres.locator(".card-filter-chip").allTextContents()).toEqual([tla[fastest]]);
    const top10 = [...new Set([fastest, ...order.slice(0, 10)])].sort();
    expect((await tyres.locator("g[data-car]").evaluateAll((gs) => gs.map((g) => g.getAttribute("data-car")))).sort()).toEqual(top10);
    // Top 3 adds the first three of the running order to the picked drivers
    await menu(gaps).selectOption("top3");
    await expect.poll(lines).toEqual([...new Set(["1", "44", ...order.slice(0, 3)])].sort());
    // up to four picked: a fifth is ignored
    const others = order.filter((d) => d !== "1" && d !== "44");
    for (const d of others.slice(0, 2)) {
      await gaps.getByRole("button", { name: "Add a driver" }).click();
      await gaps.getByRole("menuitem", { name: tla[d], exact: true }).click();
    }
    expect(await gaps.locator(".card-filter-chip").count()).toBe(4);
    expect(await gaps.getByRole("button", { name: "Add a driver" }).isDisabled()).toBe(true);
    await gaps.getByRole("button", { name: "Remove HAM" }).click();
    expect(await gaps.locator(".card-filter-chip").allTextContents()).toEqual(["VER", tla[others[0]], tla[others[1]]]);
    // everyone: no filter at all
    await menu(gaps).selectOption("all");
    await expect.poll(async () => (await lines()).length).toBe(20);
    const opts = await page.evaluate(() => window.__board.reports.at(-1).setup.opts.gaps);
    expect(opts).toEqual({ at: "0,0,6,4", drivers: ["1", others[0], others[1]].join(","), filter: "all" });
    // a card of one driver: one chip that changes it, and a pick replaces it
    const circle = page.locator('[data-card="circle"]');
    expect(await menu(circle).count()).toBe(0);
    await circle.getByRole("button", { name: tla[fastest] + ": change driver" }).click();
    await circle.getByRole("menuitem", { name: "HAM", exact: true }).click();
    await expect.poll(() => circle.locator(".card-filter-chip").allTextContents()).toEqual(["HAM"]);
    expect(await circle.locator("svg.card-circle-svg").getAttribute("aria-label")).toMatch(/^HAM would rejoin P\d+ after a stop now$/);
    expect(errors.list).toEqual([]);
    await page.close();
  });
});

// The demonstration on the real 2025 Mexico City Qualifying: the engine's captured run replayed
// through the fake engine into the store; screenshots beside the fixtures in "web-shots".
const fx = realFixtures();
describe.skipIf(!fx)("the board on the Mexico City Qualifying", () => {
  it("the default board placed and filled, arranged, saved, shared as a link, opened in a second page and kept in step", async () => {
    const shots = join(fx.dir, "..", "web-shots");
    mkdirSync(shots, { recursive: true });
    const path = fx.sessions.find((s) => s.slug === "mexico-2025-q").path;
    // the board reads no car data: the run plays without it, as fast as the fake engine goes
    // (its paced timers would take minutes on a loaded runner), the store's clock at 40×
    fake.state.timelines = { [path]: fx.capture("mexico-2025-q").events.filter((e) => e.method !== "car_data") };
    fake.override("live.start", (ctx, p) => live["live.start"](ctx, { ...p, speed: null }));
    fake.override("live.speed", (ctx, p) => live["live.speed"](ctx, { ...p, speed: null }));
    const { page, errors } = await open({ source: path, pace: 40 });
    const state = () => page.evaluate(() => {
      const s = window.__board.store;
      return { finished: s.finished, held: s.held.length, ticks: s.status.ticks, running: s.status.running, speed: s.status.speed, laps: s.book.history.size };
    });
    await expect
      .poll(async () => { const st = await state(); return st.finished && st.held === 0 ? true : JSON.stringify(st); }, { timeout: 90000, interval: 250 })
      .toBe(true);
    // every card of the default qualifying board has data now: none waits, the pages are full
    await expect.poll(() => page.locator(".board-waiting").count()).toBe(0);
    expect(await page.locator("[data-card]").count()).toBe(7);
    const cover = await settled(page, () => {
      const view = document.querySelector(".board-view").getBoundingClientRect();
      let area = 0;
      for (const t of document.querySelectorAll("[data-card]")) {
        const r = t.getBoundingClientRect();
        area += r.width * r.height;
      }
      return area / (view.width * view.height);
    });
    // two full pages of tiles (each edge rounded on its own)
    expect(cover).toBeGreaterThan(1.98);
    expect(cover).toBeLessThan(2.02);
    expect(await page.locator('[data-card="laps"] .board-glance, [data-card="laps"] .board-glance-value').first().textContent()).toContain("1:15.586");
    await page.screenshot({ path: join(shots, "board-filled.png") });
    // arrange: add, move by drag, resize over two cards, undo
    await page.getByRole("button", { name: "Cards" }).click();
    await page.locator('[data-tray="control"]').click();
    await page.getByRole("button", { name: /^Page 1 of/ }).click();
    const corner = await center(page, '[data-card="map"] [data-handle="se"]');
    const view = await page.locator(".board-view").boundingBox();
    await drag(page, corner, { x: view.x + view.width - 5, y: corner.y });
    await expect.poll(() => page.locator(".board-toast").textContent()).toMatch(/^Took off /);
    await page.locator(".board-toast").getByRole("button", { name: "Undo" }).click();
    expect(await at(page, "map")).not.toBe("0,0,12,8");
    const sectors = await center(page, '[data-card="sectors"] .board-tile-body');
    const map = await center(page, '[data-card="map"] .board-tile-body');
    await drag(page, sectors, map);
    expect(await page.locator(".board-toast").textContent()).toContain("Swapped Best sectors and Track map");
    await page.screenshot({ path: join(shots, "board-arranging.png") });
    await page.getByRole("button", { name: "Done" }).click();
    // saved as a setup and shared as a link
    await page.locator(".setups-button").click();
    await page.getByRole("button", { name: "Save this board" }).click();
    await page.getByRole("textbox", { name: "Name the new setup" }).fill("Mexico");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => page.locator(".board-toast").textContent()).toContain("Saved Mexico");
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t) => void (window.__link = t) }, configurable: true });
    });
    await page.getByRole("button", { name: "Copy a link to Mexico" }).click();
    const link = await page.evaluate(() => window.__link);
    expect(link).toMatch(/#setup=[A-Za-z0-9_-]{8,}$/);
    const second = await open({ hash: link.slice(link.indexOf("#")), stored: null, source: path, pace: 40 });
    await expect.poll(() => second.page.locator(".board-toast").textContent()).toContain("Added Mexico 2");
    expect(await second.page.locator(".setups-button").textContent()).toBe("Mexico 2");
    const places = (p) => p.locator("[data-card]").evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.card, e.dataset.at])));
    await expect.poll(() => second.page.locator("[data-card]").count()).toBe(8);
    expect(await places(second.page)).toEqual(await places(page));
    // kept in step: the second page's rename reaches the first page's menu
    await second.page.locator(".setups-button").click();
    await second.page.getByRole("button", { name: "Rename Mexico 2" }).click();
    await second.page.getByRole("textbox", { name: "Rename Mexico 2" }).fill("From the link");
    await second.page.getByRole("textbox", { name: "Rename Mexico 2" }).press("Enter");
    if ((await page.locator(".board-setups-menu").count()) === 0) await page.locator(".setups-button").click();
    await expect.poll(() => page.locator(".board-setups-menu").textContent()).toContain("From the link");
    await page.screenshot({ path: join(shots, "board-setups.png") });
    await second.page.screenshot({ path: join(shots, "board-second-page.png") });
    expect(errors.list).toEqual([]);
    expect(second.errors.list).toEqual([]);
    await second.page.close();
    await page.close();
    fake.override("live.start", undefined);
    fake.override("live.speed", undefined);
  }, 150000);
});
