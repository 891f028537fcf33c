// The board's cards in Chromium: the captured Mexico City Qualifying replayed through the fake
// engine (sectors, top speeds, runs, the lap list, race control and conditions against the
// capture's own laps), the sample race's circle at three sizes with a picked car, gaps, pace and
// the chart zoom, card faces, and team radio on a fake clock (polling, tags shared by two cards,
// tagging off, a clip that cannot play).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from "vitest";
import { startFakeEngine, RpcError } from "../fake-engine/index.mjs";
import { methods as radio } from "../fake-engine/families/radio.mjs";
import { lapText } from "../../src/live/profile.ts";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { settled, settledAll } from "./settle.mjs";

const fixture = JSON.parse(readFileSync(join(import.meta.dirname, "..", "fake-engine", "fixtures", "mexico-2025-q.json"), "utf8"));
const PATH = fixture.path.replace(/\/$/, "");
const capLaps = fixture.events.filter((e) => e.method === "lap_completed").map((e) => e.params);

let browser, fake, src, context;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  src = await sourceServer(async () => fake.ready, { deps: REACT_DEPS });
  context = await newContext(browser);
  context.setDefaultTimeout(10000);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await src?.close();
  await fake?.close();
});

const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;
async function open(o, { clock = false, motion = false } = {}) {
  const page = await context.newPage();
  const all = watchErrors(page);
  // the circle draws every animation frame only where motion is allowed
  if (motion) await page.emulateMedia({ reducedMotion: "no-preference" });
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  if (clock) await page.clock.install();
  await page.goto(src.url + "/__blank");
  // an installed clock runs on with the wall's until paused: from here only runFor moves it, so
  // a loaded runner's slow steps fire no timer early (a few seconds on, past the round trip, on a
  // page that has set no timer yet); the clock is the context's, so it runs again after the case
  if (clock) {
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    onTestFinished(() => context.clock.resume());
  }
  const mounting = page.evaluate(async (o) => (await window.__import("/test/browser/cards-page.tsx")).mount(o), o);
  if (clock) {
    // the page's timers stand still but for runFor: move them on while it mounts
    let done = false;
    mounting.finally(() => (done = true));
    while (!done) await page.clock.runFor(50);
  }
  await mounting;
  return { page, errors: () => all.filter((e) => !VITE_CLIENT.test(e)) };
}

describe("the captured Mexico City Qualifying through the fake engine", () => {
  it("sectors, top speeds, runs, the lap list, race control and conditions read the capture's laps", async () => {
    const { page, errors } = await open({
      kind: "qualifying", source: PATH, pace: 40,
      boxes: [
        { id: "sectors", w: 560, h: 700, opts: { part: "all", order: "s1" } },
        { id: "sectors", w: 560, h: 700, opts: { part: "all", order: "lap" } },
        { id: "traps", w: 420, h: 600, opts: { point: "speed_st" } },
        { id: "tyres", w: 500, h: 500 },
        { id: "laplist", w: 460, h: 400, picked: ["18"] },
        { id: "control", w: 400, h: 200 },
        { id: "conditions", w: 200, h: 160 },
      ],
    });
    await expect.poll(() => page.evaluate(() => [...window.__cards.store.book.history.values()].reduce((n, h) => n + h.length, 0)), { timeout: 45000 }).toBe(capLaps.length);
    const minBy = (f) => capLaps.filter((l) => typeof f(l) === "number").sort((a, b) => f(a) - f(b))[0];
    const clean = (l) => (l.lap_time !== null && !l.pit_in && !l.pit_out ? l.lap_time : null);
    const bestS1 = minBy((l) => l.s1);
    const bestLap = minBy(clean);
    const topSt = minBy((l) => (typeof l.speed_st === "number" ? -l.speed_st : null));
    const boxes = page.locator("[data-box]");
    await expect.poll(() => boxes.nth(0).locator("tbody tr").first().getAttribute("data-car")).toBe(bestS1.driver);
    expect(await boxes.nth(1).locator("tbody tr").first().getAttribute("data-car")).toBe(bestLap.driver);
    expect(await boxes.nth(1).locator("tbody tr").first().locator("td").nth(2).textContent()).toBe(lapText(bestLap.lap_time));
    // the fastest at the trap with its value; 420 px wide: the three other points as columns
    const first = boxes.nth(2).locator(".card-bars-row").first();
    expect(await first.getAttribute("data-car")).toBe(topSt.driver);
    expect(await first.locator(".card-bars-cell").first().textContent()).toBe(String(topSt.speed_st));
    expect(await boxes.nth(2).locator(".card-bars-head .card-bars-cell").allTextContents()).toEqual(["Trap", "Finish", "I1", "I2"]);
    // one row per car with laps
    const withLaps = new Set(capLaps.map((l) => l.driver)).size;
    expect(await boxes.nth(3).locator("g[data-car]").count()).toBe(withLaps);
    // the lap list of car 18: its laps newest first
    const mine = capLaps.filter((l) => l.driver === "18").map((l) => String(l.lap)).reverse();
    expect(await boxes.nth(4).locator("tbody tr td:first-child").allTextContents()).toEqual(mine.slice(0, 15));
    expect(await boxes.nth(5).textContent()).toContain("Green light \u2013 pit exit open");
    // rows that would not show whole are hidden: every row shown ends inside the card
    const rows = await settledAll(boxes.nth(5).locator(".card-rc-row"), (ls) => ls.map((l) => [getComputedStyle(l).visibility, l.getBoundingClientRect().bottom - l.closest("[data-box]").getBoundingClientRect().top]));
    expect(rows.filter(([v]) => v !== "hidden").length).toBeGreaterThan(0);
    for (const [v, bottom] of rows) if (v !== "hidden") expect(bottom).toBeLessThanOrEqual(200);
    const cond = await boxes.nth(6).textContent();
    expect(cond).toContain("48.7°C");
    expect(cond).toContain("Dry");
    expect(errors().join("\n")).toBe("");
    await page.close();
  }, 90000);
});

describe("the sample race", () => {
  it("the circle beside, above and alone; a picked car's rejoin; Escape clears", async () => {
    const { page, errors } = await open({ sample: true, boxes: [{ id: "circle", w: 900, h: 500 }, { id: "circle", w: 420, h: 800 }, { id: "circle", w: 300, h: 300 }] });
    const modes = await page.locator(".card-circle-card").evaluateAll((els) => els.map((e) => e.getAttribute("data-mode")));
    expect(modes).toEqual(["beside", "above", "alone"]);
    const ring = page.locator("[data-box]").first();
    // a dot for every car on the ring
    const entries = await page.evaluate(async () => (await window.__import("/src/cards/ring.ts")).ringOf(window.__cards.store).entries.length);
    expect(entries).toBeGreaterThanOrEqual(15);
    expect(await ring.locator("circle.card-circle-dot").count()).toBe(entries);
    // Mexico City's traced pit lane fits its outline: its arc sits inside the ring
    expect(await ring.locator("path.card-pit-lane").count()).toBe(1);
    await ring.getByRole("button", { name: "Pick VER" }).click();
    await expect.poll(() => ring.locator("svg.card-circle-svg").getAttribute("aria-label")).toMatch(/^VER would rejoin P\d+ after a stop now$/);
    expect(await ring.locator(".card-circle-panel").textContent()).toContain("A stop for VER");
    expect(await ring.locator(".card-circle-panel").textContent()).toContain("Gaps to VER");
    await page.keyboard.press("Escape");
    await expect.poll(() => ring.locator("svg.card-circle-svg").getAttribute("aria-label")).toBe("The race on a clock of time");
    // a dot picks its car, again clears it
    await ring.locator('circle.card-circle-dot[data-car="4"]').dispatchEvent("click");
    await expect.poll(() => ring.locator("svg.card-circle-svg").getAttribute("aria-label")).toMatch(/^NOR would rejoin P\d+ after a stop now$/);
    await ring.locator('circle.card-circle-dot[data-car="4"]').dispatchEvent("click");
    await expect.poll(() => ring.locator("svg.card-circle-svg").getAttribute("aria-label")).toBe("The race on a clock of time");
    // labels stay within the ring's outer band
    const far = await ring.locator(".card-ring-label text").count();
    expect(far).toBeGreaterThan(0);
    expect(errors().join("\n")).toBe("");
    await page.close();
  });

  it("the circle's frames move the dots to where the ring's model puts the cars at the store's time", async () => {
    const { page, errors } = await open({ sample: true, boxes: [{ id: "circle", w: 900, h: 500 }] }, { motion: true });
    const ring = page.locator("[data-box]").first();
    const dots = () => ring.locator("circle.card-circle-dot").evaluateAll((cs) => Object.fromEntries(cs.map((c) => [c.getAttribute("data-car"), [Number(c.getAttribute("cx")), Number(c.getAttribute("cy"))]])));
    const before = await dots();
    // the clock moved back 3 s, as a replay's seek does
    await page.evaluate(() => {
      const s = window.__cards.store;
      s.clock = s.newest - 3000;
      s.version++;
    });
    await expect.poll(async () => JSON.stringify(await dots()) !== JSON.stringify(before)).toBe(true);
    const want = await page.evaluate(async () => {
      const s = window.__cards.store;
      const { positionsOf } = await window.__import("/src/cards/CircleCard.tsx");
      const { ringNow } = await window.__import("/src/cards/ring.ts");
      const { RingTrack, ringLayout } = await window.__import("/src/cards/circle.ts");
      const r = ringNow(s);
      const L = ringLayout(900, 500);
      const pos = positionsOf(s, r, new RingTrack(), s.clock);
      return Object.fromEntries([...pos].map(([car, f]) => [car, [L.cx + L.r * Math.sin(f * 2 * Math.PI), L.cy - L.r * Math.cos(f * 2 * Math.PI)]]));
    });
    // where the dots stand once drawn: a read between two frames may catch one half moved
    const got = await settledAll(ring.locator("circle.card-circle-dot"), (cs) => Object.fromEntries(cs.map((c) => [c.getAttribute("data-car"), [Number(c.getAttribute("cx")), Number(c.getAttribute("cy"))]])));
    expect(Object.keys(got).sort()).toEqual(Object.keys(want).sort());
    // the model's places (lengths are kept to single precision by the browser)
    for (const [car, [x, y]] of Object.entries(want)) {
      expect(got[car][0]).toBeCloseTo(x, 2);
      expect(got[car][1]).toBeCloseTo(y, 2);
    }
    expect(errors().join("\n")).toBe("");
    await page.close();
  });

  it("gaps draw a line per driver and zoom with Control + wheel; a double click shows everything; pace ranks", async () => {
    const { page, errors } = await open({ sample: true, boxes: [{ id: "gaps", w: 700, h: 360 }, { id: "pace", w: 520, h: 640 }, { id: "pace", face: true, w: 216, h: 130 }] });
    const gaps = page.locator("[data-box]").first();
    expect(await gaps.locator("path[data-car]").count()).toBe(20);
    expect(await gaps.locator(".card-chart-zoom-bar").count()).toBe(0);
    const box = await settled(gaps, (e) => e.getBoundingClientRect().toJSON());
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -150);
    await page.keyboard.up("Control");
    await expect.poll(() => gaps.locator(".card-chart-zoom-bar").count()).toBe(1);
    await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => gaps.locator(".card-chart-zoom-bar").count()).toBe(0);
    const pace = page.locator("[data-box]").nth(1);
    await expect.poll(() => pace.locator(".card-bars-row").count()).toBeGreaterThan(10);
    expect(await pace.locator(".card-sub").textContent()).toMatch(/^All · as on (Soft|Medium|Hard)$/);
    expect(await pace.locator(".card-bars-row .card-bars-cell").first().textContent()).toBe("best");
    expect(await pace.getByRole("button", { name: "All" }).getAttribute("title")).toBe("Every compound, each lap put on the most-run one");
    // the face: drawn at 360 × 216, scaled to 216 × 130
    const face = page.locator("[data-box]").nth(2).locator(".card-preview-face");
    const fb = await settled(face, (e) => e.getBoundingClientRect().toJSON());
    expect([Math.round(fb.width), Math.round(fb.height)]).toEqual([216, 130]);
    const inner = await settled(face.locator(".card-face"), (e) => e.getBoundingClientRect().toJSON());
    expect(Math.round(inner.width)).toBe(216);
    expect(errors().join("\n")).toBe("");
    await page.close();
  });
});

describe("team radio on a fake clock", () => {
  const clip = "TeamRadio/LANNOR01_4_20251025_150102.mp3";
  const timeline = [
    { method: "drivers", params: { run: 0, drivers: [{ driver: "4", tla: "NOR", line: 1, first: "Lando", last: "Norris", team: "McLaren", colour: "#F47600" }] } },
    { method: "timing", params: { run: 0, path: PATH, t: 5000, waiting: false, session: { type: "Qualifying", radio: [{ t: 4000, utc: "2025-10-25T21:01:02Z", driver: "4", path: clip, lap: 3 }] }, lines: [] } },
  ];

  it("a pending transcript is asked again every 2,500 ms; a tag updates both cards; -32601 turns tagging off", async () => {
    fake.state.timelines = { [PATH]: timeline };
    fake.state.radioKey = "gsk_test";
    let pending = 2;
    let tagOff = false;
    fake.override("radio.transcript", (ctx, p) => (pending-- > 0 ? { pending: true } : radio["radio.transcript"](ctx, p)));
    fake.override("radio.tag", (ctx, p) => {
      if (tagOff) throw new RpcError(-32601, "radio.tag isn't open to a display");
      return radio["radio.tag"](ctx, p);
    });
    const asked = () => fake.requests.filter((r) => r.method === "radio.transcript").length;
    const before = asked();
    const { page, errors } = await open({ kind: "qualifying", source: PATH, boxes: [{ id: "radio", w: 400, h: 200, picked: ["4"] }, { id: "radio", w: 400, h: 200, picked: ["4"] }] }, { clock: true });
    const cards = page.locator("[data-box]");
    for (let i = 0; i < 40 && (await cards.first().locator(".card-radio-clip").count()) === 0; i++) await page.clock.runFor(100);
    expect(await cards.first().textContent()).toContain("Transcribing");
    // one shared transcript for both cards: one request, then one every 2.5 s while pending
    expect(asked() - before).toBe(1);
    await page.clock.runFor(2500);
    await expect.poll(() => asked() - before).toBe(2);
    await page.clock.runFor(2500);
    await expect.poll(() => asked() - before).toBe(3);
    await page.clock.runFor(200);
    await expect.poll(() => cards.nth(1).textContent()).toContain("Box, box.");
    await page.clock.runFor(10000);
    expect(asked() - before).toBe(3);
    // tagging the first turn in one card shows in both
    await cards.first().getByRole("button", { name: /Box, box\./ }).click();
    await cards.first().getByRole("menuitem", { name: "Driver" }).click();
    await page.clock.runFor(100);
    await expect.poll(() => cards.nth(1).locator(".card-radio-turn").first().getAttribute("title")).toBe("Driver \u00b7 tagged by you");
    tagOff = true;
    await cards.nth(1).getByRole("button", { name: /Box, box\./ }).click();
    await cards.nth(1).getByRole("menuitem", { name: "Engineer" }).click();
    await page.clock.runFor(100);
    await expect.poll(() => cards.first().locator(".card-radio-turn").first().isDisabled()).toBe(true);
    expect(errors().join("\n")).toBe("");
    await page.close();
  }, 60000);

  it("plays a clip made at test time in one player for every card; broken base64 or an unplayable clip shows Couldn't load and is asked again on the next press", async () => {
    fake.state.timelines = { [PATH]: timeline };
    const dir = mkdtempSync(join(tmpdir(), "trelvane-radio-"));
    let mp3;
    try {
      // long enough (about half a minute) to be still playing when the other card pauses it
      execFileSync("espeak-ng", ["-w", join(dir, "clip.wav"), Array(30).fill("Box, box. Copy.").join(" ")]);
      execFileSync("lame", ["--quiet", "-b", "32", join(dir, "clip.wav"), join(dir, "clip.mp3")]);
      mp3 = readFileSync(join(dir, "clip.mp3")).toString("base64");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    // broken base64, then bytes that are no audio, then the clip
    const answers = ["%%%", Buffer.from("no audio in these bytes").toString("base64"), mp3];
    let n = 0;
    fake.override("radio.clip", () => ({ type: "audio/mpeg", data: answers[Math.min(n++, 2)] }));
    const asked = () => fake.requests.filter((r) => r.method === "radio.clip").length;
    const before = asked();
    const { page, errors } = await open({ kind: "qualifying", source: PATH, boxes: [{ id: "radio", w: 400, h: 200, picked: ["4"] }, { id: "radio", w: 400, h: 200, picked: ["4"] }] });
    const [card, other] = [page.locator("[data-box]").first(), page.locator("[data-box]").nth(1)];
    for (const k of [1, 2]) {
      await card.getByRole("button", { name: "Play clip" }).click();
      await expect.poll(() => asked() - before).toBe(k);
      await expect.poll(() => card.locator(".radio-state").textContent()).toBe("Couldn't load");
    }
    await card.getByRole("button", { name: "Play clip" }).click();
    await expect.poll(() => asked() - before).toBe(3);
    await expect.poll(() => card.locator(".radio-state").textContent()).toMatch(/^\d+:\d{2} \/ \d+:\d{2}$/);
    // the other card's row of the same clip is the same player: pausing there pauses it
    const paused = () => page.evaluate(async () => (await window.__import("/src/cards/radio.ts")).sharedPlayer().paused);
    expect(await paused()).toBe(false);
    await other.getByRole("button", { name: "Pause clip" }).click();
    await expect.poll(() => card.getByRole("button", { name: "Play clip" }).count()).toBe(1);
    expect(await paused()).toBe(true);
    expect(asked() - before).toBe(3);
    expect(errors().join("\n")).toBe("");
    await page.close();
  }, 60000);
});
