// The shell wrappers in a plain browser, and the client's handling of bad frames through a real
// WebSocket: modules imported from the sources into one page.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { launch, openSourcePage } from "./harness.mjs";

let fake, session, src, context, page, errors;
beforeAll(async () => {
  let browser;
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  session = await openSourcePage(browser, async () => fake.ready);
  ({ src, context, page, errors } = session);
});
afterAll(async () => {
  await session?.close();
  await fake?.close();
});

describe("outside the shell", () => {
  it("appVersion is dev, onAppEvent is a no-op, revealFile and focusApp do nothing harmful", async () => {
    const got = await page.evaluate(async () => {
      const s = await window.__import("/src/shell/shell.ts");
      const heard = [];
      const stop = s.onAppEvent("settings", (p) => heard.push(p));
      window.dispatchEvent(new CustomEvent("trelvane:app-event", { detail: { event: "settings", payload: null } }));
      stop();
      await s.focusApp();
      await s.revealFile("/tmp/x.png");
      return { version: await s.appVersion(), heard, stopper: typeof stop };
    });
    expect(got).toEqual({ version: "dev", heard: [], stopper: "function" });
  });

  it("openExternal opens a new tab without an opener", async () => {
    const target = src.url + "/favicon.png";
    const [tab] = await Promise.all([
      context.waitForEvent("page"),
      page.evaluate(async (url) => (await window.__import("/src/shell/shell.ts")).openExternal(url), target),
    ]);
    await tab.waitForLoadState();
    expect(tab.url()).toBe(target);
    expect(await tab.evaluate(() => window.opener)).toBeNull();
    await tab.close();
  });
});

describe("the client through a real socket", () => {
  it("ignores bad frames and keeps answering", async () => {
    const result = page.evaluate(async () => {
      const { ServiceClient } = await window.__import("/src/service/client.ts");
      const svc = await ServiceClient.connect();
      await svc.call("subscribe", { events: ["drivers", "timing"] });
      window.__svc = svc;
      const heard = [];
      svc.on("drivers", (p) => heard.push(p));
      window.__heard = heard;
      return "ready";
    });
    expect(await result).toBe("ready");
    for (const frame of [
      "{not json",
      "[1,2]",
      JSON.stringify({ jsonrpc: "2.0", id: 4242, result: 1 }),
      JSON.stringify({ jsonrpc: "2.0", method: "drivers" }),
      JSON.stringify({ jsonrpc: "2.0", method: "timing.patch", params: { set: [[["x"], 1]], del: [] } }),
      JSON.stringify({ jsonrpc: "2.0", method: "drivers", params: { drivers: [{ tla: "VER" }] } }),
    ])
      fake.sendRaw(frame);
    const after = await page.evaluate(async () => {
      await new Promise((r) => setTimeout(r, 50));
      const hello = await window.__svc.call("hello");
      return { heard: window.__heard, service: hello.service };
    });
    expect(after).toEqual({ heard: [{ drivers: [{ tla: "VER" }] }], service: "kvt" });
    expect(errors).toEqual([]);
  });

  it("an error without a code rejects as a ServiceError", async () => {
    fake.override("live.status", () => {
      throw Object.assign(new Error("odd"), { code: undefined });
    });
    const e = await page.evaluate(async () => {
      try {
        await window.__svc.call("live.status");
      } catch (err) {
        return { name: err.name, message: err.message, code: err.code };
      }
    });
    expect(e).toEqual({ name: "ServiceError", message: "odd", code: -32000 });
  });
});

describe("a display device's client", () => {
  it("gives up on a gateway that never opens after 6 s, with can't reach and the host", async () => {
    // the page's clock stands still but for runFor
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(10_000);
    await page.goto(src.url + "/__blank");
    await page.evaluate(async () => {
      const { ServiceClient } = await window.__import("/src/service/client.ts");
      window.__display = ServiceClient.display("display.auth", { id: "d", token: "t" }).then(
        () => "opened",
        (e) => e.message,
      );
    });
    await expect.poll(() => src.held.size).toBeGreaterThan(0);
    await page.clock.runFor(5999);
    expect(await page.evaluate(() => Promise.race([window.__display, Promise.resolve("pending")]))).toBe("pending");
    await page.clock.runFor(1);
    expect(await page.evaluate(() => window.__display)).toBe("can't reach " + new URL(src.url).host);
  });
});
