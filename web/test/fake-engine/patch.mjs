// "timing.patch" as the engine sends it to a display that acknowledges: the changes from the
// timing record last sent on that socket, as paths to set and paths to delete.
const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

function walk(a, b, path, out) {
  if (isObj(a) && isObj(b)) {
    for (const k of Object.keys(a)) if (!(k in b)) out.del.push([...path, k]);
    for (const k of Object.keys(b)) {
      if (!(k in a)) out.set.push([[...path, k], b[k]]);
      else walk(a[k], b[k], [...path, k], out);
    }
    return;
  }
  if (Array.isArray(a) && Array.isArray(b) && a.length === b.length) {
    for (let i = 0; i < b.length; i++) walk(a[i], b[i], [...path, i], out);
    return;
  }
  if (JSON.stringify(a) !== JSON.stringify(b)) out.set.push([path, b]);
}

export function timingPatch(before, after) {
  const out = { set: [], del: [] };
  walk(before, after, [], out);
  return out;
}
