// Writes fixtures/calendar-2026.json, the fake engine's archive calendar of 2026: every session
// of the real 2026 schedule (testing left out) as the engine's calendar lists it, with the
// archive's path and the session's local start.
//   node web/test/fake-engine/make-calendar.mjs [DATA]   (DATA defaults to ../shared/data)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const data = process.argv[2] ?? join(here, "..", "..", "..", "..", "shared", "data");
let doc = JSON.parse(readFileSync(join(data, "fastf1-test-data/f1schedule/schedule_2026.json"), "utf8"));
if (typeof doc === "string") doc = JSON.parse(doc);
const folder = (date, name) => date.slice(0, 10) + "_" + name.replaceAll(" ", "_");
const sessions = [];
for (const i of Object.keys(doc.event_name)) {
  if (doc.event_format[i] === "testing") continue;
  const meeting = doc.event_name[i];
  let race = null;
  for (let n = 1; n <= 5; n++) if (doc[`session${n}`][i] === "Race") race = doc[`session${n}_date`][i];
  if (!race) continue;
  for (let n = 1; n <= 5; n++) {
    const session = doc[`session${n}`][i];
    const start = doc[`session${n}_date`][i];
    if (!session || !start) continue;
    sessions.push({ path: `2026/${folder(race, meeting)}/${folder(start, session)}`, meeting, session, start: start.slice(0, 19) });
  }
}
const out = join(here, "fixtures", "calendar-2026.json");
writeFileSync(out, JSON.stringify({ year: 2026, sessions }) + "\n");
console.error(`make-calendar: ${sessions.length} sessions -> ${out}`);
