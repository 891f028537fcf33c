// Draws the application's icons as RGBA PNGs into public/: the favicon and the display web
// app's icons. Run again only when the artwork changes; the files are committed.
//   node scripts/make-icons.mjs
import { deflateSync } from "node:zlib";
import { writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const pub = join(here, "..", "public");

const CRC = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(size, pixel) {
  const rows = Buffer.alloc(size * (1 + 4 * size));
  for (let y = 0; y < size; y++) {
    rows[y * (1 + 4 * size)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel((x + 0.5) / size, (y + 0.5) / size, size);
      rows.set([r, g, b, a], y * (1 + 4 * size) + 1 + 4 * x);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A black rounded square with the wordmark's red chevron, anti-aliased by 4 × 4 supersampling.
// `pad` insets the artwork (maskable icons keep it inside the safe circle); `round` is the
// corner radius as a fraction of the side, 0 for a full-bleed square.
function mark({ pad = 0.0, round = 0.22 } = {}) {
  const inside = (u, v) => {
    const r = round;
    const cx = Math.min(Math.max(u, r), 1 - r);
    const cy = Math.min(Math.max(v, r), 1 - r);
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r + 1e-12;
  };
  const chevron = (u, v) => {
    const s = 1 - 2 * pad;
    const x = (u - pad) / s;
    const y = (v - pad) / s;
    // a "V": two strokes meeting at the bottom centre
    const d1 = Math.abs((y - 0.25) - 1.45 * (x - 0.25)) / Math.hypot(1, 1.45);
    const d2 = Math.abs((y - 0.25) + 1.45 * (x - 0.75)) / Math.hypot(1, 1.45);
    const inBand = y >= 0.25 && y <= 0.655;
    return inBand && (d1 < 0.075 || d2 < 0.075);
  };
  return (u, v, size) => {
    let bg = 0;
    let red = 0;
    const n = 4;
    for (let i = 0; i < n; i++)
      for (let j = 0; j < n; j++) {
        const su = u + (i + 0.5 - n / 2) / (n * size);
        const sv = v + (j + 0.5 - n / 2) / (n * size);
        if (inside(su, sv)) {
          bg++;
          if (chevron(su, sv)) red++;
        }
      }
    const a = bg / (n * n);
    const k = bg ? red / bg : 0;
    return [Math.round(0xe1 * k), Math.round(0x06 * k), 0, Math.round(255 * a)];
  };
}

mkdirSync(join(pub, "display"), { recursive: true });
writeFileSync(join(pub, "favicon.png"), png(64, mark()));
writeFileSync(join(pub, "display", "icon-192.png"), png(192, mark()));
writeFileSync(join(pub, "display", "icon-512.png"), png(512, mark({ pad: 0.12, round: 0 })));
writeFileSync(join(pub, "display", "apple-touch-icon.png"), png(180, mark({ round: 0 })));
