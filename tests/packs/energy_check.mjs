// DuckDB's own count of what the energy columns must show for one session, from laps.parquet
// and telemetry.parquet alone, one fact a line:
//   driver <driver> <clean laps with telemetry> <energy_clip_s is null> <lift_coast_s is null>
//   lap <driver> <lap> <coast s> <could clip> <energy_clip_s> <lift_coast_s>
//                         every (driver, lap) of the telemetry; coast s sums the Lift & Coast
//                         rule's forward time steps (at most 1 s); "could clip" is whether any
//                         sample is at full throttle, off the brake, above 200 km/h; the cells
//                         are the laps table's ("null" when null)
//   ms read <ms> / ms coast <ms>   DuckDB reading the telemetry file, and the coast query
// Usage: node energy_check.mjs <session output folder>
import { DuckDBInstance } from '@duckdb/node-api';

const db = await DuckDBInstance.create(':memory:');
const con = await db.connect();
const dir = process.argv[2];
const q = (name) => `read_parquet('${(dir + '/' + name).replaceAll("'", "''")}')`;
const all = async (sql) => (await con.runAndReadAll(sql)).getRows();
const show = (v) => (v === null ? 'null' : String(v));

let t0 = performance.now();
await all(`CREATE TABLE tel AS SELECT * FROM ${q('telemetry.parquet')}`);
const readMs = performance.now() - t0;

const perLap = `
  WITH s AS (
    SELECT driver, lap, throttle, brake, speed,
           (epoch_ms(lead(utc) OVER (PARTITION BY driver ORDER BY utc)) - epoch_ms(utc)) / 1000.0 AS dt
    FROM ${q('telemetry.parquet')})
  SELECT driver, lap,
         sum(CASE WHEN dt <= 1.0 AND throttle <= 1 AND coalesce(brake, false) = false AND speed >= 150
                  THEN dt ELSE 0.0 END) AS coast,
         bool_or(throttle >= 99 AND coalesce(brake, false) = false AND speed > 200) AS could_clip
  FROM s WHERE lap IS NOT NULL GROUP BY driver, lap`;
t0 = performance.now();
await all(perLap);
const coastMs = performance.now() - t0;

const laps = await all(`
  SELECT t.driver, t.lap, t.coast, t.could_clip, l.energy_clip_s, l.lift_coast_s
  FROM (${perLap}) t LEFT JOIN ${q('metrics/laps.parquet')} l ON l.driver = t.driver AND l.lap = t.lap
  ORDER BY t.driver, t.lap`);
for (const r of laps) console.log(`lap ${r[0]} ${r[1]} ${r[2]} ${show(r[3])} ${show(r[4])} ${show(r[5])}`);

const drivers = await all(`
  WITH tl AS (SELECT DISTINCT driver, lap FROM ${q('telemetry.parquet')} WHERE lap IS NOT NULL),
       clean AS (SELECT l.driver, count(tl.lap) AS n
                 FROM ${q('laps.parquet')} l LEFT JOIN tl ON tl.driver = l.driver AND tl.lap = l.lap
                 WHERE l.clean GROUP BY l.driver)
  SELECT d.driver, coalesce(clean.n, 0), d.energy_clip_s IS NULL, d.lift_coast_s IS NULL
  FROM ${q('metrics/drivers.parquet')} d LEFT JOIN clean ON clean.driver = d.driver ORDER BY d.driver`);
for (const r of drivers) console.log(`driver ${r[0]} ${r[1]} ${r[2]} ${r[3]}`);
console.log(`ms read ${readMs.toFixed(1)}`);
console.log(`ms coast ${coastMs.toFixed(1)}`);
