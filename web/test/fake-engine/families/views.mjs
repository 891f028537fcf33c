// track, telemetry, multiviewer: the session views. The track is the reference lap drawn from
// the fixture's position samples. Telemetry of the Mexico City Qualifying's four fastest drivers
// is their real best lap (test/fixtures/telemetry-mexico-2025-q.json, every 5 m; any lap asked of
// them gets that trace under its own number); other cars get a scripted speed trace every 10 m.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { CODES, RpcError, params, sessionPath } from "../rpc.mjs";

const REAL = JSON.parse(readFileSync(join(import.meta.dirname, "..", "..", "fixtures", "telemetry-mexico-2025-q.json"), "utf8"));
const BOOK = JSON.parse(readFileSync(join(import.meta.dirname, "..", "..", "fixtures", "laps-mexico-2025-q.json"), "utf8"));
const timed = (d, lap) => BOOK.laps.some((l) => l.driver === d && l.lap === lap && typeof l.lap_time === "number");

function knows(ctx, path) {
  return ctx.fixture.answers.sessions.result.some((s) => s.path === path);
}

// A closed loop through the fixture's positions of the first car seen: [x, y, z, km/h, frac].
function trackPoints(ctx) {
  const pts = [];
  for (const e of ctx.fixture.events) {
    if (e.method !== "positions") continue;
    for (const [, cars] of e.params.samples ?? []) {
      const first = Object.values(cars)[0];
      if (first) pts.push(first);
    }
  }
  const n = Math.max(pts.length, 1);
  return pts.map(([x, y, z], i) => [x, y, z, 200, i / n]);
}

export const methods = {
  track(ctx, p) {
    params(p, ["path", "circuit"], ["path"]);
    const path = sessionPath(p);
    if (ctx.state.trackPreparing) throw new RpcError(CODES.PREPARING, `${ctx.state.trackPreparing}'s circuit is being downloaded: ask again shortly`);
    if (!knows(ctx, path)) throw new RpcError(CODES.NOT_THERE, `${path} isn't cached`);
    const first = ctx.fixture.events.find((e) => e.method === "lap_completed")?.params;
    return {
      path,
      source: path,
      driver: first?.driver ?? null,
      tla: first?.tla ?? null,
      lap: first?.lap ?? null,
      lap_time: first?.lap_time ?? null,
      points: trackPoints(ctx),
      corners: [],
      laps: [],
      parts: [],
    };
  },
  telemetry(ctx, p) {
    params(p, ["path", "drivers", "laps"], ["path", "drivers"]);
    const path = sessionPath(p);
    if (!knows(ctx, path)) throw new RpcError(CODES.NOT_THERE, `no telemetry of ${path} yet`);
    if (!Array.isArray(p.drivers)) throw new RpcError(CODES.BAD_PARAMS, "drivers must be a list");
    if (path === REAL.path && p.drivers.every((d) => REAL.laps.some((l) => l.driver === String(d)))) {
      const laps = p.drivers.map((d, i) => {
        const l = REAL.laps.find((x) => x.driver === String(d));
        const asked = Number.isInteger(p.laps?.[i]) ? p.laps[i] : null;
        if (asked !== null && !timed(l.driver, asked)) throw new RpcError(CODES.NOT_THERE, `no timed lap for car ${l.driver} on lap ${asked}`);
        return { ...l, lap: asked ?? l.lap };
      });
      return { path, step: REAL.step, laps };
    }
    const step = 10;
    const laps = p.drivers.map((d, i) => {
      const n = 440;
      const speed = Array.from({ length: n }, (_, k) => 180 + 120 * Math.sin((k / n) * 2 * Math.PI * 6));
      let t = 0;
      const ts = speed.map((v) => (t += step / (v / 3.6)));
      return {
        driver: String(d),
        tla: null,
        lap: p.laps?.[i] ?? 1,
        lap_time: ts[n - 1],
        compound: null,
        length_m: n * step,
        t: ts,
        speed,
        throttle: speed.map((v) => (v > 200 ? 100 : 40)),
        rpm: speed.map((v) => Math.round(6000 + v * 20)),
        gear: speed.map((v) => Math.min(8, Math.max(2, Math.round(v / 40)))),
        brake: speed.map((v) => v < 150),
      };
    });
    return { path, step, laps };
  },
  // state.multiviewer is the answer, or a function giving one at every call (a test's picture
  // kept at a fixed distance from the board's moving time)
  async multiviewer(ctx, p) {
    params(p, []);
    const m = ctx.state.multiviewer;
    return (typeof m === "function" ? await m() : m) ?? { running: false };
  },
};
