// The status page in Chromium against the fake engine: "Connecting", then hello's service,
// protocol and schema version, or the connection's failure text; "/display" shows the display
// placeholder; text from the engine is shown as text, never run as markup.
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

const state = (page) => page.locator("main.status").getAttribute("data-state");

describe("the status page", () => {
  it("says Connecting until the engine answers, then what hello said", async () => {
    service = async () => fake.ready;
    let release;
    const gate = new Promise((r) => (release = r));
    await page.route("**/__service", async (route) => {
      await gate;
      await route.continue();
    });
    await page.goto(server.url + "/");
    await expect.poll(() => page.locator(".state").textContent()).toBe("Connecting");
    release();
    await page.getByText("schema_version").waitFor();
    await page.unrouteAll({ behavior: "wait" });
    const shown = await page.evaluate(() =>
      Object.fromEntries([...document.querySelectorAll("dd[data-key]")].map((d) => [d.dataset.key, d.textContent])),
    );
    expect(shown).toEqual({ service: "kvt", protocol: "1", schema_version: "2.5" });
  });

  // what "/__service" gives → the text the page shows
  const failures = [
    ["the endpoint's error", async () => Promise.reject(new Error("the service didn't start")), () => "the service didn't start"],
    ["a wrong token (401 before the socket opens)", async () => ({ ...fake.ready, token: "wrong" }), () => "can't reach " + fake.ready.url],
    ["an engine that is not there", async () => ({ ...fake.ready, url: "ws://127.0.0.1:9" }), () => "can't reach ws://127.0.0.1:9"],
  ];
  it.each(failures)("shows the failure text for %s", async (_n, answer, text) => {
    service = answer;
    await open("/");
    await expect.poll(() => state(page)).toBe("failed");
    expect(await page.locator(".state").textContent()).toBe(text());
    expect(errors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED|401|503/.test(e))).toEqual([]);
    service = async () => fake.ready;
  });

  it("shows when the engine closes the connection", async () => {
    service = async () => fake.ready;
    await open("/");
    await page.getByText("schema_version").waitFor();
    for (const c of fake.conns) c.ws.close();
    await expect.poll(() => page.locator(".state").textContent()).toBe("the service closed the connection");
  });

  it.each(["/display", "/display/", "/display/board"])("%s shows the display placeholder", async (path) => {
    await open(path);
    await expect.poll(() => state(page)).toBe("display");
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

  it("as a name the engine sends", async () => {
    service = async () => fake.ready;
    fake.override("hello", (ctx) => ({ ...ctx.fixture.answers.hello.result, service: PAYLOAD }));
    await open("/");
    await page.getByText("schema_version").waitFor();
    expect(await page.locator('dd[data-key="service"]').textContent()).toBe(PAYLOAD);
    await notRun();
    fake.override("hello", (ctx) => ctx.fixture.answers.hello.result);
  });

  it("as a message", async () => {
    service = async () => Promise.reject(new Error(PAYLOAD));
    await open("/");
    await expect.poll(() => state(page)).toBe("failed");
    expect(await page.locator(".state").textContent()).toBe(PAYLOAD);
    await notRun();
    service = async () => fake.ready;
  });
});
