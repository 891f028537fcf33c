// Telling cars apart on a chart where their colours alone do not: teammates, and teams whose
// colours are close (McLaren's orange and Ferrari's red, the blues of several teams). Each car,
// in the chart's order, takes the first line style that no earlier car close to it has taken:
// solid, dashed, dotted, dash-dot; with all four taken, the one fewest of them have.

export const LINE_STYLES = 4;
// stroke-dasharray of each style at a line width of about 2 px (solid: none)
const DASHES = [undefined, "6 4", "1.5 3", "8 3 1.5 3"] as const;
// the same as a canvas line dash
const CANVAS = [[], [6, 4], [1.5, 3], [8, 3, 1.5, 3]] as const;
// a chip's or key's border in that style
const BORDERS = ["solid", "dashed", "dotted", "double"] as const;

export const strokeDash = (style: number | undefined): string | undefined => DASHES[(style ?? 0) % LINE_STYLES];
export const canvasDash = (style: number | undefined): number[] => [...CANVAS[(style ?? 0) % LINE_STYLES]];
export const borderStyle = (style: number | undefined): (typeof BORDERS)[number] => BORDERS[(style ?? 0) % LINE_STYLES];

// Two colours closer than this (CIEDE2000) read as one on a chart: McLaren's and Ferrari's are
// about 25 apart, a red and a blue over 50.
export const CLOSE = 28;

export interface LineCar {
  driver: string;
  team?: string | null;
  colour?: string | null;
}

// The line style of each car: the first not taken by an earlier car of the same team, of the same
// colour or of a close one.
export function lineStyles(cars: readonly LineCar[]): Map<string, number> {
  const out = new Map<string, number>();
  const done: { car: LineCar; lab: Lab | null; style: number }[] = [];
  for (const car of cars) {
    if (out.has(car.driver)) continue;
    const lab = labOf(car.colour);
    const uses = Array.from({ length: LINE_STYLES }, () => 0);
    for (const d of done) if (close(car, lab, d.car, d.lab)) uses[d.style]++;
    // the first style none nearby has, else (every one taken) the one fewest have
    const style = uses.indexOf(Math.min(...uses));
    out.set(car.driver, style);
    done.push({ car, lab, style });
  }
  return out;
}

function close(a: LineCar, al: Lab | null, b: LineCar, bl: Lab | null): boolean {
  if (a.team && b.team && a.team === b.team) return true;
  if (al && bl) return deltaE2000(al, bl) < CLOSE;
  // without a colour: only the team tells
  return false;
}

type Lab = [number, number, number];

// "#rrggbb" (or "rrggbb") in CIELAB under D65; null for anything else.
export function labOf(colour: string | null | undefined): Lab | null {
  const m = typeof colour === "string" ? /^#?([0-9a-f]{6})$/i.exec(colour.trim()) : null;
  if (!m) return null;
  const v = parseInt(m[1], 16);
  const lin = [v >> 16, (v >> 8) & 255, v & 255].map((c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  const [r, g, b] = lin;
  const x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const y = 0.2126729 * r + 0.7151522 * g + 0.072175 * b;
  const z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) / 1.08883;
  const f = (t: number) => (t > 216 / 24389 ? Math.cbrt(t) : (24389 / 27 * t + 16) / 116);
  const [fx, fy, fz] = [f(x), f(y), f(z)];
  return [116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)];
}

// The CIEDE2000 colour difference of two CIELAB colours.
export function deltaE2000([l1, a1, b1]: Lab, [l2, a2, b2]: Lab): number {
  const rad = Math.PI / 180;
  const c1 = Math.hypot(a1, b1);
  const c2 = Math.hypot(a2, b2);
  const cm7 = ((c1 + c2) / 2) ** 7;
  const g = 0.5 * (1 - Math.sqrt(cm7 / (cm7 + 25 ** 7)));
  const ap1 = (1 + g) * a1;
  const ap2 = (1 + g) * a2;
  const cp1 = Math.hypot(ap1, b1);
  const cp2 = Math.hypot(ap2, b2);
  const hue = (b: number, a: number) => (b === 0 && a === 0 ? 0 : (Math.atan2(b, a) / rad + 360) % 360);
  const hp1 = hue(b1, ap1);
  const hp2 = hue(b2, ap2);
  const dl = l2 - l1;
  const dc = cp2 - cp1;
  let dh = 0;
  if (cp1 * cp2 !== 0) dh = hp2 - hp1 > 180 ? hp2 - hp1 - 360 : hp2 - hp1 < -180 ? hp2 - hp1 + 360 : hp2 - hp1;
  const dH = 2 * Math.sqrt(cp1 * cp2) * Math.sin((dh / 2) * rad);
  const lm = (l1 + l2) / 2;
  const cm = (cp1 + cp2) / 2;
  let hm = hp1 + hp2;
  if (cp1 * cp2 !== 0) hm = Math.abs(hp1 - hp2) <= 180 ? hm / 2 : hm < 360 ? (hm + 360) / 2 : (hm - 360) / 2;
  const t = 1 - 0.17 * Math.cos((hm - 30) * rad) + 0.24 * Math.cos(2 * hm * rad) + 0.32 * Math.cos((3 * hm + 6) * rad) - 0.2 * Math.cos((4 * hm - 63) * rad);
  const sl = 1 + (0.015 * (lm - 50) ** 2) / Math.sqrt(20 + (lm - 50) ** 2);
  const sc = 1 + 0.045 * cm;
  const sh = 1 + 0.015 * cm * t;
  const cm7p = cm ** 7;
  const rt = -2 * Math.sqrt(cm7p / (cm7p + 25 ** 7)) * Math.sin(60 * Math.exp(-(((hm - 275) / 25) ** 2)) * rad);
  return Math.sqrt((dl / sl) ** 2 + (dc / sc) ** 2 + (dH / sh) ** 2 + rt * (dc / sc) * (dH / sh));
}
