// Notes: the storage key and what reading keeps, the undo history's bound and a cleared list
// brought back, every key of annotation mode, the callout's snap, a stretch's numbers, the
// suggested notes on the real laps, and the stacking of labels.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { compare, readTelemetry } from "../../../src/telemetry/compare";
import {
  History, labelRows, notesKey, onKey, rangeNumbers, readNotes, snap, suggest, turnGroups, writeNotes,
  type EditState, type Note,
} from "../../../src/telemetry/notes";

const real = JSON.parse(readFileSync(join(import.meta.dirname, "..", "..", "fixtures", "telemetry-mexico-2025-q.json"), "utf8"));
const r = readTelemetry(real, 4);
if (!r.ok) throw new Error(r.message);
const cmp = compare(r.laps, r.step);

function memory(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k), m };
}
const range = (id: string, f0: number, f1: number, label = ""): Note => ({ id, kind: "range", ink: "yellow", f0, f1, label, stat: false });
const text = (id: string, label: string): Note => ({ id, kind: "text", ink: "ink", f: 0.5, band: "speed", value: 200, label, size: 15 });

describe("stored notes", () => {
  it("the key sorts the driver:lap pairs", () => {
    expect(notesKey("2025/x/y", [{ driver: "4", lap: 21 }, { driver: "16", lap: 20 }])).toBe("trelvane.notes.v1|2025/x/y|16:20,4:21");
  });
  it("invalid entries are dropped on reading; an empty list removes the key", () => {
    const s = memory({
      k: JSON.stringify([
        range("a", 0.1, 0.2, "T1"),
        { ...range("b", 0.1, 0.2), f1: 1.5 },
        { ...range("c", 0.3, 0.3) },
        { id: "d", kind: "marker", ink: "car:4", f: 0.4, label: "" },
        { id: "e", kind: "marker", ink: "car:<img>", f: 0.4, label: "" },
        { id: "f", kind: "callout", ink: "ink", f: 0.2, band: "speed", driver: "4", extreme: "low", values: "all", label: "" },
        { id: "g", kind: "text", ink: "green", f: 0.2, band: "nope", value: 1, label: "x" },
        "nonsense",
        range("a", 0.5, 0.6, "a second a"),
      ]),
      bad: "{not json",
    });
    expect(readNotes(s, "k").map((n) => n.id)).toEqual(["a", "d"]);
    expect(readNotes(s, "bad")).toEqual([]);
    writeNotes(s, "k", []);
    expect(s.m.has("k")).toBe(false);
  });
});

describe("the history", () => {
  it("keeps at most 100 undo steps", () => {
    const h = new History([]);
    for (let i = 0; i < 150; i++) h.apply([range(String(i), 0, 0.5)]);
    let undone = 0;
    while (h.undo()) undone++;
    expect(undone).toBe(100);
    expect(h.now.map((n) => n.id)).toEqual(["49"]);
  });
  it("undo after clearing brings every note back, redo clears again; a new edit drops the redo", () => {
    const all = [range("a", 0.1, 0.2), range("b", 0.3, 0.4), text("c", "hi")];
    const h = new History(all);
    h.apply([]);
    expect(h.undo()).toBe(true);
    expect(h.now).toEqual(all);
    expect(h.redo()).toBe(true);
    expect(h.now).toEqual([]);
    h.undo();
    h.apply(all.slice(0, 1));
    expect(h.redo()).toBe(false);
  });
});

describe("the keys", () => {
  const base: EditState = { notes: [range("a", 0.1, 0.2), text("t", "")], selected: "a", tool: "select", annotating: true, editing: false };
  const key = (k: string, o: Partial<{ shift: boolean; mod: boolean }> = {}, s: Partial<EditState> = {}, span = 0.5) => onKey({ ...base, ...s }, { key: k, shift: false, mod: false, ...o }, span);
  it.each([
    ["v", "select"], ["r", "range"], ["a", "callout"], ["T", "text"], ["m", "marker"],
  ])("%s picks the tool %s", (k, tool) => expect(key(k)).toEqual({ kind: "state", state: { tool } }));
  it.each([
    ["Delete"], ["Backspace"],
  ])("%s removes the selected note", (k) => expect(key(k)).toEqual({ kind: "edit", notes: [base.notes[1]], selected: null }));
  it.each([
    ["ArrowRight", false, 0.1 + 0.005], ["ArrowLeft", false, 0.1 - 0.005], ["ArrowRight", true, 0.1 + 0.05], ["ArrowLeft", true, 0.05],
  ])("%s (shift %s) nudges by 1 % (10 %) of the visible span", (k, shift, f0) => {
    const out = key(k, { shift });
    if (out.kind !== "edit") throw new Error(out.kind);
    const n = out.notes[0] as Extract<Note, { kind: "range" }>;
    expect(n.f0).toBeCloseTo(f0 as number, 12);
    expect(n.f1 - n.f0).toBeCloseTo(0.1, 12);
  });
  it("a nudge stops at the lap's ends", () => {
    const out = key("ArrowLeft", { shift: true }, { notes: [range("a", 0.01, 0.02)] }, 1);
    expect(out.kind === "edit" && (out.notes[0] as { f0: number }).f0).toBe(0);
  });
  it("Ctrl+D duplicates 2 % on and selects the copy; Enter edits the words", () => {
    const out = key("d", { mod: true });
    if (out.kind !== "edit") throw new Error(out.kind);
    expect(out.notes).toHaveLength(3);
    const copy = out.notes[2] as { f0: number; id: string };
    expect(copy.f0).toBeCloseTo(0.12, 12);
    expect(out.selected).toBe(copy.id);
    expect(copy.id).not.toBe("a");
    expect(key("Enter")).toEqual({ kind: "state", state: { editing: true } });
  });
  it.each([
    ["z", false, "undo"], ["z", true, "redo"], ["y", false, "redo"], ["Z", true, "redo"],
  ])("Ctrl+%s (shift %s): %s", (k, shift, kind) => expect(key(k, { mod: true, shift })).toEqual({ kind }));
  it("Escape: deselects, then leaves the tool, then annotation mode; an empty text note goes on deselect", () => {
    expect(key("Escape")).toEqual({ kind: "state", state: { selected: null } });
    expect(key("Escape", {}, { selected: null, tool: "range" })).toEqual({ kind: "state", state: { tool: "select" } });
    expect(key("Escape", {}, { selected: null })).toEqual({ kind: "state", state: { annotating: false } });
    expect(key("Escape", {}, { selected: "t" })).toEqual({ kind: "edit", notes: [base.notes[0]], selected: null });
  });
  it("keys do nothing while the words are edited or outside annotation mode", () => {
    expect(key("Delete", {}, { editing: true })).toEqual({ kind: "none" });
    expect(key("r", {}, { annotating: false })).toEqual({ kind: "none" });
  });
});

describe("the callout's snap", () => {
  // a V of 1001 points: 200 km/h falling to `low` at 0.5 and back
  const vee = (low: number, width = 0.02) =>
    Array.from({ length: 1001 }, (_, k) => {
      const d = Math.abs(k / 1000 - 0.5);
      return d >= width ? 200 : low + ((200 - low) * d) / width;
    });
  it.each([
    ["a corner's slowest point within 0.8 %", vee(100), 0.505, 110, { f: 0.5, extreme: "min", value: 100 }],
    ["too far along the lap", vee(100), 0.51, 110, null],
    ["too far from the clicked value", vee(100), 0.5, 150, null],
    ["a dip of 7 km/h is not a corner", vee(193, 0.01), 0.5, 193, null],
    ["a dip of 8 km/h is", vee(192, 0.01), 0.5, 192, { f: 0.5, extreme: "min", value: 192 }],
    ["a peak", vee(100).map((v) => 400 - v), 0.497, 290, { f: 0.5, extreme: "max", value: 300 }],
  ])("%s", (_, speed, u, clicked, want) => {
    const got = snap(speed, u, clicked);
    if (want === null) expect(got).toBeNull();
    else {
      expect(got?.extreme).toBe(want.extreme);
      expect(got?.f).toBeCloseTo(want.f, 9);
      expect(got?.value).toBeCloseTo(want.value, 9);
    }
  });
  it("snaps on the real lap at Mexico City's first corner", () => {
    const nor = cmp.laps[0];
    const k = nor.speed.reduce<number>((b, v, i) => (i < cmp.n * 0.4 && (v ?? 999) < (nor.speed[b] ?? 999) ? i : b), 0);
    const s = snap(nor.speed, k / (cmp.n - 1) + 0.001, nor.speed[k]! + 20);
    expect(s?.extreme).toBe("min");
    expect(s?.value).toBe(nor.speed[k]);
  });
});

describe("numbers, suggestions and labels", () => {
  it("a stretch's Δ time against the first lap, and its length", () => {
    const whole = rangeNumbers(cmp.laps, 0, 1);
    expect(whole.metres).toBe(Math.round(cmp.laps[0].length));
    for (const g of whole.gaps) expect(g.dt).toBeCloseTo(cmp.laps.find((l) => l.driver === g.driver)!.lapTime - cmp.laps[0].lapTime, 9);
    expect(whole.gaps[0].text).toBe("LEC +0.262 s");
  });
  it.each([
    [[{ at: 0.1, name: "1" }, { at: 0.12, name: "2" }, { at: 0.14, name: "3" }, { at: 0.5, name: "4" }], [["1–3", 0, 0.32], ["4", 0.32, 1]]],
    [[{ at: 0.3, name: "7" }], [["7", 0, 1]]],
  ])("turns within 3 %% merge: %j", (turns, want) => {
    const g = turnGroups(turns);
    expect(g.map((x) => [x.name, Number(x.from.toFixed(6)), Number(x.to.toFixed(6))])).toEqual(want);
  });
  it("suggests the three stretches where the gap moved most on the real laps, each label once", () => {
    // the corners: the fastest lap's true slow points
    const nor = cmp.laps[0];
    const turns: { at: number; name: string }[] = [];
    for (let k = 1; k < cmp.n - 1; k++) {
      const s = snap(nor.speed, k / (cmp.n - 1), nor.speed[k] ?? 0);
      if (s?.extreme === "min" && Math.abs(s.f - k / (cmp.n - 1)) < 1e-9) turns.push({ at: s.f, name: String(turns.length + 1) });
    }
    expect(turns.length).toBeGreaterThan(6);
    const got = suggest(cmp.laps, turns, []);
    expect(got).toHaveLength(3);
    const lec = cmp.laps[1];
    const dAt = (f: number) => lec.delta[Math.round(f * (cmp.n - 1))];
    const changes = got.map((n) => dAt(n.f1) - dAt(n.f0));
    // largest first, coloured by the sign
    expect(changes.map(Math.abs)).toEqual([...changes.map(Math.abs)].sort((a, b) => b - a));
    got.forEach((n, i) => expect(n.ink).toBe(changes[i] > 0 ? "yellow" : "green"));
    for (const n of got) expect(n.label).toMatch(/^T\d+(–\d+)?$/);
    // asked again with those present: three others
    const again = suggest(cmp.laps, turns, got);
    expect(again.map((n) => n.label).some((l) => got.some((g) => g.label === l))).toBe(false);
  });
  it("no suggestion below 0.005 s, nor with one lap", () => {
    expect(suggest(cmp.laps.slice(0, 1), [{ at: 0.5, name: "1" }], [])).toEqual([]);
    const flat = { ...cmp.laps[1], delta: new Float64Array(cmp.n).fill(0.004) };
    expect(suggest([cmp.laps[0], flat], [{ at: 0.5, name: "1" }], [])).toEqual([]);
  });
  it.each([
    ["apart", [{ x: 0, w: 40 }, { x: 48, w: 40 }], [0, 0]],
    ["7 px after: the next row", [{ x: 0, w: 40 }, { x: 47, w: 40 }], [0, 1]],
    ["three rows full: the row that frees first", [{ x: 0, w: 100 }, { x: 10, w: 20 }, { x: 20, w: 100 }, { x: 30, w: 10 }], [0, 1, 2, 1]],
    ["out of order in, placed by their start", [{ x: 48, w: 10 }, { x: 0, w: 40 }], [0, 0]],
  ])("label rows: %s", (_, labels, want) => expect(labelRows(labels)).toEqual(want));
});
