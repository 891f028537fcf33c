// Traces the Mexico City pit lane from the recorded positions of cars that the timing feed
// shows in the pit during the 2025 Mexico City Qualifying, and writes web/data/pitLanes.json.
//   node web/scripts/data/trace-pit-lane.mjs [DATA]   (DATA defaults to ../shared/data)
// Positions arrive in decimetres; the trace is in metres with one decimal, resampled 4 m apart
// along the ground, running from pit entry to pit exit.
import { readFileSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateRawSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const data = process.argv[2] ?? join(repo, "..", "shared", "data");
const session = join(data, "pitwall-aidanfogarty/static/2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying");
const STEP_M = 4;

function lines(file) {
  return readFileSync(join(session, file), "utf8").replace(/^\uFEFF/, "").split("\n").filter((l) => l.length > 12);
}
const ms = (t) => {
  const [h, m, s] = t.split(":");
  return (Number(h) * 3600 + Number(m) * 60 + Number(s)) * 1000;
};

// In-pit intervals per driver, in stream time.
const inPit = new Map(); // driver -> [[from, to]]
const open = new Map();
for (const l of lines("TimingData.jsonStream")) {
  const t = ms(l.slice(0, 12));
  const body = JSON.parse(l.slice(12));
  for (const [d, v] of Object.entries(body.Lines ?? {})) {
    if (typeof v?.InPit !== "boolean") continue;
    if (v.InPit && !open.has(d)) open.set(d, t);
    if (!v.InPit && open.has(d)) {
      if (!inPit.has(d)) inPit.set(d, []);
      inPit.get(d).push([open.get(d), t]);
      open.delete(d);
    }
  }
}

// Position samples per driver in stream time (the message's own stamp; samples inside it are
// spread over the 0.3 s before it, which the ordering keeps).
const fixes = new Map();
for (const l of lines("Position.z.jsonStream")) {
  const t = ms(l.slice(0, 12));
  const body = JSON.parse(inflateRawSync(Buffer.from(JSON.parse(l.slice(12)), "base64")).toString("utf8"));
  for (const p of body.Position ?? []) {
    for (const [d, e] of Object.entries(p.Entries ?? {})) {
      if (e.X === 0 && e.Y === 0) continue;
      if (!fixes.has(d)) fixes.set(d, []);
      fixes.get(d).push([t, e.X / 10, e.Y / 10, e.Z / 10]);
    }
  }
}

const len = (pts) => pts.slice(1).reduce((a, p, i) => a + Math.hypot(p[0] - pts[i][0], p[1] - pts[i][1]), 0);
function resample(pts, step) {
  const out = [pts[0]];
  let need = step;
  for (let i = 1; i < pts.length; i++) {
    let a = out.length === 0 ? pts[0] : pts[i - 1];
    const b = pts[i];
    let seg = Math.hypot(b[0] - a[0], b[1] - a[1]);
    let at = 0;
    while (seg - at >= need) {
      at += need;
      const f = at / seg;
      out.push([a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f]);
      need = step;
    }
    need -= seg - at;
  }
  return out;
}

// One pass per in-pit interval with enough distinct moving samples; the garage stop is left as
// repeated points, which resampling removes.
const passes = [];
for (const [d, spans] of inPit) {
  const f = fixes.get(d) ?? [];
  for (const [a, b] of spans) {
    const pts = f.filter(([t]) => t >= a && t <= b).map(([, x, y, z]) => [x, y, z]);
    const moving = pts.filter((p, i) => i === 0 || Math.hypot(p[0] - pts[i - 1][0], p[1] - pts[i - 1][1]) > 0.05);
    if (moving.length >= 20) passes.push(moving);
  }
}
if (passes.length === 0) throw new Error(session + ": no pit passes found");
// A full pass runs entry to exit; a car parked at the garage at the end of the session gives a
// short one. The reference is the median of the long ones; the others are averaged onto it.
const lengths = passes.map(len);
const longest = Math.max(...lengths);
const full = passes.filter((p, i) => lengths[i] > 0.8 * longest);
full.sort((a, b) => len(a) - len(b));
const ref = resample(full[Math.floor(full.length / 2)], STEP_M);
const dense = full.map((p) => resample(p, 1));
const used = new Set();
const avg = ref.map((r) => {
  let sx = 0, sy = 0, sz = 0, n = 0;
  dense.forEach((p, k) => {
    let best = Infinity, bp = null;
    for (const q of p) {
      const dd = Math.hypot(q[0] - r[0], q[1] - r[1]);
      if (dd < best) (best = dd), (bp = q);
    }
    if (best < 3) (sx += bp[0]), (sy += bp[1]), (sz += bp[2]), n++, used.add(k);
  });
  return [sx / n, sy / n, sz / n];
});
const points = resample(avg, STEP_M).map((p) => p.map((v) => Math.round(v * 10) / 10));
const record = { points, passes: used.size };
const out = join(repo, "web", "data", "pitLanes.json");
writeFileSync(out, JSON.stringify({ events: { "2025-10-26_Mexico_City_Grand_Prix": record }, meetings: { Mexico_City_Grand_Prix: record } }) + "\n");
console.error(`trace-pit-lane: ${points.length} points from ${used.size} passes, ${len(points).toFixed(0)} m -> ${out}`);
