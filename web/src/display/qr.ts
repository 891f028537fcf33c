// QR Code (ISO/IEC 18004) for the pairing link: error correction M and never raised, the smallest
// version from 1 to 40 that holds the text in one segment of the narrowest mode (numeric,
// alphanumeric, else the UTF-8 bytes), the mask of lowest penalty. Drawn as an SVG with a 2-module
// quiet zone, 6 px a module, black on white.

export type Mode = "numeric" | "alphanumeric" | "byte";

export interface QrCode {
  version: number;
  mask: number;
  mode: Mode;
  size: number;
  // row-major, true = dark
  dark: boolean[];
}

// Error-correction codewords per block and the number of blocks at level M, versions 1 to 40.
const EC_PER_BLOCK = [
  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28,
  28, 28, 28, 28,
];
const BLOCKS = [
  1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47,
  49,
];
const ALNUM = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
const M_BITS = 0b00; // level M in the format information

// Modules of a version left for data and error correction (finders, timing, alignment, format and
// version information taken out).
export function rawModules(ver: number): number {
  let n = (16 * ver + 128) * ver + 64;
  if (ver >= 2) {
    const align = Math.floor(ver / 7) + 2;
    n -= (25 * align - 10) * align - 55;
    if (ver >= 7) n -= 36;
  }
  return n;
}

export function totalCodewords(ver: number): number {
  return Math.floor(rawModules(ver) / 8);
}

export function dataCodewords(ver: number): number {
  return totalCodewords(ver) - EC_PER_BLOCK[ver - 1] * BLOCKS[ver - 1];
}

export function modeOf(text: string): Mode {
  if (/^[0-9]*$/.test(text)) return "numeric";
  if ([...text].every((c) => ALNUM.includes(c))) return "alphanumeric";
  return "byte";
}

function countBits(mode: Mode, ver: number): number {
  const band = ver <= 9 ? 0 : ver <= 26 ? 1 : 2;
  return { numeric: [10, 12, 14], alphanumeric: [9, 11, 13], byte: [8, 16, 16] }[mode][band];
}

class Bits {
  readonly bits: number[] = [];
  put(value: number, n: number): void {
    for (let i = n - 1; i >= 0; i--) this.bits.push((value >>> i) & 1);
  }
}

// The segment's bits without its header: the payload and its character count.
function payload(text: string, mode: Mode): { body: Bits; count: number } {
  const body = new Bits();
  if (mode === "numeric") {
    for (let i = 0; i < text.length; i += 3) {
      const g = text.slice(i, i + 3);
      body.put(Number(g), g.length * 3 + 1);
    }
    return { body, count: text.length };
  }
  if (mode === "alphanumeric") {
    for (let i = 0; i < text.length; i += 2) {
      const a = ALNUM.indexOf(text[i]);
      if (i + 1 < text.length) body.put(a * 45 + ALNUM.indexOf(text[i + 1]), 11);
      else body.put(a, 6);
    }
    return { body, count: text.length };
  }
  const bytes = new TextEncoder().encode(text);
  for (const b of bytes) body.put(b, 8);
  return { body, count: bytes.length };
}

// GF(256) over x^8 + x^4 + x^3 + x^2 + 1.
function mul(x: number, y: number): number {
  let z = 0;
  for (let i = 7; i >= 0; i--) {
    z = (z << 1) ^ ((z >>> 7) * 0x11d);
    z ^= ((y >>> i) & 1) * x;
  }
  return z;
}

function divisor(degree: number): number[] {
  const out = new Array<number>(degree).fill(0);
  out[degree - 1] = 1;
  let root = 1;
  for (let i = 0; i < degree; i++) {
    for (let j = 0; j < out.length; j++) {
      out[j] = mul(out[j], root);
      if (j + 1 < out.length) out[j] ^= out[j + 1];
    }
    root = mul(root, 0x02);
  }
  return out;
}

function remainder(data: readonly number[], div: readonly number[]): number[] {
  const out = new Array<number>(div.length).fill(0);
  for (const b of data) {
    const factor = b ^ (out.shift() as number);
    out.push(0);
    for (let i = 0; i < div.length; i++) out[i] ^= mul(div[i], factor);
  }
  return out;
}

// The data codewords split into blocks, each followed by its error correction, interleaved.
function interleave(data: readonly number[], ver: number): number[] {
  const blocks = BLOCKS[ver - 1];
  const ec = EC_PER_BLOCK[ver - 1];
  const total = totalCodewords(ver);
  const short = blocks - (total % blocks);
  const shortLen = Math.floor(total / blocks) - ec;
  const div = divisor(ec);
  const parts: number[][] = [];
  const checks: number[][] = [];
  for (let i = 0, k = 0; i < blocks; i++) {
    const len = shortLen + (i < short ? 0 : 1);
    const d = data.slice(k, k + len);
    k += len;
    parts.push(d);
    checks.push(remainder(d, div));
  }
  const out: number[] = [];
  for (let i = 0; i <= shortLen; i++) for (const p of parts) if (i < p.length) out.push(p[i]);
  for (let i = 0; i < ec; i++) for (const c of checks) out.push(c[i]);
  return out;
}

function alignPositions(ver: number): number[] {
  if (ver === 1) return [];
  const n = Math.floor(ver / 7) + 2;
  const step = ver === 32 ? 26 : Math.ceil((ver * 4 + 4) / (n * 2 - 2)) * 2;
  const out = [6];
  for (let pos = ver * 4 + 10; out.length < n; pos -= step) out.splice(1, 0, pos);
  return out;
}

class Matrix {
  readonly dark: boolean[];
  readonly fixed: boolean[];
  constructor(readonly size: number) {
    this.dark = new Array<boolean>(size * size).fill(false);
    this.fixed = new Array<boolean>(size * size).fill(false);
  }
  set(x: number, y: number, on: boolean): void {
    this.dark[y * this.size + x] = on;
    this.fixed[y * this.size + x] = true;
  }
}

function bch(value: number, bits: number, poly: number, polyBits: number): number {
  let r = value << (polyBits - 1);
  for (let i = bits + polyBits - 2; i >= polyBits - 1; i--) if ((r >>> i) & 1) r ^= poly << (i - polyBits + 1);
  return (value << (polyBits - 1)) | r;
}

function drawFormat(m: Matrix, mask: number): void {
  const bits = bch((M_BITS << 3) | mask, 5, 0x537, 11) ^ 0x5412;
  const bit = (i: number) => ((bits >>> i) & 1) === 1;
  const s = m.size;
  for (let i = 0; i <= 5; i++) m.set(8, i, bit(i));
  m.set(8, 7, bit(6));
  m.set(8, 8, bit(7));
  m.set(7, 8, bit(8));
  for (let i = 9; i < 15; i++) m.set(14 - i, 8, bit(i));
  for (let i = 0; i < 8; i++) m.set(s - 1 - i, 8, bit(i));
  for (let i = 8; i < 15; i++) m.set(8, s - 15 + i, bit(i));
  m.set(8, s - 8, true);
}

function functionPatterns(ver: number): Matrix {
  const m = new Matrix(ver * 4 + 17);
  const s = m.size;
  for (let i = 0; i < s; i++) {
    m.set(6, i, i % 2 === 0);
    m.set(i, 6, i % 2 === 0);
  }
  for (const [cx, cy] of [
    [3, 3],
    [s - 4, 3],
    [3, s - 4],
  ])
    for (let dy = -4; dy <= 4; dy++)
      for (let dx = -4; dx <= 4; dx++) {
        const x = cx + dx;
        const y = cy + dy;
        if (x < 0 || y < 0 || x >= s || y >= s) continue;
        const d = Math.max(Math.abs(dx), Math.abs(dy));
        m.set(x, y, d !== 2 && d !== 4);
      }
  const at = alignPositions(ver);
  for (let i = 0; i < at.length; i++)
    for (let j = 0; j < at.length; j++) {
      const corner = (i === 0 && j === 0) || (i === 0 && j === at.length - 1) || (i === at.length - 1 && j === 0);
      if (corner) continue;
      for (let dy = -2; dy <= 2; dy++) for (let dx = -2; dx <= 2; dx++) m.set(at[i] + dx, at[j] + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
    }
  drawFormat(m, 0); // reserved now, written again with the chosen mask
  if (ver >= 7) {
    const bits = bch(ver, 6, 0x1f25, 13);
    for (let i = 0; i < 18; i++) {
      const on = ((bits >>> i) & 1) === 1;
      const a = s - 11 + (i % 3);
      const b = Math.floor(i / 3);
      m.set(a, b, on);
      m.set(b, a, on);
    }
  }
  return m;
}

function placeData(m: Matrix, codewords: readonly number[]): void {
  const s = m.size;
  let i = 0;
  for (let right = s - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const up = ((right + 1) & 2) === 0;
    for (let v = 0; v < s; v++)
      for (let j = 0; j < 2; j++) {
        const x = right - j;
        const y = up ? s - 1 - v : v;
        const k = y * s + x;
        if (m.fixed[k]) continue;
        if (i < codewords.length * 8) m.dark[k] = ((codewords[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
        i++;
      }
  }
}

const MASKS: ((x: number, y: number) => boolean)[] = [
  (x, y) => (x + y) % 2 === 0,
  (_x, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

function applyMask(m: Matrix, mask: number): void {
  const f = MASKS[mask];
  for (let y = 0; y < m.size; y++)
    for (let x = 0; x < m.size; x++) {
      const k = y * m.size + x;
      if (!m.fixed[k] && f(x, y)) m.dark[k] = !m.dark[k];
    }
}

const FINDER_LIKE = [
  [0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1],
  [1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0],
];

// The four penalty rules: runs of five or more, 2 × 2 blocks, finder-like 1:1:3:1:1 with four
// light modules on a side (outside the symbol counts as light), and the share of dark modules.
export function penalty(dark: readonly boolean[], size: number): number {
  let score = 0;
  const line = (get: (i: number) => boolean) => {
    let run = 1;
    for (let i = 1; i <= size; i++) {
      if (i < size && get(i) === get(i - 1)) run++;
      else {
        if (run >= 5) score += 3 + run - 5;
        run = 1;
      }
    }
    const at = (i: number) => (i < 0 || i >= size ? 0 : get(i) ? 1 : 0);
    // each light side of four counts: 0000 1011101 and 1011101 0000
    for (let i = -4; i + 11 <= size + 4; i++)
      for (const pat of FINDER_LIKE) {
        let hit = true;
        for (let k = 0; k < 11 && hit; k++) hit = at(i + k) === pat[k];
        if (hit) score += 40;
      }
  };
  for (let y = 0; y < size; y++) line((i) => dark[y * size + i]);
  for (let x = 0; x < size; x++) line((i) => dark[i * size + x]);
  for (let y = 0; y + 1 < size; y++)
    for (let x = 0; x + 1 < size; x++) {
      const c = dark[y * size + x];
      if (c === dark[y * size + x + 1] && c === dark[(y + 1) * size + x] && c === dark[(y + 1) * size + x + 1]) score += 3;
    }
  const total = size * size;
  const n = dark.reduce((a, d) => a + (d ? 1 : 0), 0);
  score += Math.floor(Math.abs(20 * n - 10 * total) / total) * 10;
  return score;
}

// The text's symbol, or null when no version holds it; `mask` forces one instead of the lowest
// penalty.
export function encode(text: string, mask?: number): QrCode | null {
  const mode = modeOf(text);
  const { body, count } = payload(text, mode);
  let ver = 1;
  for (; ver <= 40; ver++) if (4 + countBits(mode, ver) + body.bits.length <= dataCodewords(ver) * 8) break;
  if (ver > 40) return null;
  const cap = dataCodewords(ver) * 8;
  const bits = new Bits();
  bits.put({ numeric: 1, alphanumeric: 2, byte: 4 }[mode], 4);
  bits.put(count, countBits(mode, ver));
  bits.bits.push(...body.bits);
  bits.put(0, Math.min(4, cap - bits.bits.length));
  bits.put(0, (8 - (bits.bits.length % 8)) % 8);
  const data: number[] = [];
  for (let i = 0; i < bits.bits.length; i += 8) data.push(bits.bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0));
  for (let pad = 0xec; data.length < cap / 8; pad ^= 0xec ^ 0x11) data.push(pad);
  const words = interleave(data, ver);
  let best: { mask: number; dark: boolean[]; score: number } | null = null;
  for (let k = 0; k < 8; k++) {
    if (mask !== undefined && k !== mask) continue;
    const m = functionPatterns(ver);
    placeData(m, words);
    applyMask(m, k);
    drawFormat(m, k);
    const score = penalty(m.dark, m.size);
    if (!best || score < best.score) best = { mask: k, dark: m.dark, score };
  }
  const chosen = best as { mask: number; dark: boolean[] };
  return { version: ver, mask: chosen.mask, mode, size: ver * 4 + 17, dark: chosen.dark };
}

export const QUIET = 2;
export const MODULE_PX = 6;

// The symbol's picture: its side in px and one path of row runs of dark modules.
export function qrPicture(text: string): { side: number; d: string } | null {
  const q = encode(text);
  if (!q) return null;
  let d = "";
  for (let y = 0; y < q.size; y++)
    for (let x = 0; x < q.size; ) {
      if (!q.dark[y * q.size + x]) {
        x++;
        continue;
      }
      let run = 1;
      while (x + run < q.size && q.dark[y * q.size + x + run]) run++;
      d += `M${(x + QUIET) * MODULE_PX} ${(y + QUIET) * MODULE_PX}h${run * MODULE_PX}v${MODULE_PX}h-${run * MODULE_PX}z`;
      x += run;
    }
  return { side: (q.size + 2 * QUIET) * MODULE_PX, d };
}

// The picture as SVG text, over a white square.
export function qrSvg(text: string, label: string): string | null {
  const p = qrPicture(text);
  if (!p) return null;
  const px = p.side;
  const esc = label.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/"/g, "&quot;");
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${px}" height="${px}" viewBox="0 0 ${px} ${px}" role="img" aria-label="${esc}" shape-rendering="crispEdges">` +
    `<rect width="${px}" height="${px}" fill="#ffffff"/><path d="${p.d}" fill="#000000"/></svg>`
  );
}
