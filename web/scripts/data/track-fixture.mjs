// Extracts a reference lap of the 2025 Mexico City Qualifying in the shape of the engine's
// track view, from the recorded feed (not from the engine): the fastest timed lap of the
// session, its positions in metres with the car's speed and the lap fraction, the reference
// driver's lap starts in session ms, and its lap time. Writes web/test/fixtures/track-mexico-2025-q.json.
//   node web/scripts/data/track-fixture.mjs [DATA]   (DATA defaults to ../shared/data)
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { carPositions, feedSession, ms, speedLookup } from "./feed.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const data = process.argv[2] ?? join(repo, "..", "shared", "data");
const PATH = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const session = join(data, "pitwall-aidanfogarty/static", PATH);
const feed = feedSession(session);
const lines = feed.lines;
const secs = (v) => {
  const m = /^(?:(\d+):)?(\d+\.\d+)$/.exec(v ?? "");
  return m ? (m[1] ? Number(m[1]) * 60 : 0) + Number(m[2]) : null;
};

// Lap ends (stream ms at which NumberOfLaps went up) and lap times, per driver.
const ends = new Map();
const times = new Map();
for (const l of lines("TimingData.jsonStream")) {
  const t = ms(l.slice(0, 12));
  for (const [d, v] of Object.entries(JSON.parse(l.slice(12)).Lines ?? {})) {
    if (typeof v?.NumberOfLaps === "number") (ends.get(d) ?? ends.set(d, []).get(d)).push([v.NumberOfLaps, t]);
    const s = secs(v?.LastLapTime?.Value);
    if (s !== null) (times.get(d) ?? times.set(d, []).get(d)).push([s, t]);
  }
}
// The fastest lap time whose count went up within 2 s of it.
let ref = null;
for (const [d, ts] of times)
  for (const [s, t] of ts) {
    const end = (ends.get(d) ?? []).find(([, e]) => Math.abs(e - t) <= 2000);
    if (end && (!ref || s < ref.s)) ref = { driver: d, s, lap: end[0], t_end: end[1] };
  }
if (!ref) throw new Error(session + ": no timed lap found");
const t0 = ref.t_end - Math.round(ref.s * 1000);

const pos = carPositions(feed, ref.driver, t0, ref.t_end);
const speed = speedLookup(feed, ref.driver, t0, ref.t_end);
const speedAt = (t) => speed(t) ?? 0;
let run = 0;
const dist = pos.map((p, i) => (run += i === 0 ? 0 : Math.hypot(p[1][0] - pos[i - 1][1][0], p[1][1] - pos[i - 1][1][1])));
const total = run;
const r1 = (v) => Math.round(v * 10) / 10;
const points = pos.map(([t, [x, y, z]], i) => [r1(x), r1(y), r1(z), Math.round(speedAt(t)), Math.round((dist[i] / total) * 1e5) / 1e5]);
// The reference driver's laps: lap n + 1 starts when the count reaches n.
const laps = (ends.get(ref.driver) ?? []).filter(([n], i, a) => i === 0 || n !== a[i - 1][0]).map(([n, t]) => [n + 1, t]);
const tla = (() => {
  for (const l of lines("DriverList.jsonStream")) {
    const e = JSON.parse(l.slice(12))[ref.driver];
    if (e?.Tla) return e.Tla;
  }
  return null;
})();
const view = { path: PATH, source: "feed", driver: ref.driver, tla, lap: ref.lap, lap_time: ref.s, points, laps, parts: [], corners: [] };
const out = join(repo, "web", "test", "fixtures", "track-mexico-2025-q.json");
writeFileSync(out, JSON.stringify(view) + "\n");
console.error(`track-fixture: ${tla} lap ${ref.lap} (${ref.s} s), ${points.length} points over ${total.toFixed(0)} m, ${laps.length} laps -> ${out}`);
