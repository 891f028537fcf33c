// The lap comparison in Chromium over the fake engine: the real Mexico City Qualifying's best laps
// (gap, speed, throttle, brake, gear, the compare table, the lap map's three modes, the pickers),
// adding and removing drivers, the waiting state on a fake clock, failures and bad answers
// shown as a message, and the engine's text drawn as text. Screenshots beside the fixtures.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from "vitest";
import { startFakeEngine, RpcError } from "../fake-engine/index.mjs";
import { realFixtures } from "../real/engine.mjs";
import { launch, newContext, REACT_DEPS, sourceServer, watchErrors } from "./harness.mjs";
import { settled } from "./settle.mjs";

const FIX = join(import.meta.dirname, "..", "fixtures");
const book = JSON.parse(readFileSync(join(FIX, "laps-mexico-2025-q.json"), "utf8"));
const track = JSON.parse(readFileSync(join(FIX, "track-mexico-2025-q.json"), "utf8"));
const tele = JSON.parse(readFileSync(join(FIX, "telemetry-mexico-2025-q.json"), "utf8"));
const fx = realFixtures();
// beside the fixtures, as the board's are, or where KVT_WEB_SHOTS says
const SHOTS = process.env.KVT_WEB_SHOTS ? join(process.env.KVT_WEB_SHOTS, "telemetry") : fx ? join(fx.dir, "..", "web-shots", "telemetry") : null;

let browser, fake, src, context;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  src = await sourceServer(async () => fake.ready, { deps: REACT_DEPS });
  context = await newContext(browser, { viewport: { width: 1400, height: 1000 } });
  context.setDefaultTimeout(10000);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await src?.close();
  await fake?.close();
});

const VITE_CLIENT = /\[vite\]|:24678\/|^Error: WebSocket closed without opened\.$/;
async function open(o = {}, { clock = false } = {}) {
  const page = await context.newPage();
  const all = watchErrors(page);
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
  const mounting = page.evaluate(async (o) => (await window.__import("/test/browser/telemetry-page.tsx")).mount(o), { book, track, ...o });
  if (clock) {
    let done = false;
    mounting.finally(() => (done = true));
    while (!done) await page.clock.runFor(50);
  }
  await mounting;
  return { page, errors: () => all.filter((e) => !VITE_CLIENT.test(e)) };
}
const shot = async (page, name) => {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + ".png"), fullPage: true });
};

describe("the real laps compared", () => {
  it("two drivers' best laps: the bands, the table against the fixture, the map's modes", async () => {
    const { page, errors } = await open();
    await page.locator(".telemetry-compare").waitFor();
    // without a choice or a favourite: the two fastest, NOR then LEC
    const rows = page.locator(".telemetry-compare-table tbody tr");
    expect(await rows.evaluateAll((r) => r.map((x) => x.getAttribute("data-car")))).toEqual(["4", "16"]);
    expect(await page.locator(".telemetry-band").evaluateAll((b) => b.map((x) => x.getAttribute("data-band")))).toEqual(["delta", "speed", "throttle", "brake", "gear"]);
    expect(await page.locator(".telemetry-band-title").first().textContent()).toBe("Time to NOR, s");
    const [nor, lec] = [tele.laps[0], tele.laps[1]];
    expect(await rows.nth(0).locator(".telemetry-gap").textContent()).toBe("Ref");
    expect(await rows.nth(1).locator(".telemetry-gap").textContent()).toBe("+" + (lec.lap_time - nor.lap_time).toFixed(3));
    expect(await rows.nth(0).locator(".telemetry-lap-picker-button").textContent()).toBe("1:15.586L21");
    // the sectors of the laps' own rows: the lowest marked best, the other its difference
    const lapRow = (d, n) => book.laps.find((l) => l.driver === d && l.lap === n);
    const s1 = [lapRow("4", 21).s1, lapRow("16", 20).s1];
    const s1Cells = await rows.locator("td:nth-child(7)").allTextContents();
    const lo = Math.min(...s1);
    expect(s1Cells).toEqual(s1.map((v) => (v === lo ? v.toFixed(3) : "+" + (v - lo).toFixed(3))));
    // tints: 24 stretches, each in one of the two drivers
    const stretches = await page.locator(".traces-tint rect").evaluateAll((r) => r.map((x) => x.getAttribute("data-driver")));
    expect(stretches).toHaveLength(24);
    expect(new Set(stretches)).toEqual(new Set(["4", "16"]));
    // the map in each mode, with its words
    const map = page.locator(".telemetry-lapmap-svg");
    expect(await map.getAttribute("aria-label")).toBe("The lap, each stretch in the colour of the quickest driver through it: NOR, LEC");
    await shot(page, "dominance");
    await page.locator(".telemetry-lapmap-menu summary").click();
    const menu = page.locator(".telemetry-lapmap-menu");
    await menu.getByLabel("Speed").check();
    await expect.poll(() => map.getAttribute("aria-label")).toBe("NOR's speed along the lap");
    expect(await map.locator("polyline").count()).toBe(241);
    await shot(page, "speed");
    await menu.getByLabel("Sector lines").check();
    expect(await page.locator(".telemetry-lapmap-note").textContent()).toBe("This circuit's sector lines aren't known yet");
    await menu.getByLabel("Gear", { exact: true }).check();
    await expect.poll(() => map.getAttribute("aria-label")).toBe("NOR's gear along the lap");
    await shot(page, "gear");
    // the dress is kept per session
    const dress = JSON.parse(await page.evaluate((p) => localStorage.getItem("trelvane.dress.v1|" + p), book.path));
    expect(dress.map.mode).toBe("gear");
    // hover reads every driver's values
    const box = await settled(page.locator(".telemetry-traces-svg"), (e) => e.getBoundingClientRect().toJSON());
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await expect.poll(() => page.locator(".telemetry-hover-value[data-band='speed']").count()).toBe(2);
    expect(await page.locator(".telemetry-hover-value[data-band='speed']").first().textContent()).toMatch(/^Speed NOR \d+ km\/h$/);
    // zoom: a drag across the traces shows that stretch, "Zoom in" halves it, "Whole lap" ends it
    const tint = page.locator(".traces-tint rect");
    const plotX = (u) => box.x + 44 + u * (box.width - 54);
    await page.mouse.move(plotX(0.26), box.y + 200);
    await page.mouse.down();
    await page.mouse.move(plotX(0.49), box.y + 200, { steps: 5 });
    await page.mouse.up();
    await expect.poll(() => tint.count()).toBe(6); // stretches 6 to 11 of 24 lie in 26–49 %
    await expect.poll(() => page.locator(".card-chart-zoom-bar").count()).toBe(1);
    await page.getByRole("button", { name: "Zoom in" }).click();
    await expect.poll(() => tint.count()).toBeLessThan(5);
    await page.getByRole("button", { name: "Whole lap" }).click();
    await expect.poll(() => tint.count()).toBe(24);
    expect(await page.locator(".card-chart-zoom-bar").count()).toBe(0);
    expect(errors()).toEqual([]);
    await page.close();
  }, 60000);

  it("adding drivers up to four, removing down to one: one lap hides the time band", async () => {
    const { page, errors } = await open();
    await page.locator(".telemetry-compare").waitFor();
    const add = page.getByLabel("Add a driver");
    await add.selectOption("44");
    await add.selectOption("63");
    await expect.poll(() => page.locator(".telemetry-compare-table tbody tr").count()).toBe(4);
    expect(await page.getByLabel("Add a driver").count()).toBe(0);
    // the Ferraris share a team colour: the second is dashed
    expect(await page.locator(".telemetry-compare-table tr[data-car='44'] .telemetry-key").getAttribute("class")).toContain("telemetry-dashed");
    await shot(page, "four");
    for (const code of ["HAM", "RUS", "LEC"]) await page.getByRole("button", { name: "Remove " + code }).click();
    await expect.poll(() => page.locator(".telemetry-compare-table tbody tr").count()).toBe(1);
    expect(await page.getByRole("button", { name: /^Remove / }).count()).toBe(0);
    expect(await page.locator(".telemetry-band[data-band='delta']").count()).toBe(0);
    expect(errors()).toEqual([]);
    await page.close();
  }, 60000);

  it("the lap picker: keys move through the laps, Enter picks, the read-out says how far off; the parts marked", async () => {
    // the parts as the live feed gives them: here by the lap's end against the part starts
    const starts = [0, 1_600_000, 2_500_000];
    const parted = { ...book, laps: book.laps.map((l) => ({ ...l, part: starts.filter((s) => l.t_end > s).length })) };
    const { page, errors } = await open({ book: parted });
    await page.locator(".telemetry-compare").waitFor();
    const row = page.locator(".telemetry-compare-table tr[data-car='4']");
    await row.locator(".telemetry-lap-picker-button").click();
    const pop = page.getByRole("dialog", { name: "NOR's laps" });
    await pop.waitFor();
    expect(await pop.locator(".telemetry-lap-picker-readout").textContent()).toBe("L21 · 1:15.586 · fastest · Soft");
    const norParts = [...new Set(parted.laps.filter((l) => l.driver === "4" && l.lap_time !== null).map((l) => l.part))];
    expect(await pop.locator(".telemetry-part-mark text").allTextContents()).toEqual(norParts.map((n) => "Q" + n));
    expect(await pop.locator(".telemetry-lap-picker-quick button").allTextContents()).toEqual([...norParts.map((n) => "Best in Q" + n), "Latest"]);
    await page.keyboard.press("ArrowLeft");
    const prev = book.laps.filter((l) => l.driver === "4" && l.lap_time !== null && l.lap < 21).at(-1);
    expect(await pop.locator(".telemetry-lap-picker-readout").textContent()).toContain("L" + prev.lap + " · ");
    await page.keyboard.press("Enter");
    await expect.poll(() => row.locator(".telemetry-lapno").textContent()).toBe("L" + prev.lap);
    expect(errors()).toEqual([]);
    await page.close();
  });
});

describe("waiting, failures and bad answers", () => {
  it("-32004: waiting, asked again every 15 s, then drawn", async () => {
    let asked = 0;
    fake.override("telemetry", () => {
      asked++;
      if (asked < 3) throw new RpcError(-32004, "no telemetry cached for that yet");
      return tele;
    });
    try {
      const { page, errors } = await open({}, { clock: true });
      await expect.poll(() => page.locator(".telemetry-compare-note").textContent()).toBe("Waiting for the lap's telemetry");
      expect(asked).toBe(1);
      await page.clock.runFor(14_000);
      expect(asked).toBe(1);
      await page.clock.runFor(1_100);
      await expect.poll(() => asked).toBe(2);
      await page.clock.runFor(15_100);
      await expect.poll(() => page.locator(".telemetry-compare").count()).toBe(1);
      expect(asked).toBe(3);
      expect(errors()).toEqual([]);
      await page.close();
    } finally {
      fake.override("telemetry", null);
    }
  }, 60000);

  const lap0 = tele.laps[0];
  const bad = [
    ["another failure", () => { throw new RpcError(-32000, "telemetry.parquet: unreadable"); }, "Couldn't load the traces: telemetry.parquet: unreadable"],
    ["empty lists", () => ({ ...tele, laps: tele.laps.map((l) => ({ ...l, t: [], speed: [] })) }), /^Couldn't load the traces: NOR's lap has too few points$/],
    ["unequal lists", () => ({ ...tele, laps: tele.laps.map((l) => ({ ...l, speed: l.speed.slice(1) })) }), /^Couldn't load the traces: NOR's speed has \d+ points for \d+ times$/],
    ["a zero-length lap", () => ({ ...tele, laps: [{ ...lap0, length_m: 0 }, tele.laps[1]] }), "Couldn't load the traces: NOR's lap has no length"],
    ["fewer laps than asked", () => ({ ...tele, laps: [lap0] }), "Couldn't load the traces: the traces hold 1 of the 2 laps asked for"],
    ["step_m in place of step", () => ({ path: tele.path, step_m: 5, laps: tele.laps }), "Couldn't load the traces: the traces have no usable step"],
  ];
  it("bad answers and failures: a message each, nothing thrown, no chart", async () => {
    // one page, the view mounted again for each answer
    const { page, errors } = await open({ book: { ...book, laps: [] } });
    try {
      for (const [what, answer, want] of bad) {
        fake.override("telemetry", answer);
        await page.evaluate(async (o) => (await window.__import("/test/browser/telemetry-page.tsx")).mount(o), { book, track });
        const note = page.locator(".telemetry-compare-note");
        await expect.poll(() => note.textContent(), { message: what }).toMatch(typeof want === "string" ? new RegExp("^" + want.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") : want);
        expect(await page.locator(".telemetry-traces-svg").count(), what).toBe(0);
      }
      expect(errors()).toEqual([]);
    } finally {
      fake.override("telemetry", null);
      await page.close();
    }
  }, 60000);

  it("null lists draw what is there; a code with markup stays text", async () => {
    fake.override("telemetry", () => ({
      ...tele,
      laps: tele.laps.slice(0, 2).map((l, i) => ({ ...l, tla: i === 0 ? "<b>X</b>" : l.tla, throttle: null, gear: null, brake: i === 1 ? null : l.brake })),
    }));
    try {
      const { page, errors } = await open();
      await page.locator(".telemetry-compare").waitFor();
      expect(await page.locator(".telemetry-band-title").first().textContent()).toBe("Time to <b>X</b>, s");
      expect(await page.locator(".telemetry-compare b").count()).toBe(0);
      expect(await page.locator(".telemetry-band[data-band='throttle'] polyline").count()).toBe(0);
      expect(await page.locator(".telemetry-band[data-band='speed'] polyline").count()).toBeGreaterThan(1);
      expect(errors()).toEqual([]);
      await page.close();
    } finally {
      fake.override("telemetry", null);
    }
  });

  it("no timed laps: says so and asks for nothing", async () => {
    const before = fake.requests.filter((r) => r.method === "telemetry").length;
    const { page, errors } = await open({ book: { ...book, laps: book.laps.map((l) => ({ ...l, lap_time: null })) } });
    expect(await page.locator(".telemetry-compare-note").textContent()).toBe("No timed laps yet");
    expect(fake.requests.filter((r) => r.method === "telemetry").length).toBe(before);
    expect(errors()).toEqual([]);
    await page.close();
  });
});

// The track view's corners as the engine gives them, here the fastest lap's true slow points:
// a sample 10 km/h or more below those 1 % of the lap either side.
function cornersOfLap(l) {
  const s = l.speed;
  const n = s.length;
  const side = Math.round(n * 0.01);
  const out = [];
  for (let k = side; k < n - side; k++) {
    const v = s[k];
    if (v === null || s.slice(k - side, k + side + 1).some((x) => x !== null && x < v)) continue;
    if (s[k - side] - v >= 10 && s[k + side] - v >= 10 && (out.length === 0 || k / n - out[out.length - 1].apex_frac > 0.005))
      out.push({ turns: [out.length + 1], name: "Turn " + (out.length + 1), apex_frac: k / (n - 1), kind: "corner" });
  }
  return out;
}

describe("notes", () => {
  it("every tool, the note bar, suggestions, clearing and undo, stored per comparison", async () => {
    const corners = cornersOfLap(tele.laps[0]);
    const { page, errors } = await open({ track: { ...track, corners } });
    await page.locator(".telemetry-compare").waitFor();
    await page.getByRole("button", { name: "Annotate" }).click();
    const svg = page.locator(".telemetry-traces-svg");
    const box = await settled(svg, (e) => e.getBoundingClientRect().toJSON());
    const plotW = box.width - 44 - 10;
    const xAt = (u) => box.x + 44 + u * plotW;
    const speed = page.locator(".telemetry-band[data-band='speed']");
    const frame = await settled(speed.locator(".telemetry-band-frame"), (e) => e.getBoundingClientRect().toJSON());
    const [lo, hi] = [Number(await speed.getAttribute("data-lo")), Number(await speed.getAttribute("data-hi"))];
    const yAt = (v) => frame.y + frame.height - ((v - lo) / (hi - lo)) * frame.height;
    const key = "trelvane.notes.v1|" + book.path + "|16:20,4:21";
    const stored = () => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "[]"), key);

    // a stretch, named, with its numbers
    await page.keyboard.press("r");
    await page.mouse.move(xAt(0.2), frame.y + 20);
    await page.mouse.down();
    await page.mouse.move(xAt(0.25), frame.y + 20, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => page.locator(".note-range").count()).toBe(1);
    const words = page.getByLabel("Words");
    expect(await words.getAttribute("placeholder")).toBe("Name it: Braking into T4");
    await words.fill("Esses <i>");
    await page.getByLabel("Δ time").check();
    expect(await page.locator(".note-range text").first().textContent()).toBe("Esses <i>");
    expect(await page.locator(".telemetry-note-numbers").textContent()).toMatch(/^Δ time LEC [+−]\d\.\d{3} s · \d+ m$/);
    expect((await stored()).map((n) => [n.kind, n.label, n.stat])).toEqual([["range", "Esses <i>", true]]);

    // Enter puts the caret back in the words
    await words.press("Escape");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Words");
    // a marker, pinned on the map with its number
    await words.press("Escape");
    await page.keyboard.press("m");
    await page.mouse.click(xAt(0.6), frame.y + 30);
    await expect.poll(() => page.locator(".lapmap-notes circle").count()).toBe(1);
    expect(await page.locator(".lapmap-notes text").last().textContent()).toBe("1");

    // a callout clicked near the first corner's slowest point snaps to it
    const apex = corners[0].apex_frac;
    const nor = tele.laps[0];
    const k = Math.round(apex * (nor.speed.length - 1));
    await page.keyboard.press("Escape");
    await page.keyboard.press("a");
    // the note bar has gone: the traces are back where they were measured
    await expect.poll(() => page.locator(".telemetry-note-bar").count()).toBe(0);
    // just below NOR's trace, so NOR's is the nearest
    await page.mouse.click(xAt(apex + 0.001), yAt(nor.speed[k] - 5));
    const callout = page.locator(".note-callout");
    await expect.poll(() => callout.count()).toBe(1);
    expect(await callout.getAttribute("data-extreme")).toBe("min");
    expect(await callout.locator("text").first().textContent()).toMatch(/^Min NOR \d+ km\/h$/);
    await shot(page, "notes");

    // three suggestions, never the same label twice
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Suggest notes" }).click();
    await expect.poll(() => page.locator(".note-range").count()).toBe(4);
    const labels = (await stored()).filter((n) => n.kind === "range").map((n) => n.label);
    expect(labels.slice(1).every((l) => /^T\d+(–\d+)?$/.test(l))).toBe(true);
    await page.getByRole("button", { name: "Suggest notes" }).click();
    const again = (await stored()).filter((n) => n.kind === "range").map((n) => n.label);
    expect(new Set(again).size).toBe(again.length);

    // clear, and undo brings every note back; redo clears again
    const before = (await stored()).length;
    await page.getByRole("button", { name: "Clear notes" }).click();
    await expect.poll(() => page.locator(".notes").getAttribute("data-count")).toBe("0");
    expect(await page.evaluate((k) => localStorage.getItem(k), key)).toBeNull();
    await page.keyboard.press("Control+z");
    await expect.poll(() => page.locator(".notes").getAttribute("data-count")).toBe(String(before));
    await page.keyboard.press("Control+Shift+z");
    await expect.poll(() => page.locator(".notes").getAttribute("data-count")).toBe("0");
    await page.keyboard.press("Control+y");
    await page.keyboard.press("Control+z");
    await expect.poll(() => page.locator(".notes").getAttribute("data-count")).toBe(String(before));

    // an empty text note goes when it is deselected
    await page.keyboard.press("t");
    await page.mouse.click(xAt(0.8), frame.y + 40);
    await expect.poll(() => page.locator(".notes").getAttribute("data-count")).toBe(String(before + 1));
    await page.getByLabel("Words").press("Escape");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".notes").getAttribute("data-count")).toBe(String(before));
    // Escape's last steps: the tool, then annotation mode
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".telemetry-note-tools").count()).toBe(0);

    // the same comparison again: its notes come back from storage
    await page.reload();
    await page.evaluate(async (o) => (await window.__import("/test/browser/telemetry-page.tsx")).mount(o), { book, track: { ...track, corners } });
    await page.locator(".telemetry-compare").waitFor();
    expect(await page.locator(".notes").getAttribute("data-count")).toBe(String(before));
    expect(errors().filter((e) => !/WebSocket|net::/.test(e))).toEqual([]);
    await page.close();
  }, 90000);
});

describe("editing notes by dragging", () => {
  it("a range's body moves it, its end stretches it (never below 0.001 of the lap), a callout's label moves alone; each drag one undo step", async () => {
    const { page, errors } = await open({ book: { ...book, laps: [] } });
    const key = "trelvane.notes.v1|" + book.path + "|16:20,4:21";
    const seeded = [
      { id: "r", kind: "range", ink: "green", f0: 0.3, f1: 0.4, label: "Stadium", stat: false },
      { id: "c", kind: "callout", ink: "ink", f: 0.6, band: "speed", driver: "4", extreme: null, values: "one", label: "Here", dx: 8, dy: -24 },
    ];
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, JSON.stringify(seeded)]);
    await page.evaluate(async (o) => (await window.__import("/test/browser/telemetry-page.tsx")).mount(o), { book, track });
    await page.locator(".telemetry-compare").waitFor();
    await page.getByRole("button", { name: "Annotate" }).click();
    const stored = async () => JSON.parse(await page.evaluate((k) => localStorage.getItem(k), key));
    const box = await settled(page.locator(".telemetry-traces-svg"), (e) => e.getBoundingClientRect().toJSON());
    const plotW = box.width - 54;
    const xAt = (u) => box.x + 44 + u * plotW;
    const y = box.y + 200;
    const drag = async (x0, y0, x1, y1) => {
      await page.mouse.move(x0, y0);
      await page.mouse.down();
      await page.mouse.move(x1, y1, { steps: 5 });
      await page.mouse.up();
    };
    // select the range, then pull its end out by 5 % of the lap
    await page.mouse.click(xAt(0.35), y);
    await expect.poll(() => page.locator(".note-range.telemetry-selected").count()).toBe(1);
    await drag(xAt(0.4), y, xAt(0.45), y);
    await expect.poll(async () => (await stored()).find((n) => n.id === "r").f1).toBeCloseTo(0.45, 2);
    expect((await stored()).find((n) => n.id === "r").f0).toBeCloseTo(0.3, 6);
    // the start pushed past the end stops 0.001 short of it
    await drag(xAt(0.3), y, xAt(0.6), y);
    await expect.poll(async () => { const r = (await stored()).find((n) => n.id === "r"); return r.f1 - r.f0; }).toBeCloseTo(0.001, 6);
    await page.keyboard.press("Control+z");
    await expect.poll(async () => (await stored()).find((n) => n.id === "r").f0).toBeCloseTo(0.3, 6);
    // the body moves both ends
    await drag(xAt(0.35), y, xAt(0.4), y);
    await expect.poll(async () => (await stored()).find((n) => n.id === "r").f0).toBeCloseTo(0.35, 2);
    expect((await stored()).find((n) => n.id === "r").f1 - (await stored()).find((n) => n.id === "r").f0).toBeCloseTo(0.15, 6);
    // the callout's label moves, its point stays
    const label = await settled(page.locator(".note-callout .callout-label text").first(), (e) => e.getBoundingClientRect().toJSON());
    await drag(label.x + 4, label.y + 4, label.x + 44, label.y + 24);
    await expect.poll(async () => (await stored()).find((n) => n.id === "c").dx).toBe(48);
    expect((await stored()).find((n) => n.id === "c")).toMatchObject({ f: 0.6, dy: -4 });
    expect(await page.locator(".note-callout text").allTextContents()).toEqual(["Here", expect.stringMatching(/^NOR \d+ km\/h$/)]);
    expect(errors()).toEqual([]);
    await page.close();
  }, 60000);
});

describe("the poster", () => {
  it("16:9 at 1920 px: downloaded under the title's name, a PNG of that size, black with ink, purple best marks", async () => {
    const { page, errors } = await open();
    await page.locator(".telemetry-compare").waitFor();
    await page.getByRole("button", { name: "Export" }).click();
    const dialog = page.getByRole("dialog", { name: "Export image" });
    await dialog.getByLabel("16:9").check();
    await dialog.getByLabel("1920 px").check();
    expect(await dialog.getByLabel("Width in pixels").inputValue()).toBe("1920");
    const saved = JSON.parse(await page.evaluate(() => localStorage.getItem("trelvane.export.v2")));
    expect([saved.shape, saved.width]).toEqual(["16:9", 1920]);
    const [download] = await Promise.all([page.waitForEvent("download"), dialog.getByRole("button", { name: "Download PNG" }).click()]);
    const name = "Mexico-City-GP-Qualifying-NOR-L21-vs-LEC-L20.png";
    expect(download.suggestedFilename()).toBe(name);
    await expect.poll(() => dialog.getByRole("status").textContent()).toBe("Downloaded " + name);
    const { createReadStream } = await import("node:fs");
    const chunks = [];
    for await (const c of createReadStream(await download.path())) chunks.push(c);
    const png = Buffer.concat(chunks);
    expect(png.subarray(0, 8).toString("hex")).toBe("89504e470d0a1a0a");
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1920, 1080]);
    // decoded in the page: sampled pixels
    const px = await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bmp = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const g = c.getContext("2d");
      g.drawImage(bmp, 0, 0);
      const d = g.getImageData(0, 0, bmp.width, bmp.height).data;
      const at = (x, y) => Array.from(d.slice((y * bmp.width + x) * 4, (y * bmp.width + x) * 4 + 4));
      let ink = 0;
      let purple = 0;
      for (let y = 0; y < bmp.height; y++)
        for (let x = 0; x < bmp.width; x++) {
          const i = (y * bmp.width + x) * 4;
          if (y < bmp.height * 0.12 && d[i] > 200 && d[i + 1] > 200 && d[i + 2] > 200) ink++;
          if (Math.abs(d[i] - 0xa2) < 12 && Math.abs(d[i + 1] - 0x59) < 12 && Math.abs(d[i + 2] - 0xff) < 12) purple++;
        }
      return { corner: at(2, 2), ink, purple, fonts: document.fonts.check('600 26px "Inter Variable"') };
    }, png.toString("base64"));
    expect(px.corner).toEqual([0, 0, 0, 255]);
    expect(px.ink).toBeGreaterThan(500);
    expect(px.purple).toBeGreaterThan(20);
    expect(px.fonts).toBe(true);
    await shot(page, "export");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    expect(errors()).toEqual([]);
    await page.close();
  }, 60000);

  it("the byline's picture is cropped to a 192 px square JPEG; a part left out says so", async () => {
    const { page, errors } = await open();
    await page.locator(".telemetry-compare").waitFor();
    await page.getByRole("button", { name: "Export" }).click();
    const dialog = page.getByRole("dialog", { name: "Export image" });
    // a 300 × 200 PNG made in the page
    const b64 = await page.evaluate(async () => {
      const c = new OffscreenCanvas(300, 200);
      const g = c.getContext("2d");
      g.fillStyle = "#e10600";
      g.fillRect(0, 0, 300, 200);
      const b = await c.convertToBlob({ type: "image/png" });
      return btoa(String.fromCharCode(...new Uint8Array(await b.arrayBuffer())));
    });
    await dialog.getByLabel("Byline", { exact: true }).check();
    await dialog.getByLabel("Name").fill("Ana <b>Ruiz</b>");
    await dialog.getByLabel("Picture").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: Buffer.from(b64, "base64") });
    await expect.poll(async () => JSON.parse(await page.evaluate(() => localStorage.getItem("trelvane.export.v2"))).byline.avatar?.slice(0, 23)).toBe("data:image/jpeg;base64,");
    const size = await page.evaluate(async () => {
      const a = JSON.parse(localStorage.getItem("trelvane.export.v2")).byline.avatar;
      const i = new Image();
      i.src = a;
      await i.decode();
      return [i.naturalWidth, i.naturalHeight];
    });
    expect(size).toEqual([192, 192]);
    // a typed width is taken when it is a whole number of pixels in range
    const width = dialog.getByLabel("Width in pixels");
    const stored = async () => JSON.parse(await page.evaluate(() => localStorage.getItem("trelvane.export.v2")));
    await width.fill("2000");
    await expect.poll(async () => (await stored()).width).toBe(2000);
    await width.fill("99");
    expect((await stored()).width).toBe(2000);
    await dialog.getByRole("button", { name: "Leave out the map" }).click();
    expect(await dialog.getByRole("button", { name: "Show the map" }).count()).toBe(1);
    expect(errors()).toEqual([]);
    await page.close();
  });
});
