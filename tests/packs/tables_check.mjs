// DuckDB's view of the output tables of one session, one fact a line:
//   column <file> <name> <type>    in file order
//   rows <file> <n>
//   filled <file> <name> <n>       the column's non-null cells
//   row <file> <json>              the row of session.parquet as DuckDB reads it (date-times
//                                  as epoch ms, NaN as "NaN")
// Usage: node tables_check.mjs <metrics folder> [file ...]   (default: the four core tables)
import { DuckDBInstance } from '@duckdb/node-api';

const db = await DuckDBInstance.create(':memory:');
const con = await db.connect();
const dir = process.argv[2];
const value = (v) => {
  if (typeof v === 'bigint') return Number(v);
  if (typeof v === 'number' && Number.isNaN(v)) return 'NaN';
  if (v instanceof Date) return v.getTime();
  return v;
};
const files = process.argv.length > 3 ? process.argv.slice(3) : ['session.parquet', 'drivers.parquet', 'stints.parquet', 'laps.parquet'];
for (const file of files) {
  const src = `read_parquet('${(dir + '/' + file).replaceAll("'", "''")}')`;
  const desc = (await con.runAndReadAll(`DESCRIBE SELECT * FROM ${src}`)).getRowObjectsJS();
  for (const d of desc) console.log(`column ${file} ${d.column_name} ${d.column_type}`);
  const n = (await con.runAndReadAll(`SELECT count(*) FROM ${src}`)).getRows()[0][0];
  console.log(`rows ${file} ${n}`);
  const counts = desc.map((d) => `count("${d.column_name}")`).join(', ');
  const filled = (await con.runAndReadAll(`SELECT ${counts} FROM ${src}`)).getRows()[0];
  desc.forEach((d, i) => console.log(`filled ${file} ${d.column_name} ${filled[i]}`));
  if (file === 'session.parquet') {
    const sel = desc.map((d) => (d.column_type.startsWith('TIMESTAMP') ? `epoch_ms("${d.column_name}") AS "${d.column_name}"` : `"${d.column_name}"`));
    const rows = (await con.runAndReadAll(`SELECT ${sel.join(', ')} FROM ${src}`)).getRowObjectsJS();
    for (const r of rows) {
      const o = {};
      for (const d of desc) o[d.column_name] = value(r[d.column_name]);
      console.log(`row ${file} ${JSON.stringify(o)}`);
    }
  }
}
