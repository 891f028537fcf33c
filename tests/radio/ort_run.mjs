// ONNX Runtime (onnxruntime-node, CPU, one thread) as the outside reference of the engine's
// inference: runs a model on feature matrices and prints the first output of each as JSON.
//   node ort_run.mjs MODEL FEATURES.f32 FRAMES[,FRAMES…] [REPEAT]
// FEATURES.f32 holds the matrices one after the other, float32 [frames, 80] each. With REPEAT,
// each run is timed REPEAT times and the best seconds are printed beside the output; the
// process's peak resident size comes last.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const [model, file, framesList, repeatText] = process.argv.slice(2);
const repeat = Number(repeatText || 0);
const bytes = readFileSync(file);
const all = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
const session = await ort.InferenceSession.create(model, {
  intraOpNumThreads: 1, interOpNumThreads: 1, executionProviders: ['cpu'], graphOptimizationLevel: 'all',
});
const out = [];
let at = 0;
for (const frames of framesList.split(',').map(Number)) {
  const data = all.slice(at, at + frames * 80);
  at += frames * 80;
  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', data, [1, frames, 80]) };
  let best = Infinity;
  let result = await session.run(feeds);
  for (let r = 0; r < repeat; ++r) {
    const t0 = process.hrtime.bigint();
    result = await session.run(feeds);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  const first = result[session.outputNames[0]];
  out.push({ frames, type: first.type, dims: first.dims, data: Array.from(first.data), seconds: repeat ? best : null });
}
process.stdout.write(JSON.stringify({ runs: out, max_rss_kb: process.resourceUsage().maxRSS }) + '\n');
