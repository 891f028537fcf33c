// Fails when one class (or one animation name) is styled from two of the front end's sheets.
// Every sheet is loaded into every page, so a class that two sheets style is styled by both
// wherever it is used: each component's sheet keeps to classes of its own.
//   node scripts/check-styles.mjs [sheet.css …]   (no arguments: every .css under src/)
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const WEB = join(dirname(fileURLToPath(import.meta.url)), "..");

function sheetsUnder(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...sheetsUnder(p));
    else if (e.name.endsWith(".css")) out.push(p);
  }
  return out.sort();
}

// The class names a sheet's selectors name and the animations it defines, each with the line
// of its first use. Comments, strings and declaration blocks are skipped; at-rule preludes
// (@media, @container, @keyframes) are not selectors, and keyframe steps are not either.
export function namesOf(text) {
  const classes = new Map();
  const frames = new Map();
  const s = text.replace(/\/\*[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, " ")).replace(/"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'/g, (q) => q.replace(/[^\n]/g, " "));
  const lineAt = (i) => s.slice(0, i).split("\n").length;
  // each prelude: the text before a "{", back to the previous "{", "}" or ";"
  const stack = [];
  let start = 0;
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "{") {
      const prelude = s.slice(start, i).trim();
      const inFrames = stack.length > 0 && stack[stack.length - 1] === "frames";
      if (prelude.startsWith("@")) {
        const k = /^@(?:-webkit-)?keyframes\s+([\w-]+)/.exec(prelude);
        if (k && !frames.has(k[1])) frames.set(k[1], lineAt(start + s.slice(start, i).indexOf("@")));
        stack.push(k ? "frames" : "at");
      } else if (inFrames) {
        stack.push("step");
      } else {
        for (const m of prelude.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) {
          if (!classes.has(m[1])) classes.set(m[1], lineAt(start + s.slice(start, i).indexOf(m[0])));
        }
        stack.push("rule");
      }
      start = i + 1;
    } else if (ch === "}") {
      stack.pop();
      start = i + 1;
    } else if (ch === ";") {
      start = i + 1;
    }
  }
  return { classes, frames };
}

// Every name styled by more than one sheet: [kind, name, [[sheet, line], …]].
export function clashes(sheets) {
  const seen = { class: new Map(), animation: new Map() };
  for (const [file, text] of sheets) {
    const n = namesOf(text);
    for (const [kind, names] of [["class", n.classes], ["animation", n.frames]]) {
      for (const [name, line] of names) {
        if (!seen[kind].has(name)) seen[kind].set(name, []);
        seen[kind].get(name).push([file, line]);
      }
    }
  }
  const out = [];
  for (const kind of ["class", "animation"]) for (const [name, at] of seen[kind]) if (at.length > 1) out.push([kind, name, at]);
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const files = process.argv.length > 2 ? process.argv.slice(2) : sheetsUnder(join(WEB, "src"));
  const found = clashes(files.map((f) => [relative(process.cwd(), f), readFileSync(f, "utf8")]));
  for (const [kind, name, at] of found) {
    console.error(at.map(([f, l]) => f + ":" + l).join(", ") + ": " + (kind === "class" ? "." : "@keyframes ") + name + " is styled by " + at.length + " sheets");
  }
  if (found.length > 0) {
    console.error("styles: " + found.length + " name(s) styled by more than one sheet; give each component's classes its own prefix");
    process.exit(1);
  }
}
