// Cuts the fake engine's committed fixture from the real-engine fixtures: the engine's own
// answers and a short run of the captured 2025 Mexico City Qualifying events, in their order.
//   KVT_WEB_FIXTURES=build/web-fixtures node web/test/real/excerpt.mjs
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const from = process.env.KVT_WEB_FIXTURES;
if (!from) throw new Error("excerpt: KVT_WEB_FIXTURES is not set");
const here = dirname(fileURLToPath(import.meta.url));
const answers = JSON.parse(readFileSync(join(from, "answers.json"), "utf8"));
const cap = JSON.parse(readFileSync(join(from, "capture", "mexico-2025-q.json"), "utf8"));
answers["cache.usage"].result.root = "data";
// The captured session's recap as the engine built it during a request, kept from the committed
// fixture: asking for it here would rebuild tables in the shared fixture root.
const file = join(here, "..", "fake-engine", "fixtures", "mexico-2025-q.json");
answers.recaps = JSON.parse(readFileSync(file, "utf8")).answers?.recaps ?? {};

// How many of each event to keep; the first full timing screens, laps and samples.
const keep = { drivers: 2, timing: 8, lap_completed: 40, car_data: 24, positions: 24, metrics_updated: 2, live_ended: 1 };
const seen = {};
const events = [];
for (const e of cap.events) {
  const n = (seen[e.method] = (seen[e.method] ?? 0) + 1);
  if (n <= (keep[e.method] ?? 0)) events.push(e);
}
const out = { path: cap.path, status: cap.status, answers, events };
writeFileSync(file, JSON.stringify(out));
process.stderr.write(`excerpt: ${events.length} events, ${JSON.stringify(out).length} bytes → ${file}\n`);
