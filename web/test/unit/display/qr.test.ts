// The pairing code's symbol beside Debian's reference encoder (`qrencode -8 -l M`, byte mode as
// every pairing link is): the same version and the same modules, from short links to long texts
// and multi-block versions; the block table adds up to each version's capacity; mode choice.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { dataCodewords, encode, modeOf, qrSvg, rawModules, totalCodewords } from "../../../src/display/qr";

// qrencode's symbol as rows of "1"/"0", without a margin.
function reference(text: string): string[] {
  const out = execFileSync("qrencode", ["-8", "-l", "M", "-m", "0", "-t", "ASCII", "-o", "-", text], { encoding: "utf8" });
  return out
    .split("\n")
    .filter((l) => l.length > 0)
    .map((l) => l.match(/../g)!.map((p) => (p === "##" ? "1" : "0")).join(""));
}

// The mask in a symbol's format information (row 8, columns 2 to 4, unmasked by 101).
const maskOf = (r: string[]) => parseInt(r[8].slice(2, 5), 2) ^ 0b101;

function rows(text: string, mask?: number): string[] {
  const q = encode(text, mask)!;
  const out: string[] = [];
  for (let y = 0; y < q.size; y++) out.push(q.dark.slice(y * q.size, (y + 1) * q.size).map((d) => (d ? "1" : "0")).join(""));
  return out;
}

// A pairing-like link of exactly n characters.
const link = (n: number) => {
  const tail = "/display#pair=K7QX2MPA";
  const head = "http://" + "trelvane-desk-".repeat(10);
  return n <= tail.length + 7 ? (head + tail).slice(0, n) : head.slice(0, n - tail.length) + tail;
};

describe("beside qrencode -8 -l M", () => {
  const texts = [
    "a",
    "http://192.168.1.20:7272/display#pair=ABCDEFGH",
    "http://trelvane-desk.local:7272/display#pair=K7QX2MPA",
    "https://desk.tail1234.ts.net/display#pair=ZZ99ZZ99",
    ...[14, 15, 16, 31, 32, 33, 60, 61, 62, 63, 84, 85, 100, 106, 107, 119, 120].map(link),
    "Pâtisserie — grand prix ✓ é",
  ];
  // The mask is each encoder's own reading of the penalty rules; with qrencode's mask every
  // module must agree.
  it.each(texts.map((t) => [t.length, t]))("%d characters: same version, and with its mask the same modules", (_n, t) => {
    const want = reference(t);
    expect(encode(t)!.version).toBe((want.length - 17) / 4);
    expect(rows(t, maskOf(want))).toEqual(want);
  });
  it.each([[300], [700], [1400], [2331]])("%d bytes (many blocks, version information)", (n) => {
    const t = "x".repeat(n - 1) + "y";
    const want = reference(t);
    expect(encode(t)!.version).toBe((want.length - 17) / 4);
    expect(rows(t, maskOf(want))).toEqual(want);
  });
  it("a text past version 40's capacity has no symbol", () => expect(encode("x".repeat(2332))).toBeNull());
});

describe("tables and modes", () => {
  it("every version's data and check codewords fill its modules", () => {
    for (let v = 1; v <= 40; v++) {
      expect(totalCodewords(v)).toBe(Math.floor(rawModules(v) / 8));
      expect(dataCodewords(v)).toBeGreaterThan(0);
    }
    expect([1, 2, 7, 10, 40].map(dataCodewords)).toEqual([16, 28, 124, 216, 2334]);
  });
  it.each([
    ["0123456789", "numeric", 1],
    ["HTTP://A.B/DISPLAY:7272", "alphanumeric", 2],
    ["http://a.b", "byte", 1],
    ["", "numeric", 1],
  ])("%j in %s mode, version %d", (t, mode, v) => {
    expect(modeOf(t)).toBe(mode);
    expect(encode(t)!.version).toBe(v);
  });
});

describe("the picture", () => {
  it("is 6 px a module with a 2-module quiet zone, black on white, labelled", () => {
    const svg = qrSvg("http://a.b/display#pair=ABCDEFGH", 'Code to "scan"')!;
    const side = (encode("http://a.b/display#pair=ABCDEFGH")!.size + 4) * 6;
    expect(svg).toContain(`width="${side}" height="${side}"`);
    expect(svg).toContain('fill="#ffffff"');
    expect(svg).toContain('fill="#000000"');
    expect(svg).toContain('aria-label="Code to &quot;scan&quot;"');
    // the first dark module is the finder's corner at the quiet zone's edge
    expect(svg).toMatch(/d="M12 12h42v6h-42z/);
  });
});
