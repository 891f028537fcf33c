// The application root's start in Chromium against the fake engine: "Connecting", then sign-in,
// or the connection's failure text alone; outside the shell a lost engine is tried again and the
// page reloads once it answers; "/display" shows the display app; text from the engine is
// shown as text, never run as markup.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";

let browser, fake, server, context, page, errors;
// What "/__service" answers next: a function returning the record, or throwing the text.
let service = async () => fake.ready;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  server = await distServer(() => service());
  context = await newContext(browser);
  page = await context.newPage();
  errors = watchErrors(page);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await fake?.close();
});

// One page for the whole file, loaded again for each case.
async function open(path = "/") {
  errors.length = 0;
  await page.goto(server.url + path);
  return { page, errors };
}

const phase = (page) => page.locator(".app").getAttribute("data-app");
const splash = (page) => page.locator(".app-splash-state").textContent();

describe("starting", () => {
  it("says Connecting until the engine answers, then asks for the sign-in", async () => {
    service = async () => fake.ready;
    let release;
    const gate = new Promise((r) => (release = r));
    await page.route("**/__service", async (route) => {
      await gate;
      await route.continue();
    });
    await page.goto(server.url + "/");
    await expect.poll(() => splash(page)).toBe("Connecting");
    expect(await phase(page)).toBe("connecting");
    release();
    await expect.poll(() => phase(page)).toBe("onboard");
    await page.unrouteAll({ behavior: "wait" });
    expect(await page.getByRole("button", { name: "Connect F1 TV" }).isVisible()).toBe(true);
  });

  // what "/__service" gives → the text the page shows
  const failures = [
    ["the endpoint's error", async () => Promise.reject(new Error("the service didn't start")), () => "the service didn't start"],
    ["a wrong token (401 before the socket opens)", async () => ({ ...fake.ready, token: "wrong" }), () => "can't reach " + fake.ready.url],
    ["an engine that is not there", async () => ({ ...fake.ready, url: "ws://127.0.0.1:9" }), () => "can't reach ws://127.0.0.1:9"],
  ];
  it.each(failures)("shows the failure text alone for %s", async (_n, answer, text) => {
    service = answer;
    await open("/");
    await expect.poll(() => phase(page)).toBe("failed");
    expect(await splash(page)).toBe(text());
    expect(await page.locator("button").count()).toBe(0);
    expect(errors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED|401|503/.test(e))).toEqual([]);
    service = async () => fake.ready;
  });

  it("outside the shell, a lost engine is tried again and the page reloads once it answers", async () => {
    service = async () => fake.ready;
    await open("/");
    await expect.poll(() => phase(page)).toBe("onboard");
    await page.evaluate(() => (window.__before = 1));
    // the engine is away for the first attempts
    let asked = 0;
    service = async () => {
      asked += 1;
      if (asked < 3) throw new Error("the service is restarting");
      return fake.ready;
    };
    for (const c of fake.conns) c.ws.close();
    await expect.poll(() => page.evaluate(() => window.__before ?? null), { timeout: 15000 }).toBeNull();
    await expect.poll(() => phase(page)).toBe("onboard");
    expect(asked).toBeGreaterThanOrEqual(3);
    service = async () => fake.ready;
  });

  it.each(["/display", "/display/", "/display/board"])("%s shows the display app's join screen", async (path) => {
    await open(path);
    await expect.poll(() => page.locator(".display-dv .display-dv-join").count()).toBe(1);
    expect(errors).toEqual([]);
  });
});

describe("text from the engine is text, never markup", () => {
  const PAYLOAD = '<img src=x onerror="window.__ran=(window.__ran||0)+1">';
  async function notRun() {
    await page.waitForTimeout(50);
    expect(await page.evaluate(() => window.__ran ?? 0)).toBe(0);
    expect(await page.locator("#root img").count()).toBe(0);
  }

  it("as a failure message", async () => {
    service = async () => Promise.reject(new Error(PAYLOAD));
    await open("/");
    await expect.poll(() => phase(page)).toBe("failed");
    expect(await splash(page)).toBe(PAYLOAD);
    await notRun();
    service = async () => fake.ready;
  });

  it("as a browser sign-in's failure", async () => {
    service = async () => fake.ready;
    await open("/");
    await page.getByRole("button", { name: "Connect F1 TV" }).click();
    await expect.poll(() => page.locator("[data-signin]").getAttribute("data-signin")).toBe("waiting");
    fake.emit("auth", { state: "failed", message: PAYLOAD, status: { signed_in: false, signing_in: false, chrome: true } });
    await expect.poll(() => page.locator(".app-onboard-reason").textContent()).toBe(PAYLOAD);
    await notRun();
    fake.state.auth.signing_in = false;
  });
});
