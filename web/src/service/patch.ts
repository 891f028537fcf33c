// "timing.patch" applied copy-on-write: every container on a changed path is copied, nothing
// is changed in place, so a record a listener kept stays as it was and "changed" is identity.

export type Step = string | number;
export type Path = Step[];
export interface TimingPatch {
  set: [Path, unknown][];
  del: Path[];
}

type Container = Record<string, unknown> | unknown[];

function isContainer(v: unknown): v is Container {
  return typeof v === "object" && v !== null;
}

function isPath(p: unknown): p is Path {
  return Array.isArray(p) && p.every((s) => typeof s === "string" || (typeof s === "number" && Number.isInteger(s) && s >= 0));
}

// The patch's shape, checked before anything is applied: a malformed patch changes nothing.
export function asPatch(params: unknown): TimingPatch | null {
  if (!isContainer(params) || Array.isArray(params)) return null;
  const { set = [], del = [] } = params as { set?: unknown; del?: unknown };
  if (!Array.isArray(set) || !Array.isArray(del)) return null;
  for (const e of set) if (!Array.isArray(e) || e.length !== 2 || !isPath(e[0])) return null;
  for (const p of del) if (!isPath(p)) return null;
  return { set: set as [Path, unknown][], del: del as Path[] };
}

function copyOf(c: Container): Container {
  return Array.isArray(c) ? c.slice() : { ...c };
}

// Own data properties only: a key such as "__proto__" is stored as a member, never as the
// object's prototype.
function put(c: Container, step: Step, value: unknown): void {
  if (Array.isArray(c)) c[step as number] = value;
  else if (step === "__proto__") Object.defineProperty(c, step, { value, writable: true, enumerable: true, configurable: true });
  else (c as Record<string, unknown>)[step] = value;
}

function remove(c: Container, step: Step): void {
  if (Array.isArray(c)) {
    if (typeof step === "number" && step < c.length) c.splice(step, 1);
  } else {
    delete c[step as string];
  }
}

function own(c: Container, step: Step): unknown {
  return Object.prototype.hasOwnProperty.call(c, step) ? (c as Record<string, unknown>)[step as string] : undefined;
}

// A step must fit its container: indices into arrays, keys into objects.
function fits(c: Container, step: Step): boolean {
  return Array.isArray(c) ? typeof step === "number" : typeof step === "string";
}

class Bad extends Error {}

// The containers this patch has copied so far, which later entries may change in place, and
// the chain of the previous entry's path: consecutive entries share long prefixes
// (lines → 0 → sectors → 1 → ...), which are then walked without looking anything up.
class Copies {
  fresh = new Set<unknown>();
  path: Path = [];
  chain: Container[] = [];
}

function applyOne(root: unknown, path: Path, value: unknown, isSet: boolean, c: Copies): unknown {
  if (path.length === 0) {
    c.path = [];
    c.chain = [];
    return isSet ? value : undefined;
  }
  if (!isContainer(root)) throw new Bad();
  let top = root;
  if (!c.fresh.has(top)) {
    top = copyOf(root);
    c.fresh.add(top);
    c.chain = [];
  }
  // chain[i] is the container reached after i steps of c.path, chain[0] the root
  let k = 0;
  if (c.chain.length > 0 && c.chain[0] === top) {
    const max = Math.min(path.length - 1, c.path.length - 1, c.chain.length - 1);
    while (k < max && path[k] === c.path[k]) k++;
  } else {
    c.chain = [top as Container];
  }
  const chain = c.chain;
  chain.length = k + 1;
  let parent = chain[k];
  for (let i = k; i < path.length - 1; i++) {
    const step = path[i];
    if (!fits(parent, step)) throw new Bad();
    let child = own(parent, step);
    if (!isContainer(child)) throw new Bad();
    if (!c.fresh.has(child)) {
      child = copyOf(child);
      c.fresh.add(child);
      put(parent, step, child);
    }
    parent = child as Container;
    chain.push(parent);
  }
  c.path = path;
  const last = path[path.length - 1];
  if (!fits(parent, last)) throw new Bad();
  if (isSet) put(parent, last, value);
  else remove(parent, last);
  return top;
}

// The record after the patch, or null when the patch does not fit the record (a path through a
// value that is not a container, or a step of the wrong kind); then the caller keeps the old one.
export function applyPatch(base: unknown, patch: TimingPatch): { value: unknown } | null {
  const copies = new Copies();
  let root = base;
  try {
    for (const [path, value] of patch.set) root = applyOne(root, path, value, true, copies);
    for (const path of patch.del) root = applyOne(root, path, undefined, false, copies);
  } catch (e) {
    if (e instanceof Bad) return null;
    throw e;
  }
  return { value: root };
}
