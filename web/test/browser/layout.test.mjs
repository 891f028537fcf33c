// The built page's layout against the fake engine, as a user sees it: the Sessions screen's
// weekend picker across its pane, a board tile's head on one line at the default window
// (1440 × 900), and the cards tray beside the board with its previews in view at 1080 px.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";
import { settled, settledAll } from "./settle.mjs";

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

async function open(width, height, address) {
  const context = await newContext(browser, { viewport: { width, height } });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.goto(server.url + address);
  return { page, errors, close: () => context.close() };
}
const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;

describe("the built page's layout", () => {
  it("the Sessions screen's weekend picker spans its pane, its buttons on one line", async () => {
    const { page, errors, close } = await open(1440, 900, "/sessions");
    const picker = page.getByRole("navigation", { name: /the weekend and its sessions$/ });
    await picker.waitFor();
    const got = await settled(picker, (nav) => {
      const r = nav.getBoundingClientRect();
      const tops = [...nav.querySelectorAll("button")].map((b) => Math.round(b.getBoundingClientRect().top));
      return { width: r.width, pane: nav.parentElement.getBoundingClientRect().width, buttons: tops.length, lines: new Set(tops).size };
    });
    expect(got.buttons).toBeGreaterThan(2);
    expect(got.width).toBeGreaterThan(got.pane * 0.8);
    expect(got.lines).toBe(1);
    expect(errors).toEqual([]);
    await close();
  });

  it("at 1440 × 900 each tile's head keeps its title, controls and tools apart on one line", async () => {
    const { page, errors, close } = await open(1440, 900, "/replay/" + path);
    await page.locator(".board-tile-head").first().waitFor();
    await expect.poll(() => page.locator(".board-tile-head .board-seg").count()).toBeGreaterThan(0);
    const heads = await settledAll(page.locator(".board-tile-head"), (hs) =>
      hs.map((h) => {
        const box = h.getBoundingClientRect();
        const parts = [...h.children].map((c) => ({ what: c.tagName.toLowerCase() + (c.getAttribute("aria-label") ? " " + c.getAttribute("aria-label") : ""), ...c.getBoundingClientRect().toJSON() }));
        // every button drawn, with the part of it that shows
        const buttons = [...h.querySelectorAll("button")].map((b) => ({ what: b.textContent.trim(), ...b.getBoundingClientRect().toJSON() })).filter((b) => b.width > 0);
        return { title: h.querySelector("h3").textContent, box: box.toJSON(), parts, buttons };
      }),
    );
    expect(heads.length).toBeGreaterThan(1);
    for (const h of heads) {
      for (let i = 0; i < h.parts.length; i++)
        for (let j = i + 1; j < h.parts.length; j++) expect(overlap(h.parts[i], h.parts[j]), `${h.title}: ${h.parts[i].what} over ${h.parts[j].what}`).toBe(false);
      // nothing of the head spills out of it: its buttons stay within its height
      for (const b of h.buttons) if (b.right > h.box.left && b.left < h.box.right) expect(b.bottom - b.top, `${h.title}: "${b.what}"`).toBeLessThanOrEqual(h.box.height + 0.5);
    }
    expect(errors).toEqual([]);
    await close();
  });

  it("at 1080 px the cards tray stands beside the board, its previews in view", async () => {
    const { page, errors, close } = await open(1080, 800, "/replay/" + path);
    await page.locator(".board-tile-head").first().waitFor();
    await page.getByRole("button", { name: "Cards" }).click();
    const tray = page.locator(".board-tray");
    await tray.waitFor();
    const got = await settled(page, () => {
      const view = document.querySelector(".board-view").getBoundingClientRect();
      const t = document.querySelector(".board-tray").getBoundingClientRect();
      const face = document.querySelector(".board-tray .card-preview-face")?.getBoundingClientRect() ?? null;
      return { view: view.toJSON(), tray: t.toJSON(), face: face?.toJSON() ?? null, height: innerHeight };
    });
    expect(got.tray.left).toBeGreaterThanOrEqual(got.view.right - 0.5);
    expect(got.tray.top).toBeLessThan(got.view.bottom);
    expect(got.face).not.toBeNull();
    expect(got.face.width).toBeGreaterThan(100);
    expect(got.face.top).toBeLessThan(got.height);
    expect(got.face.left).toBeGreaterThanOrEqual(got.view.right - 0.5);
    expect(errors).toEqual([]);
    await close();
  });
});
