// fast-json-patch's side of bench/outbox_bench.cpp: RFC 6902 `compare` on each consecutive pair
// of timing params (one compact JSON text per line), parsed beforehand, best of N passes.
// Prints "<best seconds of one pass> <pairs> <bytes of the patches as JSON text>".
//   node outbox_bench.mjs <params file> <passes>
import fs from 'node:fs';
import { createRequire } from 'node:module';

const { compare } = createRequire(new URL('../tests/package.json', import.meta.url))('fast-json-patch');

const [file, passes] = process.argv.slice(2);
const values = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.length).map((l) => JSON.parse(l));
let best = Infinity;
let bytes = 0;
const patches = new Array(values.length - 1);
for (let r = 0; r < Number(passes); ++r) {
  const t0 = process.hrtime.bigint();
  for (let i = 1; i < values.length; ++i) patches[i - 1] = compare(values[i - 1], values[i]);
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
for (const p of patches) bytes += Buffer.byteLength(JSON.stringify(p));
console.log(`${best} ${values.length - 1} ${bytes}`);
