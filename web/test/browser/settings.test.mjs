// Settings in Chromium against the fake engine: how it opens and closes, the data by season with
// its questions, the team-radio key (a secret that never reaches storage or the console), the
// remote-access panels and their calls, the favourite picker, the pill's keys, sign-out and About.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { RpcError, startFakeEngine } from "../fake-engine/index.mjs";
import { distServer, launch, newContext, watchErrors } from "./harness.mjs";

const SIGNED = { signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 };
const KEY = "gsk_secret_0123456789abcdef";

let browser, fake, server, context, page, errors, consoleText;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  server = await distServer(async () => fake.ready);
  context = await newContext(browser);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  page = await context.newPage();
  errors = watchErrors(page);
  consoleText = [];
  page.on("console", (m) => consoleText.push(m.text()));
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
  for (const m of overridden) fake.override(m, null);
  overridden.clear();
  for (const k of Object.keys(fake.state)) delete fake.state[k];
  fake.state.auth = { ...SIGNED };
  fake.requests.length = 0;
  errors.length = 0;
  consoleText.length = 0;
});

async function open(stored = {}) {
  await page.goto(server.url + "/display");
  await page.evaluate((s) => {
    localStorage.clear();
    sessionStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, stored);
  await page.goto(server.url + "/sessions");
  await expect.poll(() => page.locator(".app").getAttribute("data-app")).toBe("in");
}
const dialog = () => page.getByRole("dialog", { name: "Settings" });
const section = (name) => page.locator(`[data-section="${name}"]`);
const button = (name, scope = page) => scope.getByRole("button", { name, exact: true });
const openSettings = async () => {
  await button("Settings").click();
  await expect.poll(() => dialog().count()).toBe(1);
};
const calls = (method) => fake.requests.filter((r) => r.method === method);

describe("opening and closing", () => {
  it("the header button, Ctrl+comma and the download chip open it; Done, Escape and a click outside close it", async () => {
    await open();
    await openSettings();
    await button("Done").click();
    await expect.poll(() => dialog().count()).toBe(0);
    await openSettings();
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog().count()).toBe(0);
    await page.keyboard.press("Control+Comma");
    await expect.poll(() => dialog().count()).toBe(1);
    await page.mouse.click(5, 5);
    await expect.poll(() => dialog().count()).toBe(0);
    fake.emit("download", { year: null, total: 3, done: 1, queued: 1, paused: false, queue: ["b"], first: null, error: null, failed: [], waiting: [], active: { path: "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race", meeting: "Chinese Grand Prix", session: "Race", stage: "pull", topics: 2, of: 18, bytes: 1 } });
    await page.locator(".download-chip").click();
    await expect.poll(() => dialog().count()).toBe(1);
    expect(await section("data").textContent()).toContain("Chinese Grand Prix · Race1 / 3Pause");
    // the current year is downloading: no Download all meanwhile, and its Clear (if any) waits
    expect(await button("Download all of 2026").count()).toBe(0);
    await button("Pause", section("data")).click();
    await expect.poll(() => calls("cache.pause").map((r) => r.params)).toEqual([{ paused: true }]);
    expect(errors).toEqual([]);
  });
});

describe("data by season", () => {
  it("every year held and the current one without usage, Download all, Clear asking first, the new usage after", async () => {
    fake.state.usage = { root: "/home/ana/.local/share/com.velmarin.trelvane/data", years: [{ year: 2025, sessions: 3, bytes: 5e8 }, { year: 2027, sessions: 2, bytes: 2.5e9 }] };
    await open();
    await openSettings();
    const rows = () => section("data").locator("li").allTextContents();
    await expect.poll(rows).toEqual(["20272 sessions · 2.5 GBClear", "2026Nothing downloadedDownload all", "20253 sessions · 500 MBClear"]);
    // an earlier season clears as any other
    await button("Clear", section("data").locator('li[data-year="2025"]')).click();
    await button("Delete 2025").click();
    await expect.poll(() => calls("cache.clear").map((r) => r.params)).toEqual([{ year: 2025 }]);
    await expect.poll(rows).toEqual(["20272 sessions · 2.5 GBClear", "2026Nothing downloadedDownload all"]);
    expect(await section("data").locator(".settings-path").textContent()).toBe("~/.local/share/com.velmarin.trelvane/data");
    expect(await section("data").locator(".settings-path").getAttribute("title")).toBe("/home/ana/.local/share/com.velmarin.trelvane/data");
    await button("Download all of 2026").click();
    await expect.poll(() => calls("cache.season").map((r) => r.params)).toEqual([{ year: 2026 }]);
    await button("Clear").click();
    await button("Keep").click();
    expect(calls("cache.clear").length).toBe(1);
    await button("Clear").click();
    await button("Delete 2027").click();
    await expect.poll(() => calls("cache.clear").map((r) => r.params)).toEqual([{ year: 2025 }, { year: 2027 }]);
  });

  it("usage is read again when a download finishes while nothing else downloads", async () => {
    await open();
    await openSettings();
    await expect.poll(() => calls("cache.usage").length).toBe(1);
    const Q = { year: null, queued: 0, paused: false, queue: [], first: null, error: null, failed: [], waiting: [], active: null };
    fake.emit("download", { ...Q, total: 2, done: 1, queued: 1, queue: ["x"] });
    await page.waitForTimeout(200);
    expect(calls("cache.usage").length).toBe(1);
    fake.emit("download", { ...Q, total: 2, done: 2 });
    await expect.poll(() => calls("cache.usage").length).toBe(2);
  });
});

describe("the team-radio key", () => {
  it("is hidden until radio.key answers", async () => {
    override("radio.key", () => {
      throw new RpcError(-32000, "radio.key isn't built yet");
    });
    await open();
    await openSettings();
    await expect.poll(() => calls("radio.key").length).toBe(1);
    expect(await section("radio").count()).toBe(0);
  });

  it("Checking while it runs, a rejected key's message, the field emptied, and the key kept out of storage and the console", async () => {
    let release;
    override("radio.key", (ctx, p) => {
      if (p.set === undefined && !p.clear) return { key: Boolean(ctx.state.radioKey), model: "whisper-large-v3" };
      if (p.clear) {
        ctx.state.radioKey = null;
        return { key: false, model: "whisper-large-v3" };
      }
      return new Promise((resolve, reject) => {
        release = () => {
          if (p.set.startsWith("gsk_bad")) reject(new RpcError(-32000, "Groq refused the key " + p.set + ": invalid API key"));
          else {
            ctx.state.radioKey = p.set;
            resolve({ key: true, model: "whisper-large-v3" });
          }
        };
      });
    });
    await open();
    await openSettings();
    const radio = section("radio");
    await expect.poll(() => radio.count()).toBe(1);
    expect(await radio.textContent()).toContain("Transcripts need a free Groq API key");
    const field = radio.getByLabel("Groq API key");
    expect(await field.getAttribute("type")).toBe("password");
    expect(await field.getAttribute("placeholder")).toBe("gsk_…");
    expect(await button("Add key", radio).isDisabled()).toBe(true);
    expect(await radio.getByRole("button", { name: "Get a key at console.groq.com/keys" }).count()).toBe(1);

    await field.fill("gsk_bad" + KEY);
    await button("Add key", radio).click();
    await expect.poll(() => button("Checking", radio).isDisabled()).toBe(true);
    expect(calls("radio.key").at(-1).params).toEqual({ set: "gsk_bad" + KEY });
    release();
    await expect.poll(() => radio.locator(".settings-error").textContent()).toBe("Groq refused the key …: invalid API key");
    expect(await field.inputValue()).toBe("");

    await field.fill("  " + KEY + "  ");
    await field.press("Enter");
    await expect.poll(() => calls("radio.key").at(-1).params).toEqual({ set: KEY });
    release();
    await expect.poll(() => radio.textContent()).toContain("TranscriptsGroq · whisper-large-v3");
    await button("Remove key", radio).click();
    await expect.poll(() => calls("radio.key").at(-1).params).toEqual({ clear: true });
    await expect.poll(() => radio.textContent()).toContain("Transcripts need a free Groq API key");

    const stored = await page.evaluate(() => JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage } }));
    expect(stored).not.toContain("secret_0123456789");
    expect(consoleText.join("\n")).not.toContain("secret_0123456789");
  });
});

describe("remote screens", () => {
  it("hidden when the engine has none; every state's panel and its calls; Copied for a moment", async () => {
    override("anywhere.status", () => {
      throw new RpcError(-32000, "anywhere.status isn't built yet");
    });
    await open();
    await openSettings();
    await expect.poll(() => calls("anywhere.status").length).toBe(1);
    expect(await section("tailscale").count()).toBe(0);
    fake.override("anywhere.status", null);
    overridden.delete("anywhere.status");

    await button("Done").click();
    await openSettings();
    const ts = section("tailscale");
    await expect.poll(() => ts.textContent()).toContain("Sign in with Tailscale");
    await button("Sign in with Tailscale", ts).click();
    await expect.poll(() => ts.getAttribute("data-state")).toBe("starting");
    expect(await ts.textContent()).toContain("Connecting to TailscaleA moment.Cancel");
    const status = (s) => ({ available: true, on: true, url: "https://login.tailscale.com/a/abc", user: null, host: null, address: null, message: null, ...s });
    fake.emit("anywhere", status({ state: "login" }));
    await expect.poll(() => ts.textContent()).toContain("Sign in in your browser");
    await button("Copy its link", ts).click();
    await expect.poll(() => button("Copied", ts).count()).toBe(1);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("https://login.tailscale.com/a/abc");
    await expect.poll(() => button("Copy its link", ts).count(), { timeout: 5000 }).toBe(1);
    await button("Open the page again", ts).click();
    await expect.poll(() => calls("anywhere.open").length).toBe(1);
    await button("Cancel", ts).click();
    await expect.poll(() => calls("anywhere.enable").map((r) => r.params)).toEqual([{ on: true }, { on: false }]);

    fake.emit("anywhere", status({ state: "ready", user: "ana@example.com", host: "box.tail1.ts.net" }));
    await expect.poll(() => ts.textContent()).toContain("Accountana@example.com");
    expect(await ts.textContent()).toContain("Addressbox.tail1.ts.net");
    expect(await ts.getByRole("switch", { name: "Screens anywhere" }).isChecked()).toBe(true);
    await button("Sign out", ts).click();
    expect(await ts.textContent()).toContain("Screens away from this Wi-Fi stop until you sign in again.");
    await button("Keep", ts).click();
    expect(calls("anywhere.signout")).toEqual([]);

    override("anywhere.enable", () => {
      throw new RpcError(-32000, "can't save /d/anywhere.json: Read-only file system");
    });
    fake.emit("anywhere", status({ state: "error", message: "the tunnel stopped" }));
    await expect.poll(() => ts.textContent()).toContain("Screens anywhere stoppedthe tunnel stopped");
    await button("Try again", ts).click();
    await expect.poll(() => ts.textContent()).toContain("can't save /d/anywhere.json: Read-only file system");
  });
});

describe("the favourite and the pill", () => {
  it("the picker waits for the drivers unless a favourite is stored, then stores the chosen code", async () => {
    await open();
    await openSettings();
    const fav = section("favourite");
    const picker = fav.locator(".settings-menu-button");
    await expect.poll(() => picker.textContent()).toBe("Couldn't read the drivers");
    expect(await picker.isDisabled()).toBe(true);
    await button("Done").click();
    fake.state.season = { year: 2026, calendar: [], teams: { mcl: { name: "McLaren", colour: "#F47600" } }, drivers: [{ code: "NOR", first: "Lando", last: "Norris", team: "mcl" }, { code: "PIA", first: "Oscar", last: "Piastri", team: "mcl" }] };
    await openSettings();
    await expect.poll(() => picker.textContent()).toBe("None");
    await picker.click();
    await fav.locator('[data-code="PIA"]').click();
    await expect.poll(() => picker.textContent()).toBe("Oscar Piastri");
    expect(await page.evaluate(() => localStorage.getItem("trelvane.favourite"))).toBe("PIA");
    await picker.click();
    await fav.getByRole("menuitem", { name: "None" }).click();
    expect(await page.evaluate(() => localStorage.getItem("trelvane.favourite"))).toBeNull();
  });

  it("a stored favourite enables the picker before the season is read", async () => {
    await open({ "trelvane.favourite": "VER" });
    await openSettings();
    const picker = section("favourite").locator(".settings-menu-button");
    await expect.poll(() => picker.textContent()).toBe("VER");
    expect(await picker.isDisabled()).toBe(false);
  });

  it("the pill's switches and sizes write its keys", async () => {
    await open({ "trelvane.pill.open": "1" });
    await openSettings();
    const pill = section("pill");
    const keys = () => page.evaluate(() => Object.fromEntries(Object.entries(localStorage).filter(([k]) => k.startsWith("trelvane.pill."))));
    expect(await pill.getByRole("switch", { name: "Facts between news" }).isChecked()).toBe(true);
    await button("Large", pill).click();
    await pill.getByRole("switch", { name: "Facts between news" }).click();
    expect(await keys()).toEqual({ "trelvane.pill.size": "l", "trelvane.pill.rest": "hide" });
    await button("Medium", pill).click();
    await pill.getByRole("switch", { name: "Show the pill" }).click();
    expect(await keys()).toEqual({ "trelvane.pill.rest": "hide", "trelvane.pill.on": "0" });
    expect(await pill.getByRole("group", { name: "Pill size" }).count()).toBe(0);
  });
});

describe("account and About", () => {
  it("About in a browser: the version is dev, no update controls, the fine print and the model credit", async () => {
    await open();
    await openSettings();
    const about = section("about");
    await expect.poll(() => about.textContent()).toContain("Versiondev");
    expect(await about.textContent()).toContain("Timing data from F1's live timing feed, for personal, non-commercial use under F1 TV's terms. Not affiliated with Formula 1.");
    expect(await about.textContent()).toContain("CC BY 4.0");
    expect(await button("Check for updates").count()).toBe(0);
    expect(await section("account").textContent()).toContain("PlanF1 TV Pro");
  });

  it("sign-out returns to onboarding whatever the engine answers", async () => {
    override("auth.signout", () => {
      throw new RpcError(-32000, "the keyring is locked");
    });
    await open();
    await openSettings();
    await button("Sign out", section("account")).click();
    await expect.poll(() => page.locator(".app").getAttribute("data-app")).toBe("onboard");
    expect(await dialog().count()).toBe(0);
    expect(calls("auth.signout").length).toBe(1);
  });
});

describe("updates inside the shell (a stand-in bridge and updater)", () => {
  // A page whose shell answers service_ready and the updater: check finds `found`, download
  // waits for the test, install and restart are recorded.
  async function inShell(found) {
    const p = await context.newPage();
    await p.addInitScript(
      ([ready, found]) => {
        window.__calls = [];
        const handlers = new Map();
        window.__emitApp = (event, payload) => {
          for (const h of handlers.get(event) ?? []) h({ event, payload });
        };
        let release;
        window.__download = new Promise((r) => (release = r));
        window.__release = () => release();
        window.__TRELVANE__ = {
          invoke: async (name) => {
            window.__calls.push(name);
            if (name === "service_ready") return ready;
            if (name === "plugin:app|version") return "1.4.0";
            if (name === "plugin:updater|check") return found;
            if (name === "plugin:updater|download") await window.__download;
            if (name === "plugin:updater|install" && window.__failInstall) throw "Error: can't make /opt/T/current: Permission denied";
            return null;
          },
          listen: async (event, handler) => {
            if (!handlers.has(event)) handlers.set(event, new Set());
            handlers.get(event).add(handler);
            return async () => handlers.get(event).delete(handler);
          },
        };
      },
      [fake.ready, found],
    );
    await p.goto(server.url + "/sessions");
    await p.locator('.app[data-app="in"]').waitFor();
    return p;
  }
  const notice = (p) => p.locator(".settings-update-notice");

  it("found at start, downloaded, ready in the notice; Later hides it while Settings still offers the restart", async () => {
    const p = await inShell({ version: "1.4.1", notes: "", date: "" });
    await expect.poll(() => p.evaluate(() => window.__calls.includes("plugin:updater|download"))).toBe(true);
    expect(await notice(p).count()).toBe(0);
    // the menu's check while the download runs opens Settings and starts nothing
    await p.evaluate(() => window.__emitApp("updates", null));
    await expect.poll(() => p.locator(".app").getAttribute("data-settings")).toBe("open");
    expect(await p.locator('[data-section="about"] [data-update]').textContent()).toBe("Downloading the update");
    expect(await p.evaluate(() => window.__calls.filter((c) => c === "plugin:updater|check").length)).toBe(1);
    await p.evaluate(() => window.__release());
    await expect.poll(() => p.locator('[data-section="about"] [data-update]').textContent()).toBe("Restart to update to 1.4.1");
    expect(await p.locator('[data-section="about"]').textContent()).toContain("Version1.4.0");
    // no notice over Settings; after closing it, the notice
    expect(await notice(p).count()).toBe(0);
    await p.getByRole("button", { name: "Done", exact: true }).click();
    await expect.poll(() => notice(p).textContent()).toBe("Trelvane 1.4.1 is readyRestartLater");
    await notice(p).getByRole("button", { name: "Later", exact: true }).click();
    expect(await notice(p).count()).toBe(0);
    await p.close();
  });

  it("Restart installs and restarts; a failed install shows its error with Later", async () => {
    const p = await inShell({ version: "1.4.1" });
    await p.evaluate(() => window.__release());
    await expect.poll(() => notice(p).count()).toBe(1);
    await p.evaluate(() => (window.__failInstall = true));
    await notice(p).getByRole("button", { name: "Restart", exact: true }).click();
    await expect.poll(() => notice(p).getAttribute("data-notice")).toBe("failed");
    expect(await notice(p).textContent()).toBe("Couldn't install Trelvane 1.4.1Later");
    expect(await notice(p).locator("span").getAttribute("title")).toBe("can't make /opt/T/current: Permission denied");
    expect(await p.evaluate(() => window.__calls.filter((c) => c.startsWith("plugin:updater|install") || c.startsWith("plugin:process")))).toEqual(["plugin:updater|install"]);
    await p.evaluate(() => (window.__failInstall = false));
    await button("Settings", p).click();
    await expect.poll(() => p.locator('[data-section="about"] [data-update]').textContent()).toBe("Check for updatesCouldn't install 1.4.1: can't make /opt/T/current: Permission denied");
    await p.close();
  });

  it("a growing recording keeps the notice hidden", async () => {
    fake.state.recordings = [{ file: "2026-03-15.jsonl", growing: true, name: "Race", meeting: "Chinese Grand Prix", session: "Race", over: false }];
    const p = await inShell({ version: "1.4.1" });
    await p.evaluate(() => window.__release());
    await button("Settings", p).click();
    await expect.poll(() => p.locator('[data-section="about"] [data-update]').textContent()).toBe("Restart to update to 1.4.1");
    await p.getByRole("button", { name: "Done", exact: true }).click();
    await p.waitForTimeout(300);
    expect(await notice(p).count()).toBe(0);
    await p.close();
  });
});
