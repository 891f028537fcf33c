// Fails when one class (or one animation name) is styled from two of the front end's sheets, or
// when a sheet styles a class without its component's prefix. Every sheet is loaded into every
// page, so a class that two sheets style is styled by both wherever it is used, and a bare
// ".row" in one sheet styles every other component's "row": each sheet keeps to its own prefix.
//   node scripts/check-styles.mjs [sheet.css …]   (no arguments: every .css under src/)
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const WEB = join(dirname(fileURLToPath(import.meta.url)), "..");
const SRC = join(WEB, "src");

// Each sheet (by its path under src/) and the prefix of every class it styles; the component's
// root class may be the prefix's word alone (".board", ".pill"). index.css holds the base classes.
export const PREFIXES = {
  "index.css": "ui-",
  "app/app.css": "app-",
  "board/board.css": "board-",
  "cards/cards.css": "card-",
  "display/display.css": "display-",
  "home/home.css": "home-",
  "map/map.css": "map-",
  "pill/pill.css": "pill-",
  "recap/recap.css": "recap-",
  "screen/screen.css": "screen-",
  "settings/settings.css": "settings-",
  "telemetry/telemetry.css": "telemetry-",
  "track/delta.css": "delta-",
};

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

// Every class a sheet styles without its prefix: [sheet, line, name, prefix], with a null name
// (and line 0) for a sheet that has no prefix in `prefixes`. `sheets` are [path under src/, text].
export function unprefixed(sheets, prefixes = PREFIXES) {
  const out = [];
  for (const [file, text] of sheets) {
    const prefix = Object.hasOwn(prefixes, file) ? prefixes[file] : null;
    if (prefix === null) {
      out.push([file, 0, null, null]);
      continue;
    }
    for (const [name, line] of namesOf(text).classes) {
      if (name !== prefix.slice(0, -1) && !name.startsWith(prefix)) out.push([file, line, name, prefix]);
    }
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const files = process.argv.length > 2 ? process.argv.slice(2) : sheetsUnder(SRC);
  const sheets = files.map((f) => [relative(process.cwd(), f), readFileSync(f, "utf8"), relative(SRC, resolve(f)).split("\\").join("/")]);
  const found = clashes(sheets);
  for (const [kind, name, at] of found) {
    console.error(at.map(([f, l]) => f + ":" + l).join(", ") + ": " + (kind === "class" ? "." : "@keyframes ") + name + " is styled by " + at.length + " sheets");
  }
  const shown = new Map(sheets.map(([f, , key]) => [key, f]));
  const bare = unprefixed(sheets.map(([, text, key]) => [key, text]));
  for (const [key, line, name, prefix] of bare) {
    if (name === null) console.error(shown.get(key) + ": a sheet with no prefix of its own: add it to PREFIXES in scripts/check-styles.mjs");
    else console.error(shown.get(key) + ":" + line + ": class ." + name + " lacks the prefix " + prefix);
  }
  const loose = bare.filter(([, , name]) => name !== null).length;
  if (found.length > 0) console.error("styles: " + found.length + " name(s) styled by more than one sheet; give each component's classes its own prefix");
  if (loose > 0) console.error("styles: " + loose + " class(es) without their sheet's prefix");
  if (loose < bare.length) console.error("styles: " + (bare.length - loose) + " sheet(s) with no prefix");
  if (found.length > 0 || bare.length > 0) process.exit(1);
}
