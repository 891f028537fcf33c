// Centripetal Catmull–Rom curves through 3D points held flat as [x0, y0, z0, x1, …]: the
// centripetal knots keep the curve from looping or cusping between uneven points.

const EPS = 1e-9;

// The centripetal knot step: the square root of the chord (Math.hypot is far slower than this).
function knot(p: Float64Array, a: number, b: number): number {
  const x = p[b] - p[a], y = p[b + 1] - p[a + 1], z = p[b + 2] - p[a + 2];
  return Math.max(EPS, Math.sqrt(Math.sqrt(x * x + y * y + z * z)));
}

// One segment P1→P2 with neighbours P0 and P3, evaluated at u ∈ [0, 1] into out[o…o+2].
function segment(p: Float64Array, i0: number, i1: number, i2: number, i3: number, u: number, out: Float64Array, o: number): void {
  const t0 = 0;
  const t1 = t0 + knot(p, i0, i1);
  const t2 = t1 + knot(p, i1, i2);
  const t3 = t2 + knot(p, i2, i3);
  const t = t1 + (t2 - t1) * u;
  for (let k = 0; k < 3; k++) {
    const P0 = p[i0 + k], P1 = p[i1 + k], P2 = p[i2 + k], P3 = p[i3 + k];
    const A1 = ((t1 - t) * P0 + (t - t0) * P1) / (t1 - t0);
    const A2 = ((t2 - t) * P1 + (t - t1) * P2) / (t2 - t1);
    const A3 = ((t3 - t) * P2 + (t - t2) * P3) / (t3 - t2);
    const B1 = ((t2 - t) * A1 + (t - t0) * A2) / (t2 - t0);
    const B2 = ((t3 - t) * A2 + (t - t1) * A3) / (t3 - t1);
    out[o + k] = ((t2 - t) * B1 + (t - t1) * B2) / (t2 - t1);
  }
}

// The curve through n points at `per` equal parameter steps per segment: closed gives n × per
// points (the first point again excluded), open gives (n − 1) × per + 1 with the ends mirrored.
export function sampleCurve(p: Float64Array, closed: boolean, per: number): Float64Array {
  const n = p.length / 3;
  const segs = closed ? n : n - 1;
  const m = closed ? segs * per : segs * per + 1;
  const out = new Float64Array(m * 3);
  // open ends: phantom points mirrored through the end points
  const ext = new Float64Array((n + 2) * 3);
  ext.set(p, 3);
  for (let k = 0; k < 3; k++) {
    ext[k] = 2 * p[k] - p[3 + k];
    ext[(n + 1) * 3 + k] = 2 * p[(n - 1) * 3 + k] - p[(n - 2) * 3 + k];
  }
  const idx = (i: number) => (closed ? (((i % n) + n) % n) * 3 : (i + 1) * 3);
  const src = closed ? p : ext;
  let o = 0;
  for (let s = 0; s < segs; s++) {
    for (let j = 0; j < per; j++, o += 3) segment(src, idx(s - 1), idx(s), idx(s + 1), idx(s + 2), j / per, out, o);
  }
  if (!closed) out.set(p.subarray((n - 1) * 3, n * 3), o);
  return out;
}

// Cumulative 3D lengths along a polyline (closed: one more entry, the way back to the start).
export function lengths(p: Float64Array, closed: boolean, ground = false): Float64Array {
  const n = p.length / 3;
  const m = closed ? n + 1 : n;
  const cum = new Float64Array(m);
  for (let i = 1; i < m; i++) {
    const a = (i - 1) * 3;
    const b = (i % n) * 3;
    const dx = p[b] - p[a], dy = ground ? 0 : p[b + 1] - p[a + 1], dz = p[b + 2] - p[a + 2];
    cum[i] = cum[i - 1] + Math.sqrt(dx * dx + dy * dy + dz * dz);
  }
  return cum;
}

// `count` points equally spaced by length along a polyline (closed: around the loop, from the
// first point; open: from the first to the last point inclusive).
export function resample(p: Float64Array, closed: boolean, count: number, ground = false): Float64Array {
  const n = p.length / 3;
  const cum = lengths(p, closed, ground);
  const total = cum[cum.length - 1];
  const out = new Float64Array(count * 3);
  const steps = closed ? count : Math.max(1, count - 1);
  let j = 0;
  for (let k = 0; k < count; k++) {
    const at = (total * k) / steps;
    while (j < cum.length - 2 && cum[j + 1] < at) j++;
    const seg = cum[j + 1] - cum[j];
    const f = seg > 0 ? Math.min(1, Math.max(0, (at - cum[j]) / seg)) : 0;
    const a = j * 3;
    const b = ((j + 1) % n) * 3;
    for (let c = 0; c < 3; c++) out[k * 3 + c] = p[a + c] + (p[b + c] - p[a + c]) * f;
  }
  return out;
}
