// Cuts the committed fixture of a race without car positions from the real-engine fixtures: the
// 2023 Baku Sprint replayed by the real engine at 50× from just before its start, every event
// until the leader has completed lap 3, the timing screens cut to what the store and the bar read.
//   KVT_ENGINE=build/kvt-engine KVT_WEB_FIXTURES=build/web-fixtures node web/test/real/blind-excerpt.mjs
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { realFixtures, startRealEngine } from "./engine.mjs";
import { rpcSocket } from "./rpc.mjs";

const fx = realFixtures();
if (!fx) throw new Error("blind-excerpt: KVT_WEB_FIXTURES is not set");
const here = dirname(fileURLToPath(import.meta.url));
const path = fx.sessions.find((s) => s.slug === "baku-2023-sprint").path;
const SKIP_TO = 2_690_000;

const keepLine = (l) => ({ driver: l.driver, tla: l.tla, line: l.line, position: l.position, gap: l.gap, interval: l.interval, laps: l.laps, in_pit: l.in_pit, retired: l.retired, stopped: l.stopped });
const cutTiming = (p) => ({ run: p.run, path: p.path, t: p.t, waiting: p.waiting, session: { ...p.session, radio: [] }, lines: (p.lines ?? []).map(keepLine) });

const real = await startRealEngine(fx, { KVT_FEED_URL: "http://127.0.0.1:9" });
try {
  const sock = await rpcSocket(real.ready.url + "/?token=" + encodeURIComponent(real.ready.token));
  await sock.call("subscribe", { events: ["drivers", "lap_completed", "timing", "live_ended"] });
  const events = [];
  let done;
  const finished = new Promise((r) => (done = r));
  sock.onNotification((m) => {
    if (m.method === "timing") events.push({ method: m.method, params: cutTiming(m.params) });
    else events.push({ method: m.method, params: m.params });
    if (m.method === "lap_completed" && m.params.lap === 3 && m.params.position === 1) done();
    if (m.method === "live_ended") done();
  });
  const status = await sock.call("live.start", { source: path, speed: 50, skip_to: SKIP_TO });
  await finished;
  await sock.call("live.stop");
  sock.close();
  const file = join(here, "..", "fixtures", "blind-baku-2023-sprint.json");
  const out = { path, skip_to: SKIP_TO, status, events };
  writeFileSync(file, JSON.stringify(out));
  process.stderr.write(`blind-excerpt: ${events.length} events, ${JSON.stringify(out).length} bytes → ${file}\n`);
} finally {
  await real.stop();
}
