// DuckDB's side of bench/session_e2e.sh: reads each given Parquet file into a table on one
// thread and prints "duckdb <file name> <seconds> <rows>" per file (the best of RUNS reads).
//   node session_e2e.mjs <runs> <file>...
import path from 'node:path';
import { createRequire } from 'node:module';

// The checkers live in tests/node_modules.
const { DuckDBInstance } = createRequire(new URL('../tests/package.json', import.meta.url))('@duckdb/node-api');

const [runs, ...files] = process.argv.slice(2);
const db = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await db.connect();
for (const f of files) {
  let best = Infinity;
  for (let i = 0; i < Number(runs); ++i) {
    const t0 = process.hrtime.bigint();
    await con.run(`CREATE OR REPLACE TABLE t AS SELECT * FROM read_parquet('${f.replaceAll("'", "''")}')`);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  const rows = (await con.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0];
  console.log(`duckdb ${path.basename(f)} ${best} ${rows}`);
}
