// The style-sheet check: a class or an animation styled by two sheets is found wherever it
// stands in a selector, and what is not a selector (comments, strings, declarations, at-rule
// preludes, keyframe steps) never counts; a class without its sheet's prefix is found the same
// way, and a sheet with no prefix fails; the front end's own sheets pass.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { describe, expect, it } from "vitest";
import { clashes, unprefixed } from "../../scripts/check-styles.mjs";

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

});

const src = join(import.meta.dirname, "..", "..", "src");
const walk = (d: string): string[] => readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(d, e.name)) : e.name.endsWith(".css") ? [join(d, e.name)] : []));
// the front end's sheets, each by its path under src/
const ours = () => walk(src).map((f) => [relative(src, f).split(sep).join("/"), readFileSync(f, "utf8")] as [string, string]);

describe("classes without their sheet's prefix", () => {
  it.each([
    ["a bare class", [["board/board.css", "\n.tile { x: 1; }"]], [["board/board.css", 2, "tile", "board-"]]],
    ["the component's root class and prefixed ones", [["board/board.css", ".board, .board-tile.board-held > .board-x:hover { x: 1; }"]], []],
    ["a modifier and a descendant after a prefixed class", [["screen/screen.css", ".screen-tower-row.out .sec-p { x: 1; }"]], [["screen/screen.css", 1, "out", "screen-"], ["screen/screen.css", 1, "sec-p", "screen-"]]],
    ["another component's prefix", [["screen/screen.css", ".board-bar { x: 1; }"]], [["screen/screen.css", 1, "board-bar", "screen-"]]],
    ["the prefix's word run on without its dash", [["board/board.css", ".boards { x: 1; }"]], [["board/board.css", 1, "boards", "board-"]]],
    ["inside @media; keyframe names and steps, comments and values never", [["pill/pill.css", "/* .wash */ @keyframes up { 0.5% { opacity: 0 } }\n@media (max-width: 9px) { .pill-x, .wash { background: url(a.wash.png); } }"]], [["pill/pill.css", 2, "wash", "pill-"]]],
    ["a sheet with no prefix of its own", [["new/new.css", ".new-x { x: 1; }"]], [["new/new.css", 0, null, null]]],
  ])("%s", (_, sheets, want) => {
    expect(unprefixed(sheets as [string, string][])).toEqual(want);
  });
});

describe("the front end's own sheets", () => {
  it("style no class from two sheets, and each class under its sheet's prefix", () => {
    const sheets = ours();
    expect(sheets.length).toBeGreaterThan(10);
    expect(names(sheets)).toEqual([]);
    expect(unprefixed(sheets)).toEqual([]);
  });
});
