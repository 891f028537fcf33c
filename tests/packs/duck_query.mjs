// One DuckDB query's rows, one line each, cells joined by spaces.
// Usage: node duck_query.mjs <sql>
import { DuckDBInstance } from '@duckdb/node-api';

const con = await (await DuckDBInstance.create(':memory:')).connect();
for (const r of (await con.runAndReadAll(process.argv[2])).getRows()) console.log(r.join(' '));
