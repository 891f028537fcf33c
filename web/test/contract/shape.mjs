// Where two JSON values differ in shape: the same kinds and, for objects, the same keys; a null
// on either side stands for any kind (nullable fields), and list elements are compared with the
// other side's element at the same place, or its last. With `optionalKeys`, keys the real value
// has and the fake lacks are allowed (a merged value of many events).
export function shapeDiff(fake, real, path = "$", out = [], opts = {}) {
  if (fake === null || real === null || fake === undefined || real === undefined) return out;
  const kind = (v) => (Array.isArray(v) ? "array" : typeof v);
  // The feed sends a list first as an array and later as an object keyed by index; the engine
  // passes either on, so the two count as one kind here.
  const indexed = (v) => v && typeof v === "object" && !Array.isArray(v) && Object.keys(v).every((k) => /^\d+$/.test(k));
  if (Array.isArray(fake) && indexed(real)) return shapeDiff(fake, Object.values(real), path, out, opts);
  if (indexed(fake) && Array.isArray(real)) return shapeDiff(Object.values(fake), real, path, out, opts);
  if (kind(fake) !== kind(real)) {
    out.push(`${path}: fake ${kind(fake)}, real ${kind(real)}`);
    return out;
  }
  if (Array.isArray(fake)) {
    if (real.length === 0) return out;
    fake.forEach((v, i) => shapeDiff(v, real[Math.min(i, real.length - 1)], `${path}[${i}]`, out, opts));
    return out;
  }
  if (typeof fake === "object") {
    // a map keyed by car numbers: any cars, each like the real ones
    const numeric = (o) => Object.keys(o).length > 0 && Object.keys(o).every((k) => /^\d+$/.test(k));
    if (numeric(real) && (numeric(fake) || Object.keys(fake).length === 0)) {
      const like = merged(Object.values(real));
      for (const [k, v] of Object.entries(fake)) shapeDiff(v, like, `${path}.${k}`, out, opts);
      return out;
    }
    if (!opts.optionalKeys) for (const k of Object.keys(real)) if (!(k in fake)) out.push(`${path}.${k}: missing from the fake`);
    for (const k of Object.keys(fake)) {
      if (!(k in real)) out.push(`${path}.${k}: not in the real answer`);
      else shapeDiff(fake[k], real[k], `${path}.${k}`, out, opts);
    }
  }
  return out;
}

// One value that has every key any of the values has (the first non-null value of each), for
// events whose optional keys come and go.
export function merged(values) {
  let out = null;
  for (const v of values) out = mergeTwo(out, v);
  return out;
}

function mergeTwo(a, b) {
  if (a === null || a === undefined) return b;
  if (b === null || b === undefined) return a;
  // place by place, so tuples such as [time, cars] keep their kinds
  if (Array.isArray(a) && Array.isArray(b)) return Array.from({ length: Math.max(a.length, b.length) }, (_, i) => mergeTwo(a[i], b[i]));
  if (typeof a === "object" && typeof b === "object" && !Array.isArray(a) && !Array.isArray(b)) {
    const o = { ...a };
    for (const [k, v] of Object.entries(b)) o[k] = k in o ? mergeTwo(o[k], v) : v;
    return o;
  }
  return a;
}
