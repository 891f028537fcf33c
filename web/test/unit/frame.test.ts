// The frame's small rules: named colours with their fall-back, and the one rule for every
// screen: text from the engine or peers is never inserted as markup.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { themeColour, UNSET_COLOUR } from "../../src/theme";

describe("themeColour", () => {
  it.each([
    ["--t1", " #f5f5f7 ", "#f5f5f7"],
    ["--no-such", "", UNSET_COLOUR],
    ["--blank", "   ", UNSET_COLOUR],
  ])("%s", (name, value, want) => {
    const el = {} as Element;
    vi.stubGlobal("getComputedStyle", () => ({ getPropertyValue: (n: string) => (n === name ? value : "") }));
    expect(themeColour(name, el)).toBe(want);
    vi.unstubAllGlobals();
  });
  it("the unknown colour is #888", () => expect(UNSET_COLOUR).toBe("#888"));
});

// Markup may be inserted only from the built-in SVG assets, in the files listed here.
const MARKUP_ALLOWED = new Set<string>(["src/tables/weatherIconView.tsx"]);
const MARKUP = /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write\(|createContextualFragment/;

function sources(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? sources(p) : /\.(tsx?|jsx?|mjs)$/.test(f) ? [p] : [];
  });
}

describe("text from the engine is never inserted as markup", () => {
  const root = join(__dirname, "..", "..");
  it("no source file outside the allowed ones inserts markup", () => {
    const offenders = [...sources(join(root, "src")), ...sources(join(root, "data"))]
      .map((p) => p.slice(root.length + 1))
      .filter((p) => !MARKUP_ALLOWED.has(p) && MARKUP.test(readFileSync(join(root, p), "utf8")));
    expect(offenders).toEqual([]);
  });
});
