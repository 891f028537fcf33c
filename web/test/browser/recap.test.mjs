// The recap view in Chromium against the fake engine: a race, a sprint, a qualifying and a
// practice recap with all their sections (screenshots kept beside the real-engine fixtures, in
// web-screens/), the waiting, queued, working and failed states with the "recap" events, the
// weekend page. The first render's time is bench/recap.bench.ts.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { tmpdir } from "node:os";
import { startFakeEngine, RpcError } from "../fake-engine/index.mjs";
import { launch, openSourcePage, REACT_DEPS, WEB } from "./harness.mjs";
import { settled } from "./settle.mjs";

const fx = (name) => JSON.parse(readFileSync(join(WEB, "test", "fixtures", "recaps", name + ".json"), "utf8"));
const SCREENS = process.env.KVT_WEB_SCREENS ?? (process.env.KVT_WEB_FIXTURES ? join(dirname(process.env.KVT_WEB_FIXTURES), "web-screens") : join(tmpdir(), "trelvane-web-screens"));

let session, page, errors, fake;
beforeAll(async () => {
  fake = await startFakeEngine();
  session = await openSourcePage(await launch(), async () => fake.ready, { deps: REACT_DEPS });
  ({ page, errors } = session);
  await page.setViewportSize({ width: 1280, height: 900 });
  mkdirSync(SCREENS, { recursive: true });
  // the page's modules load once
  await page.evaluate(() => window.__import("/test/browser/recap-page.tsx"));
});
afterAll(async () => {
  await session?.close();
  await fake?.close();
});

async function open(path, sessions = []) {
  await page.evaluate(
    async ([url, token, path, sessions]) => {
      const m = await window.__import("/test/browser/recap-page.tsx");
      await m.mount(url, token, path, sessions);
    },
    [fake.ready.url, fake.ready.token, path, sessions],
  );
}
// The dev server's client (brought in by the style sheet's import) fails to open its update
// socket, which the source server does not serve: not the page's fault.
const pageErrors = () => errors.filter((e) => !/\[vite\]|WebSocket closed without opened|:24678\//.test(e));
// The whole page: panels out of view are painted for the picture.
async function shoot(name) {
  await page.addStyleTag({ content: ".recap-panel { content-visibility: visible !important; }" });
  await page.screenshot({ path: join(SCREENS, name + ".png"), fullPage: true });
}
const state = () => page.locator(".recap").first().getAttribute("data-recap");
const texts = (sel) => page.locator(sel).allTextContents();
// The pointer onto a small mark: brought to the window's middle, clear of the sticky tabs.
async function pointAt(loc) {
  const at = await settled(loc, (el) => {
    el.scrollIntoView({ block: "center" });
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(at.x, at.y);
}

const KINDS = [
  ["race", "mexico-2025-race", ["Pace", "Strategy", "Tyres", "Positions", "Car"], ["trace", "pace", "strategy", "undercut", "pits", "pit-timing", "penalties", "deg", "lapchart", "minisectors", "speed-field", "corners", "energy", "trap"]],
  ["sprint", "miami-2025-sprint", ["Pace", "Strategy", "Tyres", "Positions", "Car"], ["trace", "pace", "strategy", "undercut", "penalties", "deg", "lapchart", "trap"]],
  ["qualifying", "mexico-2021-qualifying", ["Result", "Sectors", "Laps", "Car"], ["gap", "classification", "penalties", "sector-delta", "teammates", "ideal", "evolution", "pole-lap", "q-runs", "minisectors", "speed-field", "corners", "energy", "trap"]],
  ["practice", "british-2024-fp1", ["Laps", "Programme", "Long runs", "Car"], ["best", "penalties", "run-plan", "slope", "long-deg", "long-pace", "long-table", "trap"]],
];

describe("a recap of each kind", () => {
  it.each(KINDS)("%s: every section and panel draws", async (kind, name, tabs, panels) => {
    const doc = fx(name);
    fake.state.recaps = { [doc.path]: doc };
    errors.length = 0;
    await open(doc.path);
    await expect.poll(state).toBe("ready");
    expect(await texts(".recap-tabs button")).toEqual(tabs);
    // the panels past the first section draw once the page is up
    await expect.poll(() => page.locator("[data-panel]:not([data-drawn])").count()).toBe(0);
    const drawn = await page.locator("[data-panel]").evaluateAll((els) => els.map((e) => e.getAttribute("data-panel")));
    expect(drawn.join(" ")).toBe(panels.join(" "));
    // a chart or table in every panel
    const empty = await page.locator("[data-panel]").evaluateAll((els) => els.filter((e) => !e.querySelector(".rc-chart svg, .rc-chart table, .rc-chart .recap-bar-row, .rc-chart .recap-limits")).map((e) => e.getAttribute("data-panel")));
    expect(empty).toEqual([]);
    expect(await page.locator(".recap-source").textContent()).toBe("F1 live timing archive");
    await shoot("recap-" + kind);
    expect(pageErrors()).toEqual([]);
  });

  it("Pole lap against P2 draws once telemetry answers both laps, and is left out when it fails", async () => {
    // the fake engine has telemetry of the 2025 Mexico City Qualifying only
    const known = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
    const doc = { ...fx("mexico-2021-qualifying"), path: known };
    fake.state.recaps = { [known]: doc };
    await open(known);
    await expect.poll(() => page.locator("[data-panel=pole-lap] svg").count()).toBe(1);
    // its headline joins the section's facts once it has drawn
    await expect.poll(() => page.locator(".recap-section[data-section=laps] .rc-section-facts").textContent()).toContain("Pole lap delta");
    const ask = fake.requests.filter((r) => r.method === "telemetry").at(-1).params;
    expect(ask).toEqual({ path: known, drivers: ["77", "44"], laps: [19, expect.any(Number)] });
    // the hover card at the middle of the lap: the distance, both cars' readings, the delta
    const svg = page.locator("[data-panel=pole-lap] svg.recap-svg");
    const box = await settled(svg, (el) => {
      el.scrollIntoView({ block: "center" });
      const r = el.getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, height: r.height };
    });
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => page.locator("[data-panel=pole-lap] .ui-tip").count()).toBe(1);
    expect(await page.locator("[data-panel=pole-lap] .ui-tip").textContent()).toMatch(/^\d\.\d\d km[A-Z]{3}[A-Z]{3}Speed\d+\d+Gear\d\dThrottle\d+ %\d+ %Between[+\u2212±]\d\.\d{3} s$/);
    await page.mouse.move(0, 0);
    await expect.poll(() => page.locator("[data-panel=pole-lap] .ui-tip").count()).toBe(0);
    fake.override("telemetry", () => ({ laps: [{ driver: "77" }] }));
    try {
      await open(known);
      await expect.poll(state).toBe("ready");
      await page.waitForTimeout(100);
      expect(await page.locator("[data-panel=pole-lap]").count()).toBe(0);
      expect(await page.locator(".recap-section[data-section=laps] .rc-section-facts").textContent()).not.toContain("Pole lap delta");
    } finally {
      fake.override("telemetry", null);
    }
  });

  it("a headline scrolls to its panel, and the tabs follow the scroll", async () => {
    const doc = fx("mexico-2025-race");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    await expect.poll(state).toBe("ready");
    const current = () => page.locator(".recap-tabs button[aria-current]").textContent();
    expect(await current()).toBe("Pace");
    await page.locator(".recap-section[data-section=positions] .recap-fact, .recap-section[data-section=strategy] button.recap-fact").first().click();
    await expect.poll(() => page.evaluate(() => Math.round(document.getElementById("panel-strategy").getBoundingClientRect().top))).toBeLessThan(120);
    await expect.poll(current).toBe("Strategy");
    await page.getByRole("button", { name: "Car", exact: true }).click();
    await expect.poll(current).toBe("Car");
  });

  it("hovering the race trace names the nearest car's lap; its pit stops are marked", async () => {
    const doc = fx("mexico-2025-race");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    await expect.poll(() => page.locator("[data-panel=trace] svg.recap-svg").count()).toBe(1);
    const svg = page.locator("[data-panel=trace] svg.recap-svg");
    // the leader's line starts at the top left, at 0 s against the reference
    const box = await settled(svg, (el) => el.getBoundingClientRect().toJSON());
    await page.mouse.move(box.x + box.width * 0.06, box.y + box.height * 0.05);
    await expect.poll(() => page.locator("[data-panel=trace] .ui-tip").count()).toBe(1);
    const tip = await page.locator("[data-panel=trace] .ui-tip").textContent();
    expect(tip).toMatch(/Lap \d+Against the reference[+\u2212±]\d+\.\d s/);
    await page.mouse.move(box.x + box.width - 2, box.y + 2);
    await expect.poll(() => page.locator("[data-panel=trace] .ui-tip").count()).toBe(0);
    // one triangle per stop of every car
    const stops = doc.race.classification.reduce((a, c) => a + c.pits.length, 0);
    expect(await page.locator("[data-panel=trace] svg.recap-svg > path").count()).toBe(stops);
  });

  it("hovering a driver recolours the mini-sectors by his times; a mini-sector's card lists the best four", async () => {
    const doc = fx("mexico-2025-race");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    const panel = page.locator("[data-panel=minisectors]");
    await expect.poll(() => panel.locator("svg.recap-svg line").count()).toBeGreaterThan(20);
    const strokes = () => panel.locator("svg.recap-svg line").evaluateAll((ls) => ls.map((l) => l.getAttribute("stroke")));
    const teams = await strokes();
    expect(teams.some((c) => /^var\(--[pgy]\)$/.test(c))).toBe(false);
    // the team with the most wins comes first: its first car's own mini-sectors purple, as many as he won
    const first = panel.locator(".recap-ms-driver").first();
    const car = await first.getAttribute("data-driver");
    await first.hover();
    const status = await panel.locator(".rc-ms-status").textContent();
    const m = status.match(/fastest in (\d+) · faster than field in (\d+) of (\d+)/);
    expect(m, status).not.toBeNull();
    expect(Number(m[3])).toBe(doc.car.minisectors);
    expect(Number(m[1])).toBe(Number(await first.locator(".recap-num").textContent()));
    expect(Number(m[2])).toBe(doc.car.by_ms[car].filter((v) => v !== null && v < 0).length);
    const toned = await strokes();
    expect(toned.every((c) => /^var\(--(p|g|y|map-road)\)$/.test(c))).toBe(true);
    expect(toned.filter((c) => c === "var(--p)").length).toBeGreaterThan(0);
    await page.mouse.move(0, 0);
    await expect.poll(strokes).toEqual(teams);
    expect(await panel.locator(".rc-ms-status").textContent()).toMatch(/^Most for one driver: /);
    // the outline's first point is on the line: mini-sector 1
    const at = await settled(panel.locator("svg.recap-svg line").first(), (l) => {
      const r = l.ownerSVGElement.getBoundingClientRect();
      const k = r.width / l.ownerSVGElement.viewBox.baseVal.width;
      return { x: r.left + Number(l.getAttribute("x1")) * k, y: r.top + Number(l.getAttribute("y1")) * k };
    });
    await page.mouse.move(at.x, at.y);
    await expect.poll(() => panel.locator(".ui-tip").count()).toBe(1);
    const tip = await panel.locator(".ui-tip").textContent();
    expect(tip).toMatch(/^Mini-sector 1 · /);
    expect(await panel.locator(".ui-tip .tip-row").count()).toBe(4);
    expect(tip).toMatch(/[+\u2212±]\d\.\d{3} s/);
    await page.mouse.move(0, 0);
    await expect.poll(() => panel.locator(".ui-tip").count()).toBe(0);
  });

  it("hovering a driver in the corner table adds his own signed difference at each corner, toned", async () => {
    const doc = fx("mexico-2025-race");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    const panel = page.locator("[data-panel=corners]");
    await expect.poll(() => panel.locator("tbody tr").count()).toBe(doc.car.corners.length);
    expect(await panel.locator(".rc-corner-mine").count()).toBe(0);
    const chip = panel.locator(".recap-ms-driver").first();
    const car = await chip.getAttribute("data-driver");
    await chip.hover();
    await expect.poll(() => panel.locator("tbody td.rc-corner-mine").count()).toBe(doc.car.corners.length);
    const cells = await panel.locator("tbody td.rc-corner-mine").evaluateAll((tds) => tds.map((td) => [td.textContent, td.getAttribute("data-tone")]));
    doc.car.by_corner[car].forEach((v, i) => {
      const [text, tone] = cells[i];
      if (v === null) return expect(text).toBe("–");
      expect(text).toMatch(/^([+\u2212]\d+\.\d|±0\.0)$/);
      // the quickest is the first car in the list with the top speed
      const speeds = doc.car.drivers.map((d) => doc.car.by_corner[String(d.n)]?.[i] ?? -Infinity);
      const quickest = String(doc.car.drivers[speeds.indexOf(Math.max(...speeds))].n);
      expect(tone).toBe(quickest === car ? "p" : v > 0 ? "g" : v < 0 ? "y" : null);
    });
    await page.mouse.move(0, 0);
    await expect.poll(() => panel.locator(".rc-corner-mine").count()).toBe(0);
  });
  it("hover cards: a strategy stint and row, a race pace row and one of its laps, a degradation point", async () => {
    const doc = fx("mexico-2025-race");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    const tipOf = async (panel) => {
      await expect.poll(() => page.locator(`[data-panel=${panel}] .ui-tip`).count()).toBe(1);
      return page.locator(`[data-panel=${panel}] .ui-tip`).textContent();
    };
    const strategy = page.locator("[data-panel=strategy]");
    await strategy.locator("tbody tr").first().locator("rect").first().hover();
    expect(await tipOf("strategy")).toMatch(/Tyre(soft|medium|hard)(, used)?Laps1–\d+ \(\d+\)/);
    await strategy.locator("tbody tr").first().locator("td").nth(1).hover();
    expect(await tipOf("strategy")).toMatch(/GridP\d+Laps\d+.*Stop 1\d\.\d s, lap \d+/);
    await page.mouse.move(0, 0);
    await expect.poll(() => strategy.locator(".ui-tip").count()).toBe(0);
    const pace = page.locator("[data-panel=pace]");
    await pace.locator("tbody tr").first().locator("td").first().hover();
    expect(await tipOf("pace")).toMatch(/Mean\d:\d\d\.\d{3}Median\d:\d\d\.\d{3}Middle 80%\d:\d\d\.\d{3} – \d:\d\d\.\d{3}/);
    // a lap dot: the first dot of the first row's first path
    const at = await settled(pace.locator("tbody tr").first().locator("svg path").first(), (el) => {
      const [, x, y] = el.getAttribute("d").match(/^M([\d.]+) ([\d.]+)/).map(Number);
      const svg = el.ownerSVGElement;
      const r = svg.getBoundingClientRect();
      const k = r.width / svg.viewBox.baseVal.width;
      return { x: r.left + (x + 1.6) * k, y: r.top + y * k };
    });
    await page.mouse.move(at.x, at.y);
    expect(await tipOf("pace")).toMatch(/Lap \d+Lap time\d:\d\d\.\d{3}Tyre(soft|medium|hard), \d+ laps old/);
    await page.mouse.move(0, 0);
    await expect.poll(() => pace.locator(".ui-tip").count()).toBe(0);
    const deg = page.locator("[data-panel=deg]");
    const dot = await settled(deg.locator("svg path").first(), (el) => {
      el.scrollIntoView({ block: "center" });
      const [, x, y] = el.getAttribute("d").match(/^M([\d.]+) ([\d.]+)/).map(Number);
      const svg = el.ownerSVGElement;
      const r = svg.getBoundingClientRect();
      const k = r.width / svg.viewBox.baseVal.width;
      return { x: r.left + (x + 1.4) * k, y: r.top + y * k };
    });
    await page.mouse.move(dot.x, dot.y);
    expect(await tipOf("deg")).toMatch(/Stint \d+, laps \d+–\d+Into the stint\d+ laps?From its start[+\u2212±]\d+\.\d{3} sStint's wear([+\u2212±]\d\.\d{3} s\/lap|–)/);
    await page.mouse.move(0, 0);
    await expect.poll(() => deg.locator(".ui-tip").count()).toBe(0);
  });

  it("hover cards on the qualifying laps: track evolution's best lap, a Q run's counted lap", async () => {
    const doc = fx("mexico-2021-qualifying");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    const evo = page.locator("[data-panel=evolution]");
    await expect.poll(() => evo.locator("circle").count()).toBeGreaterThan(5);
    // the session best sits lowest of all the laps' dots
    const lowest = await evo.locator("svg.recap-svg > circle").evaluateAll((cs) => cs.reduce((a, c, i) => (Number(c.getAttribute("cy")) > Number(cs[a].getAttribute("cy")) ? i : a), 0));
    await pointAt(evo.locator("svg.recap-svg > circle").nth(lowest));
    await expect.poll(() => evo.locator(".ui-tip").count()).toBe(1);
    expect(await evo.locator(".ui-tip").textContent()).toMatch(/Lap \d+Lap time1:\d\d\.\d{3} \(±0\.000\)Tyre/);
    expect(await evo.locator(".ui-tip .ui-tip-value[data-tone=p]").count()).toBe(1);
    await page.mouse.move(0, 0);
    const runs = page.locator("[data-panel=q-runs]");
    await pointAt(runs.locator("tbody tr").first().locator("circle[fill=none]"));
    await expect.poll(() => runs.locator(".ui-tip").count()).toBe(1);
    expect(await runs.locator(".ui-tip").textContent()).toMatch(/Lap \d+Lap time1:\d\d\.\d{3}, countedTyre/);
    await page.mouse.move(0, 0);
    await expect.poll(() => runs.locator(".ui-tip").count()).toBe(0);
  });

  it("long-run hover cards: its stint, average, tyre, laps, spread and slope; a degradation point", async () => {
    const doc = fx("british-2024-fp1");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    const panel = page.locator("[data-panel=long-pace]");
    await expect.poll(() => panel.locator("circle").count()).toBeGreaterThan(1);
    await pointAt(panel.locator("circle").first());
    await expect.poll(() => panel.locator(".ui-tip").count()).toBe(1);
    expect(await panel.locator(".ui-tip").textContent()).toMatch(/Stint \d+Average1:\d\d\.\d{3}Tyre(soft|medium|hard)Laps\d+SpreadSD \d\.\d{3} sSlope[+\u2212±]\d\.\d{3} s\/lap/);
    await page.mouse.move(0, 0);
    await expect.poll(() => panel.locator(".ui-tip").count()).toBe(0);
    // the degradation chart's first point: 0 laps into its run, where it starts
    const deg = page.locator("[data-panel=long-deg]");
    const dot = await settled(deg.locator("svg path").first(), (el) => {
      el.scrollIntoView({ block: "center" });
      const [, x, y] = el.getAttribute("d").match(/^M([\d.]+) ([\d.]+)/).map(Number);
      const svg = el.ownerSVGElement;
      const r = svg.getBoundingClientRect();
      const k = r.width / svg.viewBox.baseVal.width;
      return { x: r.left + (x + 1.6) * k, y: r.top + y * k };
    });
    await page.mouse.move(dot.x, dot.y);
    await expect.poll(() => deg.locator(".ui-tip").count()).toBe(1);
    expect(await deg.locator(".ui-tip").textContent()).toMatch(/Stint \d+Into the run\d+ laps?From its start[+\u2212±]\d+\.\d{3} sRun's slope([+\u2212±]\d\.\d{3} s\/lap|–)/);
    await page.mouse.move(0, 0);
    await expect.poll(() => deg.locator(".ui-tip").count()).toBe(0);
  });

  it("a narrow race pace chart drops its gap column", async () => {
    const doc = fx("mexico-2025-race");
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    const heads = () => page.locator("[data-panel=pace] thead th").allTextContents();
    await expect.poll(heads).toEqual(["Driver", "", "Mean", "Gap", "Fin"]);
    await page.setViewportSize({ width: 480, height: 900 });
    try {
      await expect.poll(heads).toEqual(["Driver", "", "Mean", "Fin"]);
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  it("the provisional tag, its title and source line; the start in the track's offset", async () => {
    const doc = { ...fx("miami-2025-sprint"), provisional: true };
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    await expect.poll(state).toBe("ready");
    const tag = page.locator(".recap-tag");
    expect(await tag.textContent()).toBe("From the live feed");
    expect(await tag.getAttribute("title")).toBe("Made from the live feed as the session ended. F1's archive replaces it once it's out.");
    expect(await page.locator(".recap-source").textContent()).toBe("F1 live timing, as recorded live · the archive's version replaces it");
    expect(await page.locator(".recap-date").textContent()).toBe("Sat 3 May 2025");
    expect(await page.locator(".recap-laps").textContent()).toBe("18 laps");
  });

  it("text from the recap is text: a fact and a stewards' reason holding markup show it literally", async () => {
    const doc = structuredClone(fx("miami-2025-sprint"));
    doc.facts = [{ text: 'Winner: {4}, <img src=x onerror="window.hacked=1">, ahead of {81}' }];
    doc.stewards.calls[0].why = "<script>window.hacked=1</script>";
    fake.state.recaps = { [doc.path]: doc };
    await open(doc.path);
    await expect.poll(state).toBe("ready");
    expect(await page.locator(".recap-lead .recap-fact").first().textContent()).toContain('<img src=x onerror="window.hacked=1">');
    expect(await page.locator(".rc-penalties").textContent()).toContain("<script>window.hacked=1</script>");
    expect(await page.evaluate(() => window.hacked)).toBeUndefined();
    expect(await page.locator(".recap-lead img, .rc-penalties script").count()).toBe(0);
  });
});

describe("waiting for a recap", () => {
  const PATH = "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint";
  it("queued, working and waiting from the events; ready asks again; queued after ready changes nothing", async () => {
    fake.state.recaps = { [PATH]: { path: PATH, state: "queued" } };
    await open(PATH);
    await expect.poll(() => page.locator(".recap-status").textContent()).toBe("Waiting to work out the recap");
    expect(await page.locator(".recap-top h1").textContent()).toBe("Miami Grand Prix");
    expect(await page.locator(".recap-top .recap-session").textContent()).toBe("Sprint");
    expect(await page.locator(".recap-status .app-spinner").count()).toBe(1);
    fake.emit("recap", { path: PATH, state: "building" });
    await expect.poll(() => page.locator(".recap-status").textContent()).toBe("Working out the recap");
    fake.emit("recap", { path: PATH, state: "waiting" });
    await expect.poll(() => page.locator(".recap-status").textContent()).toBe("F1 hasn't finished writing this session's archive: the recap comes once it has");
    fake.state.recaps[PATH] = fx("miami-2025-sprint");
    const asked = fake.requests.filter((r) => r.method === "recap").length;
    fake.emit("recap", { path: PATH, state: "ready" });
    await expect.poll(state).toBe("ready");
    expect(fake.requests.filter((r) => r.method === "recap").length).toBe(asked + 1);
    fake.emit("recap", { path: PATH, state: "queued" });
    fake.emit("recap", { path: PATH, state: "failed" });
    await page.waitForTimeout(100);
    expect(await state()).toBe("ready");
  });

  it("a failed call shows the failure with Try again, which asks again", async () => {
    let fail = true;
    fake.override("recap", (ctx, p) => {
      if (fail) throw new RpcError(-32000, "recap isn't built yet");
      return fx("miami-2025-sprint");
    });
    try {
      await open(PATH);
      await expect.poll(state).toBe("failed");
      expect(await page.locator(".recap-status > span").first().textContent()).toBe("Couldn't make this recap");
      expect(await page.locator(".recap-status .app-spinner").count()).toBe(0);
      fail = false;
      await page.getByRole("button", { name: "Try again" }).click();
      await expect.poll(state).toBe("ready");
    } finally {
      fake.override("recap", null);
    }
  });
});

describe("the weekend page", () => {
  const MEX = "2025/2025-10-26_Mexico_City_Grand_Prix";
  const Q = MEX + "/2025-10-25_Qualifying";
  const R = MEX + "/2025-10-26_Race";
  const FP1 = MEX + "/2025-10-24_Practice_1";
  const sessions = [
    { path: FP1, session: "Practice 1" },
    { path: Q, session: "Qualifying" },
    { path: R, session: "Race" },
  ];
  it("session lines by state, the heading's count, and the two layers with two ready recaps", async () => {
    // the practice and qualifying of other weekends stand in for Mexico's own
    fake.state.recaps = {
      [FP1]: { ...fx("british-2024-fp1"), path: FP1 },
      [Q]: { ...fx("mexico-2021-qualifying"), path: Q },
      [R]: { path: R, state: "queued" },
    };
    await open(MEX, sessions);
    await expect.poll(() => page.locator(".recap-sessions li").count()).toBe(3);
    expect(await page.locator(".recap-count").textContent()).toBe("3 sessions run");
    await expect.poll(() => page.locator(".recap-sessions li").nth(2).textContent()).toBe("Race Working out its recap");
    expect(await page.locator(".recap-sessions li").nth(1).textContent()).toBe("Qualifying BOT pole, 1:15.875");
    await expect.poll(() => page.locator("[data-section]").evaluateAll((els) => els.map((e) => e.getAttribute("data-section")))).toEqual(["performance"]);
    fake.state.recaps[R] = { ...fx("mexico-2025-race"), path: R };
    fake.emit("recap", { path: R, state: "ready" });
    await expect.poll(() => page.locator("[data-section]").evaluateAll((els) => els.map((e) => e.getAttribute("data-section")))).toEqual(["performance", "results"]);
    expect(await page.locator("[data-panel]").evaluateAll((els) => els.map((e) => e.getAttribute("data-panel")))).toEqual(["pace-by-session", "quali-race", "deg-weekend", "strategy"]);
    expect(await page.locator("[data-panel=strategy] .recap-kicker > span").first().textContent()).toBe("Race: result and tyre strategy");
    await shoot("recap-weekend");
    // drawn: sessions across by short name, the scale from "Fastest" down, a line and an end
    // label per team, the labels never closer than 15 px
    const pace = page.locator("[data-panel=pace-by-session]");
    expect(await pace.locator("svg > .recap-axis").last().locator("text").allTextContents()).toEqual(["P1", "Quali", "Race"]);
    const yTicks = await pace.locator("svg > .recap-axis").first().locator("text").allTextContents();
    expect(yTicks[0]).toBe("Fastest");
    for (const t of yTicks.slice(1)) expect(t).toMatch(/^\+\d+(\.\d+)? s$/);
    const labels = pace.locator("svg text.recap-label");
    expect(await labels.count()).toBeGreaterThan(3);
    expect(await labels.count()).toBe(await pace.locator("svg .rc-pace-line").count());
    // labels ending in the same session never closer than the gap
    const apart = async (gap) => {
      const at = await labels.evaluateAll((els) => els.map((e) => [Number(e.getAttribute("x")), Number(e.getAttribute("y"))]));
      for (const [x, y] of at) for (const [x2, y2] of at) if (x === x2 && y2 > y) expect(y2 - y).toBeGreaterThanOrEqual(gap - 1e-6);
    };
    await apart(15);
    expect(await labels.allTextContents()).toContain("Red Bull Racing");
    // a narrow chart names teams by their abbreviations
    await page.setViewportSize({ width: 420, height: 900 });
    try {
      await expect.poll(() => labels.allTextContents()).toContain("RBR");
      expect(await labels.allTextContents()).not.toContain("Red Bull Racing");
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }
    await expect.poll(() => labels.allTextContents()).toContain("Red Bull Racing");
    // a line's card: each session's short name with "Fastest" or its gap; the fastest car comes first
    await labels.first().hover();
    await expect.poll(() => pace.locator(".ui-tip").count()).toBe(1);
    expect(await pace.locator(".ui-tip").textContent()).toMatch(/^.+(P1|Quali|Race)(Fastest|\+\d+\.\d{3} s)((Quali|Race)(Fastest|\+\d+\.\d{3} s))+$/);
    expect(await pace.locator(".ui-tip .tip-row").count()).toBe(3);
    await page.mouse.move(0, 0);
    await expect.poll(() => pace.locator(".ui-tip").count()).toBe(0);
    // per driver: the card is headed by the fastest driver's name
    const teamLines = await labels.count();
    await pace.getByRole("button", { name: "Drivers" }).click();
    await expect.poll(() => labels.count()).toBeGreaterThan(teamLines);
    await apart(13);
    await pace.locator("svg text.recap-label").first().hover();
    await expect.poll(() => pace.locator(".ui-tip").count()).toBe(1);
    expect(await pace.locator(".ui-tip .tip-row").first().textContent()).toMatch(/^(P1|Quali|Race)(Fastest|\+\d+\.\d{3} s)$/);
    await page.mouse.move(0, 0);
    await expect.poll(() => pace.locator(".ui-tip").count()).toBe(0);
    await page.locator(".recap-sessions button").nth(1).click();
    expect(await page.evaluate(() => window.opened)).toBe(Q);
  });

  it.each([
    ["one ready, one pending", { fp: "ready", q: "queued" }, "Working out the weekend from its sessions"],
    ["one ready, one failed", { fp: "ready", q: "fail" }, "The weekend's charts come once two of its sessions have run"],
  ])("%s: %s", async (_, how, text) => {
    fake.state.recaps = { [FP1]: { ...fx("british-2024-fp1"), path: FP1 } };
    if (how.q === "queued") fake.state.recaps[Q] = { path: Q, state: "queued" };
    fake.override("recap", (ctx, p) => {
      if (p.path === Q && how.q === "fail") throw new RpcError(-32000, "recap isn't built yet");
      return fake.state.recaps[p.path];
    });
    try {
      await open(MEX, sessions.slice(0, 2));
      await expect.poll(() => page.locator("p.recap-status").textContent()).toBe(text);
      if (how.q === "fail") expect(await page.locator(".recap-sessions li").nth(1).textContent()).toBe("Qualifying No recap");
    } finally {
      fake.override("recap", null);
    }
  });

  it("nothing run yet", async () => {
    await open(MEX, []);
    await expect.poll(() => page.locator("p.recap-status").textContent()).toBe("Nothing has run yet");
    expect(await page.locator(".recap-count").textContent()).toBe("0 sessions run");
  });
});
