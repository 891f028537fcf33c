// The livery atlas: a team's vector drawings rasterised into maps of colour slots with edge
// values, five levels per map packed into one 768 × 128 block.
export const MAP_W = 512;
export const MAP_H = 128;
export const BLOCK_W = 768;
export const LEVELS: readonly { x: number; y: number; w: number; h: number }[] = [
  { x: 0, y: 0, w: 512, h: 128 },
  { x: 512, y: 0, w: 256, h: 64 },
  { x: 512, y: 64, w: 128, h: 32 },
  { x: 640, y: 64, w: 64, h: 16 },
  { x: 704, y: 64, w: 32, h: 8 },
];
const CURVE_SEGMENTS = 12;
const EDGE_CAP = 8;

// A path of move, line, horizontal, vertical, quadratic and cubic commands (absolute, as
// "M x y L x y H x V y Q x y x y C x y x y x y Z") as closed polygons, curves in 12 segments.
export function pathPolygons(d: string): number[][][] {
  const tok = d.match(/[MLHVQCZmlhvqcz]|-?\d*\.?\d+(?:e[-+]?\d+)?/g) ?? [];
  const polys: number[][][] = [];
  let cur: number[][] = [];
  let x = 0, y = 0, cmd = "";
  let i = 0;
  const num = () => Number(tok[i++]);
  const close = () => {
    if (cur.length >= 3) polys.push(cur);
    cur = [];
  };
  while (i < tok.length) {
    if (/[A-Za-z]/.test(tok[i])) cmd = tok[i++].toUpperCase();
    switch (cmd) {
      case "M":
        close();
        (x = num()), (y = num());
        cur.push([x, y]);
        cmd = "L";
        break;
      case "L":
        (x = num()), (y = num());
        cur.push([x, y]);
        break;
      case "H":
        x = num();
        cur.push([x, y]);
        break;
      case "V":
        y = num();
        cur.push([x, y]);
        break;
      case "Q": {
        const [cx, cy, ex, ey] = [num(), num(), num(), num()];
        for (let k = 1; k <= CURVE_SEGMENTS; k++) {
          const t = k / CURVE_SEGMENTS, u = 1 - t;
          cur.push([u * u * x + 2 * u * t * cx + t * t * ex, u * u * y + 2 * u * t * cy + t * t * ey]);
        }
        (x = ex), (y = ey);
        break;
      }
      case "C": {
        const [ax, ay, bx, by, ex, ey] = [num(), num(), num(), num(), num(), num()];
        for (let k = 1; k <= CURVE_SEGMENTS; k++) {
          const t = k / CURVE_SEGMENTS, u = 1 - t;
          cur.push([u * u * u * x + 3 * u * u * t * ax + 3 * u * t * t * bx + t * t * t * ex, u * u * u * y + 3 * u * u * t * ay + 3 * u * t * t * by + t * t * t * ey]);
        }
        (x = ex), (y = ey);
        break;
      }
      case "Z":
        close();
        break;
      default:
        i++;
    }
  }
  close();
  return polys;
}

export interface Shape {
  slot: number;
  polys: number[][][];
}

// One map level: slot per texel (later shapes win where their even-odd spans cover the texel
// centre; 0 elsewhere) and the edge value min(d / 1.5, 1) × 255, d from the distances to the
// nearest slot change along the row and the column, each capped at 8 texels. Shapes are in
// (u, v) of the map's area [u0, u1] × [v0, v1].
export function rasterise(shapes: readonly Shape[], w: number, h: number, area: { u0: number; u1: number; v0: number; v1: number }): { slot: Uint8Array; edge: Uint8Array } {
  const slot = new Uint8Array(w * h);
  const xs: number[] = [];
  for (let r = 0; r < h; r++) {
    const v = area.v0 + ((r + 0.5) / h) * (area.v1 - area.v0);
    for (const s of shapes) {
      xs.length = 0;
      for (const p of s.polys)
        for (let k = 0; k < p.length; k++) {
          const [ua, va] = p[k], [ub, vb] = p[(k + 1) % p.length];
          if ((va <= v) !== (vb <= v)) xs.push(ua + ((v - va) / (vb - va)) * (ub - ua));
        }
      xs.sort((a, b) => a - b);
      for (let k = 0; k + 1 < xs.length; k += 2) {
        const c0 = Math.max(0, Math.ceil(((xs[k] - area.u0) / (area.u1 - area.u0)) * w - 0.5));
        const c1 = Math.min(w - 1, Math.floor(((xs[k + 1] - area.u0) / (area.u1 - area.u0)) * w - 0.5));
        for (let c = c0; c <= c1; c++) slot[r * w + c] = s.slot;
      }
    }
  }
  const edge = new Uint8Array(w * h);
  for (let r = 0; r < h; r++)
    for (let c = 0; c < w; c++) {
      const me = slot[r * w + c];
      const along = (dc: number, dr: number) => {
        for (let k = 1; k < EDGE_CAP + 1; k++) {
          const cc = c + dc * k, rr = r + dr * k;
          if (cc < 0 || rr < 0 || cc >= w || rr >= h) return EDGE_CAP;
          if (slot[rr * w + cc] !== me) return k - 0.5;
        }
        return EDGE_CAP;
      };
      const dx = Math.min(EDGE_CAP, along(1, 0), along(-1, 0));
      const dy = Math.min(EDGE_CAP, along(0, 1), along(0, -1));
      const d = dx >= EDGE_CAP ? dy : dy >= EDGE_CAP ? dx : (dx * dy) / Math.hypot(dx, dy);
      edge[r * w + c] = Math.round(Math.min(d / 1.5, 1) * 255);
    }
  return { slot, edge };
}
