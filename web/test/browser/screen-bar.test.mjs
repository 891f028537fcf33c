// The session progress bar in Chromium over the sample race's store: a race's bar by laps (the
// sample's 71 laps labelled every 10th, the Azerbaijan Sprint's 17 every 5th), the spells drawn
// over the cells at least 3 px wide, the followed driver's pit lap, personal best and fastest
// laps with their bubbles, seeking by click, drag and release, the bar's keys and the page's
// arrows; a timed session's minutes with its part starts; the live bar as a plain progress bar;
// the tower's marks (drop zone, cut line, GPS doubt, knocked out, tyre age) on a scripted screen.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { settledAll } from "./settle.mjs";

// the circuit of the 2025 Mexico City Qualifying with its first lap and the part starts the real
// engine gives it
const circuit = JSON.parse(readFileSync(join(import.meta.dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));
const QUALI_TRACK = { ...circuit, laps: [[1, 816_231], ...circuit.laps], parts: [[1, 816_110], [2, 2_316_106], [3, 3_696_104]] };
let browser, src, context;
beforeAll(async () => {
  browser = await launch();
  src = await sourceServer(async () => ({}), { deps: REACT_DEPS });
  context = await newContext(browser);
  context.setDefaultTimeout(10000);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await src?.close();
});

const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;
async function open(o) {
  const page = await context.newPage();
  const all = watchErrors(page);
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  await page.goto(src.url + "/__blank");
  await page.evaluate(async (o) => (await window.__import("/test/browser/bar-page.tsx")).mount(o), o);
  await page.locator(".screen-progress").waitFor();
  return { page, errors: () => all.filter((e) => !VITE_CLIENT.test(e)) };
}
const seeks = (page) => page.evaluate(async () => (await window.__import("/test/browser/bar-page.tsx")).seeks.slice());
const labels = (page) => page.locator(".screen-cell-label").allTextContents();
const cell = (page, n) => page.locator(`.screen-cell[data-n="${n}"]`);

describe("a race's bar", () => {
  it("71 laps: labels every 10th, spells, the followed driver's marks and their bubbles, seeking", async () => {
    const periods = [{ kind: "vsc", from_t: 1, to_t: 2, from_lap: 40, to_lap: 42 }, { kind: "sc", from_t: 3, to_t: null, from_lap: 69, to_lap: null }, { kind: "red", from_t: 1, from_lap: 50, to_lap: 50 }];
    const { page, errors } = await open({ kind: "race", followed: "4", periods, yellow: true });
    const bar = page.getByRole("slider", { name: "Play the replay from lap" });
    expect(await labels(page)).toEqual(["1", "10", "20", "30", "40", "50", "60", "70"]);
    expect(await page.locator(".screen-cell").count()).toBe(71);
    expect(await bar.getAttribute("class")).toContain("screen-tight");
    expect(await bar.getAttribute("aria-valuetext")).toBe("Paused · lap 71");
    // the spells: a VSC over laps 40–42, a red flag on lap 50 alone (still 3 px at least), the
    // open safety car to the current lap, the yellow the screen shows now
    const spells = await settledAll(page.locator(".screen-spell"), (ss) => ss.map((s) => [s.className.replace("screen-spell screen-spell-", ""), s.getBoundingClientRect().width]));
    expect(spells.map((s) => s[0]).sort()).toEqual(["red", "sc", "vsc", "yellow"]);
    for (const [, w] of spells) expect(w).toBeGreaterThanOrEqual(3);
    // NOR's pit lap (34) and best lap, and the laps on which he set the fastest lap
    expect(await cell(page, 34).locator(".screen-mark").getAttribute("class")).toContain("screen-mark-pit");
    expect(await page.locator(".screen-mark-pb, .screen-mark-fastest").count()).toBeGreaterThan(0);
    await cell(page, 34).hover();
    await expect.poll(() => page.locator(".screen-bubble").textContent()).toBe("Lap 34 · Pit");
    await cell(page, 41).hover();
    await expect.poll(() => page.locator(".screen-bubble").textContent()).toBe("Lap 41 · Virtual safety car");
    await cell(page, 50).hover();
    await expect.poll(() => page.locator(".screen-bubble").textContent()).toBe("Lap 50 · Red flag");
    const fastest = await page.locator(".screen-mark-fastest").first().evaluate((m) => m.parentElement.dataset.n);
    await cell(page, Number(fastest)).hover();
    await expect.poll(() => page.locator(".screen-bubble").textContent()).toMatch(new RegExp("^Lap " + fastest + " · Fastest lap"));

    // a click seeks once; a drag seeks only where it is released, the text saying where it goes
    await cell(page, 20).click();
    expect(await seeks(page)).toEqual([[20, "lap"]]);
    expect(await bar.getAttribute("aria-valuetext")).toBe("Going to lap 20");
    const a = await cell(page, 10).boundingBox();
    const b = await cell(page, 15).boundingBox();
    await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 4 });
    expect(await seeks(page)).toEqual([[20, "lap"]]);
    await page.mouse.up();
    expect(await seeks(page)).toEqual([[20, "lap"], [15, "lap"]]);
    // the bar's keys from where the replay is (lap 71): arrows ±1, Page ±5, Home and End
    await bar.focus();
    for (const k of ["ArrowLeft", "PageDown", "Home", "End", "ArrowRight"]) await bar.press(k);
    expect((await seeks(page)).slice(2)).toEqual([[70, "lap"], [66, "lap"], [1, "lap"], [71, "lap"], [71, "lap"]]);
    // with the focus on the page: Left and Right by 1, by 5 with Shift
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Shift+ArrowLeft");
    expect((await seeks(page)).slice(7)).toEqual([[70, "lap"], [66, "lap"]]);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("the Azerbaijan Sprint's 17 laps: labels at lap 1 and every 5th, cells not tight, no marks without a followed car", async () => {
    const { page } = await open({ kind: "race", total: 17, followed: null });
    expect(await labels(page)).toEqual(["1", "5", "10", "15"]);
    expect(await page.locator(".screen-progress").getAttribute("class")).not.toContain("screen-tight");
    expect(await page.locator(".screen-mark").count()).toBe(0);
    await cell(page, 17).hover();
    await expect.poll(() => page.locator(".screen-bubble").textContent()).toBe("Lap 17");
    await page.close();
  });
});

describe("a timed session's bar", () => {
  it("minutes from the first lap, labels every 10 less those near a part start, the starts as breaks", async () => {
    const { page } = await open({ kind: "timed", track: QUALI_TRACK });
    const bar = page.getByRole("slider", { name: "Play the replay from minute" });
    const shown = await labels(page);
    expect(shown[0]).toBe("0′");
    for (const t of shown) expect(t).toMatch(/^\d+′$/);
    const breaks = await page.locator(".screen-cell.screen-break").evaluateAll((cs) => cs.map((c) => Number(c.dataset.n)));
    expect(breaks.length).toBe(3);
    // every break is labelled, and no other label lies within 4 minutes of one
    for (const b of breaks) expect(shown).toContain(b + "′");
    for (const t of shown.map((x) => Number(x.slice(0, -1)))) if (!breaks.includes(t)) for (const b of breaks) expect(Math.abs(t - b)).toBeGreaterThanOrEqual(4);
    await cell(page, 12).click();
    expect(await seeks(page)).toEqual([[12, "minute"]]);
    expect(await bar.getAttribute("aria-valuetext")).toBe("Going to 12′");
    await page.close();
  });
});

describe("the live bar", () => {
  it("is a progress bar, not a slider: the race's laps and where it is", async () => {
    const { page } = await open({ kind: "live", followed: "4" });
    const bar = page.getByRole("progressbar", { name: "Session progress" });
    expect(await bar.getAttribute("aria-valuetext")).toBe("Lap 71 of 71");
    expect(await page.locator(".screen-progress-text").textContent()).toBe("Lap 71 of 71");
    expect(await page.getByRole("slider").count()).toBe(0);
    await cell(page, 20).click();
    expect(await seeks(page)).toEqual([]);
    await page.close();
  });
});

describe("the tower head of a race", () => {
  it("reads the leader's lap of the total", async () => {
    const { page } = await open({ kind: "head" });
    expect(await page.locator(".tower-clock").textContent()).toBe("Lap 71 / 71");
    await page.close();
  });
});

describe("the tower's marks", () => {
  // a qualifying screen in Q2: P1–P11 through, P12 and P13 under the cut, P14 out in Q1
  const line = (pos, o = {}) => ({
    driver: String(pos), line: pos, position: pos, laps: 6, gap: "+0.3", interval: "+0.1",
    best: { value: "1:16.5" + pos, s: 76.5 + pos / 100 }, last: { value: "1:17.000" },
    sectors: [{ value: "25.1" }, { value: "26.2", pb: true }, { value: "25.0" }],
    tyre: { compound: "SOFT", laps: 1 }, part_bests: [77.2, null, null], ...o,
  });
  const session = { type: "Qualifying", name: "Qualifying", part: 2, entries: [20, 13, 10] };
  const lines = [...Array.from({ length: 13 }, (_, i) => line(i + 1)), line(14, { knocked_out: true })];
  async function tower(o) {
    const page = await context.newPage();
    const errors = watchErrors(page);
    await page.addInitScript({ content: "window.__import = (p) => import(p);" });
    await page.goto(src.url + "/__blank");
    await page.evaluate(async (o) => (await window.__import("/test/browser/tower-cases-page.tsx")).mount(o), o);
    await page.locator(".screen-tower").waitFor();
    return { page, errors: () => errors.filter((e) => !VITE_CLIENT.test(e)) };
  }

  it("drop-zone marks and the cut line, the GPS doubt mark without the hover card, a knocked-out car's hover, the tyre read-out", async () => {
    const { page, errors } = await tower({ screen: { session, lines }, doubt: ["3"] });
    const row = (car) => page.locator(`.screen-tower-row[data-car="${car}"]`);
    // the cars under the cut to Q3 are marked, and the line is drawn after P10
    expect(await page.getByRole("img", { name: "In the drop zone" }).count()).toBe(3);
    expect(await page.locator(".screen-tower-row.screen-cut").getAttribute("data-car")).toBe("10");
    // the doubt mark, labelled and titled; hovering it shows no card
    const doubt = row("3").getByRole("img", { name: "3's GPS is unreliable" });
    expect(await doubt.getAttribute("title")).toBe("GPS unreliable: this car's spot on the map may be off");
    await doubt.hover();
    await page.waitForTimeout(100);
    expect(await page.getByRole("tooltip").count()).toBe(0);
    // a knocked-out qualifier: dimmed, "Out in" and its best in that part
    expect(await row("14").getAttribute("class")).toContain("screen-out");
    await row("14").locator(".t-pos").hover();
    const card = page.getByRole("tooltip");
    await expect.poll(() => card.textContent()).toContain("Out in");
    expect(await card.textContent()).toContain("Best in Q1");
    // a tyre one lap old reads in the singular
    expect(await row("1").locator(".t-tyre").getAttribute("aria-label")).toBe("Soft, 1 lap old");
    // fixed heads outside races, drawn twice with the copy hidden
    expect(await page.locator(".screen-tower-head").first().locator(".th-gap").evaluate((e) => e.tagName)).toBe("SPAN");
    expect(await page.locator(".screen-tower-head").nth(1).getAttribute("aria-hidden")).toBe("true");
    // a click follows, again stops
    await row("5").click();
    const followed = () => page.evaluate(async () => (await window.__import("/test/browser/tower-cases-page.tsx")).followed);
    expect(await followed()).toBe("5");
    await row("5").click();
    expect(await followed()).toBe(null);
    expect(errors()).toEqual([]);
    await page.close();
  });

  it("an empty tower says why", async () => {
    const { page } = await tower({ screen: { session, lines: [] } });
    expect(await page.locator(".screen-tower-empty").textContent()).toBe("The running order shows once the feed names the drivers");
    await page.close();
  });
});
