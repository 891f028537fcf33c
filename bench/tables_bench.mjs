// DuckDB's side of bench/tables_bench.cpp: loads the engine's nine output tables into memory
// (read_parquet), then writes all nine with COPY (FORMAT parquet, COMPRESSION zstd) into a
// folder. Prints "nine <best seconds of N runs> <bytes of the nine files>".
//   node tables_bench.mjs <engine folder> <duckdb folder> <threads> <runs>
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const { DuckDBInstance } = createRequire(new URL('../tests/package.json', import.meta.url))('@duckdb/node-api');

const [ours, theirs, threads, runs] = process.argv.slice(2);
const files = fs.readdirSync(ours).filter((f) => f.endsWith('.parquet')).sort();
const db = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const con = await db.connect();
for (const [i, f] of files.entries())
  await con.run(`CREATE TABLE t${i} AS SELECT * FROM read_parquet('${path.join(ours, f)}')`);
fs.mkdirSync(theirs, { recursive: true });
let best = Infinity;
for (let r = 0; r < Number(runs); ++r) {
  const t0 = process.hrtime.bigint();
  for (const [i, f] of files.entries())
    await con.run(`COPY t${i} TO '${path.join(theirs, f)}' (FORMAT parquet, COMPRESSION zstd)`);
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
const bytes = files.reduce((n, f) => n + fs.statSync(path.join(theirs, f)).size, 0);
console.log(`nine ${best} ${bytes}`);
