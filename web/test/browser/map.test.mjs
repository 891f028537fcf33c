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

// One page for the whole file (each part clears what it put in it): a fresh page would load
// every module again.
let shared = null;
async function openPage() {
  if (!shared) {
    const context = await newContext(browser);
    const page = await sourcePage(context);
    const errors = watchErrors(page);
    await page.goto(src.url + "/__blank");
    shared = { page, errors, close: async () => {} };
  }
  return shared;
}

// The test's own catalogue record on the Mexico City fixture (no shipped record has these
// marks there): sectors, two zones (one across the line), overtake points and turn markers;
// and corners for the track view, named as the engine's corner table names them.
const MARKS = {
  sectors: [0.33, 0.66],
  zones: [{ zone: "A", from: 0.93, to: 0.06, low: null, fia: ["", "", ""] }, { zone: "B", from: 0.4, to: 0.48, low: null, fia: ["", "", ""] }],
  overtake: { detect: 0.86, activate: 0.9, fia: ["", ""] },
  turns: [{ n: "1", at: 0.09 }, { n: "7", at: 0.42 }],
};
const CORNERS = [
  { turns: "1", name: "Espinoza", apex_frac: 0.085, kind: "corner" },
  { turns: "2-3", name: "Espinoza", apex_frac: 0.12, kind: "corner" },
  { turns: "4", name: null, apex_frac: 0.25, kind: "corner" },
  { turns: "12", name: "Foro Sol", apex_frac: 0.75, kind: "corner" },
];

// The scene's host in the page, for screenshots of it alone.
const HOST = { x: 0, y: 0, width: 1000, height: 640 };

// In the page: a map of the fixture over a store with nothing playing, with the test's own
// marks, and a way to read pixels. Its frame loop runs only while `window.__looping` is set: a
// SwiftShader frame keeps the page's main thread for a long while, and most parts draw the
// frames they look at themselves.
async function quietMap(page, w = 1000, h = 640) {
  return page.evaluate(
    async ({ view, w, h, marks, corners }) => {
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
      window.__looping = false;
      const frame = (cb) => (window.__looping ? requestAnimationFrame(cb) : 0);
      const scene = new MapScene(host, model, store, { colours: themeColours(), marshal, marks, corners, reducedMotion: true, frame });
      const spacer = document.createElement("div");
      spacer.style.height = "3000px";
      document.body.appendChild(spacer);
      window.__map = { scene, store, model, host, spacer };
      return { n: model.n };
    },
    { view, w, h, marks: MARKS, corners: CORNERS },
  );
}

// Looking straight down from 420 m over road sample i0 (30° view), one frame drawn with the
// road plain and one with the status set; for samples around i0, how far each pixel at the
// road's middle lies from the road's colour toward `to` (0…1). The asphalt's shading scales a
// pixel's light the same in both frames, which the sRGB curve turns into a common factor on
// (value + 0.055): the ratio of the two frames' pixels undoes it.
async function roadToward(page, control, to, i0, spread = 200, every = 5) {
  return page.evaluate(
    ({ control, to, i0, spread, every }) => {
      const { scene, store, model } = window.__map;
      const mid = model.road.mid;
      const cam = scene.camera;
      const gl = scene.renderer.getContext();
      const W = gl.drawingBufferWidth, H = gl.drawingBufferHeight;
      const count = mid.length / 3;
      const v = new cam.position.constructor();
      const frame = (c) => {
        store.screen = { session: { control: c } };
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
        const px = new Uint8Array(4);
        const out = new Map();
        for (let i = i0 - spread; i <= i0 + spread; i += every) {
          const j = ((i % count) + count) % count;
          v.set(mid[j * 3], mid[j * 3 + 1], mid[j * 3 + 2]).project(cam);
          const x = Math.round(((v.x + 1) / 2) * W), y = Math.round(((v.y + 1) / 2) * H);
          if (x < 0 || y < 0 || x >= W || y >= H) continue;
          gl.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
          out.set(j, [px[0], px[1], px[2]]);
        }
        return out;
      };
      const hex = (s) => [1, 3, 5].map((k) => parseInt(s.slice(k, k + 2), 16));
      const road = hex(getComputedStyle(document.documentElement).getPropertyValue("--map-road").trim() || "#232325");
      const target = hex(to);
      // the channel that moves most between the two colours
      let k = 0;
      for (let c = 1; c < 3; c++) if (Math.abs(target[c] - road[c]) > Math.abs(target[k] - road[k])) k = c;
      const plain = frame(null);
      const tinted = frame(control);
      const o = 0.055 * 255;
      const out = [];
      for (const [j, p] of tinted) {
        const base = plain.get(j);
        if (!base) continue;
        const value = ((p[k] + o) / (base[k] + o)) * (road[k] + o) - o;
        out.push({ i: j, f: (value - road[k]) / (target[k] - road[k]) });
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
    await page?.evaluate(() => {
      window.__map.scene.dispose();
      window.__map.host.remove();
      window.__map.spacer.remove();
      window.scrollTo(0, 0);
    });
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
      window.__looping = true;
      scene.loop();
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
      window.__looping = false;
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
      // no trail before the store has a reference lap
      for (let k = 0; k <= 4; k++) {
        store.clock = t + k * 250;
        scene.draw(performance.now() + 48 + k * 16);
      }
      out.unreferenced = scene.trail.points.length;
      store.book.referenced = true;
      for (let k = 5; k <= 30; k++) {
        store.clock = t + k * 250;
        scene.draw(performance.now() + 48 + k * 16);
      }
      out.trail = scene.trail.points.length;
      // each point's colour laid over the road's: the oldest faded out to the road itself, the
      // newest 8 % of the way to the text colour (no time gained)
      const cols = scene.trailLine.geometry.getAttribute("instanceColorStart").data.array;
      const n = scene.trail.points.length;
      const lin = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      const road = lin(0x23 / 255), text = lin(0xf5 / 255);
      out.oldest = cols[0];
      out.newest = cols[(n - 2) * 6];
      out.want = { road, newest: lin(0x23 / 255 + (0xf5 / 255 - 0x23 / 255) * 0.08), text };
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
      store.book.referenced = false;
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
    expect(got.unreferenced).toBe(0);
    expect(got.trail).toBeGreaterThan(5);
    expect(got.oldest).toBeCloseTo(got.want.road, 3);
    expect(got.newest).toBeCloseTo(got.want.newest, 2);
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

  // Six cars in a race, 2 s apart around the last corner, on the test's own clock (nothing
  // plays, so the store's tick leaves it where the test puts it).
  const raceField = () =>
    page.evaluate(async (view) => {
      const { Series } = await window.__import("/src/live/series.ts");
      const { store } = window.__map;
      store.tick = () => {};
      const t = 1e6;
      const teams = [["McLaren", "NOR", "ff8000"], ["Ferrari", "LEC", "dc0000"], ["Red Bull Racing", "VER", "1e41ff"], ["Mercedes", "RUS", "00d2be"], ["Williams", "ALB", "005aff"], ["Haas F1 Team", "OCO", "b6babd"]];
      store.drivers = new Map();
      store.samples = new Map();
      teams.forEach(([team, tla, colour], i) => {
        const d = String(i + 1);
        store.drivers.set(d, { driver: d, tla, line: i + 1, first: "", last: "", team, colour });
        const rows = new Series();
        // 2 s apart along the lap, 1 point (about 15 m) a second
        for (let k = 0; k <= 120; k++) {
          const [x, y, z] = view.points[(260 - i * 3 + k) % view.points.length];
          rows.push(t + k * 1000, x, y, z);
        }
        store.samples.set(d, rows);
      });
      const line = (d, i, extra = {}) => ({ driver: d, line: i + 1, position: i + 1, gap: i === 0 ? "" : "+" + (i * 1.234).toFixed(3), interval: i === 0 ? "" : "+" + (1.234).toFixed(3), last: { value: "1:19.45" + i }, best: { value: "1:18.9" + i + "0", s: 78.9 + i / 100 }, tyre: { compound: "MEDIUM", laps: 12 }, laps: 20, ...extra });
      store.screen = { path: "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-26_Race", session: { type: "Race", name: "Race", control: { status: "green" } }, lines: teams.map((_, i) => line(String(i + 1), i)) };
      store.clock = t + 5000;
      store.newest = t + 120000;
      Object.assign(window.__map, { line, t });
    }, view);

  const shown = () =>
    page.evaluate(() => [...document.querySelectorAll(".map-mark")].filter((m) => m.style.display !== "none").map((m) => m.textContent));

  it("turn, sector and overtake labels by layer; the sectors' centre line and the chevrons thinned when zoomed out", async () => {
    await raceField();
    await page.evaluate(() => window.__map.scene.setView("top", false));
    const drawn = async (layers) =>
      page.evaluate((layers) => {
        const { scene, t, store } = window.__map;
        scene.setLayers(layers);
        // three frames 200 ms apart: the labels' 300 ms hysteresis settles
        for (let k = 0; k < 3; k++) scene.draw(performance.now() + 1000 * (window.__step = (window.__step ?? 0) + 1));
        return { chevrons: scene.road.chevronCount };
      }, layers);
    const off = await drawn({ sectors: false, zones: false, overtake: false, trail: true });
    const offMarks = await shown();
    expect(off.chevrons).toBe(0);
    expect(offMarks.some((m) => /^S\d/.test(m) || /Overtake/.test(m))).toBe(false);
    const on = await drawn({ sectors: true, zones: true, overtake: true, trail: true });
    const marks = await shown();
    await page.screenshot({ path: join(SHOTS_OWN, "marks-top.png"), clip: HOST });
    // the corners' numbers, a name only where it differs from the previous turn's, the
    // catalogue's marker 7 (no corner names it); S2 and S3
    for (const m of ["1 Espinoza", "2–3", "4", "12 Foro Sol", "7", "S2", "S3"]) expect(marks).toContain(m);
    expect(marks).not.toContain("2–3 Espinoza");
    expect(on.chevrons).toBeGreaterThan(0);
    // close to the overtake points (in the zoomed-out view their labels run into each other),
    // and every chevron drawn: one every 10 m
    const close = await page.evaluate(() => {
      const { scene, model } = window.__map;
      const i = Math.round(0.88 * model.n) * 3;
      const p = [model.pts[i], model.pts[i + 1], model.pts[i + 2]];
      scene.camera.position.set(p[0] + 1, p[1] + 900, p[2]);
      scene.controls.target.set(...p);
      scene.camera.lookAt(...p);
      for (let k = 0; k < 3; k++) scene.draw(performance.now() + 1e6 + k * 200);
      return { chevrons: scene.road.chevronCount, lap: model.n * model.step };
    });
    await page.screenshot({ path: join(SHOTS_OWN, "marks-close.png"), clip: HOST });
    const closeMarks = await shown();
    expect(closeMarks).toContain("Overtake detection");
    expect(closeMarks).toContain("Overtake activation");
    const zonesM = (0.13 + 0.08) * close.lap;
    expect(close.chevrons).toBeGreaterThanOrEqual(Math.floor(zonesM / 10));
    expect(on.chevrons).toBeLessThan(close.chevrons / 2);
    expect(quiet(errors)).toEqual([]);
  });

  it("the followed car's label panel and pit clock in a race; hover focuses, a click follows, again unfollows, elsewhere taps", async () => {
    await raceField();
    const got = await page.evaluate(async () => {
      const { scene, store, line, t } = window.__map;
      const seen = { focus: [], follow: [], tap: 0 };
      scene.onFocus = (c) => seen.focus.push(c);
      scene.onFollow = (c) => seen.follow.push(c);
      scene.onTap = () => seen.tap++;
      scene.setView("diagonal", false);
      const at = (d) => {
        const c = scene.cars.get(d);
        const v = scene.camera.position.clone().set(c.x, c.y, c.z).project(scene.camera);
        const r = scene.renderer.domElement.getBoundingClientRect();
        return [r.left + ((v.x + 1) / 2) * r.width, r.top + ((1 - v.y) / 2) * r.height];
      };
      scene.draw(performance.now() + 2e6);
      return { at: at("2"), seen: (window.__seen = seen) };
    });
    await page.mouse.move(got.at[0], got.at[1]);
    await page.mouse.move(got.at[0] + 1, got.at[1]);
    await page.mouse.click(got.at[0] + 1, got.at[1]);
    // followed: the chase puts the car in the middle; its panel over a few frames
    const panel = await page.evaluate(() => {
      const { scene, store, line, t } = window.__map;
      store.clock = t + 8000;
      for (let k = 0; k < 4; k++) scene.draw(performance.now() + 3e6 + k * 300);
      const label = [...document.querySelectorAll(".map-label")].find((l) => l.querySelector(".map-panel"));
      return { followed: scene.followed, panel: [...label.querySelectorAll(".map-panel span")].map((s) => [s.textContent, s.dataset.tone ?? null]), seen: window.__seen };
    });
    expect(panel.followed).toBe("2");
    expect(panel.seen.focus[0]).toBe("2");
    expect(panel.seen.follow).toEqual(["2"]);
    // "P" and the place, the gap text, the last lap (yellow: untoned), the tyre and its laps
    expect(panel.panel).toEqual([["P2", null], ["+1.234", null], ["1:19.451", null], ["M 12", null]]);
    // in the pit: the clock runs from when it came in; after, the stop's own figures
    const pit = await page.evaluate(() => {
      const { scene, store, line, t } = window.__map;
      const lines = store.screen.lines;
      lines[1] = line("2", 1, { in_pit: true });
      store.screen = { ...store.screen, lines: [...lines] };
      const clock = () => document.querySelector(".map-pit-clock").textContent;
      store.clock = t + 9000;
      scene.draw(performance.now() + 4e6);
      store.clock = t + 9000 + 23456;
      scene.draw(performance.now() + 4e6 + 300);
      const during = clock();
      // the label's classes: in the pit lane; dimmed while another car is focused
      scene.focused = "1";
      scene.draw(performance.now() + 4e6 + 400);
      const label = (code) => [...document.querySelectorAll(".map-label")].find((l) => l.querySelector(".map-label-first").textContent.includes(code)).className;
      const classes = { LEC: label("LEC"), NOR: label("NOR"), VER: label("VER") };
      scene.focused = null;
      store.clock = t + 9000 + 61234;
      scene.draw(performance.now() + 4e6 + 600);
      const long = clock();
      lines[1] = line("2", 1, { stop: { lap: 20, stop_s: 2.43, lane_s: 21.27 }, laps: 21 });
      store.screen = { ...store.screen, lines: [...lines] };
      scene.draw(performance.now() + 4e6 + 900);
      return { during, long, after: clock(), classes };
    });
    expect(pit).toEqual({ during: "Pit 23.4s", long: "Pit 1:01.2", after: "Stop 2.4s · Lane 21.3s", classes: { LEC: "map-label map-dimmed map-in-pit", NOR: "map-label", VER: "map-label map-dimmed" } });
    await page.screenshot({ path: join(SHOTS_OWN, "followed-panel.png"), clip: HOST });
    const again = await page.evaluate(() => {
      const { scene } = window.__map;
      const c = scene.cars.get("2");
      const v = scene.camera.position.clone().set(c.x, c.y, c.z).project(scene.camera);
      const r = scene.renderer.domElement.getBoundingClientRect();
      return [r.left + ((v.x + 1) / 2) * r.width, r.top + ((1 - v.y) / 2) * r.height];
    });
    await page.mouse.click(again[0], again[1]);
    await page.mouse.click(5, 5);
    const after = await page.evaluate(() => ({ seen: window.__seen, followed: window.__map.scene.followed }));
    expect(after.seen.follow).toEqual(["2", null]);
    expect(after.followed).toBeNull();
    expect(after.seen.tap).toBe(1);
    expect(quiet(errors)).toEqual([]);
  });

  it("drags turn and tilt the chase; right-drags move it sideways and forward, within 0.8 of its distance; 0 puts it back behind the car", async () => {
    await raceField();
    // The chase as drawn: the camera's heading and pitch, where the car lies on screen, and the
    // target's offset from the car along and across the view.
    const state = () =>
      page.evaluate(() => {
        const { scene } = window.__map;
        scene.draw(performance.now() + 5e6 + 250 * (window.__step = (window.__step ?? 0) + 1));
        const c = scene.cars.get("2"), t = scene.controls.target, p = scene.camera.position;
        const o = [p.x - t.x, p.y - t.y, p.z - t.z];
        const flat = Math.hypot(o[0], o[2]);
        const fx = -o[0] / flat, fz = -o[2] / flat;
        const v = scene.camera.position.clone().set(c.x, c.y, c.z).project(scene.camera);
        const r = scene.renderer.domElement.getBoundingClientRect();
        const dx = t.x - c.x, dz = t.z - c.z;
        return { heading: Math.atan2(fx, fz), pitch: Math.atan2(o[1], flat), x: ((v.x + 1) / 2) * r.width, ahead: dx * fx + dz * fz, across: dx * -fz + dz * fx, dist: Math.hypot(...o), w: r.width, h: r.height };
      });
    await page.evaluate(() => {
      const { scene, store } = window.__map;
      // back at the field's time, as a seek would be (the part before ran its clock on)
      store.epoch++;
      scene.setView("diagonal", false);
      scene.follow("2");
    });
    await state();
    const s0 = await state();
    const drag = async (from, by, button = "left") => {
      await page.mouse.move(from[0], from[1]);
      await page.mouse.down({ button });
      await page.mouse.move(from[0] + by[0], from[1] + by[1], { steps: 4 });
      await page.mouse.up({ button });
      return state();
    };
    const wrap = (a) => a - 2 * Math.PI * Math.round(a / (2 * Math.PI));
    // a quarter of the view's width across turns it a quarter round; an eighth of its height
    // down tilts it 22.5° (the circuit is flat enough that the chase keeps the preset's pitch)
    const spun = await drag([300, 300], [s0.w / 4, 0]);
    expect(Math.abs(wrap(spun.heading - s0.heading))).toBeCloseTo(Math.PI / 2, 2);
    const tilted = await drag([300, 300], [0, s0.h / 8]);
    expect(tilted.pitch - spun.pitch).toBeCloseTo(Math.PI / 8, 2);
    // right-dragged 60 px to the right: the car moves with the pointer; then twice 900 × 500 px
    // (about 40 m × 23 m each at 55 units), beyond the limit both ways
    const moved = await drag([300, 300], [60, 0], "right");
    expect(Math.abs(moved.x - tilted.x - 60)).toBeLessThan(2);
    await drag([50, 50], [900, 500], "right");
    const far = await drag([50, 50], [900, 500], "right");
    expect(Math.abs(far.across)).toBeCloseTo(0.8 * 55, 3);
    expect(Math.abs(far.ahead)).toBeCloseTo(0.8 * 55, 3);
    expect(far.dist).toBeCloseTo(55, 3);
    await page.evaluate(() => window.__map.scene.renderer.domElement.dispatchEvent(new KeyboardEvent("keydown", { key: "0" })));
    const back = await state();
    expect([back.heading, back.pitch, back.ahead, back.across]).toEqual([s0.heading, s0.pitch, 0, 0].map((v, i) => expect.closeTo(v, i < 2 ? 6 : 3)));
    await page.evaluate(() => window.__map.scene.follow(null));
    expect(quiet(errors)).toEqual([]);
    // the cars close up: SwiftShader compiles their shader on the first draw in a page
  }, 90000);

  it("keys zoom by 1.6 and move 80 px, 0 puts the preset back; scrolling the page shows the hint, Ctrl + scroll zooms", async () => {
    const keys = await page.evaluate(() => {
      const { scene } = window.__map;
      scene.setView("top", false);
      const canvas = scene.renderer.domElement;
      const dist = () => scene.camera.position.distanceTo(scene.controls.target);
      const press = (key) => canvas.dispatchEvent(new KeyboardEvent("keydown", { key }));
      const d0 = dist();
      const t0 = scene.controls.target.clone();
      const out = {};
      for (const k of ["+", "=", "−", "_", "-"]) {
        const a = dist();
        press(k);
        out[k] = a / dist();
      }
      press("0");
      out.reset = dist() / d0;
      const perPx = (2 * dist() * Math.tan((scene.camera.fov * Math.PI) / 360)) / canvas.clientHeight;
      press("ArrowRight");
      out.right = scene.controls.target.distanceTo(t0) / perPx;
      press("ArrowLeft");
      press("ArrowUp");
      out.up = scene.controls.target.distanceTo(t0) / perPx;
      press("0");
      return out;
    });
    const touch = await page.evaluate(async () => {
      const { MapScene, themeColours } = await window.__import("/src/map/scene.ts");
      const { store, model } = window.__map;
      const host = document.createElement("div");
      host.style.cssText = "width:400px;height:300px";
      document.body.appendChild(host);
      const out = {};
      for (const touchScroll of [false, true]) {
        const s = new MapScene(host, model, store, { colours: themeColours(), reducedMotion: true, frame: () => 0, touchScroll });
        out[touchScroll] = [s.renderer.domElement.style.touchAction, s.controls.touches.ONE, s.controls.touches.TWO];
        s.dispose();
      }
      host.remove();
      return out;
    });
    // three's touches: 0 rotate, 2 dolly and pan; none for one finger (-1) lets the page scroll
    expect(touch).toEqual({ false: ["none", 0, 2], true: ["pan-x pan-y", -1, 2] });
    expect(keys["+"]).toBeCloseTo(1.6, 5);
    expect(keys["="]).toBeCloseTo(1.6, 5);
    for (const k of ["−", "_", "-"]) expect(keys[k]).toBeCloseTo(1 / 1.6, 5);
    expect(keys.reset).toBeCloseTo(1, 5);
    expect(keys.right).toBeCloseTo(80, 3);
    expect(keys.up).toBeCloseTo(80, 3);
    const dist = () => page.evaluate(() => window.__map.scene.camera.position.distanceTo(window.__map.scene.controls.target));
    await page.mouse.move(500, 300);
    const d0 = await dist();
    await page.mouse.wheel(0, 120);
    await expect.poll(() => page.evaluate(() => window.__map.scene.hinting)).toBe(true);
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBeGreaterThan(0);
    expect(await dist()).toBeCloseTo(d0, 5);
    expect(await page.textContent(".map-hint")).toBe("Ctrl + scroll zooms the map");
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -120);
    await page.keyboard.up("Control");
    expect(await dist()).toBeLessThan(d0 * 0.95);
    expect(await page.evaluate(() => window.scrollY)).toBe(0);
    // the hint goes after 1.6 s
    await expect.poll(() => page.evaluate(() => window.__map.scene.hinting), { timeout: 5000 }).toBe(false);
    expect(quiet(errors)).toEqual([]);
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
        // a jump back to the test's time, as a seek would be
        store.epoch++;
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
    await page.screenshot({ path: join(SHOTS_OWN, "livery-close.png"), clip: HOST });
    expect(quiet(errors)).toEqual([]);
    // SwiftShader compiles the cars' shader and prefilters the studio on the CPU: over a minute
    // on a loaded host
  }, 150000);
});

describe("the map card", () => {
  let session, page, errors;
  // A click without waiting for the element to hold still over two animation frames: the card
  // draws every frame, each a long while under SwiftShader.
  const press = (p, selector) => p.click(selector, { force: true });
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
    await page?.evaluate(async () => {
      const { show } = await window.__import("/test/browser/map-page.tsx");
      show(null);
    });
  });

  it("the canvas is labelled; a circuit without marks has Sectors, Straight Mode and Overtake points disabled", async () => {
    expect(await page.getAttribute("canvas", "aria-label")).toBe("The circuit: arrows move it, + and − zoom, 0 puts it back");
    await press(page, "text=Layers");
    await page.waitForSelector('[role="menuitemcheckbox"]');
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
    await press(page, "text=Speedometer");
    expect(JSON.parse(await page.evaluate(() => localStorage.getItem("trelvane.map")))).toMatchObject({ speedo: true, trail: true, v: 2 });
    await press(page, "text=Layers");
  });

  it("pops out into one window titled \"Track map\"; closing it puts the map back on the board", async () => {
    const opened = page.context().waitForEvent("page");
    await press(page, "text=Pop out");
    const pop = await opened;
    await expect.poll(() => pop.title()).toBe("Track map");
    await expect.poll(() => pop.$$eval("canvas", (c) => c.length)).toBe(1);
    await pop.screenshot({ path: join(SHOTS_OWN, "pop-out.png") });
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

  it("the key explains the marks shown; the help lists the controls", async () => {
    // the layers as a user left them (the menu's own clicks are the part above), read when the
    // card mounts at a circuit with marks
    await page.evaluate(async ({ view, marks }) => {
      localStorage.setItem("trelvane.map", JSON.stringify({ sectors: true, zones: true, overtake: true, trail: true, speedo: true, key: true, v: 2 }));
      const { show } = await window.__import("/test/browser/map-page.tsx");
      show(null);
      show(view, marks);
    }, { view, marks: MARKS });
    await page.waitForSelector("canvas");
    await page.waitForSelector(".map-key");
    expect(await page.$$eval('.map-key [role="listitem"]', (ls) => ls.map((l) => l.textContent))).toEqual(["S1", "S2", "S3", "Straight", "Detection", "Activation"]);
    await press(page, '[aria-label="How to move the map"]');
    await page.waitForSelector(".map-help");
    await page.screenshot({ path: join(SHOTS_OWN, "card-key-help.png"), clip: { x: 0, y: 0, width: 640, height: 400 } });
    const help = await page.$$eval(".map-help dt, .map-help dd", (ls) => ls.map((l) => l.textContent));
    expect(help).toEqual(["Zoom", "Ctrl + scroll", "Turn and tilt", "Drag", "Move", "Right-drag or Shift + drag", "Follow a car", "Click it"]);
    await press(page, '[aria-label="How to move the map"]');
    expect(await page.getAttribute('[aria-label="Zoom in"]', "title")).toBe("Zoom in");
    expect(await page.getAttribute('[aria-label="Zoom out"]', "title")).toBe("Zoom out");
    expect(quiet(errors)).toEqual([]);
  });

  it("kept on top, a plain browser's map window is a picture-in-picture one; \"trelvane.map-window\" written and read", async () => {
    const context = page.context();
    let opened = context.waitForEvent("page");
    await press(page, "text=Pop out");
    const pop = await opened;
    await expect.poll(() => pop.$$eval("canvas", (c) => c.length)).toBe(1);
    // outside the shell: no "On every desktop"; on top through picture-in-picture
    expect(await pop.$("text=On every desktop")).toBeNull();
    expect(await pop.getAttribute("text=Always on top", "title")).toBe("Keep it on top of every window");
    opened = context.waitForEvent("page");
    // the click closes the window it lands in
    await press(pop, "text=Always on top").catch(() => {});
    const pip = await opened;
    await expect.poll(() => pip.$$eval("canvas", (c) => c.length)).toBe(1);
    await expect.poll(() => pop.isClosed()).toBe(true);
    expect(await pip.title()).toBe("Track map");
    expect(JSON.parse(await page.evaluate(() => localStorage.getItem("trelvane.map-window")))).toEqual({ top: true, spaces: false });
    expect(await pip.getAttribute("text=Always on top", "title")).toBe("Stop keeping it on top");
    await press(pip, "text=Put the map back on the board").catch(() => {});
    await expect.poll(() => page.$$eval("canvas", (c) => c.length), { timeout: 5000 }).toBe(1);
    await expect.poll(() => pip.isClosed()).toBe(true);
    // a card mounted afresh reads the setting: its window opens on top straight away
    await page.evaluate(async (view) => {
      const { show } = await window.__import("/test/browser/map-page.tsx");
      show(null);
      show(view);
    }, view);
    await page.waitForSelector("canvas");
    opened = context.waitForEvent("page");
    await press(page, "text=Pop out");
    const again = await opened;
    await expect.poll(() => again.$$eval("canvas", (c) => c.length)).toBe(1);
    expect(await again.getAttribute("text=Always on top", "title")).toBe("Stop keeping it on top");
    expect(await page.evaluate(() => documentPictureInPicture.window?.document.title)).toBe("Track map");
    await again.close();
    await expect.poll(() => page.$$eval("canvas", (c) => c.length), { timeout: 5000 }).toBe(1);
    expect(quiet(errors)).toEqual([]);
  });

  it("a followed car's tag; its speedometer with the layer on once the store has its car data", async () => {
    const card = (followed, speedo) =>
      page.evaluate(
        async ({ view, followed, speedo }) => {
          localStorage.setItem("trelvane.map", JSON.stringify({ trail: true, speedo, v: 2 }));
          const { show, store } = await window.__import("/test/browser/map-page.tsx");
          store.drivers = new Map([["4", { driver: "4", tla: "NOR", line: 1, first: "", last: "", team: "McLaren", colour: "F47600" }]]);
          // the car data the test gives it
          store.drive = () => window.__reading ?? null;
          show(null);
          show(view, null, followed);
        },
        { view, followed, speedo },
      );
    const tag = () => page.$eval(".map-tag", (t) => [t.textContent, getComputedStyle(t.querySelector("i")).backgroundColor]);
    await page.evaluate(() => (window.__reading = null));
    await card("4", true);
    expect(await tag()).toEqual(["NOR", "rgb(244, 118, 0)"]);
    // no car data yet: no speedometer
    expect(await page.$(".map-speedo")).toBeNull();
    await page.evaluate(async () => {
      const { store } = await window.__import("/test/browser/map-page.tsx");
      window.__reading = { t: 0, rpm: 10004, kmh: 287.4, gear: 7, throttle: 100, brake: 60 };
      store.bump();
    });
    await page.waitForSelector(".map-speedo");
    expect(await page.getAttribute(".map-speedo", "aria-label")).toBe("NOR's gear, speed, revs, throttle and brake");
    // steady readings: the smoothing holds them; 10,000 of the starting 11,500 reference lights
    // 12 (5 green, 5 red, 2 purple), short of the limiter; the brake on from 50
    const readout = () =>
      page.$eval(".map-speedo", (s) => ({
        kmh: s.querySelector(".map-speedo-kmh").textContent,
        rpm: s.querySelector(".map-speedo-rpm").textContent,
        gear: s.querySelector(".map-speedo-gear").dataset.gear,
        drum: s.querySelector(".map-speedo-drum").style.transform,
        lights: [...s.querySelectorAll(".map-speedo-lights i")].map((l) => l.dataset.on ?? "").join(" ").trim(),
        limiter: s.dataset.limiter,
        throttle: s.querySelector(".map-speedo-throttle b").style.transform,
        brake: s.querySelector(".map-speedo-brake b").style.transform,
      }));
    await expect.poll(readout).toEqual({
      kmh: "287",
      rpm: "10,000 rpm",
      gear: "7",
      // the drum of N, 1 … 8 turned to the seventh gear
      drum: "translateY(-7em)",
      lights: "green green green green green red red red red red purple purple",
      limiter: "false",
      throttle: "scaleX(1)",
      brake: "scaleX(1)",
    });
    // the layer off: none; a car the store does not know: its number
    await card("4", false);
    expect(await page.$(".map-speedo")).toBeNull();
    await card("99", false);
    expect((await tag())[0]).toBe("99");
    await page.evaluate(async (view) => {
      const { show, store } = await window.__import("/test/browser/map-page.tsx");
      delete store.drive;
      store.drivers = new Map();
      delete window.__reading;
      show(null);
      show(view);
    }, view);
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
    await page.setViewportSize({ width: 960, height: 600 });
    await page.evaluate(
      async ({ view, path }) => {
        const { buildTrackModel } = await window.__import("/src/track/model.ts");
        const { LiveSessionStore } = await window.__import("/src/live/store.ts");
        const { ServiceClient } = await window.__import("/src/service/client.ts");
        const { MapScene, themeColours } = await window.__import("/src/map/scene.ts");
        const svc = await ServiceClient.connect({ inShell: () => false });
        const store = new LiveSessionStore(svc, null);
        const host = document.createElement("div");
        host.style.cssText = "width:960px;height:600px";
        document.body.style.margin = "0";
        document.body.appendChild(host);
        // five frames a second: a SwiftShader frame of this size holds the page's main thread
        // for most of a second, and the test's own calls wait behind it; none while the test
        // holds the loop to draw frames at its own clock
        const frame = (cb) => setTimeout(() => (window.__held ? frame(cb) : cb(performance.now())), 200);
        const scene = new MapScene(host, buildTrackModel(view), store, { colours: themeColours(), reducedMotion: true, frame, cancel: clearTimeout });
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
    await page?.evaluate(() => (window.__map.scene.dispose(), window.__map.store.dispose()));
  });

  const shot = async (name) => {
    if (!SHOTS) return;
    // two more frames drawn, so the canvas shows what the labels say
    const f = await page.evaluate(() => window.__map.scene.frames);
    await expect.poll(() => page.evaluate(() => window.__map.scene.frames), { timeout: 20000 }).toBeGreaterThanOrEqual(f + 2);
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, name + ".png") });
  };

  it("the three presets frame the circuit with the cars on it", async () => {
    const labels = () => page.evaluate(() => [...document.querySelectorAll(".map-label")].filter((l) => l.style.display !== "none").length);
    for (const v of ["top", "elevation", "diagonal"]) {
      const got = await page.evaluate((v) => {
        const { scene } = window.__map;
        scene.setView(v, false);
        window.__shown = { frames: scene.frames, at: performance.now() };
        return { view: scene.view, fov: scene.camera.fov, cars: scene.dots.count + scene.models.count };
      }, v);
      expect(got.view).toBe(v);
      expect(got.fov).toBe(v === "top" ? 14 : 30);
      // the labels' 300 ms hysteresis settled: frames drawn 400 ms after the view changed
      await expect.poll(() => page.evaluate(() => window.__map.scene.frames >= window.__shown.frames + 3 && performance.now() - window.__shown.at > 400), { timeout: 20000 }).toBe(true);
      // looking down on the whole circuit, the cars spread round it show their labels
      if (v === "top") await expect.poll(labels, { timeout: 20000 }).toBeGreaterThanOrEqual(5);
      await shot(v);
    }
    // a screenshot of SwiftShader's canvas takes seconds on a busy machine
  }, 90000);

  it("the chase camera behind a followed car, and the cars close up as models", async () => {
    // A car at speed on the road, by its placement and car data: the capture's timing screen may
    // still have every car in the pit, and whole parts of the session have every car in the pit
    // lane or the garage. Found, the replay is paused and the frame loop held at once, and the
    // test draws the frames itself, a quarter of a second apart: on a loaded host a SwiftShader
    // frame close up can take seconds, time in which a playing replay takes the car into the
    // pit lane among the parked cars.
    const pick = () =>
      page.evaluate(() => {
        const { scene, store } = window.__map;
        const { placement } = scene.timing;
        const car = [...store.drivers.keys()].find((k) => Number.isFinite(placement.where(k)) && !placement.pitted(k) && (store.drive(k)?.kmh ?? 0) > 150) ?? null;
        if (car) {
          window.__held = true;
          store.pause(true);
          window.__chased = { car, now: performance.now() };
        }
        return car;
      });
    await expect.poll(pick, { timeout: 60000 }).not.toBeNull();
    const chased = await page.evaluate(async () => {
      const { scene } = window.__map;
      const step = () => scene.draw((window.__chased.now += 250));
      scene.follow(window.__chased.car);
      step();
      // the followed car close up takes a model slot, which fetches the models
      await scene.fleet.ready;
      step();
      const f = scene.cars.get(scene.followed);
      const t = scene.controls.target;
      return { car: window.__chased.car, followed: scene.followed, onCar: f ? Math.hypot(t.x - f.x, t.z - f.z) : null, dist: scene.camera.position.distanceTo(t), detail: f?.detail ?? 0, counts: scene.fleet.counts() };
    });
    // the camera looks at the car it follows, from the chase distance, the car a model
    expect(chased.followed).toBe(chased.car);
    expect(chased.onCar).toBeLessThan(1);
    expect(chased.dist).toBeCloseTo(55, 5);
    expect(chased.detail).toBeGreaterThan(0);
    expect(chased.counts.hi + chased.counts.lo).toBeGreaterThan(0);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, "chase-" + chased.car + ".png") });
    const close = await page.evaluate(() => {
      const { scene } = window.__map;
      for (let i = 0; i < 3; i++) scene.renderer.domElement.dispatchEvent(new KeyboardEvent("keydown", { key: "+" }));
      const dist = [];
      for (let k = 0; k < 4; k++) {
        scene.draw((window.__chased.now += 250));
        dist.push(scene.camera.position.distanceTo(scene.controls.target));
      }
      return { dist, near: scene.camera.near };
    });
    // three times nearer by 1.6, down to 16 units filling the view, eased with 120 ms: a quarter
    // of a second in, e^(−250/120) of the way is left; the near plane following
    const nearest = Math.max(55 / 1.6 ** 3, 16 / (2 * Math.tan((15 * Math.PI) / 180)));
    expect(close.dist[0]).toBeCloseTo(nearest + (55 - nearest) * Math.exp(-250 / 120), 3);
    expect(close.dist[3]).toBeCloseTo(nearest, 1);
    expect(close.near).toBe(1);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, "close-" + chased.car + ".png") });
    await page.evaluate(() => (window.__held = false));
    expect(quiet(errors)).toEqual([]);
    // SwiftShader compiles the cars' shader in this page's context afresh: a minute on a loaded
    // host
  }, 150000);
});
