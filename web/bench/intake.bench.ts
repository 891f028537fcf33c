// Intake of the captured 2025 Mexico City Qualifying events by the engine client, beside plain
// JSON.parse of the same texts in the same run; and timing patches (made here by diffing
// consecutive captured "timing" records) applied copy-on-write, beside structuredClone of the
// whole record. Reads the real-engine capture of the build tree:
//   KVT_WEB_FIXTURES=build/web-fixtures npm --prefix web run bench
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import { ServiceClient, type SocketLike } from "../src/service/client";
import { applyPatch, type Path, type TimingPatch } from "../src/service/patch";

const dir = process.env.KVT_WEB_FIXTURES;
if (!dir) throw new Error("KVT_WEB_FIXTURES is not set: make the fixtures with ctest -R web_engine_fixture");
const capture = JSON.parse(readFileSync(join(dir, "capture", "mexico-2025-q.json"), "utf8"));
const texts: string[] = capture.events.map((e: { method: string; params: unknown }) =>
  JSON.stringify({ jsonrpc: "2.0", method: e.method, params: e.params }),
);
const bytes = texts.reduce((n, t) => n + t.length, 0);

const ROUNDS = Number(process.env.ROUNDS ?? 15);
function best(fn: () => void): number {
  let min = Infinity;
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = performance.now();
    fn();
    min = Math.min(min, performance.now() - t0);
  }
  return min;
}
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

class Sink implements SocketLike {
  readyState = 1;
  onopen = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose = null;
  onerror = null;
  send() {}
  close() {}
}

it("intake per message beside JSON.parse", () => {
  const sock = new Sink();
  const svc = new ServiceClient(sock);
  let seen = 0;
  for (const m of ["timing", "drivers", "positions", "car_data", "lap_completed", "metrics_updated", "live_ended"])
    svc.on(m, () => seen++);
  let sink = 0;
  const parse = () => {
    for (const t of texts) sink += (JSON.parse(t) as { params: unknown }).params ? 1 : 0;
  };
  const intake = () => {
    for (const t of texts) sock.onmessage!({ data: t });
  };
  // alternate, so both see the same machine
  const p: number[] = [];
  const c: number[] = [];
  for (let k = 0; k < 5; k++) {
    p.push(best(parse));
    c.push(best(intake));
  }
  const n = texts.length;
  console.log(
    `intake: ${n} messages, ${(bytes / 1e6).toFixed(1)} MB; JSON.parse ${median(p).toFixed(1)} ms (${((median(p) / n) * 1e3).toFixed(2)} µs a message), ` +
      `client ${median(c).toFixed(1)} ms (${((median(c) / n) * 1e3).toFixed(2)} µs a message); ratio ${(median(c) / median(p)).toFixed(2)} (target ≤ 1.5); ${seen > 0 && sink > 0}`,
  );
});

// set/del between two JSON values: objects member by member, arrays of one length place by
// place, anything else replaced whole.
function diff(a: unknown, b: unknown, path: Path, out: TimingPatch): void {
  if (a === b) return;
  const obj = (v: unknown) => typeof v === "object" && v !== null;
  if (Array.isArray(a) && Array.isArray(b) && a.length === b.length) {
    for (let i = 0; i < a.length; i++) diff(a[i], b[i], [...path, i], out);
    return;
  }
  if (obj(a) && obj(b) && !Array.isArray(a) && !Array.isArray(b)) {
    const x = a as Record<string, unknown>;
    const y = b as Record<string, unknown>;
    for (const k of Object.keys(y)) {
      if (!(k in x)) out.set.push([[...path, k], y[k]]);
      else diff(x[k], y[k], [...path, k], out);
    }
    for (const k of Object.keys(x)) if (!(k in y)) out.del.push([...path, k]);
    return;
  }
  out.set.push([path, b]);
}

it("timing patches beside structuredClone of the record", () => {
  const records = capture.events.filter((e: { method: string }) => e.method === "timing").map((e: { params: unknown }) => e.params);
  const pairs: { base: unknown; patch: TimingPatch; next: unknown }[] = [];
  for (let i = 1; i < records.length; i++) {
    const patch: TimingPatch = { set: [], del: [] };
    diff(records[i - 1], records[i], [], patch);
    pairs.push({ base: records[i - 1], patch, next: records[i] });
  }
  // every patch takes its record to the next one
  for (const { base, patch, next } of pairs) {
    const got = applyPatch(base, patch);
    if (!got || JSON.stringify(got.value) !== JSON.stringify(next)) throw new Error("a patch does not give the next record");
  }
  const REPS = 20;
  const apply = () => {
    for (let r = 0; r < REPS; r++) for (const { base, patch } of pairs) applyPatch(base, patch);
  };
  const clone = () => {
    for (let r = 0; r < REPS; r++) for (const { base } of pairs) structuredClone(base);
  };
  const a: number[] = [];
  const c: number[] = [];
  for (let k = 0; k < 5; k++) {
    a.push(best(apply));
    c.push(best(clone));
  }
  // the same, pair by pair: most patches are a handful of entries
  const ratios = pairs.map(({ base, patch }) => {
    const ta = best(() => {
      for (let r = 0; r < 200; r++) applyPatch(base, patch);
    });
    const tc = best(() => {
      for (let r = 0; r < 200; r++) structuredClone(base);
    });
    return tc / ta;
  });
  const n = pairs.length * REPS;
  const sets = pairs.map((p) => p.patch.set.length + p.patch.del.length);
  console.log(
    `patches: ${pairs.length} pairs, ${median(sets)} entries per patch (median), record ${JSON.stringify(records.at(-1)).length} bytes; ` +
      `apply ${((median(a) / n) * 1e3).toFixed(2)} µs, structuredClone ${((median(c) / n) * 1e3).toFixed(2)} µs; clone / apply ${(median(c) / median(a)).toFixed(1)} over all pairs (target ≥ 5), ` +
      `${median(ratios).toFixed(0)} for the median pair, ${Math.min(...ratios).toFixed(1)} for the largest patch`,
  );
});
