// A phone on the display gateway of the real `kvt-engine serve`, serving the built web/dist: it
// joins by a code the desktop asked for, takes the desktop's rename and identify, follows a
// reconnection, and is removed: its display.auth and the link's fall-back both answer -32004 and
// it forgets itself. Then the desktop's board replays a cached session and a paired phone shows
// it in step: the same order and clock as the desktop's run; the desktop's dialog gives it pages
// of its own, and its socket is cut and comes back with the same board, its pushes acknowledged.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { realFixtures } from "../real/engine.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { DIST, launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { startDisplays } from "./gateway.mjs";

const ENGINE = process.env.KVT_ENGINE;
const PHONE = {
  viewport: { width: 390, height: 844 },
  isMobile: true,
  hasTouch: true,
  userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36",
};

describe.skipIf(!ENGINE)("a phone on the real display gateway", () => {
  let scratch, eng, desk, browser;
  beforeAll(async () => {
    scratch = mkdtempSync(join(tmpdir(), "kvt-displays-flow-"));
    [eng, browser] = await Promise.all([startDisplays(scratch, "flow", DIST), launch()]);
    desk = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
  });
  afterAll(async () => {
    desk?.close?.();
    await browser?.close();
    await eng?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it("pairs by code, is renamed and identified, and once forgotten is refused and forgets itself", { timeout: 90000 }, async () => {
    const st = await desk.call("displays.status");
    expect(st).toMatchObject({ listening: true, page: true });
    const { pairing } = await desk.call("displays.pair");
    expect(pairing.code).toMatch(/^[A-Z0-9]{8}$/);

    const ctx = await newContext(browser, PHONE);
    ctx.setDefaultTimeout(15000);
    const phone = await ctx.newPage();
    const errors = watchErrors(phone);
    const sent = [];
    // each socket's first request and the engine's answer to it
    const opens = [];
    phone.on("websocket", (ws) => {
      const o = { method: null, id: null, answer: null };
      opens.push(o);
      ws.on("framesent", (f) => {
        sent.push(String(f.payload));
        const m = JSON.parse(String(f.payload));
        if (o.method === null) Object.assign(o, { method: m.method, id: m.id });
      });
      ws.on("framereceived", (f) => {
        const m = JSON.parse(String(f.payload));
        if (o.answer === null && o.id !== null && m.id === o.id) o.answer = m;
      });
    });
    await phone.goto(eng.url + "/display#pair=" + pairing.code.toLowerCase());
    expect(await phone.getByLabel("Code (Displays, on the computer)").inputValue()).toBe(pairing.code);
    expect(await phone.getByLabel("Name").inputValue()).toBe("Android phone");
    await phone.getByRole("button", { name: "Join" }).click();
    await phone.getByText("Connected to the computer").waitFor();
    const ident = JSON.parse(await phone.evaluate(() => localStorage.getItem("trelvane.display")));
    expect(ident).toMatchObject({ name: "Android phone" });
    expect(new URL(phone.url()).searchParams.get("link")).toBe(ident.link);

    // the desktop sees it online at its size, renames it and asks it to show its name
    await expect.poll(async () => (await desk.call("displays.status")).devices.map((d) => [d.name, d.online, d.screen?.w])).toEqual([["Android phone", true, 390]]);
    await desk.call("displays.edit", { id: ident.id, name: "Kitchen" });
    await phone.locator(".dv-name").getByText("Kitchen").waitFor();
    await desk.call("displays.identify", { id: ident.id });
    await phone.locator("[data-identify]").getByText("Kitchen").waitFor();

    // a reload opens straight in with the stored identity
    await phone.reload();
    await phone.getByText("Connected to the computer").waitFor();

    // forgotten: the socket closes, display.auth and display.link are refused, the phone forgets
    await desk.call("displays.forget", { id: ident.id });
    await phone.getByText("This screen was removed on the computer.").waitFor();
    expect(await phone.evaluate(() => localStorage.getItem("trelvane.display"))).toBeNull();
    // the last two sockets: display.auth, then the link's fall-back, both refused as removed
    await expect.poll(() => opens.slice(-2).map((o) => [o.method, o.answer?.error?.code])).toEqual([["display.auth", -32004], ["display.link", -32004]]);
    // the token went only inside display.auth
    expect(sent.filter((t) => t.includes(ident.token)).map((t) => JSON.parse(t).method).every((m) => m === "display.auth")).toBe(true);
    expect(await phone.locator("body").innerText()).not.toContain(ident.token);
    expect(errors.filter((e) => !/WebSocket|Failed to load resource/.test(e))).toEqual([]);
    await ctx.close();
  });
});

const fx = realFixtures();

describe.skipIf(!fx)("a phone mirroring the desktop's replay on the real engine", () => {
  let scratch, eng, desk, browser, src;
  beforeAll(async () => {
    scratch = mkdtempSync(join(tmpdir(), "kvt-displays-mirror-"));
    [eng, browser] = await Promise.all([startDisplays(scratch, "mirror", DIST, fx.engine, { root: fx.root, recordings: join(fx.dir, "recordings") }), launch()]);
    desk = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
    src = await sourceServer(async () => eng.ready, { deps: REACT_DEPS });
  });
  afterAll(async () => {
    desk?.close?.();
    await browser?.close();
    await src?.close();
    await eng?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it("shows the board of the desktop's replay with its order and clock", { timeout: 90000 }, async () => {
    const { pairing } = await desk.call("displays.pair");
    const phoneCtx = await newContext(browser, PHONE);
    phoneCtx.setDefaultTimeout(20000);
    // both stores open to inspection; the phone's sockets kept so that the test can cut one
    await phoneCtx.addInitScript({
      content:
        'localStorage.setItem("trelvane.probe", "1");' +
        "window.__sockets = []; const N = window.WebSocket;" +
        "window.WebSocket = class extends N { constructor(...a) { super(...a); window.__sockets.push(this); } };",
    });
    const phone = await phoneCtx.newPage();
    const phoneErrors = watchErrors(phone);
    // each display socket's pushes heard and acknowledgements sent, in order of opening
    const socks = [];
    phone.on("websocket", (ws) => {
      if (!ws.url().endsWith("/display/ws")) return;
      const k = { pushes: 0, acked: 0, firsts: [] };
      socks.push(k);
      ws.on("framereceived", (f) => {
        const m = JSON.parse(String(f.payload));
        if (typeof m.method === "string" && !("id" in m)) k.pushes++;
      });
      ws.on("framesent", (f) => {
        const m = JSON.parse(String(f.payload));
        if (m.method === "display.ack") k.acked = m.params.n;
        else if (k.firsts.length === 0) k.firsts.push(m.method);
      });
    });
    await phone.goto(eng.url + "/display#pair=" + pairing.code);
    await phone.getByRole("button", { name: "Join" }).click();
    await phone.getByText("Connected to the computer").waitFor();

    // the desktop's board replays the Mexico City Qualifying at its own speed
    const deskCtx = await newContext(browser);
    deskCtx.setDefaultTimeout(20000);
    await deskCtx.addInitScript({ content: 'localStorage.setItem("trelvane.probe", "1");' });
    const board = await deskCtx.newPage();
    const deskErrors = watchErrors(board);
    await board.addInitScript({ content: "window.__import = (p) => import(p);" });
    await board.goto(src.url + "/__blank");
    const path = fx.sessions.find((s) => s.slug === "mexico-2025-q").path.replace(/\/$/, "");
    await board.evaluate(async (p) => (await window.__import("/test/browser/screen-page.tsx")).mount({ route: "replay", path: p }), path);
    await board.locator(".screen-board-screen .screen-tower li[data-car]").first().waitFor();
    await phone.locator('.display-dv-tile[data-card="tower"] li[data-car]').first().waitFor();

    // in step: at some moment both towers list the same cars in the same order and show the
    // same session clock (both move, so a sample is taken until they agree)
    const sample = async (page, tower, clock) =>
      page.evaluate(([sel, at]) => {
        const cars = [...document.querySelectorAll(sel + " li[data-car]")].map((li) => li.getAttribute("data-car"));
        return { cars, clock: document.querySelector(at)?.textContent ?? null };
      }, [tower, clock]);
    let last;
    await expect
      .poll(async () => {
        const [d, p] = await Promise.all([sample(board, ".screen-board-screen .screen-tower", ".screen-board-screen .tower-clock"), sample(phone, '.display-dv-tile[data-card="tower"]', ".display-dv-bar .display-dv-lap")]);
        last = { d, p };
        return d.cars.length >= 10 && d.clock?.endsWith(" left") && d.cars.join() === p.cars.join() && d.clock === p.clock ? "in step" : JSON.stringify(last);
      }, { timeout: 45000, interval: 200 })
      .toBe("in step");
    expect(last.d.cars.length).toBeGreaterThanOrEqual(10);

    // in step with the desktop's clock: once the phone's store says it is in sync, its clock
    // stands near the desktop's at the same instant. Each page gives its clock with the browser's
    // own time of reading; the desktop is read before and after the phone and taken at the
    // phone's instant between the two. The 250 ms bound itself is checked on one simulated clock
    // (test/unit/display/clock.test.ts): here the real sockets' delays, which the clock estimate
    // cannot see, come on top, and on a loaded 2-core runner they reached 420 ms. A second off
    // is still a fault (a clock standing still, a pace not followed).
    const clockOf = (page) =>
      page.evaluate(() => {
        const s = window.__kvt;
        return s ? { t: s.timeNow, at: performance.timeOrigin + performance.now(), synced: s.synced, run: s.runId } : null;
      });
    const gaps = [];
    await expect
      .poll(async () => {
        const a = await clockOf(board);
        const p = await clockOf(phone);
        const b = await clockOf(board);
        if (!a || !p || !b || !p.synced || a.run !== b.run || !(b.at > a.at) || !Number.isFinite(p.t)) return gaps.length;
        const desk = a.t + ((b.t - a.t) * (p.at - a.at)) / (b.at - a.at);
        gaps.push(Math.round(p.t - desk));
        return gaps.length;
      }, { timeout: 30000, interval: 250 })
      .toBeGreaterThanOrEqual(8);
    console.log("phone − desktop, ms: " + gaps.join(", "));
    expect(gaps.every((g) => Math.abs(g) <= 1000), "phone − desktop, ms: " + gaps.join(", ")).toBe(true);
    const shots = process.env.KVT_SHOTS ?? scratch;
    await phone.screenshot({ path: join(shots, "phone-mirror-real.png") });

    // the desktop's Displays dialog takes the pill off the phone: it gets pages of its own
    const dialog = await deskCtx.newPage();
    await dialog.addInitScript({ content: "window.__import = (p) => import(p);" });
    await dialog.goto(src.url + "/__blank");
    await dialog.evaluate(async () => (await window.__import("/test/browser/dialog-page.tsx")).mount());
    await dialog.locator(".display-dx-rail-item", { hasText: "Android phone" }).click();
    const dots = () => phone.locator(".display-dv-dots button").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")).join("; "));
    expect(await dots()).toContain("The pill");
    await dialog.getByRole("button", { name: "Take The pill off" }).click();
    await expect.poll(dots).not.toContain("The pill");
    expect(await dots()).toMatch(/^Page 1: Timing tower; /);
    expect((await desk.call("displays.status")).devices[0]).toMatchObject({ shows: "own", own: { name: "Android phone's pages" } });
    await dialog.screenshot({ path: join(shots, "desktop-dialog-real.png") });

    // the phone's socket is cut: a new one signs in, the same board carries on (its pages are the
    // ones drawn before), and every push on the new socket is acknowledged
    const conn = Number(await phone.locator(".display-dv-pages").getAttribute("data-conn"));
    await phone.evaluate(() => (document.querySelector(".display-dv-pages").dataset.before = "1"));
    const before = socks.length;
    await phone.evaluate(() => window.__sockets.filter((w) => w.url.endsWith("/display/ws") && w.readyState === 1).forEach((w) => w.close()));
    await phone.locator(`.display-dv-pages[data-conn="${conn + 1}"]`).waitFor();
    expect(socks.length).toBe(before + 1);
    const fresh = socks.at(-1);
    expect(fresh.firsts).toEqual(["display.auth"]);
    expect(await phone.locator('.display-dv-pages[data-before="1"]').count()).toBe(1);
    await phone.locator('.display-dv-tile[data-card="tower"] li[data-car]').first().waitFor();
    await expect.poll(() => fresh.pushes).toBeGreaterThan(0);
    const heard = fresh.pushes;
    await expect.poll(() => fresh.acked).toBeGreaterThanOrEqual(heard);
    expect(fresh.acked).toBeLessThanOrEqual(fresh.pushes);
    await phone.screenshot({ path: join(shots, "phone-own-real.png") });
    expect(phoneErrors.filter((e) => !/WebSocket|Failed to load resource/.test(e))).toEqual([]);
    expect(deskErrors.filter((e) => !/\[vite\]|WebSocket/.test(e))).toEqual([]);
    await deskCtx.close();
    await phoneCtx.close();
  });
});
