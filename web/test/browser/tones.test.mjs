// Purple, green and yellow times in Chromium, with every sheet of the front end loaded as the
// build loads them: in each place the user meets them (the tower on the screen, in a tile with a
// followed row, on a display device, its hover card, the pill's strip and card, the cards over
// the sample race) the text reads at a contrast of at least 4.5 : 1 on what is behind it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";

const PAGE = "/test/browser/tones-page.tsx";
const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;
let browser, src, context, page, errors;
beforeAll(async () => {
  browser = await launch();
  src = await sourceServer(async () => ({}), { deps: REACT_DEPS });
  context = await newContext(browser, { viewport: { width: 1600, height: 1400 } });
  context.setDefaultTimeout(10000);
  page = await context.newPage();
  const all = watchErrors(page);
  errors = () => all.filter((e) => !VITE_CLIENT.test(e));
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  await page.goto(src.url + "/__blank");
  await page.evaluate(async (p) => (await window.__import(p)).mount(), PAGE);
  await page.locator('[data-place="card sectors"] td').first().waitFor();
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await src?.close();
});

// [what, fg, bg, ratio] of each element `find` picks inside the place
async function read(place, find) {
  return page.locator(`[data-place="${place}"]`).evaluate(
    async (el, [p, find]) => {
      const { contrastOf } = await window.__import(p);
      const picked = find.texts
        ? [...el.querySelectorAll("*")].filter((e) => find.texts.includes(e.textContent.trim()) && ![...e.children].some((c) => c.textContent.trim() === e.textContent.trim()))
        : [...el.querySelectorAll('[data-tone], [class*="tone"]')].filter((e) => e.textContent.trim() !== "" && !/^(p|g|y|quiet)$/.test(e.getAttribute("data-tone") ?? "x") === false || /tone-/.test(e.className));
      return picked.filter((e) => e.textContent.trim() !== "").map((e) => ({ text: e.textContent.trim(), ...contrastOf(e) }));
    },
    [PAGE, find],
  );
}

const TIMES = ["1:15.111", "1:15.222", "1:15.333", "1:14.901", "1:14.902", "1:14.903"];

describe("toned text reads at 4.5 : 1 or more", () => {
  it.each([
    ["tower", { texts: TIMES }, 3],
    ["tower in a tile", { texts: TIMES }, 3],
    ["display", { texts: TIMES }, 3],
    ["pill", {}, 1],
    ["pill card", {}, 1],
    ["card sectors", {}, 3],
    ["card traps", {}, 3],
    ["card pace", {}, 3],
  ])("%s", async (place, find, least) => {
    const got = await read(place, find);
    expect(got.length, JSON.stringify(got)).toBeGreaterThanOrEqual(least);
    for (const g of got) expect(g.ratio, `${place}: "${g.text}" rgb(${g.fg}) on rgb(${g.bg})`).toBeGreaterThanOrEqual(4.5);
    expect(errors()).toEqual([]);
  });

  it("the tower's hover card", async () => {
    const row = page.locator('[data-place="tower"]').getByText("1:15.111", { exact: true });
    await row.hover();
    const card = page.locator('[data-place="tower"] [role="tooltip"]');
    await card.waitFor();
    const got = await page.locator('[data-place="tower"] [role="tooltip"]').evaluate(async (el, p) => {
      const { contrastOf } = await window.__import(p);
      return [...el.querySelectorAll("span")].filter((s) => /^1:1\d\.\d{3}$/.test(s.textContent.trim())).map((e) => ({ text: e.textContent.trim(), ...contrastOf(e) }));
    }, PAGE);
    expect(got.length, JSON.stringify(got)).toBeGreaterThanOrEqual(1);
    for (const g of got) expect(g.ratio, `hover card: "${g.text}" rgb(${g.fg}) on rgb(${g.bg})`).toBeGreaterThanOrEqual(4.5);
  });
});
