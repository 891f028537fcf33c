// The pill docked in the board screen's bar of the built page, against the fake engine's replay
// of the Mexico City Qualifying, at the default window (1440 × 900) and at 1920 × 1080: whether
// it tells a moment or, under the pointer, the facts (wider than its place in the bar), the pill
// covers none of the bar's buttons, and its "⋯" button covers none of its own text.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";
import { settled } from "./settle.mjs";

let browser, fake, server, path;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  fake.state.auth = { signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 };
  path = fake.fixture.path;
  server = await distServer(async () => fake.ready);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await fake?.close();
});

// The pill's box, what of the bar it overlaps, and what of its own visible text its menu button
// overlaps (text boxes cut to the part of the pill that is drawn).
function measure() {
  const pill = document.querySelector("header.app-screen-bar .pill");
  if (!pill || pill.dataset.state === "gone") return null;
  const r = pill.getBoundingClientRect();
  const cut = (a, b) => ({ left: Math.max(a.left, b.left), right: Math.min(a.right, b.right), top: Math.max(a.top, b.top), bottom: Math.min(a.bottom, b.bottom) });
  const meets = (a, b) => { const c = cut(a, b); return c.right - c.left > 0.5 && c.bottom - c.top > 0.5; };
  const bar = document.querySelector("header.app-screen-bar");
  const controls = [...bar.querySelectorAll("button, a, [role=tab], [role=switch]")].filter((e) => !e.closest(".pill-dock") && e.getClientRects().length > 0);
  const covered = controls.filter((e) => meets(r, e.getBoundingClientRect())).map((e) => e.textContent.trim() || e.getAttribute("aria-label"));
  const menu = pill.querySelector(".pill-menu-button");
  const m = menu.getBoundingClientRect();
  const body = pill.querySelector(".pill-body");
  // what of the body is drawn: inside the pill, short of its clip
  const clip = getComputedStyle(body).clipPath;
  const inset = /inset\(0px (\d+(?:\.\d+)?)px/.exec(clip);
  const b = body.getBoundingClientRect();
  const drawn = cut(r, { ...b.toJSON(), right: b.right - (inset ? Number(inset[1]) : 0) });
  const under = [];
  const walk = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (n.textContent.trim() === "" || n.parentElement.closest(".pill-measure")) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const t of range.getClientRects()) {
      const seen = cut(t, drawn);
      if (seen.right - seen.left > 0.5 && meets(seen, m)) under.push(n.textContent.trim());
    }
  }
  return { state: pill.dataset.state, text: pill.textContent, width: r.width, dock: pill.closest(".pill-dock").getBoundingClientRect().width, covered, under };
}

describe("the docked pill in the board screen's bar", () => {
  it.each([[1920, 1080], [1440, 900]])("at %i × %i it covers no button of the bar, and its ⋯ none of its text", async (width, height) => {
    const context = await newContext(browser, { viewport: { width, height } });
    context.setDefaultTimeout(15000);
    const page = await context.newPage();
    const errors = watchErrors(page);
    await page.goto(server.url + "/replay/" + path);
    const pill = page.locator("header.app-screen-bar .pill");
    // the moments the replay tells, one click after another (the pointer then rests on the pill,
    // which opens on its facts)
    const seen = [];
    await expect.poll(async () => {
      // each state as drawn once it stands, not a box caught mid-change
      const got = await settled(page, measure, undefined, { timeout: 5000 });
      if (got && !seen.some((s) => s.text === got.text && s.state === got.state)) {
        seen.push(got);
        if (got.state === "event") await pill.click();
      }
      return seen.some((s) => s.state === "event") && seen.some((s) => s.state === "open" && s.width > s.dock);
    }, { timeout: 20000 }).toBe(true);
    for (const s of seen) {
      expect(s.covered, `"${s.text}" at ${width} px`).toEqual([]);
      expect(s.under, `"${s.text}" at ${width} px`).toEqual([]);
    }
    expect(errors).toEqual([]);
    await context.close();
  });
});
