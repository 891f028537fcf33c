// The road's colour by the track status, per road sample: a red flag takes all the road 80 %
// toward the critical colour, a safety car 70 % toward yellow, a VSC alternate blocks of 40
// samples plain and 70 % yellow; otherwise each yellow flag tints its marshal sector's span 65 %
// toward yellow (90 % for a double yellow).
export type Rgb = [number, number, number];

export interface RoadStatus {
  status: "red" | "sc" | "vsc" | "yellow" | null;
  // yellow flags: marshal sector spans [from, to) as lap fractions (to < from wraps the line)
  yellows: { span: [number, number]; double: boolean }[];
}

export const VSC_BLOCK = 40;

const mix = (a: Rgb, b: Rgb, f: number): Rgb => [a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f];

export function hexRgb(hex: string): Rgb {
  const t = hex.trim();
  const short = /^#?([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(t);
  const m = short ? [t, short[1] + short[1] + short[2] + short[2] + short[3] + short[3]] : /^#?([0-9a-f]{6})/i.exec(t);
  if (!m) return [0, 0, 0];
  const v = parseInt(m[1], 16);
  return [((v >> 16) & 255) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255];
}

const within = (f: number, [a, b]: [number, number]) => (a <= b ? f >= a && f < b : f >= a || f < b);

// Colours (r, g, b in 0…1) into out for `count` samples, sample i at lap fraction frac(i).
export function roadColours(count: number, frac: (i: number) => number, st: RoadStatus, c: { road: Rgb; yellow: Rgb; critical: Rgb }, out: Float32Array): void {
  for (let i = 0; i < count; i++) {
    let col = c.road;
    if (st.status === "red") col = mix(c.road, c.critical, 0.8);
    else if (st.status === "sc") col = mix(c.road, c.yellow, 0.7);
    else if (st.status === "vsc") col = Math.floor(i / VSC_BLOCK) % 2 === 1 ? mix(c.road, c.yellow, 0.7) : c.road;
    else {
      let strength = 0;
      const f = frac(i);
      for (const y of st.yellows) if (within(f, y.span)) strength = Math.max(strength, y.double ? 0.9 : 0.65);
      if (strength > 0) col = mix(c.road, c.yellow, strength);
    }
    out[i * 3] = col[0];
    out[i * 3 + 1] = col[1];
    out[i * 3 + 2] = col[2];
  }
}

// The road status from the timing screen's race control (status, yellow flags by marshal
// sector) and the circuit's marshal sector spans.
export function roadStatusOf(control: unknown, span: (k: number) => [number, number] | null): RoadStatus {
  const c = control && typeof control === "object" ? (control as Record<string, unknown>) : {};
  const s = c.status;
  const status = s === "red" || s === "sc" || s === "vsc" || s === "yellow" ? s : null;
  const yellows: RoadStatus["yellows"] = [];
  if (Array.isArray(c.yellow))
    for (const y of c.yellow) {
      const o = y && typeof y === "object" ? (y as Record<string, unknown>) : {};
      const k = typeof o.sector === "number" ? o.sector : Number.NaN;
      const sp = Number.isInteger(k) ? span(k) : null;
      if (sp) yellows.push({ span: sp, double: o.double === true });
    }
  return { status, yellows };
}
