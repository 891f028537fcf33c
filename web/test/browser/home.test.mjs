// The home and sessions screens in Chromium against the fake engine, on the mid-season 2026
// season document (fixtures/season-2026-mid.json, made by make-season.mjs): the next round with
// its countdown, timeline and turning relief, the strip, the last race, teammates, standings and
// a driver dialog; the sessions screen with its weekends, a recap in its pane and a download
// started from the picker with its progress ring. Screenshots go to build/web-shots.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { RpcError, startFakeEngine } from "../fake-engine/index.mjs";
import { distServer, launch, newContext, watchErrors, WEB } from "./harness.mjs";

const read = (p) => JSON.parse(readFileSync(join(WEB, p), "utf8"));
const SEASON = read("test/fake-engine/fixtures/season-2026-mid.json");
const TRACK = read("test/fixtures/track-mexico-2025-q.json");
const RECAP = read("test/fixtures/recaps/mexico-2025-race.json");
const SIGNED = { signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 };
const CHINA = "2026/2026-03-15_Chinese_Grand_Prix";
const CHINA_RACE = `${CHINA}/2026-03-15_Race`;
const CHINA_SPRINT = `${CHINA}/2026-03-14_Sprint`;
// the Thursday before the British Grand Prix, 25.5 h before its first practice
const NOW = Date.parse("2026-07-02T10:00:00Z");
const shots = join(WEB, "..", "build", "web-shots");

let browser, fake, server, context, page, errors;
beforeAll(async () => {
  mkdirSync(shots, { recursive: true });
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  server = await distServer(async () => fake.ready);
  // motion allowed: the relief turns
  context = await newContext(browser, { reducedMotion: "no-preference" });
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
  for (const m of overridden) fake.override(m, null);
  overridden.clear();
  for (const t of fake.state.pullTimers ?? []) clearTimeout(t);
  for (const k of Object.keys(fake.state)) delete fake.state[k];
  fake.state.auth = { ...SIGNED };
  fake.state.season = structuredClone(SEASON);
  fake.state.calendarUntil = "2026-07-02T00:00:00";
  const base = fake.fixture.answers.sessions.result;
  fake.state.sessions = [...base, { path: CHINA_RACE, year: 2026, date: "2026-03-15", meeting: "Chinese Grand Prix", session: "Race", metrics: true }];
  fake.state.recaps = { [CHINA_RACE]: { ...RECAP, path: CHINA_RACE } };
  override("track", () => structuredClone(TRACK));
  errors.length = 0;
});

async function open(path) {
  await page.goto(server.url + "/display");
  await page.evaluate(() => localStorage.clear());
  await page.clock.setFixedTime(NOW);
  await page.goto(server.url + path);
  await expect.poll(() => page.locator(".app").getAttribute("data-app")).toBe("in");
}
const text = (sel) => page.locator(sel).first().textContent();

describe("the home screen of the mid-season document", () => {
  it("next round, countdown, timeline, turning relief, strip, last race, teammates, standings and a driver dialog", async () => {
    await open("/");
    const next = page.locator(".home-next-round");
    await next.waitFor();
    expect(await text(".home-nr-head")).toContain("Next · R9 / 23");
    expect(await text(".home-nr-title")).toBe("British GP");
    expect(await text(".home-nr-circuit")).toBe("Silverstone Circuit · Silverstone");
    // (the drawn circuit, fetched after the document, can fill a figure the document lacks)
    await expect.poll(() => page.locator(".home-nr-figures dd").allTextContents()).toEqual(["5.891 km", "52", "306.198 km", "18", "1:27.097 VER · 2020"]);
    // 25 h 30 min to the first practice
    expect(await page.locator(".home-countdown .home-clock b").allTextContents()).toEqual(["1", "01", "30", "00"]);
    expect(await page.locator(".home-timeline li b").allTextContents()).toEqual(["P1", "SQ", "Sprint", "Quali", "Race"]);
    expect(await page.locator(".home-timeline li.home-next b").textContent()).toBe("P1");
    // the relief turns: its heading moves on
    const heading = () => page.locator(".home-relief-overlay .home-ruler b").textContent();
    const h0 = await heading();
    await expect.poll(heading).not.toBe(h0);
    expect(await page.locator(".home-relief canvas").getAttribute("aria-label")).toBe("Silverstone Circuit, 18 turns, 5.891 km");
    // the strip: 23 rounds, 8 run
    expect(await page.locator(".home-strip button").count()).toBe(23);
    expect(await page.locator(".home-strip button.home-run").count()).toBe(8);
    expect(await page.locator(".home-strip button.home-next").getAttribute("aria-label")).toBe("Round 9, British Grand Prix, next");
    // the last race's podium, from the document's last round
    const podium = SEASON.last.results.slice(0, 3).map((r) => r.code);
    const name = (c) => SEASON.drivers.find((d) => d.code === c);
    expect(await page.locator(".home-podium").getAttribute("aria-label")).toBe(
      "The podium: " + podium.map((c, i) => `P${i + 1} ${name(c).first} ${name(c).last}`).join(", "),
    );
    expect(await page.locator(".home-teammates li").count()).toBe(11);
    expect(await page.locator('section[aria-label="Drivers\' standings"] .home-standings-row').count()).toBe(10);
    // the weather came from the fake forecast
    await expect.poll(() => page.locator(".home-weather-sessions button:not([disabled])").count()).toBe(5);
    await page.screenshot({ path: join(shots, "home-mid-season.png"), fullPage: true });

    // the leader's dialog: opened from the standings, closed with Escape, focus kept inside
    const lead = SEASON.drivers[0];
    await page.locator(".home-standings-row").first().click();
    const dialog = page.getByRole("dialog", { name: `${lead.first} ${lead.last}` });
    await dialog.waitFor();
    expect(await dialog.locator(".home-dialog-cell-label").allTextContents()).toEqual(["Wins", "Podiums", "Poles", "Lead", "Recent podiums"]);
    expect(await dialog.locator(".dialog-cell-value").nth(3).textContent()).toBe(`+${lead.points - SEASON.drivers[1].points}`);
    expect(await dialog.locator(".home-points-chart polyline").count()).toBe(2);
    for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    await page.screenshot({ path: join(shots, "home-driver-dialog.png") });
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    // opened from the keyboard, the close button has the focus and shows its tip; the tip goes with the dialog.
    // The pointer left on the leader's name by the click would open that name's own tip 450 ms after
    // the dialog goes, so it moves first onto the row's position, which has no tip.
    const pos = page.locator(".home-standings-row .pos").first();
    expect(await pos.evaluate((el) => el.closest("[title]") === null)).toBe(true);
    await pos.hover();
    await page.locator(".home-standings-row").first().focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await expect.poll(() => page.getByRole("tooltip").textContent()).toContain("Close");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await expect.poll(() => page.getByRole("tooltip").count()).toBe(0);
    // a round run opens its race's recap
    await page.getByRole("button", { name: /^Round 2, Chinese Grand Prix, won by / }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe("/recap/" + CHINA_RACE);
    await page.locator('[data-screen="recap"]').waitFor();
    expect(errors).toEqual([]);
  });

  it("with reduced motion the relief holds still, and a drag turns it by hand", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    try {
      await open("/");
      const canvas = page.locator(".home-relief canvas");
      await canvas.waitFor();
      const heading = () => page.locator(".home-relief-overlay .home-ruler b").textContent();
      expect(await heading()).toBe("000°");
      await page.waitForTimeout(300); // a turning relief moves about 1.7° in that time
      expect(await heading()).toBe("000°");
      const box = await canvas.boundingBox();
      await page.mouse.move(box.x + 100, box.y + 100);
      await page.mouse.down();
      await page.mouse.move(box.x + 160, box.y + 100, { steps: 6 });
      await page.mouse.up();
      // half a degree a pixel
      await expect.poll(heading).toBe("030°");
      expect(await page.locator(".home-relief-overlay").textContent()).toContain("EL 16°");
    } finally {
      await page.emulateMedia({ reducedMotion: "no-preference" });
    }
  });

  it("a document not built yet waits without an error; a read that failed says why, beside the user's own sessions", async () => {
    delete fake.state.season;
    await open("/");
    await expect.poll(() => text(".home-waiting [role=status]")).toBe("Reading the season");
    // the engine's background read fails later: its event says why
    fake.emit("season", { year: 2026, error: "results API: couldn't resolve host" });
    await expect.poll(() => text(".home-waiting [role=alert]")).toBe("season data unreachable: results API: couldn't resolve host");
    override("season", () => {
      throw new RpcError(-32000, "results API: couldn't resolve host");
    });
    await open("/");
    await expect.poll(() => text(".home-waiting [role=alert]")).toBe("season data unreachable: results API: couldn't resolve host");
    // every year's own sessions, newest first, each opening its recap
    const own = page.getByRole("navigation", { name: "Your sessions" }).getByRole("link");
    await expect.poll(() => own.allTextContents()).toEqual([
      "2026 · Chinese Grand Prix · Race",
      ...fake.fixture.answers.sessions.result.toReversed().map((s) => `${s.year} · ${s.meeting} · ${s.session}`),
    ]);
    await page.screenshot({ path: join(shots, "home-offline.png") });
    await own.filter({ hasText: "2021" }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe("/recap/2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying");
    expect(await page.locator(".home-side-year b").textContent()).toBe("2021");
  });

  it("a session of an earlier season is reached by its address: its recap's year, its telemetry", async () => {
    const mex = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
    await open("/recap/" + mex);
    await expect.poll(() => page.locator(".home-side-year b").textContent()).toBe("2025");
    await expect.poll(() => page.locator(".home-side li").allTextContents()).toEqual([expect.stringContaining("Mexico City")]);
    // the years held, stepped through beside the season
    expect(await page.getByRole("button", { name: "2023 season" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "2026 season" }).count()).toBe(1);
    await open("/telemetry/" + mex);
    await page.locator('.screen-board-screen[data-screen="telemetry"]').waitFor();
    expect(await page.getByText("Not in F1's archive yet").count()).toBe(0);
  });

  it("a circuit still downloading shows no map until the drawing comes", async () => {
    override("track", () => {
      throw new RpcError(-32010, "the circuit is being downloaded");
    });
    await open("/");
    await expect.poll(() => text(".home-no-map")).toBe("No map of this circuit yet");
    expect(fake.requests.filter((r) => r.method === "track").at(-1).params).toEqual({ path: "2026/2026-07-05_British_Grand_Prix/2026-07-05_Race", circuit: "2" });
  });
});

describe("the sessions screen", () => {
  it("weekends down the side, a recap in its pane, and a download from the picker with its ring", async () => {
    await open("/sessions");
    const side = page.locator(".home-side");
    await side.locator("li").first().waitFor();
    // the British weekend is next and coming up; nothing later is listed
    const titles = await side.locator("li button span").allTextContents();
    expect(titles[0]).toBe("British GP");
    expect(titles.at(-1)).toBe("Australian GP");
    expect(await side.locator("li").first().locator("small").textContent()).toBe("Coming up");
    // the newest weekend that has run is chosen, without moving; a click on a weekend goes to its path
    await expect.poll(() => page.locator(".home-side [aria-current=true] span").textContent()).toBe("Austrian GP");
    expect(new URL(page.url()).pathname).toBe("/sessions");
    await side.getByRole("button", { name: /^Chinese GP/ }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe("/recap/" + CHINA);
    expect(await page.locator(".home-side [aria-current=true] span").textContent()).toBe("Chinese GP");
    expect(await page.locator(".home-weekend-picker").getAttribute("aria-label")).toBe("Chinese GP: the weekend and its sessions");
    // the race's recap in the pane
    await page.locator(".home-weekend-picker").getByRole("button", { name: "Race", exact: true }).click();
    await expect.poll(() => new URL(page.url()).pathname).toBe("/recap/" + CHINA_RACE);
    await page.getByRole("button", { name: "Replay" }).waitFor();
    await page.locator(".recap").first().waitFor();
    await page.screenshot({ path: join(shots, "sessions-recap.png") });
    // the sprint is not downloaded: its download, step by step
    fake.state.pull = { manual: true };
    await page.locator(".home-weekend-picker").getByRole("button", { name: "Sprint", exact: true }).click();
    const dl = page.getByRole("button", { name: "Download replay" });
    await dl.click();
    await expect.poll(() => fake.requests.some((r) => r.method === "cache.pull" && r.params.path === CHINA_SPRINT)).toBe(true);
    fake.state.pullStep();
    fake.state.pullStep();
    const busy = page.locator(".home-actions button[aria-busy=true]");
    await expect.poll(() => busy.textContent()).toBe("Downloading replay");
    expect(await busy.locator("[role=progressbar]").getAttribute("aria-valuenow")).toBe("50");
    expect(await text(".home-actions-note")).toBe("Replay and telemetry come when it's in");
    await page.screenshot({ path: join(shots, "sessions-downloading.png") });
    for (let i = 0; i < 3; i++) fake.state.pullStep();
    await page.getByRole("button", { name: "Replay" }).waitFor();
    expect(errors).toEqual([]);
  });

  it("the search finds a circuit, spaces alone list every weekend, and the keys move between weekends", async () => {
    await open("/sessions");
    const rows = page.locator(".home-side li");
    await rows.first().waitFor();
    const all = await rows.count();
    await page.getByRole("searchbox", { name: "Find a circuit" }).fill("   ");
    expect(await rows.count()).toBe(all);
    await page.getByRole("searchbox", { name: "Find a circuit" }).fill("shanghai");
    expect(await page.locator(".home-side li span").allTextContents()).toEqual(["Chinese GP"]);
    await page.getByRole("searchbox", { name: "Find a circuit" }).fill("Nowhere");
    expect(await text(".home-side-note")).toBe("No weekend at a circuit called “Nowhere”");
    await page.getByRole("searchbox", { name: "Find a circuit" }).fill("");
    await page.locator(".home-side [aria-current=true]").focus();
    await page.keyboard.press("End");
    await expect.poll(() => page.locator(".home-side [aria-current=true] span").textContent()).toBe("Australian GP");
    await page.keyboard.press("Home");
    await expect.poll(() => page.locator(".home-side [aria-current=true] span").textContent()).toBe("British GP");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => page.locator(".home-side [aria-current=true] span").textContent()).toBe("Austrian GP");
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => page.locator(".home-side [aria-current=true] span").textContent()).toBe("British GP");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-key"))).toBe("2026-07-05");
  });

  it("another year: read while a spinner says so, past weekends with nothing live, a failure named by its year", async () => {
    // the same season a year on, its British qualifying running with a recording growing
    fake.state.season = JSON.parse(JSON.stringify(SEASON).replaceAll("2026-", "2027-").replace('"year":2026', '"year":2027'));
    fake.state.sessions = [...fake.state.sessions, { path: "2027/2027-03-15_Chinese_Grand_Prix/2027-03-15_Race", year: 2027, date: "2027-03-15", meeting: "Chinese Grand Prix", session: "Race", metrics: true }];
    fake.state.recordings = [{ file: "live-2027.jsonl", growing: true, name: "Qualifying", meeting: "British Grand Prix", session: "Qualifying", over: false }];
    await page.goto(server.url + "/display");
    await page.evaluate(() => localStorage.clear());
    await page.clock.setFixedTime(Date.parse("2027-07-04T15:30:00Z"));
    let release;
    const held = new Promise((r) => (release = r));
    override("cache.calendar", async (ctx, p) => {
      if (p.year === 2026) await held;
      return (await import("../fake-engine/families/cache.mjs")).methods["cache.calendar"](ctx, p);
    });
    await page.goto(server.url + "/sessions");
    await expect.poll(() => page.locator(".app").getAttribute("data-app")).toBe("in");
    await expect.poll(() => page.locator(".home-side li").filter({ hasText: "Live now" }).locator("span").first().textContent()).toBe("British GP");
    // the year bounds: 2026 to 2027, one button back
    expect(await page.locator(".home-side-year b").textContent()).toBe("2027");
    expect(await page.getByRole("button", { name: "2028 season" }).count()).toBe(0);
    await page.getByRole("button", { name: "2026 season" }).click();
    await expect.poll(() => text(".home-side-note")).toBe("Reading 2026");
    release();
    await expect.poll(() => page.locator(".home-side li").count()).toBeGreaterThan(0);
    expect(await page.getByText("Live now").count()).toBe(0);
    expect(await page.getByRole("button", { name: "2027 season" }).count()).toBe(1);
    // a failed read is named by its year
    override("cache.calendar", () => {
      throw new RpcError(-32000, "the archive's index answered 503");
    });
    await page.getByRole("button", { name: "2027 season" }).click();
    await expect.poll(() => page.getByText("Live now").count()).toBe(1);
    await page.getByRole("button", { name: "2026 season" }).click();
    await expect.poll(() => text(".home-side-note")).toBe("Couldn't read 2026");
    expect(errors).toEqual([]);
  });
});

describe("the telemetry bar's session picker", () => {
  it("groups by meeting; a download item pulls; the session come in is marked Downloaded for 2.4 s", async () => {
    await open("/telemetry/" + CHINA_RACE);
    await page.locator('[data-screen="telemetry"]').waitFor();
    const picker = page.getByRole("button", { name: /Chinese Grand Prix · Race/ });
    expect(await picker.getAttribute("title")).toBe("The session to read");
    await picker.click();
    const menu = page.getByRole("menu", { name: "Session" });
    const china = menu.getByRole("group", { name: "Chinese Grand Prix" });
    // the downloaded race is the chosen radio item; the archive's started sessions are download items
    expect(await china.getByRole("menuitemradio", { name: "Race" }).getAttribute("aria-checked")).toBe("true");
    const sprint = china.getByRole("menuitem", { name: "Sprint Download", exact: true });
    expect(await sprint.getAttribute("title")).toBe("Sprint: download it to read its telemetry");
    // the newest meeting first: nothing after the Austrian Grand Prix has started by the page's day
    expect(await menu.getByRole("group").first().getAttribute("aria-label")).toBe("Austrian Grand Prix");
    await sprint.click();
    await expect.poll(() => fake.requests.some((r) => r.method === "cache.pull" && r.params.path === CHINA_SPRINT)).toBe(true);
    const sprintRadio = china.getByRole("menuitemradio", { name: /^Sprint( Downloaded)?$/ });
    await expect.poll(() => sprintRadio.textContent()).toBe("Sprint Downloaded");
    // 2.4 s on, the mark is gone
    await page.clock.setFixedTime(NOW + 3000);
    await expect.poll(() => sprintRadio.textContent()).toBe("Sprint ");
    expect(errors).toEqual([]);
  });
});
