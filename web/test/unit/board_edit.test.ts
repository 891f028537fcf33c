// Editing the board as the view does it, without the page: each action's board, toast and
// announcement; paging by the wheel on injected times; the tiles' size rules and the glance's
// fitting.
import { describe, expect, it } from "vitest";
import * as edit from "../../src/board/edit";
import { overlaps, pageOf, parseAt, type Rect } from "../../src/board/grid";
import { fitGlance, tileLook, WheelPager } from "../../src/board/paging";
import { CARD } from "../../src/board/registry";
import { DEFAULT_BOARDS, rowOf, treeCards, type Kind } from "../../src/board/setups";

const W = 1200;
const H = 800; // 8 rows of 100 px
const board = (kind: Kind): edit.Board => ({ tree: DEFAULT_BOARDS[kind].board, opts: DEFAULT_BOARDS[kind].opts });
const at = (b: edit.Board, id: string) => parseAt(b.opts[id]?.at);
const R = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });
function run(b: edit.Board, kind: Kind, f: (b: edit.Board, p: ReturnType<typeof edit.place>) => edit.Outcome) {
  const p = edit.place(b, edit.shownCards(b, kind), W, H);
  return f(b, p);
}
const noOverlaps = (b: edit.Board, kind: Kind) => {
  const p = edit.place(b, edit.shownCards(b, kind), W, H);
  const rs = [...p.places.values()];
  return rs.every((a, i) => rs.every((c, j) => i === j || !overlaps(a, c)));
};

describe("editing actions", () => {
  it("adds into free space, beside a card by a split, or on a new page", () => {
    const q = board("qualifying");
    const roomy = { tree: rowOf(["map", "laps"]), opts: { map: { at: "0,0,6,8" }, laps: { at: "12,0,6,5" }, _pages: { n: "2" } } };
    const free = run(roomy, "qualifying", (b, p) => edit.add(b, "qualifying", p, "control", { page: 1 }));
    expect(free.toast).toBe("Added Race control");
    expect(at(free.board, "control")).toEqual(R(18, 0, 6, 3));
    expect(treeCards(free.board.tree).at(-1)).toBe("control");
    // page 1 is full: map 7 × 8 splits
    const split = run(q, "qualifying", (b, p) => edit.add(b, "qualifying", p, "control", { page: 0 }));
    expect(split.toast).toBe("Added Race control beside Track map");
    expect(noOverlaps(split.board, "qualifying")).toBe(true);
    // a page of cards too small to split opens a new one
    const tiny = { tree: rowOf(["delta", "conditions"]), opts: { delta: { at: "0,0,6,8" }, conditions: { at: "6,0,6,8" } } };
    const full = run(tiny, "race", (b, p) => edit.add(b, "race", p, "map", { page: 0 }));
    expect(full.toast).toBe("Added Track map beside Live delta");
    const packed = { tree: rowOf(["delta", "conditions", "laps", "tyres"]), opts: { delta: { at: "0,0,3,4" }, conditions: { at: "3,0,3,4" }, laps: { at: "6,0,3,4" }, tyres: { at: "9,0,3,4" }, _pages: { n: "1" } } };
    const over = run(packed, "race", (b, p) => edit.add(b, "race", { ...p, rows: 4, fit: 4 }, "map", { page: 0 }));
    expect(over.toast).toBe("Added Track map on a new page");
    expect(over.page).toBe(1);
    expect(over.board.opts._pages.n).toBe("2");
  });

  it("adds onto the page past the last (a card dropped on the new-page dot) as a new page", () => {
    const b = { tree: rowOf(["map", "laps"]), opts: { map: { at: "0,0,6,8" }, laps: { at: "12,0,6,5" }, _pages: { n: "2" } } };
    const out = run(b, "qualifying", (x, p) => edit.add(x, "qualifying", p, "control", { page: 2 }));
    expect([out.toast, out.page, out.board.opts._pages.n]).toEqual(["Added Race control on a new page", 2, "3"]);
    expect(at(out.board, "control")).toEqual(R(24, 0, 6, 3));
  });

  it("adds into an aimed empty cell, even a single one", () => {
    const b = { tree: rowOf(["map"]), opts: { map: { at: "0,0,11,8" } } };
    const out = run(b, "race", (x, p) => edit.add(x, "race", p, "delta", { page: 0, cell: { x: 11, y: 7 } }));
    expect(at(out.board, "delta")).toEqual(R(11, 6, 1, 2));
  });

  it("resizing over two cards takes both off their places; the card's place is the new one", () => {
    const q = board("qualifying");
    const out = run(q, "qualifying", (b, p) => edit.putAt(b, "qualifying", p, "map", R(0, 0, 12, 8), true));
    expect(out.toast).toBe("Took off Best sectors and Live delta");
    expect(out.announce).toBe("Track map, 12 by 8; took off Best sectors and Live delta");
    expect(at(out.board, "sectors")).toBeNull();
    expect(at(out.board, "delta")).toBeNull();
    expect(noOverlaps(out.board, "qualifying")).toBe(true);
    expect(treeCards(out.board.tree)).toEqual(treeCards(q.tree));
  });

  // a card dragged in from the tray: put at a place it adds the card, taking off what it covers
  it.each([
    { name: "into free space", r: R(18, 0, 6, 3), off: [], toast: "Added Race control", announce: "Added Race control" },
    { name: "over a card", r: R(12, 0, 6, 3), off: ["laps"], toast: "Took off Lap times", announce: "Added Race control; took off Lap times" },
  ])("a card from the tray put $name is added there", ({ r, off, toast, announce }) => {
    const b = { tree: rowOf(["map", "laps"]), opts: { map: { at: "0,0,6,8" }, laps: { at: "12,0,6,5" }, _pages: { n: "2" } } };
    const out = run(b, "qualifying", (x, p) => edit.putAt(x, "qualifying", p, "control", r, false));
    expect([out.toast, out.announce, out.page, out.undo]).toEqual([toast, announce, 1, true]);
    expect(treeCards(out.board.tree)).toEqual(["map", "laps", "control"]);
    expect(at(out.board, "control")).toEqual(r);
    for (const id of off) expect(at(out.board, id)).toBeNull();
    expect(noOverlaps(out.board, "qualifying")).toBe(true);
  });

  it("removes, replaces and swaps with clamping; clears keeping the view", () => {
    const r = board("race");
    expect(run(r, "race", (b, p) => edit.remove(b, "race", p, "circle")).toast).toBe("Removed Circle of doom");
    const rep = run(r, "race", (b, p) => edit.replace(b, "race", p, "circle", "control"));
    expect(rep.toast).toBe("Replaced Circle of doom with Race control");
    expect(treeCards(rep.board.tree)[1]).toBe("control");
    expect(at(rep.board, "control")).toEqual(R(6, 0, 6, 8));
    const sw = run(r, "race", (b, p) => edit.replace(b, "race", p, "circle", "map"));
    expect(sw.toast).toBe("Swapped Circle of doom and Track map");
    expect([at(sw.board, "circle"), at(sw.board, "map")]).toEqual([R(0, 0, 6, 8), R(6, 0, 6, 8)]);
    const c = edit.clear({ tree: r.tree, opts: { ...r.opts, _view: { follow: "4" } } });
    expect(c.board).toEqual({ tree: rowOf([]), opts: { _pages: { n: "1" }, _view: { follow: "4" } } });
    expect(c.toast).toBe("Cleared the board");
  });

  it("drops a held card on a full page's dot by splitting, never overlapping", () => {
    const q = board("qualifying");
    const out = run(q, "qualifying", (b, p) => edit.toPage(b, "qualifying", p, "traps", 0));
    expect(out.announce).toBe("Top speeds to page 1");
    expect(pageOf(at(out.board, "traps")!.x)).toBe(0);
    expect(noOverlaps(out.board, "qualifying")).toBe(true);
    const fresh = run(q, "qualifying", (b, p) => edit.toPage(b, "qualifying", p, "traps", "new"));
    expect(fresh.announce).toBe("Top speeds to page 3");
  });

  it("removes an empty page, moving later pages left", () => {
    const b = { tree: rowOf(["map", "laps"]), opts: { map: { at: "0,0,6,8" }, laps: { at: "24,0,6,5" }, _pages: { n: "3" } } };
    const out = run(b, "race", (x, p) => edit.removePage(x, "race", p, 1));
    expect(out.toast).toBe("Removed page 2");
    expect(at(out.board, "laps")).toEqual(R(12, 0, 6, 5));
    expect(out.board.opts._pages.n).toBe("2");
    expect(out.page).toBe(0);
    // the last card of the last page removed: the page stays, empty
    const last = run(b, "race", (x, p) => edit.remove(x, "race", p, "laps"));
    expect(last.board.opts._pages.n).toBe("3");
  });

  it("grows to the usual size by free cells, or says what is in the way", () => {
    const b = { tree: rowOf(["laps", "map"]), opts: { laps: { at: "0,0,2,2" }, map: { at: "4,0,8,8" } } };
    const g = run(b, "race", (x, p) => edit.grow(x, "race", p, "laps"));
    expect(g.announce).toBe("Lap times: 4 by 3");
    const stuck = { tree: rowOf(["laps", "map"]), opts: { laps: { at: "0,0,2,2" }, map: { at: "2,0,10,8" }, _pages: { n: "1" } } };
    const s = run(stuck, "race", (x, p) => edit.grow(x, "race", { ...p, rows: 2 }, "laps"));
    expect(s.announce).toBe("Lap times can't grow there: a card is in the way");
  });

  it("keeps cards of other kinds after the shown ones and drops unknown ids at the next change", () => {
    const b = { tree: rowOf(["gaps", "nosuch", "map"]), opts: {} };
    const out = run(b, "qualifying", (x, p) => edit.remove(x, "qualifying", p, "map"));
    expect(treeCards(out.board.tree)).toEqual(["gaps"]);
  });
});

describe("wheel paging", () => {
  it.each([
    ["a pixel sum reaching 24", [[12, 0, 0], [12, 0, 10]], [0, 1]],
    ["line mode × 16", [[2, 1, 0]], [1]],
    ["page mode × 400", [[-0.1, 2, 0]], [-1]],
    ["a reset after 1,000 ms", [[20, 0, 0], [20, 0, 1001]], [0, 0]],
    ["a reset on a change of direction", [[20, 0, 0], [-20, 0, 10], [20, 0, 20]], [0, 0, 0]],
    ["the tail ignored until a pause over 180 ms", [[30, 0, 0], [30, 0, 100], [30, 0, 250], [30, 0, 431]], [1, 0, 0, 1]],
    ["a stronger flick after 300 ms", [[30, 0, 0], [10, 0, 150], [10, 0, 290], [30, 0, 310]], [1, 0, 0, 1]],
    ["not stronger than 1.5 × + 4", [[30, 0, 0], [20, 0, 150], [20, 0, 300], [34, 0, 460]], [1, 0, 0, 0]],
  ])("%s", (_, events, steps) => {
    const w = new WheelPager();
    expect(events.map(([d, m, t]) => w.feed(d, m, t))).toEqual(steps);
  });
});

describe("tiles", () => {
  const laps = CARD.get("laps")!;
  const delta = CARD.get("delta")!;
  it.each([
    ["a roomy tile", laps, 400, 300, false, { tiny: false, widget: false, glance: false, content: { width: 372, height: 250 } }],
    ["tiny below 100 px", laps, 99, 300, false, { tiny: true, glance: true, content: { width: 83, height: 270 } }],
    ["lower than 120 px", laps, 400, 119, false, { glance: true }],
    ["narrower than its narrowest", laps, 137, 300, false, { glance: true }],
    ["at its narrowest", laps, 138, 300, false, { glance: false }],
    ["lowest with the picker's 26 px", laps, 400, 147, false, { glance: true }],
    ["a widget below 200 px", delta, 199, 400, false, { widget: true, glance: false }],
    ["a widget at 200 px", delta, 200, 200, false, { widget: false }],
    ["single-column: widget and widest", delta, 800, 400, true, { widget: true, content: { width: 188, height: 350 } }],
  ] as const)("%s", (_, card, w, h, single, want) => expect(tileLook(card, w, h, single)).toMatchObject(want));
  // a head whose controls took a second line: the card gets what is left under it
  it.each([
    ["a two-line head", 56, { head: 56, content: { width: 372, height: 224 }, glance: false }],
    ["a head drawn lower than a line keeps the line", 22, { head: 30, content: { width: 372, height: 250 } }],
  ] as const)("%s", (_, head, want) => expect(tileLook(laps, 400, 300, false, head)).toMatchObject(want));

  const rows = [
    { label: "Fastest · NOR", value: "1:15.586", tone: "p" as const, dot: "#F47600" },
    { label: "LEC", value: "+0.262", dot: "#ED1131" },
  ];
  it.each([
    ["large with labels", 400, 200, { size: 26, labels: true, dropped: false, title: null }],
    ["two rows at 19 px", 160, 90, { size: 19, labels: true, dropped: false }],
    ["15 px in a narrow row", 90, 200, { size: 15, labels: true }],
    ["12 px without labels", 80, 20, { size: 12, dropped: true, title: "Fastest · NOR: 1:15.586\nLEC: +0.262" }],
  ])("glance %s", (_, w, h, want) => expect(fitGlance(rows, w, h)).toMatchObject(want));

  it("tries the short values when no item fits, and says so in the title", () => {
    const f = fitGlance([{ label: "Track", value: "42.4°C", short: "42°" }], 32, 30);
    expect(f.rows).toEqual([[{ label: "Track", value: "42°", short: "42°" }]]);
    expect(f.title).toBe("Track: 42.4°C");
  });
});
