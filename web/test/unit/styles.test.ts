// The style-sheet check: a class or an animation styled by two sheets is found wherever it
// stands in a selector, and what is not a selector (comments, strings, declarations, at-rule
// preludes, keyframe steps) never counts; the front end's own sheets pass.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { clashes } from "../../scripts/check-styles.mjs";

type Found = [string, string, [string, number][]][];
const names = (sheets: [string, string][]) => (clashes(sheets) as Found).map(([kind, name, at]) => [kind, name, at.map(([f, l]) => f + ":" + l)]);

describe("classes styled by two sheets", () => {
  it.each([
    ["one bare class in two sheets", [["a.css", ".picker { max-width: 90px; }"], ["b.css", "\n.picker { display: flex; }"]], [["class", "picker", ["a.css:1", "b.css:2"]]]],
    ["a modifier deep in a selector", [["a.css", ".tower-row.out { opacity: 0.4; }"], ["b.css", ".chips .chip.out:hover > b { color: red; }"]], [["class", "out", ["a.css:1", "b.css:1"]]]],
    ["inside @media and a selector list", [["a.css", "@media (max-width: 9px) { .x, .tone-p { color: red; } }"], ["b.css", ".y .tone-p::after { content: ''; }"]], [["class", "tone-p", ["a.css:1", "b.css:1"]]]],
    ["a keyframe name", [["a.css", "@keyframes pulse { 50% { opacity: 0.3; } }"], ["b.css", "@keyframes pulse { to { opacity: 1; } }"]], [["animation", "pulse", ["a.css:1", "b.css:1"]]]],
    ["prefixed classes of their own", [["a.css", ".home-cell { x: 1; }"], ["b.css", ".bars-cell { x: 1; }"]], []],
    ["comments, strings, values and steps", [["a.css", "/* .cell */ .a { background: url('x.cell.png'); content: \".cell\"; }\n@keyframes k { 0.5% { opacity: 0 } }"], ["b.css", ".cell { width: 0.5em; }"]], []],
    ["two rules of one sheet", [["a.css", ".cell { x: 1; }\n.cell:hover { x: 2; }"]], []],
  ])("%s", (_, sheets, want) => {
    expect(names(sheets as [string, string][])).toEqual(want);
  });

  it("the front end's sheets style no class from two sheets", () => {
    const src = join(import.meta.dirname, "..", "..", "src");
    const walk = (d: string): string[] => readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(d, e.name)) : e.name.endsWith(".css") ? [join(d, e.name)] : []));
    const sheets = walk(src).map((f) => [f, readFileSync(f, "utf8")] as [string, string]);
    expect(sheets.length).toBeGreaterThan(10);
    expect(names(sheets)).toEqual([]);
  });
});
