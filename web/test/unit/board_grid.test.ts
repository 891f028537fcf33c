// The board's grid: rows that fit, sizes in cells, placing with kept places and the first-free
// search across pages, filling by strips, the assembling layout, the largest free place,
// making room by splits, clamping and growing.
import { describe, expect, it } from "vitest";
import {
  assemble, cellsOf, clampToPage, fillPages, firstFree, growTo, largestFree, makeRoom, overlaps, parseAt, placeCards, rowsFit, type Rect,
} from "../../src/board/grid";
import { CARD, startSize } from "../../src/board/registry";
import { DEFAULT_BOARDS, treeCards } from "../../src/board/setups";

const R = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });
const noOverlap = (rs: Rect[]) => rs.every((a, i) => rs.every((b, j) => i === j || !overlaps(a, b)));

describe("rows and sizes", () => {
  it.each([
    [1200, 700, 7],
    [300, 200, 8],
    [1200, 0, 4],
    [0, 700, 4],
    [-5, 700, 4],
    [1200, 200, 4],
    [1200, 750, 8], // 7.5 rounds up
  ])("%i × %i px fits %i rows", (w, h, rows) => expect(rowsFit(w, h)).toBe(rows));

  it.each([
    [[3, 4], [9, 6]],
    [[5, 1], [12, 2]],
    [[1, 1], [3, 2]],
    [[2, 3], [6, 5]],
  ] as const)("%j units are %j cells", (units, cells) => expect(cellsOf(units)).toEqual(cells));

  it.each([
    ["0,0,6,8", R(0, 0, 6, 8)],
    [" 12,5,12,3 ", R(12, 5, 12, 3)],
    ["", null],
    ["1,2,3", null],
    ["1,2,3,x", null],
    ["1,2,0,3", null],
    ["1,2,13,3", null],
    ["0,0,4,100000000", null],
    ["99999999,0,4,4", null],
    [undefined, null],
  ])("place %j reads as %j", (text, want) => expect(parseAt(text as string)).toEqual(want));
});

describe("placing cards", () => {
  const item = (id: string, at: Rect | null, start: [number, number] = [4, 3]) => ({ id, at, start });

  it("moves a place that crosses into the next page back to end at its own page's edge", () => {
    const p = placeCards([item("a", R(10, 0, 4, 3))], 1200, 700, 1);
    expect(p.places.get("a")).toEqual(R(8, 0, 4, 3));
    expect(p.pages).toBe(1);
  });

  it("keeps free places in board order; a later overlapping card takes the first free place", () => {
    const p = placeCards([item("a", R(0, 0, 6, 4)), item("b", R(3, 0, 6, 4), [6, 4]), item("c", null, [6, 3])], 1200, 700, 1);
    expect(p.places.get("a")).toEqual(R(0, 0, 6, 4));
    expect(p.places.get("b")).toEqual(R(6, 0, 6, 4));
    expect(p.places.get("c")).toEqual(R(0, 4, 6, 3));
  });

  it("searches pages from the first and opens a new page past the last", () => {
    const full = [item("a", R(0, 0, 12, 7)), item("b", R(12, 0, 12, 4))];
    const p = placeCards([...full, item("c", null, [12, 3]), item("d", null, [12, 3])], 1200, 700, 2);
    expect(p.places.get("c")).toEqual(R(12, 4, 12, 3));
    expect(p.places.get("d")).toEqual(R(24, 0, 12, 3));
    expect(p.pages).toBe(3);
  });

  it("drops places off the grid and starts sizes at the rows that fit", () => {
    const p = placeCards([item("a", R(-1, 0, 3, 3)), item("b", R(0, -2, 3, 3)), item("c", null, [4, 20])], 1200, 700, 1);
    expect(p.places.get("a")).toEqual(R(0, 0, 4, 3));
    expect(p.places.get("b")).toEqual(R(4, 0, 4, 3));
    expect(p.places.get("c")).toEqual(R(8, 0, 4, 7));
  });

  it("counts pages from the stored count and the last used page; rows from the lowest card", () => {
    const p = placeCards([item("a", R(36, 0, 4, 10))], 1200, 700, 2);
    expect(p.pages).toBe(4);
    expect(p.cols).toBe(48);
    expect(p.rows).toBe(10);
    expect(p.fit).toBe(7);
    expect(placeCards([], 1200, 700, 0).pages).toBe(1);
  });

  it("rounds each cell edge to pixels on its own", () => {
    // 1000 / 12 = 83.33 px a column; 700 / 8 rows = 87.5 px a row
    const p = placeCards([item("a", R(1, 1, 2, 3)), item("b", R(0, 0, 1, 8))], 1000, 700, 1);
    expect(p.rows).toBe(8);
    expect(p.px.get("a")).toEqual({ left: 83, top: 88, width: 250 - 83, height: 350 - 88 });
    expect(p.px.get("b")).toEqual({ left: 0, top: 0, width: 83, height: 700 });
  });

  it("places the three default boards as stored, without overlaps", () => {
    for (const [kind, { board, opts }] of Object.entries(DEFAULT_BOARDS)) {
      const items = treeCards(board).map((id) => ({ id, at: parseAt(opts[id].at), start: cellsOf(startSize(CARD.get(id)!)) }));
      const p = placeCards(items, 1200, 800, Number(opts._pages.n));
      for (const it of items) expect([kind, it.id, p.places.get(it.id)]).toEqual([kind, it.id, it.at]);
      expect(noOverlap([...p.places.values()])).toBe(true);
      expect(p.pages).toBe(Number(opts._pages.n));
    }
  });
});

describe("filling for display", () => {
  it("grows cards over the empty strips until the page is full", () => {
    const filled = fillPages(new Map([["a", R(0, 0, 4, 4)], ["b", R(6, 0, 4, 4)]]), 6);
    const rs = [...filled.values()];
    expect(noOverlap(rs)).toBe(true);
    expect(rs.reduce((s, r) => s + r.w * r.h, 0)).toBe(12 * 6);
  });

  it("takes the largest strip first, ties to the card grown fewer times", () => {
    // a: 1 column × 6 rows, b: 4 × 1 below-right; the 6-long strip right of a wins first.
    const f1 = fillPages(new Map([["a", R(0, 0, 1, 6)], ["b", R(11, 0, 1, 1)]]), 6);
    expect(f1.get("a")!.w).toBeGreaterThan(1);
    // Two equal cards and equal strips: they take turns instead of one taking the whole space.
    const f2 = fillPages(new Map([["a", R(0, 0, 2, 4)], ["b", R(10, 0, 2, 4)]]), 4);
    expect(f2.get("a")).toEqual(R(0, 0, 6, 4));
    expect(f2.get("b")).toEqual(R(6, 0, 6, 4));
  });

  it("keeps each page to itself and leaves stored places unchanged", () => {
    const stored = new Map([["a", R(0, 0, 2, 2)], ["b", R(14, 1, 2, 2)]]);
    const filled = fillPages(stored, 4);
    expect(filled.get("a")).toEqual(R(0, 0, 12, 4));
    expect(filled.get("b")).toEqual(R(12, 0, 12, 4));
    expect(stored.get("a")).toEqual(R(0, 0, 2, 2));
  });
});

describe("the assembling layout", () => {
  it.each([
    ["no cards", [], {}],
    ["the map alone", ["map"], { map: R(0, 0, 12, 8) }],
    ["three cards without a map", ["a", "b", "c"], { a: R(0, 0, 12, 3), b: R(0, 3, 12, 2), c: R(0, 5, 12, 3) }],
    ["three cards with a map", ["map", "a", "b", "c"], { map: R(0, 0, 8, 8), a: R(8, 0, 4, 3), b: R(8, 3, 4, 2), c: R(8, 5, 4, 3) }],
    ["four cards without a map", ["a", "b", "c", "d"], { a: R(0, 0, 6, 4), c: R(0, 4, 6, 4), b: R(6, 0, 6, 4), d: R(6, 4, 6, 4) }],
    ["four cards with a map", ["a", "map", "b", "c", "d"], { map: R(0, 0, 6, 8), a: R(6, 0, 3, 4), c: R(6, 4, 3, 4), b: R(9, 0, 3, 4), d: R(9, 4, 3, 4) }],
  ])("%s", (_, ids, want) => expect(Object.fromEntries(assemble(ids, 8))).toEqual(want));

  it("gives every card at least one row", () => {
    const got = assemble(["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"], 4);
    for (const r of got.values()) expect(r.h).toBeGreaterThanOrEqual(1);
  });
});

describe("the largest free place", () => {
  const placed = [R(0, 0, 6, 8), R(6, 0, 6, 4)];
  it("takes the wanted size where it fits, first in reading order", () => {
    expect(largestFree(0, 8, placed, [6, 3], [3, 2])).toEqual(R(6, 4, 6, 3));
  });
  it("shrinks down to the small size, strictly larger areas winning", () => {
    expect(largestFree(0, 8, [R(0, 0, 12, 6)], [6, 6], [3, 2])).toEqual(R(0, 6, 6, 2));
    expect(largestFree(0, 8, [R(0, 0, 12, 7)], [6, 6], [3, 2])).toBeNull();
  });
  it("goes down to 1 × 1 to cover a chosen empty cell", () => {
    const full = [R(0, 0, 12, 7), R(0, 7, 11, 1)];
    expect(largestFree(0, 8, full, [6, 3], [3, 2], { x: 11, y: 7 })).toEqual(R(11, 7, 1, 1));
    expect(largestFree(1, 8, [], [4, 3], [3, 2], { x: 20, y: 5 })).toEqual(R(17, 3, 4, 3));
  });
  it("looks only at its own page", () => {
    expect(largestFree(1, 8, [R(0, 0, 12, 8)], [4, 3], [3, 2])).toEqual(R(12, 0, 4, 3));
  });
});

describe("making room", () => {
  const small: [number, number] = [3, 3];
  it("splits the card giving the new card the largest area, along the longer side first", () => {
    const cards = [
      { id: "a", r: R(0, 0, 12, 4), small },
      { id: "b", r: R(0, 4, 6, 4), small },
      { id: "c", r: R(6, 4, 6, 4), small },
    ];
    const s = makeRoom(0, 8, cards, [6, 4], small);
    expect(s).toEqual({ other: "a", old: R(0, 0, 6, 4), added: R(6, 0, 6, 4) });
  });
  it("on equal area the larger old card wins", () => {
    const cards = [
      { id: "a", r: R(0, 0, 6, 4), small },
      { id: "b", r: R(6, 0, 6, 8), small },
      { id: "c", r: R(0, 4, 6, 4), small },
    ];
    // a gives 3 × 4 = 12; b (longer side rows) gives 6 × 4 = 24
    expect(makeRoom(0, 8, cards, [6, 4], small)).toEqual({ other: "b", old: R(6, 0, 6, 4), added: R(6, 4, 6, 4) });
    const even = [
      { id: "a", r: R(0, 0, 6, 4), small },
      { id: "b", r: R(6, 0, 6, 5), small },
    ];
    expect(makeRoom(0, 8, even, [3, 2], small)?.other).toBe("b");
  });
  it("splits nothing below the old card's small size; none, and the card goes to a new page", () => {
    const cards = [{ id: "a", r: R(0, 0, 5, 5), small }];
    expect(makeRoom(0, 8, cards, [4, 4], small)).toBeNull();
    expect(firstFree(4, 4, 8, [R(0, 0, 12, 8)], 1)).toEqual(R(12, 0, 4, 4));
  });
});

describe("replacing, swapping and growing", () => {
  it.each([
    [R(8, 0, 6, 4), 8, R(6, 0, 6, 4)],
    [R(2, 6, 3, 4), 8, R(2, 4, 3, 4)],
    [R(13, 0, 20, 20), 8, R(12, 0, 12, 8)],
    [R(5, -1, 0, 0), 8, R(5, 0, 1, 1)],
  ])("%j in %i rows clamps to %j", (r, rows, want) => expect(clampToPage(r, rows)).toEqual(want));

  it("widens a column at a time while free, then heightens", () => {
    expect(growTo(R(0, 0, 2, 2), [6, 5], 8, [R(4, 0, 2, 8)])).toEqual(R(0, 0, 4, 5));
    expect(growTo(R(10, 0, 2, 2), [4, 2], 8, [])).toEqual(R(8, 0, 4, 2));
    const stuck = R(0, 0, 2, 2);
    expect(growTo(stuck, [4, 4], 8, [R(2, 0, 10, 8), R(0, 2, 2, 6)])).toBe(stuck);
  });
});
