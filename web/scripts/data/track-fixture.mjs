// Extracts a reference lap of the 2025 Mexico City Qualifying in the shape of the engine's
// track view, from the recorded feed (not from the engine): the fastest timed lap of the
// session, its positions in metres with the car's speed and the lap fraction, the reference
// driver's lap starts in session ms, and its lap time. Writes web/test/fixtures/track-mexico-2025-q.json.
//   node web/scripts/data/track-fixture.mjs [DATA]   (DATA defaults to ../shared/data)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateRawSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const data = process.argv[2] ?? join(repo, "..", "shared", "data");
const PATH = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const session = join(data, "pitwall-aidanfogarty/static", PATH);

const lines = (f) => readFileSync(join(session, f), "utf8").replace(/^\uFEFF/, "").split("\n").filter((l) => l.length > 12);
const ms = (t) => {
  const [h, m, s] = t.split(":");
  return Math.round((Number(h) * 3600 + Number(m) * 60 + Number(s)) * 1000);
};
const secs = (v) => {
  const m = /^(?:(\d+):)?(\d+\.\d+)$/.exec(v ?? "");
  return m ? (m[1] ? Number(m[1]) * 60 : 0) + Number(m[2]) : null;
};
const zipped = (l) => JSON.parse(inflateRawSync(Buffer.from(JSON.parse(l.slice(12)), "base64")).toString("utf8"));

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

// Samples of one car in stream ms: each message's entries are dated by their own UTC stamps
// relative to the message's last one.
function samples(file, pick) {
  const out = [];
  for (const l of lines(file)) {
    const at = ms(l.slice(0, 12));
    if (at < t0 - 5000 || at > ref.t_end + 5000) continue;
    const body = zipped(l);
    const list = body.Position ?? body.Entries ?? [];
    if (list.length === 0) continue;
    const last = Date.parse(list[list.length - 1].Timestamp ?? list[list.length - 1].Utc);
    for (const e of list) {
      const v = pick(e);
      if (v) out.push([at - (last - Date.parse(e.Timestamp ?? e.Utc)), v]);
    }
  }
  return out.sort((a, b) => a[0] - b[0]);
}
const pos = samples("Position.z.jsonStream", (e) => {
  const c = e.Entries?.[ref.driver];
  return c && !(c.X === 0 && c.Y === 0) ? [c.X / 10, c.Y / 10, c.Z / 10] : null;
}).filter(([t]) => t >= t0 && t <= ref.t_end);
const car = samples("CarData.z.jsonStream", (e) => {
  const c = e.Cars?.[ref.driver]?.Channels;
  return c ? c["2"] : null;
});
const speedAt = (t) => {
  let best = null;
  for (const [ct, v] of car) if (!best || Math.abs(ct - t) < Math.abs(best[0] - t)) best = [ct, v];
  return best ? best[1] : 0;
};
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
