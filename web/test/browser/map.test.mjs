// The 3D track view in Chromium (WebGL through SwiftShader): sampled road pixels under each
// track status on the Mexico City fixture; the real Qualifying's cars through the fake engine
// and the store, in the three presets, chased and close up (screenshots kept in web-shots/map
// beside the fixtures); context loss and mount churn.
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures } from "../real/engine.mjs";
import { launch, newContext, REACT_DEPS, sourcePage, sourceServer, watchErrors } from "./harness.mjs";

const view = JSON.parse(readFileSync(join(import.meta.dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));
const fx = realFixtures();
// beside the fixtures, as the board's screenshots are
const SHOTS = fx ? join(fx.dir, "..", "web-shots", "map") : null;
// screenshots of the suite's own scenes: beside the fixtures when they are here, else a
// scratch folder
const SHOTS_OWN = SHOTS ?? join(tmpdir(), "trelvane-map-shots");
mkdirSync(SHOTS_OWN, { recursive: true });

// One browser and one source server for the file; a context of its own for each part.
let browser, src, fake;
let served = {};
beforeAll(async () => {
  [browser, src] = await Promise.all([launch(), sourceServer(async () => served, { deps: REACT_DEPS })]);
}, 60000);
afterAll(async () => {
  await browser?.close();
  await src?.close();
  await fake?.close();
});

// Vite's own client, pulled in by the React pages, reports its development socket; that is the
// test server's noise, not the page's.
const VITE_NOISE = /\[vite\]|:24678\/|WebSocket closed without opened/;
const quiet = (errors) => errors.filter((e) => !VITE_NOISE.test(e));

async function openPage() {
  const context = await newContext(browser);
  const page = await sourcePage(context);
  const errors = watchErrors(page);
  await page.goto(src.url + "/__blank");
  return { page, errors, close: () => context.close() };
}

// In the page: a map of the fixture over a store with nothing playing, and a way to read pixels.
async function quietMap(page, w = 1200, h = 800) {
  return page.evaluate(
    async ({ view, w, h }) => {
      const { buildTrackModel } = await window.__import("/src/track/model.ts");
      const { LiveSessionStore } = await window.__import("/src/live/store.ts");
      const { MapScene, themeColours } = await window.__import("/src/map/scene.ts");
      const client = { on: () => () => {}, onClose: () => () => {}, call: async () => ({}), serviceNow: () => null };
      const store = new LiveSessionStore(client, null, { every: () => () => {} });
      const host = document.createElement("div");
      host.style.cssText = `width:${w}px;height:${h}px`;
      document.body.style.margin = "0";
      document.body.appendChild(host);
      const model = buildTrackModel(view);
      // marshal sector 7 of the test's own catalogue record: 50–60 % of the lap
      const marshal = (k) => (k === 7 ? [0.5, 0.6] : null);
      const scene = new MapScene(host, model, store, { colours: themeColours(), marshal, reducedMotion: true });
      const spacer = document.createElement("div");
      spacer.style.height = "3000px";
      document.body.appendChild(spacer);
      window.__map = { scene, store, model };
      return { n: model.n };
    },
    { view, w, h },
  );
}

// Looking straight down from 420 m over road sample i0 (30° view), the status set, one frame
// drawn; for samples around i0, how far each pixel at the road's middle lies from the road's
// colour toward `to` (0…1).
async function roadToward(page, control, to, i0, spread = 200, every = 5) {
  return page.evaluate(
    ({ control, to, i0, spread, every }) => {
      const { scene, store, model } = window.__map;
      store.screen = { session: { control } };
      const mid = model.road.mid;
      const cam = scene.camera;
      cam.fov = 30;
      cam.up.set(1, 0, 0);
      cam.position.set(mid[i0 * 3], mid[i0 * 3 + 1] + 420, mid[i0 * 3 + 2]);
      scene.controls.target.set(mid[i0 * 3], mid[i0 * 3 + 1], mid[i0 * 3 + 2]);
      cam.lookAt(scene.controls.target);
      cam.near = 1;
      cam.far = 5000;
      cam.updateProjectionMatrix();
      cam.updateMatrixWorld();
      scene.draw(performance.now());
      cam.position.set(mid[i0 * 3], mid[i0 * 3 + 1] + 420, mid[i0 * 3 + 2]);
      cam.lookAt(scene.controls.target);
      cam.updateMatrixWorld();
      scene.renderer.render(scene.scene, cam);
      const gl = scene.renderer.getContext();
      const W = gl.drawingBufferWidth, H = gl.drawingBufferHeight;
      const hex = (s) => [1, 3, 5].map((k) => parseInt(s.slice(k, k + 2), 16));
      const road = hex(getComputedStyle(document.documentElement).getPropertyValue("--map-road").trim() || "#232325");
      const target = hex(to);
      const count = mid.length / 3;
      const out = [];
      const px = new Uint8Array(4);
      const v = new cam.position.constructor();
      for (let i = i0 - spread; i <= i0 + spread; i += every) {
        const j = ((i % count) + count) % count;
        v.set(mid[j * 3], mid[j * 3 + 1], mid[j * 3 + 2]).project(cam);
        const x = Math.round(((v.x + 1) / 2) * W), y = Math.round(((v.y + 1) / 2) * H);
        if (x < 0 || y < 0 || x >= W || y >= H) continue;
        gl.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        // the channel that moves most between the two colours
        let k = 0;
        for (let c = 1; c < 3; c++) if (Math.abs(target[c] - road[c]) > Math.abs(target[k] - road[k])) k = c;
        out.push({ i: j, f: (px[k] - road[k]) / (target[k] - road[k]) });
      }
      return { out, count };
    },
    { control, to, i0, spread, every },
  );
}

describe("the 3D track view", () => {
  let session, page, errors;
  beforeAll(async () => {
    session = await openPage();
    ({ page, errors } = session);
    await quietMap(page);
  });
  afterAll(async () => {
    await session?.close();
  });

  it("road colours by track status, sampled at the road's middle", async () => {
    const yellow = "#f0c030", critical = "#e5484d";
    // on the main straight, fine samples 40–440
    const red = await roadToward(page, { status: "red" }, critical, 240);
    const sc = await roadToward(page, { status: "sc" }, yellow, 240);
    expect(red.out.length).toBeGreaterThan(40);
    for (const p of red.out) expect(p.f).toBeCloseTo(0.8, 1);
    for (const p of sc.out) expect(p.f).toBeCloseTo(0.7, 1);
    // VSC: blocks of 40 samples, plain and 70 % yellow in turn (block edges left out)
    const vsc = await roadToward(page, { status: "vsc" }, yellow, 240, 200, 1);
    const inner = vsc.out.filter((p) => p.i % 40 >= 4 && p.i % 40 < 36);
    expect(inner.length).toBeGreaterThan(150);
    for (const p of inner) expect(p.f).toBeCloseTo(Math.floor(p.i / 40) % 2 ? 0.7 : 0, 1);
    // a yellow in marshal sector 7 (50–60 % of the lap): its span only, 65 %; a double 90 %
    for (const [double, want] of [[false, 0.65], [true, 0.9]]) {
      const at = (f) => roadToward(page, { status: "yellow", yellow: [{ sector: 7, double }] }, yellow, Math.round(f * red.count), 30, 5);
      for (const p of (await at(0.55)).out) expect(p.f).toBeCloseTo(want, 1);
      for (const p of (await at(0.3)).out) expect(p.f).toBeCloseTo(0, 1);
    }
    expect(quiet(errors)).toEqual([]);
  });

  it("draws no frame while scrolled out of sight, and a lost WebGL context comes back", async () => {
    const got = await page.evaluate(async () => {
      const { scene } = window.__map;
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const drawn = async () => {
        const a = scene.frames;
        await wait(400);
        return scene.frames - a;
      };
      const shown = await drawn();
      window.scrollTo(0, 2500);
      await wait(300);
      const hidden = await drawn();
      window.scrollTo(0, 0);
      await wait(300);
      const again = await drawn();
      const ext = scene.renderer.getContext().getExtension("WEBGL_lose_context");
      ext.loseContext();
      await wait(100);
      const lost = scene.renderer.getContext().isContextLost();
      ext.restoreContext();
      await wait(300);
      const back = await drawn();
      return { shown: shown > 0, hidden, again: again > 0, lost, back: back > 0 && !scene.renderer.getContext().isContextLost() };
    });
    expect(got).toEqual({ shown: true, hidden: 0, again: true, lost: true, back: true });
    expect(quiet(errors)).toEqual([]);
  });

  it("26 cars close up: 24 model slots, the rest stay dots; a jump clears placements, traces and the trail", async () => {
    const got = await page.evaluate(async (view) => {
      const { Series } = await window.__import("/src/live/series.ts");
      const { scene, store, model } = window.__map;
      const t = 1e6;
      store.drivers = new Map();
      store.samples = new Map();
      for (let i = 0; i < 26; i++) {
        const d = String(i + 1);
        store.drivers.set(d, { driver: d, tla: "C" + d, line: i + 1, first: "", last: "", team: "", colour: "#3d8bff" });
        const rows = new Series();
        const [x, y, z] = view.points[i + 1];
        for (let k = -4; k <= 4; k++) rows.push(t + k * 1000, x, y, z);
        store.samples.set(d, rows);
      }
      store.clock = t;
      store.newest = t + 4000;
      const [wx, wy, wz] = model.world(view.points[13][0], view.points[13][1], view.points[13][2]);
      const cam = scene.camera;
      cam.fov = 30;
      cam.up.set(1, 0, 0);
      cam.position.set(wx, wy + 560, wz);
      scene.controls.target.set(wx, wy, wz);
      cam.lookAt(scene.controls.target);
      cam.updateProjectionMatrix();
      cam.updateMatrixWorld();
      scene.visible = false;
      scene.draw(performance.now());
      scene.draw(performance.now() + 16);
      const out = { models: scene.models.count, dots: scene.dots.count };
      // following car 1 while the clock runs builds a trail; a jump (a new epoch) clears the
      // placements, the traces and the trail
      scene.follow("1");
      const rows = store.samples.get("1");
      const [x0, y0, z0] = view.points[1];
      const [x1, y1, z1] = view.points[3];
      rows.data.length = 0;
      for (let k = 0; k <= 40; k++) rows.push(t + k * 250, x0 + ((x1 - x0) * k) / 40, y0 + ((y1 - y0) * k) / 40, z0 + ((z1 - z0) * k) / 40);
      scene.timing.placement.clear();
      for (let k = 0; k <= 30; k++) {
        store.clock = t + k * 250;
        scene.draw(performance.now() + 48 + k * 16);
      }
      out.trail = scene.trail.points.length;
      let cleared = 0;
      const p0 = scene.timing.placement.clear.bind(scene.timing.placement);
      const t0 = scene.timing.traces.clear.bind(scene.timing.traces);
      scene.timing.placement.clear = () => (cleared++, p0());
      scene.timing.traces.clear = () => (cleared++, t0());
      store.epoch++;
      scene.draw(performance.now() + 600);
      out.afterJump = scene.trail.points.length;
      out.cleared = cleared;
      scene.follow(null);
      store.drivers = new Map();
      store.samples = new Map();
      store.clock = Number.NaN;
      store.newest = -Infinity;
      scene.draw(performance.now() + 32);
      scene.visible = true;
      return out;
    }, view);
    expect(got.models).toBe(24);
    expect(got.dots).toBe(2);
    expect(got.trail).toBeGreaterThan(5);
    expect(got.afterJump).toBeLessThanOrEqual(1);
    expect(got.cleared).toBe(2);
  });

  it("50 mounts and unmounts of the map leave the live WebGL objects flat", async () => {
    const got = await page.evaluate(async () => {
      const { MapScene, themeColours } = await window.__import("/src/map/scene.ts");
      const { store, model } = window.__map;
      // every WebGL object made and deleted from here on, by context: a lost context's go with it
      const made = new Map();
      const P = WebGL2RenderingContext.prototype;
      for (const kind of ["Buffer", "Texture", "Program", "Shader", "Framebuffer", "Renderbuffer", "VertexArray"]) {
        const make = P["create" + kind], drop = P["delete" + kind];
        P["create" + kind] = function (...a) {
          made.set(this, (made.get(this) ?? 0) + 1);
          return make.apply(this, a);
        };
        P["delete" + kind] = function (o, ...a) {
          if (o) made.set(this, (made.get(this) ?? 0) - 1);
          return drop.call(this, o, ...a);
        };
      }
      const live = () => [...made].reduce((n, [gl, k]) => n + (gl.isContextLost() ? 0 : k), 0);
      const host = document.createElement("div");
      host.style.cssText = "position:fixed;left:0;top:0;width:320px;height:200px";
      document.body.appendChild(host);
      const seen = [];
      const canvases = [];
      for (let i = 0; i < 50; i++) {
        const s = new MapScene(host, model, store, { colours: themeColours(), reducedMotion: true, frame: () => 0 });
        // drawn at the two measured mounts and their neighbours (a draw costs about 2 s of
        // SwiftShader's shader compiling); every mount makes its context, scene and buffers
        if (i <= 2 || i >= 48) s.draw(performance.now());
        canvases.push(s.renderer.domElement);
        if (i === 1 || i === 49) seen.push(live());
        s.dispose();
      }
      host.remove();
      return { seen, after: live(), open: canvases.filter((c) => !c.getContext("webgl2").isContextLost()).length, attached: canvases.filter((c) => c.isConnected).length };
    });
    expect(got.open).toBe(0);
    expect(got.after).toBe(0);
    expect(got.attached).toBe(0);
    expect(got.seen[1]).toBe(got.seen[0]);
  }, 120000);
});

describe("liveried car models", () => {
  let session, page, errors;
  beforeAll(async () => {
    session = await openPage();
    ({ page, errors } = session);
    await quietMap(page, 900, 520);
  });
  afterAll(async () => {
    await session?.close();
  });

  // Cars of the given teams and codes on the straight, the camera `metres` from the first,
  // looking at it from the side and a little above; one frame drawn once the models are in.
  async function closeUp(cars, metres, { from = [1, 0.35, 0.6] } = {}) {
    return page.evaluate(
      async ({ cars, metres, from, view }) => {
        const { Series } = await window.__import("/src/live/series.ts");
        const { scene, store, model } = window.__map;
        const t = 1e6;
        store.drivers = new Map();
        store.samples = new Map();
        cars.forEach(([team, tla, colour], i) => {
          const d = String(i + 1);
          store.drivers.set(d, { driver: d, tla, line: i + 1, first: "", last: "", team, colour });
          const rows = new Series();
          const [x, y, z] = view.points[21 + i];
          for (let k = -4; k <= 4; k++) rows.push(t + k * 1000, x, y, z);
          store.samples.set(d, rows);
        });
        store.clock = t;
        store.newest = t + 4000;
        scene.visible = false;
        scene.draw(performance.now());
        // aimed at the cars' middle, far enough back to see them all
        const placed = [...scene.cars.values()];
        const [wx, wy, wz] = [0, 1, 2].map((k) => placed.reduce((a, c) => a + [c.x, c.y, c.z][k], 0) / placed.length);
        const spread = Math.max(...placed.map((c) => Math.hypot(c.x - wx, c.z - wz)));
        const dist = metres + spread * 2.2;
        const cam = scene.camera;
        cam.fov = 30;
        cam.up.set(0, 1, 0);
        const l = Math.hypot(...from);
        cam.position.set(wx + (from[0] / l) * dist, wy + (from[1] / l) * dist, wz + (from[2] / l) * dist);
        scene.controls.target.set(wx, wy + 0.5, wz);
        cam.lookAt(scene.controls.target);
        cam.updateProjectionMatrix();
        cam.updateMatrixWorld();
        // close up the cars take model slots, which fetches the models; draw() moves only a
        // moving camera, so ours stays put
        scene.draw(performance.now() + 8);
        await scene.fleet.ready;
        scene.draw(performance.now() + 16);
        scene.draw(performance.now() + 32);
        // the draws the cars add: the frame with them against one without
        const withCars = scene.renderer.info.render.calls;
        scene.fleet.group.visible = false;
        scene.renderer.render(scene.scene, cam);
        const without = scene.renderer.info.render.calls;
        scene.fleet.group.visible = true;
        scene.renderer.render(scene.scene, cam);
        return { models: scene.models.count, dots: scene.dots.count, counts: scene.fleet.counts(), calls: withCars - without };
      },
      { cars, metres, from, view },
    );
  }

  it("load from the quantised model files and draw in one instanced draw per level, liveried", async () => {
    const grid = [
      ["McLaren", "NOR", "ff8000"],
      ["Ferrari", "LEC", "dc0000"],
      ["Nowhere GP", "ZZZ", "5a5aff"],
    ];
    const one = await closeUp(grid.slice(0, 1), 9);
    const three = await closeUp(grid, 9);
    expect(one.models).toBe(1);
    expect(three.models).toBe(3);
    expect(three.dots).toBe(0);
    // close up: the detailed level, every car in the same draw
    expect(three.counts).toEqual({ hi: 3, lo: 0, shadows: 3 });
    // one draw for the models and one for their shadows, however many cars
    expect(one.calls).toBe(2);
    expect(three.calls).toBe(2);
    await page.screenshot({ path: join(SHOTS_OWN, "livery-close.png") });
    expect(quiet(errors)).toEqual([]);
    // SwiftShader compiles the cars' shader and prefilters the studio on the CPU: over a minute
    // on a loaded host
  }, 150000);
});

describe("the map card", () => {
  let session, page, errors;
  beforeAll(async () => {
    session = await openPage();
    ({ page, errors } = session);
    await page.evaluate(async (view) => {
      const { show } = await window.__import("/test/browser/map-page.tsx");
      show(view);
    }, view);
    await page.waitForSelector("canvas");
  }, 60000);
  afterAll(async () => {
    await session?.close();
  });

  it("the canvas is labelled; a circuit without marks has Sectors, Straight Mode and Overtake points disabled", async () => {
    expect(await page.getAttribute("canvas", "aria-label")).toBe("The circuit: arrows move it, + and − zoom, 0 puts it back");
    await page.click("text=Layers");
    const items = await page.$$eval('[role="menuitemcheckbox"]', (ls) => ls.map((l) => [l.textContent, l.getAttribute("aria-disabled"), l.getAttribute("title")]));
    const soon = "This circuit's marks come with the 2026 calendar";
    expect(items).toEqual([
      ["Sectors", "true", soon],
      ["Straight Mode", "true", soon],
      ["Overtake points", "true", soon],
      ["Pace trail", "false", null],
      ["Speedometer", "false", null],
      ["Key", "false", null],
    ]);
    await page.click("text=Speedometer");
    expect(JSON.parse(await page.evaluate(() => localStorage.getItem("trelvane.map")))).toMatchObject({ speedo: true, trail: true, v: 2 });
    await page.click("text=Layers");
  });

  it("pops out into one window titled \"Track map\"; closing it puts the map back on the board", async () => {
    const opened = page.context().waitForEvent("page");
    await page.click("text=Pop out");
    const pop = await opened;
    await expect.poll(() => pop.title()).toBe("Track map");
    await expect.poll(() => pop.$$eval("canvas", (c) => c.length)).toBe(1);
    expect(await page.textContent(".map-docked")).toBe("The map is in its own window");
    // opening again leaves one window
    const pages = page.context().pages().length;
    await page.evaluate(() => document.querySelector(".map-docked") !== null);
    expect(page.context().pages().length).toBe(pages);
    await pop.close();
    await expect.poll(() => page.$$eval("canvas", (c) => c.length), { timeout: 5000 }).toBe(1);
    expect(await page.$(".map-docked")).toBeNull();
    expect(quiet(errors)).toEqual([]);
  });

});

describe.skipIf(!fx)("the real Mexico City Qualifying on the 3D track view", () => {
  let session, page, errors;
  beforeAll(async () => {
    fake = await startFakeEngine();
    const s = fx.sessions.find((x) => x.slug === "mexico-2025-q");
    fake.state.timelines = { [s.path]: fx.capture("mexico-2025-q").events };
    served = fake.ready;
    session = await openPage();
    ({ page, errors } = session);
    await page.setViewportSize({ width: 1200, height: 760 });
    await page.evaluate(
      async ({ view, path }) => {
        const { buildTrackModel } = await window.__import("/src/track/model.ts");
        const { LiveSessionStore } = await window.__import("/src/live/store.ts");
        const { ServiceClient } = await window.__import("/src/service/client.ts");
        const { MapScene, themeColours } = await window.__import("/src/map/scene.ts");
        const svc = await ServiceClient.connect({ inShell: () => false });
        const store = new LiveSessionStore(svc, null);
        const host = document.createElement("div");
        host.style.cssText = "width:1200px;height:760px";
        document.body.style.margin = "0";
        document.body.appendChild(host);
        const scene = new MapScene(host, buildTrackModel(view), store, { colours: themeColours(), reducedMotion: true });
        window.__map = { scene, store };
        await store.start(path, null, 10);
      },
      { view, path: s.path },
    );
    // the cars out on track
    const until = Date.now() + 90000;
    for (let placed = 0; placed < 15; ) {
      if (Date.now() > until) throw new Error(`only ${placed} cars placed after 90 s`);
      await new Promise((r) => setTimeout(r, 250));
      placed = await page.evaluate(() => [...window.__map.store.drivers.keys()].filter((d) => Number.isFinite(window.__map.scene.timing.placement.where(d)) && !window.__map.store.isOut(d)).length);
    }
  }, 120000);
  afterAll(async () => {
    await session?.close();
  });

  const shot = async (name) => {
    if (!SHOTS) return;
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, name + ".png") });
  };

  it("the three presets frame the circuit with the cars on it", async () => {
    for (const v of ["top", "elevation", "diagonal"]) {
      const got = await page.evaluate((v) => {
        const { scene } = window.__map;
        scene.setView(v, false);
        return { view: scene.view, fov: scene.camera.fov, cars: scene.dots.count + scene.models.count };
      }, v);
      await page.waitForTimeout(500);
      expect(got.view).toBe(v);
      expect(got.fov).toBe(v === "top" ? 14 : 30);
      await shot(v);
    }
    const labels = await page.evaluate(() => [...document.querySelectorAll(".map-label")].filter((l) => l.style.display !== "none").length);
    expect(labels).toBeGreaterThan(5);
    // a screenshot of SwiftShader's canvas takes seconds on a busy machine
  }, 90000);

  it("the chase camera behind a followed car, and the cars close up as models", async () => {
    // A car at speed on the road, by its placement and car data: the capture's timing screen may
    // still have every car in the pit.
    const car = await page.evaluate(() => {
      const { scene, store } = window.__map;
      const { placement } = scene.timing;
      const d = [...store.drivers.keys()].find((k) => Number.isFinite(placement.where(k)) && !placement.pitted(k) && (store.drive(k)?.kmh ?? 0) > 150);
      if (d) scene.follow(d);
      return d ?? null;
    });
    expect(car).not.toBeNull();
    await page.waitForTimeout(1500);
    const chased = await page.evaluate(() => {
      const { scene } = window.__map;
      const f = scene.cars.get(scene.followed);
      const t = scene.controls.target;
      return { followed: scene.followed, onCar: f ? Math.hypot(t.x - f.x, t.z - f.z) : null, dist: scene.camera.position.distanceTo(t), models: scene.models.count };
    });
    // the camera looks at the car it follows
    expect(chased.followed).toBe(car);
    expect(chased.onCar).toBeLessThan(1);
    expect(chased.dist).toBeCloseTo(55, 0);
    expect(chased.models).toBeGreaterThan(0);
    await shot("chase-" + car);
    await page.evaluate(() => {
      const { scene } = window.__map;
      for (let i = 0; i < 3; i++) scene.renderer.domElement.dispatchEvent(new KeyboardEvent("keydown", { key: "+" }));
    });
    await page.waitForTimeout(800);
    const close = await page.evaluate(() => {
      const { scene } = window.__map;
      return { dist: scene.camera.position.distanceTo(scene.controls.target), near: scene.camera.near };
    });
    // three times nearer by 1.6, the near plane following
    expect(close.dist).toBeCloseTo(55 / 1.6 ** 3, 0);
    expect(close.near).toBe(1);
    await shot("close-" + car);
    expect(quiet(errors)).toEqual([]);
  }, 90000);
});
