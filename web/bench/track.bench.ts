// The track model and the per-frame placement in headless Chromium (run it on one core:
// `taskset -c N`):
// 1. buildTrackModel for the Mexico City outline (its 5,500 relaxation passes among the rest)
//    beside a plain Float64Array loop of the same passes written here, alternating, 15 rounds:
//    medians, and the fastest round of each;
// 2. the captured 2025 Mexico City Qualifying fed into the store and ticked at 60 Hz of page time
//    at 50×, every frame placing and timing 22 cars (the session's 20 and two more on copies of
//    their fixes), against the page's own requestAnimationFrame interval measured in the same run.
//   KVT_WEB_FIXTURES=build/web-fixtures npm --prefix web run bench
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import { launch, newContext, sourcePage, sourceServer } from "../test/browser/harness.mjs";

const dir = process.env.KVT_WEB_FIXTURES;
if (!dir) throw new Error("KVT_WEB_FIXTURES is not set: make the fixtures with ctest -R web_engine_fixture");
const capture = JSON.parse(readFileSync(join(dir, "capture", "mexico-2025-q.json"), "utf8"));
const texts: string[] = capture.events.map((e: { method: string; params: unknown }) => JSON.stringify({ jsonrpc: "2.0", method: e.method, params: e.params }));
const run = capture.events.find((e: { params?: { run?: number } }) => typeof e.params?.run === "number").params.run;
const view = JSON.parse(readFileSync(join(import.meta.dirname, "..", "test", "fixtures", "track-mexico-2025-q.json"), "utf8"));

const med = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const p99 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(0.99 * (xs.length - 1))];

it("track model build, and placement with lap traces per frame", async () => {
  const browser = await launch();
  const src = await sourceServer(async () => ({}));
  try {
    const page = await sourcePage(await newContext(browser));
    await page.goto(src.url + "/__blank");
    const build = await page.evaluate(
      async ({ view }: { view: unknown }) => {
        const w = window as unknown as { __import: (p: string) => Promise<any> };
        const { buildTrackModel } = await w.__import("/src/track/model.ts");
        // The same passes as the model's racing line: 4000 on every fourth point, 1500 on all.
        const plain = (n: number, passes: number) => {
          const cx = new Float64Array(n), cz = new Float64Array(n), nx = new Float64Array(n), nz = new Float64Array(n);
          const lo = new Float64Array(n).fill(-4.6), hi = new Float64Array(n).fill(4.6);
          for (let i = 0; i < n; i++) {
            const a = (2 * Math.PI * i) / n;
            cx[i] = 670 * Math.cos(a) + 30 * Math.cos(7 * a);
            cz[i] = 670 * Math.sin(a);
            nx[i] = Math.cos(a);
            nz[i] = Math.sin(a);
          }
          const o = new Float64Array(n), v = new Float64Array(n), la = new Float64Array(n);
          const px = new Float64Array(n), pz = new Float64Array(n), dx = new Float64Array(n), dz = new Float64Array(n);
          for (let it = 0; it < passes; it++) {
            for (let i = 0; i < n; i++) {
              const q = o[i] + 0.95 * v[i];
              la[i] = q;
              px[i] = cx[i] + nx[i] * q;
              pz[i] = cz[i] + nz[i] * q;
            }
            for (let i = 0; i < n; i++) {
              const p = i === 0 ? n - 1 : i - 1, q = i === n - 1 ? 0 : i + 1;
              dx[i] = px[p] - 2 * px[i] + px[q];
              dz[i] = pz[p] - 2 * pz[i] + pz[q];
            }
            for (let i = 0; i < n; i++) {
              const p = i === 0 ? n - 1 : i - 1, q = i === n - 1 ? 0 : i + 1;
              const f = (dx[p] - 2 * dx[i] + dx[q]) * nx[i] + (dz[p] - 2 * dz[i] + dz[q]) * nz[i];
              let x = la[i] - 0.05 * f;
              x = x < lo[i] ? lo[i] : x > hi[i] ? hi[i] : x;
              v[i] = x - o[i];
              o[i] = x;
            }
          }
          return o[0];
        };
        const model = buildTrackModel(view);
        const n = model.n;
        const rounds: { build: number; plain: number }[] = [];
        for (let r = 0; r < 15; r++) {
          let t0 = performance.now();
          buildTrackModel(view);
          const b = performance.now() - t0;
          t0 = performance.now();
          plain(Math.floor(n / 4), 4000);
          plain(n, 1500);
          rounds.push({ build: b, plain: performance.now() - t0 });
        }
        // the same build through the worker: the page's frames meanwhile
        const { buildTrackModelAsync } = await w.__import("/src/track/model.ts");
        const gaps: number[] = [];
        let last = performance.now();
        let on = true;
        const tick = () => {
          const now = performance.now();
          gaps.push(now - last);
          last = now;
          if (on) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        const t0 = performance.now();
        const viaWorker = await buildTrackModelAsync(view);
        const worker = performance.now() - t0;
        on = false;
        return { n, rounds, worker, workerN: viaWorker?.n ?? null, longestFrame: Math.max(...gaps) };
      },
      { view },
    );
    const b = med(build.rounds.map((r: { build: number }) => r.build));
    const p = med(build.rounds.map((r: { plain: number }) => r.plain));
    // on a loaded host the medians carry preemption; the fastest round of each is its own cost
    const bMin = Math.min(...build.rounds.map((r: { build: number }) => r.build));
    const pMin = Math.min(...build.rounds.map((r: { plain: number }) => r.plain));
    console.log(
      `buildTrackModel (N = ${build.n}): median ${b.toFixed(1)} ms against ${p.toFixed(1)} ms for the plain passes: ${(b / p).toFixed(2)}×; ` +
        `fastest ${bMin.toFixed(1)} against ${pMin.toFixed(1)} ms: ${(bMin / pMin).toFixed(2)}× (target ≤ 1.5×; over 100 ms it moves to a worker)`,
    );
    console.log(`buildTrackModelAsync through the worker: ${build.worker.toFixed(0)} ms (N = ${build.workerN}), the page's longest frame meanwhile ${build.longestFrame.toFixed(1)} ms`);

    const frames = await page.evaluate(
      async ({ texts, run, view }: { texts: string[]; run: number; view: unknown }) => {
        const w = window as unknown as { __import: (p: string) => Promise<any> };
        const { ServiceClient } = await w.__import("/src/service/client.ts");
        const { LiveSessionStore } = await w.__import("/src/live/store.ts");
        const { buildTrackModel } = await w.__import("/src/track/model.ts");
        const { CarPlacement } = await w.__import("/src/track/placement.ts");
        const { LapTraces } = await w.__import("/src/track/traces.ts");
        // the page's own frame interval, measured first
        const raf: number[] = [];
        await new Promise<void>((done) => {
          let last = performance.now();
          const step = () => {
            const now = performance.now();
            raf.push(now - last);
            last = now;
            if (raf.length < 121) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        });
        raf.shift();
        const model = buildTrackModel(view);
        const sock: any = { readyState: 1, send() {}, close() {}, onopen: null, onmessage: null, onclose: null, onerror: null };
        const svc = new ServiceClient(sock);
        let wall = 0;
        const store = new LiveSessionStore(svc, null, { now: () => wall, frame: () => {}, every: () => () => {} });
        store.minRun = store.run = run;
        store.speed = store.pace = 50;
        const placement = new CarPlacement(model, (d: string, t: number) => store.drive(d, t)?.kmh ?? null);
        const traces = new LapTraces(model);
        const out = new Float64Array(3);
        const cost: number[] = [];
        let placed = 0;
        let i = 0;
        while (i < texts.length || (store.playing && store.time < store.newest)) {
          while (i < texts.length && (!store.hasPositions || (store.playing && store.newest < store.time + store.lag() + 1000))) sock.onmessage({ data: texts[i++] });
          wall += 1000 / 60;
          store.tick(wall);
          const t = store.clock;
          if (!Number.isFinite(t)) continue;
          const ids = [...store.samples.keys()];
          const a = performance.now();
          for (const [k, d] of [...ids, "x:" + ids[0], "x:" + ids[1]].entries()) {
            const src = d.startsWith("x:") ? d.slice(2) : d;
            const rows = store.samples.get(src);
            if (rows && placement.at(d, rows, t + k, out, store.inPit(src), store.pitOut(src))) {
              traces.at(d, placement.where(d), t + k);
              placed++;
            }
          }
          cost.push(performance.now() - a);
        }
        store.dispose();
        return { raf, cost, placed, cars: store.samples.size + 2 };
      },
      { texts, run, view },
    );
    const interval = med(frames.raf);
    const c99 = p99(frames.cost);
    const q = (f: number) => [...frames.cost].sort((a, b) => a - b)[Math.floor(f * (frames.cost.length - 1))];
    console.log(
      `placement and lap traces for ${frames.cars} cars: ${frames.cost.length} frames, ${frames.placed} placements; per frame p50 ${q(0.5).toFixed(2)} ms, p90 ${q(0.9).toFixed(2)} ms, p99 ${c99.toFixed(2)} ms, max ${Math.max(...frames.cost).toFixed(2)} ms ` +
        `against the page's frame interval ${interval.toFixed(2)} ms: ${((100 * c99) / interval).toFixed(1)} % (target ≤ 10 %)`,
    );
  } finally {
    await src.close();
    await browser.close();
  }
});
