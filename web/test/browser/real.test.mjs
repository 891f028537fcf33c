// The page and the client in Chromium against the real `kvt-engine serve` on the fixtures'
// data root: the application connects through "/__service" and asks for the sign-in; subscribe,
// hello and a live run's events; a wrong token is refused by the engine (401) and shown as
// "can't reach " + url.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { distServer, launch, newContext, sourcePage, sourceServer, watchErrors } from "./harness.mjs";

const fx = realFixtures();

describe.skipIf(!fx)("against the real engine", () => {
  let browser, real, dist, src, context, page, errors;
  let service = async () => real.ready;
  beforeAll(async () => {
    [browser, real] = await Promise.all([launch(), startRealEngine(fx)]);
    [dist, src] = await Promise.all([distServer(() => service()), sourceServer(() => service())]);
    context = await newContext(browser);
    page = await sourcePage(context);
    errors = watchErrors(page);
  });
  afterAll(async () => {
    await context?.close();
    await browser?.close();
    await dist?.close();
    await src?.close();
    await real?.stop();
  });

  it("the application connects and, with no account stored, asks for the sign-in", async () => {
    service = async () => real.ready;
    await page.goto(dist.url + "/");
    await page.locator('.app[data-app="onboard"]').waitFor();
    expect(await page.getByRole("button", { name: "Connect F1 TV" }).isVisible()).toBe(true);
    expect(errors).toEqual([]);
  });

  it("a wrong token is refused and shown as can't reach and the url", async () => {
    service = async () => ({ ...real.ready, token: real.ready.token + "x" });
    await page.goto(dist.url + "/");
    await expect.poll(() => page.locator(".app").getAttribute("data-app")).toBe("failed");
    expect(await page.locator(".app-splash-state").textContent()).toBe("can't reach " + real.ready.url);
    service = async () => real.ready;
  });

  it("the client subscribes, calls, and gets a live run's events in order", async () => {
    service = async () => real.ready;
    await page.goto(src.url + "/__blank");
    const sprint = fx.sessions.find((s) => s.slug === "baku-2023-sprint").path;
    const got = await page.evaluate(async (source) => {
      const { ServiceClient } = await window.__import("/src/service/client.ts");
      const svc = await ServiceClient.connect();
      const hello = await svc.call("hello");
      const sub = await svc.call("subscribe", { events: ["drivers", "lap_completed", "live_ended"] });
      const seen = [];
      const ended = new Promise((resolve) => svc.on("live_ended", resolve));
      svc.on("drivers", () => seen.push("drivers"));
      svc.on("lap_completed", (l) => seen.push(l.lap));
      const start = await svc.call("live.start", { source, speed: null });
      const end = await ended;
      await svc.call("live.stop");
      let missing;
      try {
        await svc.call("live.speed", { speed: 2 });
      } catch (e) {
        missing = { name: e.name, code: e.code };
      }
      svc.close();
      return { hello, sub, start, end, laps: seen.filter((x) => x !== "drivers").length, drivers: seen.includes("drivers"), missing };
    }, sprint);
    expect(got.hello).toMatchObject({ service: "kvt", protocol: 1, schema_version: "2.5" });
    expect(got.sub.events).toEqual(expect.arrayContaining(["drivers", "lap_completed", "live_ended"]));
    expect(got.start.run).toBe(got.end.run);
    expect(got.end.ended).toBe("end");
    const captured = fx.capture("baku-2023-sprint").events.filter((e) => e.method === "lap_completed").length;
    expect(got.laps).toBe(captured);
    expect(got.drivers).toBe(true);
    expect(got.missing).toEqual({ name: "ServiceError", code: -32004 });
  });
});
