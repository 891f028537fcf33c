// Copy-on-write patches against a plain reference (a deep copy changed in place), over seeded
// random records and patches whose entries share prefixes, replace containers on the way and
// delete what earlier entries set.
import { describe, expect, it } from "vitest";
import { applyPatch, type Path, type TimingPatch } from "../../src/service/patch";

function rng(seed: number) {
  return () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
}

function reference(base: unknown, patch: TimingPatch): unknown {
  let root: any = structuredClone(base);
  const walk = (path: Path, fn: (parent: any, last: string | number) => void) => {
    let p = root;
    for (const s of path.slice(0, -1)) p = p[s];
    fn(p, path[path.length - 1]);
  };
  for (const [path, value] of patch.set) {
    if (path.length === 0) root = structuredClone(value);
    else walk(path, (p, k) => (p[k] = structuredClone(value)));
  }
  for (const path of patch.del) {
    if (path.length === 0) root = undefined;
    else walk(path, (p, k) => (Array.isArray(p) ? p.splice(k as number, 1) : delete p[k]));
  }
  return root;
}

function record(r: () => number) {
  return {
    t: Math.floor(r() * 1e6),
    session: { part: 1, clock: { remaining: "00:12:00", running: true } },
    lines: Array.from({ length: 5 }, (_, i) => ({
      driver: String(i + 1),
      gap: "+" + i,
      sectors: Array.from({ length: 3 }, (_, s) => ({ value: s, segments: [0, 1, 2, 3] })),
    })),
  };
}

// A path to something that exists in `v` (as the patch so far has left it).
function pathIn(v: any, r: () => number, depth: number): Path {
  const path: Path = [];
  let cur = v;
  while (depth-- > 0 && typeof cur === "object" && cur !== null) {
    const keys = Array.isArray(cur) ? cur.map((_: unknown, i: number) => i) : Object.keys(cur);
    if (keys.length === 0) break;
    const k = keys[Math.floor(r() * keys.length)];
    path.push(k);
    cur = cur[k];
  }
  return path;
}

describe("applyPatch", () => {
  it("matches the reference on 2,000 seeded patches and never changes the base", () => {
    const r = rng(20251025);
    for (let n = 0; n < 2000; n++) {
      const base = record(r);
      const frozen = structuredClone(base);
      const patch: TimingPatch = { set: [], del: [] };
      let shadow: any = structuredClone(base);
      const entries = 1 + Math.floor(r() * 8);
      for (let e = 0; e < entries; e++) {
        const path = pathIn(shadow, r, 1 + Math.floor(r() * 5));
        if (path.length === 0) continue;
        const value = r() < 0.3 ? { fresh: e, segments: [e] } : e;
        patch.set.push([path, value]);
        shadow = reference(shadow, { set: [[path, value]], del: [] });
      }
      // deletions of object members only, as the engine writes them
      const victim = pathIn(shadow, r, 3);
      const parent = victim.slice(0, -1).reduce((p: any, s) => p?.[s], shadow);
      if (victim.length > 0 && parent && !Array.isArray(parent)) patch.del.push(victim);
      const got = applyPatch(base, patch);
      expect(got, JSON.stringify(patch)).not.toBeNull();
      expect(got!.value).toEqual(reference(base, patch));
      expect(base).toEqual(frozen);
    }
  });
});
