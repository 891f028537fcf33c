// A display device mirroring the desktop's board while the fake gateway pushes the 2025 Mexico City
// Qualifying at 5× (the real engine's captured events, played by their stream time from 20 min
// in), in headless Chromium:
// - script time per drawn frame on the device page (a 390 × 844 phone, then a 1,366 × 1,024
//   tablet) beside the desktop's board screen (tower, map and its board) in the same window;
// - from the device's socket reopening after a cut to its board drawn again with news from it,
//   in step with the desktop, beside a fresh load of the same device page from the dev server to
//   the same, each the median of five in the same run.
//   KVT_WEB_FIXTURES=build/web-fixtures taskset -c 6,7 npm --prefix web run bench -- display
// KVT_PROFILE=DIR also takes Chromium's CPU profile of both pages over the measured window (DIR/
// LABEL-device.cpuprofile, LABEL-desktop.cpuprofile, for the DevTools' Performance panel) and
// prints where their script time went; KVT_DEVICES=tablet measures only the one device.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { startFakeEngine } from "../test/fake-engine/index.mjs";
import { launch, newContext, REACT_DEPS, sourcePage, sourceServer } from "../test/browser/harness.mjs";

const RUN_MS = 60_000;
const FROM_MS = 1_200_000;
const CUTS = 5;
const TOWER_ROWS = 10;

type Event = { method: string; params: Record<string, unknown>; at?: number };

// The capture from FROM_MS on, each event at its stream time (the latest time seen so far: a few
// are sent after newer ones); before it only the newest drivers, timing and metrics, every
// completed lap and the last 10 s of samples, all at FROM_MS.
function timeline(events: Event[]): Event[] {
  const before: Event[] = [];
  const after: Event[] = [];
  const last = new Map<string, Event>();
  let at = -Infinity;
  for (const e of events) {
    const t = typeof e.params?.t === "number" ? e.params.t : typeof e.params?.t_end === "number" ? e.params.t_end : null;
    if (t !== null) at = Math.max(at, t);
    if (e.method === "live_ended") {
      after.push({ ...e, at });
      continue;
    }
    if (at >= FROM_MS) {
      after.push({ ...e, at });
      continue;
    }
    if (e.method === "lap_completed") before.push({ ...e, at: FROM_MS });
    else if (e.method === "positions" || e.method === "car_data") {
      if (at >= FROM_MS - 10_000) before.push({ ...e, at: FROM_MS });
    } else last.set(e.method, { ...e, at: FROM_MS });
  }
  return [...last.values(), ...before, ...after];
}

const PHONE = {
  viewport: { width: 390, height: 844 },
  isMobile: true,
  hasTouch: true,
  userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1",
};
const TABLET = {
  viewport: { width: 1366, height: 1024 },
  isMobile: true,
  hasTouch: true,
  userAgent: "Mozilla/5.0 (Linux; Android 14; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36",
};

// Every page counts its frames; the device page also notes when each socket opened and when the
// board was first drawn with news from it, in step with the desktop (performance.now, from the
// page's navigation), reading its store through the probe.
const PROBE = `
  localStorage.setItem("trelvane.probe", "1");
  window.__frames = 0;
  const tick = () => ((window.__frames += 1), requestAnimationFrame(tick));
  requestAnimationFrame(tick);
  window.__opens = [];
  window.__drawn = [];
  let since = -Infinity;
  let waiting = true;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener("open", () => {
        window.__opens.push(performance.now());
        since = window.__kvt ? window.__kvt.newest : -Infinity;
        waiting = true;
      });
    }
  };
  const look = () => {
    const s = window.__kvt;
    if (waiting && s && !s.lost && s.synced && s.playing && s.newest > since && document.querySelectorAll('.display-dv-tile[data-card="tower"] li[data-car]').length >= ${TOWER_ROWS}) {
      waiting = false;
      window.__drawn.push(performance.now());
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
`;

async function metrics(page: Page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  return async () => {
    const m = Object.fromEntries(((await cdp.send("Performance.getMetrics")).metrics as { name: string; value: number }[]).map((x) => [x.name, x.value]));
    const frames = await page.evaluate(() => (window as unknown as { __frames: number }).__frames);
    return { script: m.ScriptDuration * 1000, frames };
  };
}

type Node = { id: number; callFrame: { functionName: string; url: string; lineNumber: number }; children?: number[] };
type Profile = { nodes: Node[]; samples: number[]; timeDeltas: number[] };

async function profiler(page: Page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
  await cdp.send("Profiler.start");
  return async () => ((await cdp.send("Profiler.stop")) as { profile: Profile }).profile;
}

// Self time by function, and total time (self and what it called) by function, the largest first.
function summary(p: Profile, top = 25): string {
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  const parent = new Map<number, number>();
  for (const n of p.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const self = new Map<number, number>();
  p.samples.forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (p.timeDeltas[i] ?? 0) / 1000));
  const name = (n: Node) => {
    const f = n.callFrame;
    const file = f.url.replace(/^.*\/(src|node_modules)\//, "$1/").replace(/\?.*$/, "");
    return (f.functionName || "(anonymous)") + (file ? " " + file + ":" + (f.lineNumber + 1) : "");
  };
  const selfBy = new Map<string, number>();
  const totalBy = new Map<string, number>();
  for (const [id, ms] of self) {
    const n = byId.get(id)!;
    selfBy.set(name(n), (selfBy.get(name(n)) ?? 0) + ms);
    const seen = new Set<string>();
    for (let at: number | undefined = id; at !== undefined; at = parent.get(at)) {
      const k = name(byId.get(at)!);
      if (seen.has(k)) continue;
      seen.add(k);
      totalBy.set(k, (totalBy.get(k) ?? 0) + ms);
    }
  }
  const list = (m: Map<string, number>) => [...m].filter(([k]) => !/^\((root|program|idle)\)/.test(k)).sort((a, b) => b[1] - a[1]).slice(0, top).map(([k, v]) => `  ${v.toFixed(0).padStart(7)} ms  ${k}`).join("\n");
  const idle = [...self].filter(([id]) => byId.get(id)!.callFrame.functionName === "(idle)").reduce((a, [, v]) => a + v, 0);
  return `idle ${idle.toFixed(0)} ms\nself:\n${list(selfBy)}\ntotal:\n${list(totalBy)}`;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x: number) => x.toFixed(2) + " ms";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Fake = any;

async function run(browser: Browser, fake: Fake, src: { url: string; held: Set<{ destroy(): void }> }, path: string, device: object, label: string) {
  const ident = { id: "d-" + label, token: "token-" + label, name: label, link: "L".repeat(24) + label };
  fake.state.displays.devices = [{ ...ident, links: [ident.link], paired_ms: 1, seen_ms: 1, screen: null, shows: "mirror", own: null, per: 0 }];
  const deskCtx = await newContext(browser);
  const desk = await sourcePage(deskCtx);
  await desk.addInitScript({ content: PROBE });
  await desk.goto(src.url + "/__blank");
  const devCtx = await newContext(browser, device);
  await devCtx.addInitScript({ content: `localStorage.setItem("trelvane.display", ${JSON.stringify(JSON.stringify(ident))});` + PROBE });
  const dev = await devCtx.newPage();
  await dev.goto(src.url + "/display");
  await dev.getByText("Connected to the computer").waitFor({ timeout: 30000 });
  try {
    await desk.evaluate(async (p: string) => (await (window as any).__import("/test/browser/screen-page.tsx")).mount({ route: "replay", path: p, start: {}, map: "real" }), path);
    await desk.locator(".screen-board-screen .screen-tower li[data-car]").nth(TOWER_ROWS - 1).waitFor({ timeout: 60000 });
    await dev.locator('.display-dv-tile[data-card="tower"] li[data-car]').nth(TOWER_ROWS - 1).waitFor({ timeout: 60000 });
    await dev.waitForTimeout(5000);
    const pages = await dev.locator(".display-dv-dots button").evaluateAll((bs: Element[]) => bs.map((b) => b.getAttribute("aria-label")));
    const maps = await dev.locator('.display-dv-tile[data-card="map"] canvas').count();

    // both pages over the same window
    const [dm, vm] = await Promise.all([metrics(desk), metrics(dev)]);
    const profiles = process.env.KVT_PROFILE ? await Promise.all([profiler(desk), profiler(dev)]) : null;
    const [d0, v0] = await Promise.all([dm(), vm()]);
    await dev.waitForTimeout(RUN_MS);
    const [d1, v1] = await Promise.all([dm(), vm()]);
    if (profiles) {
      const dir = process.env.KVT_PROFILE!;
      mkdirSync(dir, { recursive: true });
      const [dp, vp] = await Promise.all(profiles.map((stop) => stop()));
      for (const [who, prof] of [["desktop", dp], ["device", vp]] as const) {
        writeFileSync(join(dir, `${label}-${who}.cpuprofile`), JSON.stringify(prof));
        console.log(`${label}, the ${who}'s page: ${summary(prof)}`);
      }
    }
    const perFrame = (a: typeof d0, b: typeof d0) => (b.script - a.script) / Math.max(1, b.frames - a.frames);
    const deskFrame = perFrame(d0, d1);
    const devFrame = perFrame(v0, v1);

    // reopening after a cut, beside a fresh load of the same page
    const reopen: number[] = [];
    const load: number[] = [];
    for (let i = 0; i < CUTS; i++) {
      const before = await dev.evaluate(() => (window as unknown as { __opens: number[] }).__opens.length);
      const drawn = await dev.evaluate(() => (window as unknown as { __drawn: number[] }).__drawn.length);
      for (const s of [...src.held]) s.destroy();
      await dev.waitForFunction(([o, d]: number[]) => (window as any).__opens.length > o && (window as any).__drawn.length > d, [before, drawn], { timeout: 30000 });
      reopen.push(await dev.evaluate(() => (window as any).__drawn.at(-1) - (window as any).__opens.at(-1)));
      await dev.reload();
      await dev.waitForFunction(() => (window as any).__drawn.length > 0, null, { timeout: 30000 });
      load.push(await dev.evaluate(() => (window as any).__drawn[0]));
      await dev.waitForTimeout(2000);
    }
    const r = median(reopen);
    const l = median(load);
    console.log(
      `${label} (${pages.length} pages: ${pages.join("; ")}; ${maps ? "the map drawn" : "no map"}) mirroring the Mexico City Qualifying at 5× for ${RUN_MS / 1000} s: script ${ms(devFrame)} per frame over ${v1.frames - v0.frames} frames; ` +
        `the desktop's board ${ms(deskFrame)} per frame over ${d1.frames - d0.frames} frames; ratio ${(devFrame / deskFrame).toFixed(2)} (target ≤ 1.2). ` +
        `Socket reopened to board drawn: median ${r.toFixed(0)} ms (${reopen.map((x) => x.toFixed(0)).join(", ")}); ` +
        `fresh load of the page to board drawn: median ${l.toFixed(0)} ms (${load.map((x) => x.toFixed(0)).join(", ")}); ratio ${(r / l).toFixed(2)} (target ≤ 0.5 and within 1 s)`,
    );
  } finally {
    await devCtx.close();
    await deskCtx.close();
  }
}

it("a device mirroring a 5× replay beside the desktop's board; reopening beside a fresh load", async () => {
  const dir = process.env.KVT_WEB_FIXTURES;
  if (!dir) throw new Error("KVT_WEB_FIXTURES is not set: make the fixtures with ctest -R web_engine_fixture");
  const capture = JSON.parse(readFileSync(join(dir, "capture", "mexico-2025-q.json"), "utf8")) as { path: string; events: Event[] };
  const circuit = JSON.parse(readFileSync(join(import.meta.dirname, "..", "test", "fixtures", "track-mexico-2025-q.json"), "utf8"));
  const fake: Fake = await startFakeEngine();
  const path = fake.fixture.path.replace(/\/$/, "");
  fake.state.timelines = { [path]: timeline(capture.events) };
  fake.override("track", () => structuredClone(circuit));
  const [browser, src] = await Promise.all([launch(), sourceServer(async () => fake.ready, { deps: REACT_DEPS as never[], gateway: Number(new URL(fake.httpUrl).port) as never })]);
  fake.state.displays = { enabled: true, devices: [], pairing: null, board: null, view: {}, owner: null, address: src.url + "/display", page: true, lan: true };
  try {
    const only = process.env.KVT_DEVICES?.split(",");
    for (const [label, device] of [["phone", PHONE], ["tablet", TABLET]] as const) if (!only || only.includes(label)) await run(browser, fake, src as never, path, device, label);
  } finally {
    await browser.close();
    await src.close();
    await fake.close();
  }
});
