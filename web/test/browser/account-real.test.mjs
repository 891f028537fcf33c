// The sign-in and the first download in Chromium against the real `kvt-engine serve` on a data
// root of its own: the browser sign-in the engine drives (its Chromium on a private Xvfb, on the
// local sign-in page), the pasted cookie the fake account API's key set verifies, the real 2026
// calendar of the local archive and a pull with its "download" events, all through the page's
// own code. The local archive's race has no timing topics, so its analyses fail after the pull
// and the flow shows the failure; the fake engine covers the finish (app.test.mjs).
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startEngine } from "../../scripts/serve.mjs";
import { realFixtures } from "../real/engine.mjs";
import { archiveServer, fakeAccount, xvfb } from "../real/programs.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";

const fx = realFixtures();
const RACE = "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race";
const programs = { archive: process.env.KVT_TEST_ARCHIVE_SERVER, account: process.env.KVT_FAKE_ACCOUNT, root: process.env.KVT_TEST_ARCHIVE };

describe.skipIf(!fx)("sign-in and the first download on the real engine", () => {
  let browser, dir, x, acct, arch, eng, ready, sock, dist, context, page, errors;
  beforeAll(async () => {
    if (!programs.account) throw new Error("KVT_FAKE_ACCOUNT is not set beside KVT_WEB_FIXTURES");
    dir = mkdtempSync(join(tmpdir(), "kvt-web-account-"));
    [browser, x, acct, arch] = await Promise.all([launch(), xvfb(), fakeAccount(programs.account), archiveServer(programs.archive, programs.root)]);
    if (!x) throw new Error("no /usr/bin/Xvfb (scripts/setup installs it)");
    const env = { ...process.env };
    for (const k of ["KVT_SERVICE_TOKEN", "KVT_DATA", "KVT_F1TV_TOKEN"]) delete env[k];
    Object.assign(env, {
      KVT_F1_ACCOUNT_URL: acct.url,
      KVT_CA_FILE: acct.ca,
      KVT_SECRETS: "file",
      XDG_STATE_HOME: join(dir, "state"),
      XDG_RUNTIME_DIR: dir,
      DISPLAY: x.display,
      KVT_F1_SIGNIN_URL: acct.signin,
      KVT_F1_COOKIE_DOMAIN: "127.0.0.1",
      KVT_FEED_URL: arch.url,
    });
    eng = startEngine({ engine: fx.engine, args: ["--root", join(dir, "root"), "--recordings", join(dir, "recordings")], env });
    ready = await eng.ready;
    sock = await rpcSocket(ready.url + "/?token=" + encodeURIComponent(ready.token));
    dist = await distServer(async () => ready);
    context = await newContext(browser);
    page = await context.newPage();
    errors = watchErrors(page);
  });
  afterAll(async () => {
    sock?.close();
    await context?.close();
    await browser?.close();
    await dist?.close();
    await eng?.stop();
    await Promise.all([acct?.stop(), arch?.stop(), x?.stop()]);
    // A cancelled browser sign-in's Chromium can still be writing its profile when the engine
    // exits (the engine's own clean-up races it); that is the engine's to mend, not this run's.
    try {
      if (dir) rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      process.stderr.write(`account-real: left ${dir}: ${e.message}\n`);
    }
  });

  const phase = () => page.locator(".app").getAttribute("data-app");
  const signin = () => page.locator("[data-signin]").first().getAttribute("data-signin");
  const button = (name) => page.getByRole("button", { name, exact: true });

  it("the browser sign-in, the 2026 calendar and a pull with its download events", async () => {
    expect(await sock.call("auth.status")).toMatchObject({ signed_in: false, chrome: true });
    await page.goto(dist.url + "/");
    await expect.poll(phase).toBe("onboard");
    await button("Connect F1 TV").click();
    await expect.poll(signin).toBe("waiting");
    // the engine's Chromium takes the cookie the sign-in page sets, and the account API verifies it
    await expect.poll(phase, { timeout: 60000 }).toBe("first");
    expect(await sock.call("auth.status")).toMatchObject({ signed_in: true, subscription: "active" });

    // the local archive's 2026: the Chinese Grand Prix Race alone
    await page.locator('[data-first="pick"]').waitFor({ timeout: 30000 });
    expect(await page.locator(".app-first h1").textContent()).toBe("Chinese Grand Prix");
    expect(await page.locator(".app-first-sessions button").evaluateAll((bs) => bs.map((b) => b.dataset.path))).toEqual([RACE]);
    await page.evaluate(() => {
      window.__lines = [];
      new MutationObserver(() => {
        const l = document.querySelector(".app-first-line")?.textContent;
        if (l && window.__lines.at(-1) !== l) window.__lines.push(l);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.locator(".app-first-sessions button").click();
    await page.locator('[data-first="downloading"]').waitFor();
    expect([await page.locator(".app-first h1").textContent(), await page.locator(".app-first-sub").textContent()]).toEqual(["Chinese Grand Prix", "Race"]);
    // The local archive's copy of this race holds no timing topics, so the pull succeeds and
    // the analyses that follow it find no session row: the download ends as failed.
    const ended = async () => {
      const s = await sock.call("cache.status");
      return s.done + s.failed.length;
    };
    await expect.poll(ended, { timeout: 90000 }).toBe(1);
    const status = await sock.call("cache.status");
    // The race copy has no timing data, so its laps fail and the tables are not saved over.
    expect(status.failed).toEqual([{ path: RACE, error: "tables not saved: rows.session failed: skipped: laps failed" }]);
    const lines = await page.evaluate(() => window.__lines);
    expect(lines.some((l) => /^Downloading the timing \d+ \/ \d+ · \d+ MB$/.test(l)), lines.join("\n")).toBe(true);
    // listed, but without metrics; the page says why and offers to try again
    const listed = await sock.call("sessions", { year: 2026 });
    expect(listed.map((s) => [s.path.replace(/\/$/, ""), s.metrics])).toEqual([[RACE, false]]);
    await expect.poll(() => page.locator(".app-first-error").textContent()).toBe("Tables not saved: rows.session failed: skipped: laps failed.");
    await button("Try again").waitFor();
    await button("Not now").waitFor();
    expect(await phase()).toBe("first");
    expect(errors).toEqual([]);
  }, 150000);

  it("the pasted cookie: refused values say why, a verifying one signs in and stays nowhere", async () => {
    await sock.call("auth.signout");
    await page.goto(dist.url + "/");
    await expect.poll(phase).toBe("onboard");
    await button("Connect F1 TV").click();
    await expect.poll(signin).toBe("waiting");
    await button("Paste a cookie instead").click();
    await expect.poll(signin).toBe("paste");
    const field = page.getByLabel("login-session");
    for (const [value, shown] of [
      ["%7B%7D", "That account has no F1 TV subscription."],
      ["not-a-token", "That isn't a login-session value."],
    ]) {
      await field.fill(value);
      await button("Connect").click();
      await expect.poll(() => page.locator(".app-onboard-reason").textContent()).toBe(shown);
      expect(await field.inputValue()).toBe("");
    }
    await field.fill(acct.cookie);
    await button("Connect").click();
    await expect.poll(phase, { timeout: 30000 }).toBe("first");
    const kept = await page.evaluate((c) => {
      const stores = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => s.getItem(k)));
      return [location.href, document.documentElement.outerHTML, ...stores].filter((t) => t.includes(c));
    }, acct.cookie.slice(0, 40));
    expect(kept).toEqual([]);
    expect(errors.filter((e) => e.includes(acct.cookie.slice(0, 40)))).toEqual([]);
  });
});
