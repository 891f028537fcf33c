// Writes the `telemetry` answer of the four fastest drivers' best clean laps of the 2025 Mexico
// City Qualifying, every 5 m along the lap, from the session's lap and telemetry tables read with
// DuckDB (not from the engine). The axis is the raw lap distance. Writes
// web/test/fixtures/telemetry-mexico-2025-q.json, and beside it laps-mexico-2025-q.json: every
// lap of the session as a lap_completed event gives it, with the drivers of the live capture.
//   node web/scripts/data/telemetry-fixture.mjs [ROOT]
// ROOT: a data root holding the pulled session with its tables (ctest web_engine_fixture makes
// one in build/web-fixtures/root); DuckDB comes from tests/node_modules (npm ci in tests).
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const root = process.argv[2] ?? join(repo, "build", "web-fixtures", "root");
const PATH = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const dir = join(root, PATH);
const { DuckDBInstance } = createRequire(join(repo, "tests", "package.json"))("@duckdb/node-api");

const db = await DuckDBInstance.create(":memory:");
const con = await db.connect();
const rows = async (sql, ...values) => (await con.runAndReadAll(sql, values)).getRowObjectsJS();
const quote = (p) => "'" + p.replaceAll("'", "''") + "'";
const lapsFile = quote(join(dir, "laps.parquet"));
const telFile = quote(join(dir, "telemetry.parquet"));

// Each driver's best clean lap, the four fastest drivers.
const best = await rows(`
  select driver, tla, lap, lap_time, compound from (
    select *, row_number() over (partition by driver order by lap_time) as k
    from ${lapsFile} where lap_time is not null and not coalesce(pit_in, false) and not coalesce(pit_out, false))
  where k = 1 order by lap_time limit 4`);
if (best.length < 4) throw new Error(dir + ": fewer than four drivers with a clean timed lap");

const STEP = 5;
const r1 = (v) => Math.sign(v) * Math.round(Math.abs(v) * 10) / 10;
const r3 = (v) => Math.sign(v) * Math.round(Math.abs(v) * 1000) / 1000;

function resample(row, samples) {
  const kept = [];
  for (const s of samples) if (kept.length === 0 || s.lap_dist > kept[kept.length - 1].lap_dist) kept.push(s);
  if (kept.length < 8) throw new Error(`too little telemetry for car ${row.driver} on lap ${row.lap}`);
  const d = kept.map((s) => s.lap_dist);
  const tau = kept.map((s) => Number(s.t) / 1000 - Number(kept[0].t) / 1000);
  const last = kept.length - 1;
  const t0 = tau[0] - (d[0] * (tau[1] - tau[0])) / Math.max(d[1] - d[0], 1e-6);
  const scale = row.lap_time / Math.max(tau[last] - t0, 1e-6);
  const out = { t: [], speed: [], throttle: [], rpm: [], gear: [], brake: [] };
  const mix = (a, b, f) => (a !== null && b !== null ? r1(a + f * (b - a)) : a !== null ? r1(a) : b !== null ? r1(b) : null);
  for (let k = 0, i = 1; k <= Math.floor(d[last] / STEP); k++) {
    const g = STEP * k;
    while (i < last && d[i] < g) i++;
    const f = Math.min(1, Math.max(0, (g - d[i - 1]) / Math.max(d[i] - d[i - 1], 1e-6)));
    const tg = g <= d[0] ? t0 + (g * (tau[0] - t0)) / Math.max(d[0], 1e-6) : tau[i - 1] + f * (tau[i] - tau[i - 1]);
    out.t.push(r3(scale * (tg - t0)));
    const a = kept[i - 1];
    const b = kept[i];
    for (const key of ["speed", "throttle", "rpm"]) out[key].push(mix(a[key], b[key], f));
    const near = f < 0.5 ? a : b;
    out.gear.push(near.gear === null ? null : Math.trunc(near.gear));
    out.brake.push(near.brake === null ? null : !!near.brake);
  }
  return { driver: row.driver, tla: row.tla, lap: row.lap, lap_time: row.lap_time, compound: row.compound, length_m: r1(d[last]), ...out };
}

const laps = [];
for (const row of best) {
  const samples = await rows(
    `select t, lap_dist, speed, throttle, rpm, gear, brake from ${telFile}
     where driver = $1 and lap = $2 and lap_dist is not null and t is not null order by t`,
    row.driver, row.lap,
  );
  laps.push(resample(row, samples));
}
const lapRows = await rows(`
  select driver, tla, team, lap, t_start, t_end, lap_time, s1, s2, s3, pit_in, pit_out, compound, tyre_new,
         position, speed_st, speed_i1, speed_i2, speed_fl, personal_best, overall_best
  from ${lapsFile} order by t_end, driver`);
const capture = JSON.parse(readFileSync(join(repo, "web", "test", "fake-engine", "fixtures", "mexico-2025-q.json"), "utf8"));
const drivers = capture.events.find((e) => e.method === "drivers").params.drivers;
const book = {
  path: PATH,
  drivers,
  laps: lapRows.map((l) => ({ path: PATH, run: 1, ...l, t_start: Number(l.t_start), t_end: Number(l.t_end), part: null })),
};
writeFileSync(join(repo, "web", "test", "fixtures", "laps-mexico-2025-q.json"), JSON.stringify(book) + "\n");
const out = join(repo, "web", "test", "fixtures", "telemetry-mexico-2025-q.json");
writeFileSync(out, JSON.stringify({ path: PATH, step: 5.0, laps }) + "\n");
process.stderr.write(`wrote ${out}: ${laps.map((l) => `${l.tla} L${l.lap} ${l.t.length} points`).join(", ")}\n`);
