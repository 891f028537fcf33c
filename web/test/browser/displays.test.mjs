// The Displays dialog and the display web app in Chromium on the fake gateway: the desktop turns
// displays on and shows the code and its QR picture (decoded by zbarimg); a phone opens the
// decoded address, joins, and shows the board of the desktop's replay; the dialog changes its
// pages; its connection is cut and comes back; the computer removes it. Then the join screen's
// bad input and a TV-sized idle screen.
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { settled } from "./settle.mjs";

const PHONE = {
  viewport: { width: 390, height: 844 },
  isMobile: true,
  hasTouch: true,
  // one device pixel a CSS pixel: at 2 the map's page, drawn by SwiftShader on a loaded runner,
  // kept the phone's renderer from taking a click for over 10 s
  deviceScaleFactor: 1,
  userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
};
const TABLET = {
  viewport: { width: 1366, height: 1024 },
  isMobile: true,
  hasTouch: true,
  userAgent: "Mozilla/5.0 (Linux; Android 14; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36",
};
const CIRCUIT = JSON.parse(readFileSync(join(import.meta.dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));
const NAME = 'Den <b class="mark">TV</b> & <img src=x>';
const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;

let browser, fake, src, desk, scratch, PATH;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  PATH = fake.fixture.path.replace(/\/$/, "");
  fake.override("track", () => structuredClone(CIRCUIT));
  // the desktop's replay plays the captured events and then stays running, as a replay does
  // while the feed is quiet
  fake.state.timelines = { [PATH]: fake.fixture.events.filter((e) => e.method !== "live_ended") };
  src = await sourceServer(async () => fake.ready, { deps: REACT_DEPS, gateway: Number(new URL(fake.httpUrl).port) });
  fake.state.displays = { enabled: false, devices: [], pairing: null, board: null, view: {}, owner: null, address: src.url + "/display", page: true, lan: true };
  desk = await newContext(browser);
  desk.setDefaultTimeout(10000);
  scratch = mkdtempSync(join(tmpdir(), "trelvane-displays-"));
});
afterAll(async () => {
  await desk?.close();
  await browser?.close();
  await src?.close();
  await fake?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function modulePage(context, module, arg) {
  const page = await context.newPage();
  const errors = watchErrors(page);
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  await page.goto(src.url + "/__blank");
  await page.evaluate(async ([m, a]) => (await window.__import(m)).mount(a), [module, arg]);
  return { page, errors: () => errors.filter((e) => !VITE_CLIENT.test(e)) };
}

async function decode(png) {
  const file = join(scratch, "qr-" + Date.now() + ".png");
  writeFileSync(file, png);
  const { stdout } = await promisify(execFile)("zbarimg", ["--raw", "-q", file]);
  return stdout.trim();
}

describe("a phone paired from the Displays dialog", () => {
  // (two pages, a phone and its map drawn by SwiftShader: over 120 s on 2 loaded cores)
  it("joins by the QR code's address, mirrors the replay, takes the dialog's pages, survives a cut and is removed", { timeout: 240000 }, async () => {
    const dialog = await modulePage(desk, "/test/browser/dialog-page.tsx");
    const d = dialog.page;
    await d.getByText("The board on your phone, tablet or TV").waitFor();
    await d.getByRole("button", { name: "Turn on" }).click();
    await d.getByText("No screens yet").waitFor();
    // remote access is there but not ready: Anywhere has no address yet and shows the panel
    await d.getByText("Where the screen is").waitFor();
    await d.getByText("Screens on any network").waitFor();
    expect(await d.locator(".display-dx-qr svg").count()).toBe(0);
    await d.getByLabel("This Wi-Fi").check();
    expect(await d.evaluate(() => localStorage.getItem("dx-where"))).toBe("wifi");
    const code = (await d.locator(".display-dx-code").textContent()).trim();
    expect(code).toMatch(/^[A-Z0-9]{8}$/);
    await expect.poll(() => d.locator(".dx-left").textContent()).toMatch(/^(10:00|9:5\d)$/);
    const qr = d.locator(".display-dx-qr svg");
    const address = await decode(await qr.screenshot());
    expect(address).toBe(src.url + "/display#pair=" + code);

    const phoneCtx = await newContext(browser, PHONE);
    phoneCtx.setDefaultTimeout(10000);
    const phone = await phoneCtx.newPage();
    const phoneLog = [];
    phone.on("console", (m) => phoneLog.push(m.text()));
    // the first load through the dev server transforms the whole app
    await phone.goto(address, { timeout: 30000 });
    await phone.getByText("Show Trelvane on this screen").waitFor();
    expect(await phone.getByLabel("Code (Displays, on the computer)").inputValue()).toBe(code);
    expect(await phone.getByLabel("Name").inputValue()).toBe("iPhone");
    expect(phone.url()).not.toContain("#pair=");
    // a name typed on the device reaches the desktop as text only
    await phone.getByLabel("Name").fill(NAME);
    await phone.getByRole("button", { name: "Join" }).click();
    await phone.locator("[data-idle]").waitFor();
    await phone.getByText("Connected to the computer").waitFor();
    const ident = JSON.parse(await phone.evaluate(() => localStorage.getItem("trelvane.display")));
    expect(Object.keys(ident).sort()).toEqual(["id", "link", "name", "token"]);
    expect(new URL(phone.url()).searchParams.get("link")).toBe(ident.link);
    expect(await phone.locator('link[rel="manifest"]').getAttribute("href")).toBe("/display/manifest.webmanifest?link=" + ident.link);
    expect(await phone.evaluate(() => document.documentElement.classList.contains("display-mode"))).toBe(true);

    // the dialog lists it, selected, connected at its size
    await d.locator(".display-dx-rail-item", { hasText: NAME }).getByText("Connected").waitFor();
    await d.getByText("Connected · 390 × 844").waitFor();
    expect(await d.locator(".display-dx-rail-item .dx-name").textContent()).toBe(NAME);
    expect(await d.locator(".display-dx-dialog b.screen-mark, .display-dx-dialog img").count()).toBe(0);

    // the desktop replays the session: the phone shows its board, mirroring (its store open to
    // the test)
    await phone.evaluate(() => localStorage.setItem("trelvane.probe", "1"));
    const board = await modulePage(desk, "/test/browser/screen-page.tsx", { route: "replay", path: PATH });
    await board.page.locator(".screen-board-screen").waitFor();
    // The replay's first timing screens have no lines (an empty tower) and may reach the phone
    // after the run's drivers did, taking away rows it had drawn: its tower is settled once the
    // desktop's run has sent everything and the phone has taken every push sent until then.
    const deskRun = () => [...fake.conns].find((c) => c.kind === "desktop" && c.run)?.run;
    await expect.poll(() => deskRun()?.at ?? -1).toBe(fake.state.timelines[PATH].length);
    const phoneSock = [...fake.conns].find((c) => c.kind === "display" && c.device && !c.device.removed);
    const replayed = phoneSock.pushed;
    await expect.poll(() => phoneSock.acked ?? 0).toBeGreaterThanOrEqual(replayed);
    await phone.locator('.display-dv-tile[data-card="tower"] li[data-car]').first().waitFor();
    expect(await phone.locator(".display-dv-page").count()).toBeGreaterThan(1);
    // one card a page on a phone: the page dots name each page's card
    expect(await phone.locator(".display-dv-dots button").first().getAttribute("aria-label")).toBe("Page 1: Timing tower");
    // the keys page through; the page shown is kept for the session once scrolling settles
    await phone.keyboard.press("ArrowRight");
    await expect.poll(() => phone.locator(".display-dv-dots button").nth(1).getAttribute("aria-current")).toBe("true");
    await expect.poll(() => phone.evaluate(() => sessionStorage.getItem("trelvane.display.page"))).toBe("1");
    // the tower's page, beside the one shown, is drawn but does no work: a name changed in the
    // phone's store reaches its tower only once the tower's page is shown again
    const named = structuredClone(fake.fixture.events.find((e) => e.method === "drivers").params);
    named.drivers[0].tla = "ZZZ";
    named.run = [...fake.conns].find((c) => c.kind === "desktop" && c.run)?.run.id;
    fake.emit("drivers", named, { to: [...fake.conns].find((c) => c.kind === "display" && c.device && !c.device.removed) });
    await expect.poll(() => phone.evaluate((d) => window.__kvt?.drivers.get(d)?.tla, named.drivers[0].driver)).toBe("ZZZ");
    // two frames: the store's notice (sent in a frame) has been heard by every view that hears it
    await phone.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await phone.locator('.display-dv-tile[data-card="tower"] li[data-car]').count()).toBeGreaterThan(0);
    expect(await phone.locator('.display-dv-tile[data-card="tower"]').textContent()).not.toContain("ZZZ");
    await phone.keyboard.press("PageUp");
    await expect.poll(() => phone.evaluate(() => sessionStorage.getItem("trelvane.display.page"))).toBe("0");
    await expect.poll(() => phone.locator('.display-dv-tile[data-card="tower"]').textContent()).toContain("ZZZ");
    // screenshots of both, kept where KVT_SHOTS says
    const shots = process.env.KVT_SHOTS ?? scratch;
    await phone.screenshot({ path: join(shots, "phone-board.png") });
    await d.screenshot({ path: join(shots, "desktop-dialog.png") });
    // the map card draws the session's circuit, asked of the gateway by the device
    const labels = await phone.locator(".display-dv-dots button").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
    const mapAt = labels.findIndex((l) => /[:,] Track map(,|$)/.test(l));
    expect(mapAt).toBeGreaterThan(0);
    await phone.locator(".display-dv-dots button").nth(mapAt).click();
    await phone.locator('.display-dv-tile[data-card="map"] .map-card canvas').waitFor({ state: "attached" });
    expect(fake.requests.some((r) => r.kind === "display" && r.method === "track" && r.params.path === PATH)).toBe(true);
    await phone.screenshot({ path: join(shots, "phone-map.png") });
    // the map's view fills its card
    const fill = await settled(phone, () => [".display-dv-map", ".map-view canvas"].map((q) => Math.round(document.querySelector(q).getBoundingClientRect().height)));
    expect(Math.abs(fill[0] - fill[1])).toBeLessThanOrEqual(2);
    // while its map page is drawn (SwiftShader) a loaded runner's phone takes seconds to answer
    await phone.locator(".display-dv-dots button").first().click({ timeout: 30000 });

    // the dialog takes the tower off: the phone gets pages of its own without it
    await d.getByRole("button", { name: "Take Timing tower off" }).click();
    await expect.poll(() => phone.locator('.display-dv-tile[data-card="tower"]').count()).toBe(0);
    await d.getByRole("radio", { name: "Its own pages" }).isChecked();
    expect(fake.requests.filter((r) => r.method === "displays.edit").at(-1).params).toMatchObject({ shows: "own", own: { name: NAME + "'s pages" } });

    // the connection is cut: the phone comes back with its board and acknowledges what it gets
    const before = fake.requests.filter((r) => r.kind === "display" && r.method === "display.auth").length;
    const acks = fake.acks.length;
    const conn = Number(await phone.locator(".display-dv-pages").getAttribute("data-conn"));
    const map = await phone.locator('.display-dv-tile[data-card="map"] canvas').elementHandle();
    for (const s of [...src.held]) s.destroy();
    await expect.poll(() => fake.requests.filter((r) => r.kind === "display" && r.method === "display.auth").length).toBeGreaterThan(before);
    // the same board carries on over the new connection: its map is the one drawn before
    await phone.locator(`.display-dv-pages[data-conn="${conn + 1}"]`).waitFor();
    await phone.locator(".display-dv-tile").first().waitFor();
    expect(await map.evaluate((c) => c.isConnected)).toBe(true);
    await expect.poll(() => fake.acks.length).toBeGreaterThan(acks);
    // the new socket's pushes are counted from 1 again, and the device acknowledges them all
    const sock = () => [...fake.conns].find((c) => c.kind === "display" && c.device && !c.device.removed);
    const fresh = sock();
    await expect.poll(() => fresh.pushed).toBeGreaterThan(0);
    const sent = fresh.pushed;
    await expect.poll(() => fresh.acked ?? 0).toBeGreaterThanOrEqual(sent);
    expect(fresh.acked).toBeLessThanOrEqual(fresh.pushed);

    // a pushed layout with an invalid setup: the default pages, nothing broken
    fake.emit("display.layout", { shows: "own", setup: { board: "nope", opts: 5 }, per: 9, name: 3 }, { to: sock() });
    await expect.poll(() => phone.locator(".display-dv-dots button").first().getAttribute("aria-label")).toBe("Page 1: Timing tower");
    expect(await phone.locator(".display-dv-dots button").nth(1).getAttribute("aria-label")).toBe("Page 2: The pill, Track map");

    // removed on the computer: the phone forgets itself and says so
    await d.locator(".display-dx-screen-head").getByRole("button", { name: "Remove" }).click();
    await d.getByText("Remove it? It will need a new code.").waitFor();
    await d.locator(".dx-confirm").getByRole("button", { name: "Remove" }).click();
    await phone.getByText("This screen was removed on the computer.").waitFor();
    expect(await phone.evaluate(() => localStorage.getItem("trelvane.display"))).toBeNull();
    expect(phone.url()).not.toContain("link=");
    // the token was never shown nor logged
    expect(await phone.locator("body").innerText()).not.toContain(ident.token);
    expect(phoneLog.join("\n")).not.toContain(ident.token);
    expect(dialog.errors()).toEqual([]);
    await phoneCtx.close();
  });
});

describe("the pairing picture, rasterised in Chromium", () => {
  const long = "https://a-rather-long-tailnet-machine-name.tail0123ab.ts.net:8443/display?from=desk&x=" + "y".repeat(20) + "#pair=K7QX2MPA";
  it.each([
    ["a short code link", "http://10.0.0.2:7272/display#pair=ABCDEFGH"],
    ["a local name", "http://trelvane-desk.local:7272/display#pair=K7QX2MPA"],
    ["a 120-character address", long.slice(0, 106) + "#pair=K7QX2MPA"],
  ])("%s decodes to itself", async (_t, text) => {
    expect(text.length).toBeLessThanOrEqual(120);
    const { page } = await modulePage(desk, "/test/browser/qr-page.ts", text);
    expect(await decode(await page.locator("#qr svg").screenshot())).toBe(text);
    await page.close();
  });
});

describe("the device tower in its card", () => {
  it.each([
    ["a phone's card: one column", { w: 382, h: 762, cars: 20, drivers: 20 }, 1],
    ["a tablet's quarter: two columns, a head over each", { w: 683, h: 470, cars: 20, drivers: 20 }, 2],
    ["more cars than the card was cut for: longer columns, none off the side", { w: 683, h: 470, cars: 22, drivers: 20 }, 2],
  ])("%s", async (_t, card, cols) => {
    const { page, errors } = await modulePage(desk, "/test/browser/tower-page.tsx", card);
    const got = await settled(page, () => {
      const rows = [...document.querySelectorAll("#card li[data-car]")].map((li) => li.getBoundingClientRect());
      const heads = [...document.querySelectorAll("#card .screen-tower-head")].filter((h) => h.getBoundingClientRect().height > 0);
      return {
        lefts: [...new Set(rows.map((r) => Math.round(r.left)))].length,
        heights: [...new Set(rows.map((r) => Math.round(r.height)))],
        bottom: Math.max(...rows.map((r) => r.bottom)),
        right: Math.max(...rows.map((r) => r.right)),
        heads: heads.length,
        overlap: heads.length === 2 && heads[0].getBoundingClientRect().right > heads[1].getBoundingClientRect().left,
      };
    });
    expect(got).toMatchObject({ lefts: cols, heads: cols, overlap: false });
    // rows all of one height, at least 18 px, every one inside the card
    expect(got.heights.length).toBe(1);
    expect(got.heights[0]).toBeGreaterThanOrEqual(18);
    expect(got.right).toBeLessThanOrEqual(card.w);
    if (card.cars === card.drivers) expect(got.bottom).toBeLessThanOrEqual(card.h);
    expect(errors()).toEqual([]);
    await page.close();
  });
});

describe("the device alone", () => {
  it("a typed code keeps letters and digits, at most 8; a 3-character hash is ignored; a tablet's default name", async () => {
    const ctx = await newContext(browser, TABLET);
    const page = await ctx.newPage();
    await page.goto(src.url + "/display#pair=abc");
    const field = page.getByLabel("Code (Displays, on the computer)");
    expect(await field.inputValue()).toBe("");
    expect(await page.getByLabel("Name").inputValue()).toBe("Android tablet");
    await field.fill("ab-c d!e1234567");
    expect(await field.inputValue()).toBe("ABCDE123");
    // an 8-character code that isn't on offer: the engine's reason, the code kept
    await page.getByRole("button", { name: "Join" }).click();
    await page.getByRole("alert").getByText("that code isn't on offer: open Displays on the desktop for a new one").waitFor();
    expect(await field.inputValue()).toBe("ABCDE123");
    await ctx.close();
  });
});
