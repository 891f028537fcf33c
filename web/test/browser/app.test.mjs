// The application shell in Chromium against the fake engine: the way from connecting through the
// paste sign-in and the first download to the screens; every sign-in state; the first download's
// texts; the download chip, the expiry notice and the reconnect form; routes and history; the
// tooltip layer and the hints; the shell's commands and app events through a stand-in bridge.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";

const CHINA = "2026/2026-03-15_Chinese_Grand_Prix";
const RACE = CHINA + "/2026-03-15_Race";
const COOKIE = "eyJhbGciOiJSUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2lnbmF0dXJlLXNlY3JldC14eXo";
const NOT_IN = { signed_in: false, signing_in: false, chrome: true };
const SIGNED = { signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 };

let browser, fake, server, context, page, errors;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  server = await distServer(async () => fake.ready);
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

const overridden = new Set();
function override(method, fn) {
  overridden.add(method);
  fake.override(method, fn);
}
beforeEach(async () => {
  // The last case's page lets go first: a request it still had on the way (a case that failed
  // or timed out mid-flow) would otherwise land after the reset, in the next case's state.
  for (const c of browser.contexts()) if (c !== context) await c.close();
  await page.goto("about:blank");
  await expect.poll(() => [...fake.conns].some((c) => c.kind === "desktop")).toBe(false);
  for (const m of overridden) fake.override(m, null);
  overridden.clear();
  for (const f of ["pullTimers", "authTimers"]) for (const t of fake.state[f] ?? []) clearTimeout(t);
  for (const k of Object.keys(fake.state)) delete fake.state[k];
  fake.requests.length = 0;
  // the archive's calendar as it stood after the Chinese Grand Prix
  fake.state.calendarUntil = "2026-03-16T00:00:00";
  errors.length = 0;
});

// A fresh load of `path` with empty storage (or the given keys).
async function open(path = "/", stored = {}) {
  await page.goto(server.url + "/display");
  await page.evaluate((s) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, stored);
  await page.goto(server.url + path);
}
const phase = () => page.locator(".app").getAttribute("data-app");
const signin = () => page.locator("[data-signin]").first().getAttribute("data-signin");
const text = (sel) => page.locator(sel).first().textContent();
const button = (name) => page.getByRole("button", { name, exact: true });
const signedIn = () => (fake.state.auth = { ...SIGNED });

describe("the way in", () => {
  it("connecting, the pasted cookie, the first download of the last meeting, then its recap", async () => {
    fake.state.pull = { manual: true };
    await open("/");
    await expect.poll(phase).toBe("onboard");
    expect(await text(".app-onboard-lead")).toBe("Live timing and telemetry from the F1 feed.");
    expect(await text(".app-onboard-foot")).toBe("Your password goes to F1, never to Trelvane. For personal use, under F1 TV's terms.");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Connect F1 TV");
    // from welcome the paste form is reached through a failed or missing browser
    override("auth.chrome", () => {
      throw Object.assign(new Error("Chrome isn't installed"), { code: -32000 });
    });
    await button("Connect F1 TV").click();
    await expect.poll(signin).toBe("nochrome");
    await button("Paste a cookie instead").click();
    await expect.poll(signin).toBe("paste");
    const field = page.getByLabel("login-session");
    expect(await field.getAttribute("type")).toBe("password");
    expect(await field.getAttribute("autocomplete")).toBe("off");
    expect(await field.getAttribute("spellcheck")).toBe("false");
    expect(await button("Connect").isDisabled()).toBe(true);
    await field.fill("  " + COOKIE + "\n");
    await button("Connect").click();
    await expect.poll(phase).toBe("first");
    expect(fake.requests.find((r) => r.method === "auth.signin").params).toEqual({ cookie: COOKIE });

    // the calendar's last session and its meeting
    await page.locator('[data-first="pick"]').waitFor();
    expect(await text(".app-first h1")).toBe("Chinese Grand Prix");
    expect(await text(".app-first-sub")).toBe("Download a session to analyse");
    const offered = await page.locator(".app-first-sessions button").evaluateAll((bs) => bs.map((b) => [b.querySelector(".first-name").textContent, b.querySelector(".app-first-date").textContent]));
    expect(offered).toEqual([
      ["Practice 1", "Fri 13 Mar"],
      ["Sprint Qualifying", "Fri 13 Mar"],
      ["Sprint", "Sat 14 Mar"],
      ["Qualifying", "Sat 14 Mar"],
      ["Race", "Sun 15 Mar"],
    ]);
    await page.locator(`.app-first-sessions button[data-path="${RACE}"]`).click();
    await page.locator('[data-first="downloading"]').waitFor();
    expect([await text(".app-first h1"), await text(".app-first-sub")]).toEqual(["Chinese Grand Prix", "Race"]);
    const line = () => page.locator(".app-first-line").textContent();
    const bar = () => page.locator(".app-first-bar").getAttribute("aria-valuenow");
    // the page shows the download before its cache.pull reaches the engine: step only once it has
    await expect.poll(() => fake.requests.some((r) => r.method === "cache.pull" && r.params.path === RACE)).toBe(true);
    // each step waits for the line to move on from the one before, the first from the line
    // shown before the engine has reported anything
    const seen = [[await line(), await bar()]];
    for (let i = 0; i < 4; i++) {
      fake.state.pullStep();
      await expect.poll(async () => (await line()) !== seen.at(-1)[0]).toBe(true);
      seen.push([await line(), await bar()]);
    }
    expect(seen).toEqual([
      ["Downloading the timing", "0"],
      ["Downloading the timing 0 / 18 · 0 MB", "0"],
      ["Downloading the timing 9 / 18 · 412 MB", "0.5"],
      ["Downloading the timing 18 / 18 · 1.3 GB", "1"],
      ["Working out the metrics", "1"],
    ]);
    expect(await page.locator(".app-first-bar.app-pulse").count()).toBe(1);
    fake.state.pullStep();
    await expect.poll(phase).toBe("in");
    expect(new URL(page.url()).pathname).toBe("/recap/" + RACE);
    await page.locator('[data-screen="recap"]').waitFor();
    expect(fake.requests.some((r) => r.method === "sessions" && r.params.year === 2026)).toBe(true);
    // the cookie stayed nowhere
    const kept = await page.evaluate((c) => {
      const inputs = [...document.querySelectorAll("input")].map((i) => i.value);
      const stores = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => k + "=" + s.getItem(k)));
      return [location.href, document.cookie, document.documentElement.outerHTML, ...inputs, ...stores].filter((t) => t.includes(c.slice(0, 20)));
    }, COOKIE);
    expect(kept).toEqual([]);
    expect(errors.filter((e) => e.includes(COOKIE.slice(0, 20)))).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("Not now ends the first download at home", async () => {
    signedIn();
    await open("/");
    await page.locator('[data-first="pick"]').waitFor();
    await button("Not now").click();
    await expect.poll(phase).toBe("in");
    expect(await page.locator(".app").getAttribute("data-route")).toBe("home");
    expect(new URL(page.url()).pathname).toBe("/");
    await page.locator('[data-screen="home"]').waitFor();
  });

  it("an empty calendar is named by its year", async () => {
    signedIn();
    fake.state.calendarUntil = "2026-01-01T00:00:00";
    await open("/");
    await page.locator('[data-first="pick"]').waitFor();
    expect([await text(".app-first h1"), await text(".app-first-sub"), await page.locator(".app-first-sessions button").count()]).toEqual(["2026", "Nothing run yet", 0]);
  });

  it("a calendar error offers Try again, which reads it again", async () => {
    signedIn();
    fake.state.calendarError = "the archive's index answered 503";
    await open("/");
    await page.locator('[data-first="failed"]').waitFor();
    expect(await text(".app-first-error")).toBe("Couldn't read the 2026 calendar");
    expect(await text(".app-first-line")).toBe("The archive's index answered 503.");
    delete fake.state.calendarError;
    await button("Try again").click();
    await page.locator('[data-first="pick"]').waitFor();
  });

  it("a session F1 has not written yet waits; a failed one says why and tries again", async () => {
    signedIn();
    fake.state.pull = { steps: [], end: "waiting" };
    await open("/");
    await page.locator(`.app-first-sessions button[data-path="${RACE}"]`).click();
    await expect.poll(() => text(".first-state")).toBe("Not in F1's archive yet");
    expect(await page.getByText("It downloads once F1 has written it").count()).toBe(1);
    expect(await button("Not now").count()).toBe(1);

    fake.state.queue.waiting = [];
    fake.state.pull = { steps: [], end: "failed", error: "the archive answered 500 for TimingData" };
    await open("/");
    await page.locator(`.app-first-sessions button[data-path="${RACE}"]`).click();
    await expect.poll(() => text(".first-state")).toBe("Couldn't download it");
    expect(await text(".app-first-error")).toBe("The archive answered 500 for TimingData.");
    fake.state.pull = { steps: [], end: "listed" };
    const pulls = fake.requests.filter((r) => r.method === "cache.pull").length;
    await button("Try again").click();
    await expect.poll(phase).toBe("in");
    expect(fake.requests.filter((r) => r.method === "cache.pull").length).toBe(pulls + 1);
  });

  it("a growing recording skips the first download; /live goes straight in", async () => {
    signedIn();
    fake.state.recordings = [{ file: "live-2026.jsonl", growing: true, name: "Race", meeting: "Chinese Grand Prix", session: "Race", over: false }];
    await open("/");
    await expect.poll(phase).toBe("in");
    delete fake.state.recordings;
    await open("/live");
    await expect.poll(phase).toBe("in");
    await page.locator('[data-screen="live"]').waitFor();
  });
});

describe("a finished recording", () => {
  it("the live screen offers it again from its start: a replay of the file, from the start, at the replay's speed", async () => {
    signedIn();
    const file = "/data/recordings/live-2026-03-15.jsonl";
    fake.state.recordings = [{ file, growing: false, name: "Race", meeting: "Chinese Grand Prix", session: "Race", over: true }];
    fake.state.timelines = { [file]: fake.fixture.events.slice(0, 40) };
    await open("/live");
    await page.locator('[data-screen="live"]').waitFor();
    await button("Replay from the start").click();
    await page.locator('[data-screen="replay"]').waitFor();
    expect(decodeURIComponent(new URL(page.url()).pathname)).toBe("/replay/" + file);
    await expect.poll(() => fake.requests.filter((r) => r.method === "live.start").at(-1)?.params).toEqual({ source: file, speed: 5 });
    expect(await page.locator(".screen-board-name").textContent()).toContain("Chinese Race");
    // the recording is no session to come back to
    expect(await page.evaluate(() => localStorage.getItem("trelvane.lastSession"))).not.toBe(file);
    expect(await button("Recap").count()).toBe(0);
    delete fake.state.recordings;
    delete fake.state.timelines;
  });
});

describe("an engine restart in the shell", () => {
  it("the page says so and the replay goes on where it stood at its speed; after a second exit it says the service stopped", async () => {
    signedIn();
    const mex = fake.fixture.path.replace(/\/$/, "");
    // the shell as the page sees it: service_ready, and app events fired from here
    const shellPage = await context.newPage();
    await shellPage.addInitScript((ready) => {
      const w = window;
      w.__shell = { failed: null, handlers: {} };
      w.__TRELVANE__ = {
        invoke: async (name) => {
          if (name !== "service_ready") return null;
          if (w.__shell.failed) throw w.__shell.failed;
          return ready;
        },
        listen: async (event, handler) => {
          w.__shell.handlers[event] = handler;
          return async () => {};
        },
      };
    }, fake.ready);
    try {
      await shellPage.goto(server.url + "/replay/" + mex);
      await shellPage.locator('[data-screen="replay"]').waitFor();
      await expect.poll(() => shellPage.locator("button.play").getAttribute("aria-label")).toBe("Pause");
      await shellPage.getByRole("button", { name: "Replay speed 5×: faster" }).click();
      const kept = () => shellPage.evaluate(() => JSON.parse(sessionStorage.getItem("trelvane.resume") ?? "null"));
      await expect.poll(async () => (await kept())?.speed).toBe(10);
      // the shell says the engine stopped, then reloads the page once it runs again
      await shellPage.evaluate(() => window.__shell.handlers["service-restarting"]?.({ event: "service-restarting", payload: null }));
      await expect.poll(() => shellPage.locator(".service-notice").textContent()).toBe("The service stopped: starting it again");
      const at = (await kept()).ms;
      const starts = fake.requests.filter((r) => r.method === "live.start").length;
      await shellPage.reload();
      await expect.poll(() => shellPage.locator(".service-notice").textContent()).toBe("The service stopped and was started again");
      await expect.poll(() => fake.requests.filter((r) => r.method === "live.start").length).toBe(starts + 1);
      const again = fake.requests.filter((r) => r.method === "live.start").at(-1).params;
      expect(again).toEqual({ source: mex, speed: 50, skip_to: Math.max(0, at - 6000) });
      await expect.poll(() => fake.requests.filter((r) => r.method === "live.speed").at(-1)?.params).toEqual({ speed: 10 });
      expect(await shellPage.locator("button.speed").textContent()).toBe("10×");
      // the second exit: the shell gave up on the engine
      await shellPage.evaluate(() => (window.__shell.failed = "the service stopped"));
      for (const c of fake.conns) c.ws.terminate();
      await expect.poll(() => shellPage.locator(".app-splash-state").textContent()).toBe("the service stopped");
    } finally {
      await shellPage.close();
    }
  });
});

describe("the sign-in screen", () => {
  async function waiting() {
    await open("/");
    await expect.poll(phase).toBe("onboard");
    await button("Connect F1 TV").click();
    await expect.poll(signin).toBe("waiting");
    expect(await page.getByText("Sign in in the Chrome window").count()).toBe(1);
    expect(await page.getByText("It closes by itself once you're in.").count()).toBe(1);
  }
  const ev = (state, extra = {}) => fake.emit("auth", { state, status: { ...NOT_IN }, ...extra });

  it.each([
    ["closed", {}, "The Chrome window closed before you'd signed in."],
    ["timed_out", {}, "Sign-in timed out."],
    ["failed", { message: "Chrome exited with status 1" }, "Chrome exited with status 1"],
    ["failed", {}, "Sign-in didn't finish."],
  ])("a browser sign-in that ends %s %j says so", async (state, extra, reason) => {
    await waiting();
    fake.state.auth.signing_in = false;
    ev(state, extra);
    await expect.poll(signin).toBe("failed");
    expect(await text(".app-onboard-reason")).toBe(reason);
    // a late event of another kind changes nothing
    ev("closed");
    ev("timed_out");
    await page.waitForTimeout(100);
    expect(await text(".app-onboard-reason")).toBe(reason);
    await button("Try again").click();
    await expect.poll(signin).toBe("waiting");
  });

  it("Cancel, then the engine's cancelled, keeps welcome; late outcomes change nothing", async () => {
    await waiting();
    await button("Cancel").click();
    await expect.poll(signin).toBe("welcome");
    await expect.poll(() => fake.requests.some((r) => r.method === "auth.cancel")).toBe(true);
    for (const s of ["cancelled", "closed", "timed_out", "failed"]) ev(s);
    await page.waitForTimeout(100);
    expect(await signin()).toBe("welcome");
  });

  it("Paste a cookie instead cancels the browser first", async () => {
    await waiting();
    await button("Paste a cookie instead").click();
    await expect.poll(signin).toBe("paste");
    await expect.poll(() => fake.requests.some((r) => r.method === "auth.cancel")).toBe(true);
    ev("cancelled");
    await page.waitForTimeout(50);
    expect(await signin()).toBe("paste");
    await page.getByLabel("login-session").press("Escape");
    await expect.poll(signin).toBe("welcome");
  });

  it("a status that is already signing in starts waiting; no browser means nochrome", async () => {
    fake.state.auth = { ...NOT_IN, signing_in: true };
    await open("/");
    await expect.poll(signin).toBe("waiting");
    fake.state.auth = { ...NOT_IN, chrome: false };
    await open("/");
    await expect.poll(phase).toBe("onboard");
    await button("Connect F1 TV").click();
    await expect.poll(signin).toBe("nochrome");
    expect(await page.getByText("Signing in needs Google Chrome").count()).toBe(1);
    expect(fake.requests.some((r) => r.method === "auth.chrome")).toBe(false);
  });

  it("an auth.chrome error that is not about Chrome shows its message", async () => {
    override("auth.chrome", () => {
      throw Object.assign(new Error("a sign-in is already open"), { code: -32009 });
    });
    await open("/");
    await expect.poll(phase).toBe("onboard");
    await button("Connect F1 TV").click();
    await expect.poll(signin).toBe("failed");
    expect(await text(".app-onboard-reason")).toBe("a sign-in is already open");
  });

  it.each([
    [{ product: "F1 TV Access", subscription: "expired" }, "F1 TV Access doesn't include live timing"],
    [{ product: null, subscription: "cancelled" }, "This account has no F1 TV subscription"],
  ])("an unsubscribed account %j shows nosub", async (over, line) => {
    await waiting();
    fake.state.auth = { ...NOT_IN, signed_in: true, ...over };
    fake.emit("auth", { state: "signed_in", status: { ...SIGNED, ...over } });
    await expect.poll(signin).toBe("nosub");
    expect(await text(".app-onboard-strong")).toBe(line);
    expect(await page.getByText("Trelvane needs F1 TV Access, Pro or Premium.").count()).toBe(1);
    await button("Use another account").click();
    await expect.poll(signin).toBe("welcome");
    expect(fake.requests.some((r) => r.method === "auth.signout")).toBe(true);
  });

  it("a subscription that reads Active is handed over", async () => {
    await waiting();
    fake.state.auth = { ...SIGNED, subscription: "Active" };
    fake.emit("auth", { state: "signed_in", status: { ...SIGNED, subscription: "Active" } });
    await expect.poll(phase).toBe("first");
  });

  it.each([
    ["session cookie has no subscriptionToken. Is the F1 TV subscription active on this account?", "That account has no F1 TV subscription."],
    ["login-session is not URL-encoded JSON", "That isn't a login-session value."],
    ["subscriptionToken is Not A JWT", "That isn't a login-session value."],
    ["the token's signature doesn't verify", "F1 didn't accept it. Sign in again and copy a fresh value."],
  ])("a paste the engine refuses (%s)", async (message, shown) => {
    let release;
    override("auth.signin", async () => {
      await new Promise((r) => (release = r));
      throw Object.assign(new Error(message), { code: -32000 });
    });
    fake.state.auth = { ...NOT_IN, chrome: false };
    await open("/");
    await expect.poll(phase).toBe("onboard");
    await button("Connect F1 TV").click();
    await button("Paste a cookie instead").click();
    const field = page.getByLabel("login-session");
    await field.fill(COOKIE);
    await field.press("Enter");
    await expect.poll(() => page.locator('.app-onboard-paste button[type="submit"]').textContent()).toBe("Checking");
    expect(await page.locator('.app-onboard-paste button[type="submit"]').isDisabled()).toBe(true);
    release();
    await expect.poll(() => text(".app-onboard-reason")).toBe(shown);
    expect(await field.inputValue()).toBe("");
    expect(new URL(page.url()).search).toBe("");
    expect(await page.locator('.app-onboard-paste button[type="submit"]').textContent()).toBe("Connect");
    // typing clears the error
    await field.fill("x");
    expect(await page.locator(".app-onboard-reason").count()).toBe(0);
  });
});

describe("the pole lap and the season", () => {
  it("labels the figure, captions the lap, and with reduced motion keeps the car at the start", async () => {
    await open("/");
    const fig = page.locator("figure.app-polelap");
    await fig.waitFor();
    expect(await fig.getAttribute("aria-label")).toBe("NOR's pole lap at Mexico City, 1:15.586");
    expect(await fig.locator("figcaption").evaluate((c) => [...c.children].map((e) => e.textContent))).toEqual(["NOR · pole · Mexico City", "1:15.586", "265 km/h"]);
    await page.waitForTimeout(300);
    expect(await fig.getAttribute("data-point")).toBe("0");
    // without the preference the car runs
    const moving = await context.browser().newContext({ reducedMotion: "no-preference", viewport: { width: 1280, height: 800 } });
    const p2 = await moving.newPage();
    await p2.goto(server.url + "/");
    await expect.poll(async () => Number(await p2.locator("figure.app-polelap").getAttribute("data-point"))).toBeGreaterThan(0);
    await moving.close();
  });

  it("the season document's year, 2027, names the calendar the first download reads", async () => {
    signedIn();
    fake.state.season = { year: 2027, calendar: [] };
    let release;
    override("cache.calendar", async (ctx, p) => {
      await new Promise((r) => (release = r));
      return { year: p.year, sessions: [] };
    });
    await open("/");
    await expect.poll(() => page.locator('[data-first="reading"] p').textContent()).toBe("Reading the 2027 calendar");
    release();
    await expect.poll(() => text(".app-first h1")).toBe("2027");
    expect(fake.requests.filter((r) => r.method === "cache.calendar").at(-1).params).toEqual({ year: 2027 });
  });
});

describe("in the screens", () => {
  const Q = { year: null, total: 0, done: 0, queued: 0, paused: false, queue: [], first: null, error: null, failed: [], waiting: [], active: null };
  async function inside(path = "/") {
    signedIn();
    fake.state.sessions = [{ path: RACE, year: 2026, date: "2026-03-15", meeting: "Chinese Grand Prix", session: "Race", metrics: true }];
    await open(path);
    await expect.poll(phase).toBe("in");
  }

  it("the download chip comes with a queue and goes without one, failures or not", async () => {
    await inside();
    const chip = page.locator(".download-chip");
    expect(await chip.count()).toBe(0);
    fake.emit("download", { ...Q, total: 3, done: 1, queued: 1, queue: ["b"], active: { path: RACE, meeting: "Chinese Grand Prix", session: "Race", stage: "pull", topics: 2, of: 18, bytes: 1 } });
    await expect.poll(() => chip.count()).toBe(1);
    expect([await chip.textContent(), await chip.getAttribute("aria-label"), await chip.getAttribute("title")]).toEqual(["1 / 3", "Downloads: 1 of 3", "Downloading Chinese Grand Prix · Race"]);
    fake.emit("download", { ...Q, total: 3, done: 2, queued: 1, queue: ["b"], paused: true });
    await expect.poll(() => chip.getAttribute("title")).toBe("Download paused");
    // a malformed event leaves it as it was
    fake.emit("download", { ...Q, done: "3" });
    fake.emit("download", { total: 1 });
    await page.waitForTimeout(50);
    expect(await chip.textContent()).toBe("2 / 3");
    fake.emit("download", { ...Q, total: 3, done: 2, failed: [{ path: "b", error: "500" }] });
    await expect.poll(() => chip.count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("the expiry notice, the reconnect form over the screens, and its Not now", async () => {
    await inside();
    const notice = page.locator(".app-expiry-notice");
    fake.emit("auth", { state: "expired", status: { ...SIGNED } });
    await expect.poll(() => notice.count()).toBe(1);
    expect(await notice.locator("span").textContent()).toBe("F1 TV sign-in has run out");
    fake.emit("auth", { state: "renewed", status: { ...SIGNED } });
    await expect.poll(() => notice.count()).toBe(0);
    fake.emit("auth", { state: "signed_out", status: { ...SIGNED } });
    await page.waitForTimeout(50);
    expect(await notice.count()).toBe(0);
    fake.emit("auth", { state: "signed_out", status: { ...NOT_IN } });
    await expect.poll(() => notice.count()).toBe(1);
    await notice.getByRole("button", { name: "Reconnect" }).click();
    const form = page.locator('.reconnect [data-form="reconnect"]');
    await form.waitFor();
    expect(await form.locator(".app-onboard-lead").textContent()).toBe("Your F1 TV sign-in has run out. Connect again to keep the timing coming.");
    expect(await notice.count()).toBe(0);
    await form.getByRole("button", { name: "Not now" }).click();
    await expect.poll(() => form.count()).toBe(0);
    await expect.poll(() => notice.count()).toBe(1);
    // signing in again lowers both
    await notice.getByRole("button", { name: "Reconnect" }).click();
    await form.getByRole("button", { name: "Connect F1 TV" }).click();
    fake.emit("auth", { state: "signed_in", status: { ...SIGNED } });
    await expect.poll(() => form.count()).toBe(0);
    await expect.poll(() => notice.count()).toBe(0);
    expect(await phase()).toBe("in");
  });

  it("routes: the screens, telemetry's last session, a path not listed, and the history", async () => {
    await inside("/replay?debug=1#top");
    expect(new URL(page.url()).pathname + new URL(page.url()).search + new URL(page.url()).hash).toBe("/?debug=1#top");
    await page.locator('[data-screen="home"]').waitFor();
    await open("/telemetry");
    await expect.poll(() => new URL(page.url()).pathname).toBe("/telemetry/" + RACE);
    await page.locator('[data-screen="telemetry"]').waitFor();
    const other = "2026/2026-03-15_Chinese_Grand_Prix/2026-03-14_Sprint";
    await open("/telemetry/" + other);
    await page.locator('[data-screen="download"]').waitFor();
    await page.locator('[data-screen="download"] .app-screen-body button').click();
    await expect.poll(() => fake.requests.some((r) => r.method === "cache.pull" && r.params.path === other)).toBe(true);
    // history: back and forward through pushState entries
    await open("/sessions");
    await page.evaluate(() => {
      history.pushState(null, "", "/live");
      dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.locator('[data-screen="live"]').waitFor();
    await page.goBack();
    await page.locator('[data-screen="sessions"]').waitFor();
    await page.goForward();
    await page.locator('[data-screen="live"]').waitFor();
  });

  it("telemetry without any session points to Sessions", async () => {
    signedIn();
    // no session of any year: the fixture's own ones of earlier seasons would be read
    fake.state.sessions = [];
    fake.state.recordings = [{ file: "live.jsonl", growing: true, name: "Race" }];
    await open("/telemetry");
    await expect.poll(phase).toBe("in");
    expect(await text(".screen-note")).toBe("Download a session in Sessions to read its telemetry.");
    await page.locator(".screen-note").getByRole("link", { name: "Sessions" }).click();
    await page.locator('[data-screen="sessions"]').waitFor();
    expect(new URL(page.url()).pathname).toBe("/sessions");
  });
});
