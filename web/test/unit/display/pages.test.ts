// A screen's pages: cards a page by size, cutting with and without wanted heights, the pill's
// place and band, dividing a page, the tower's rows, a device's card list, and the dialog's
// time-since and countdown texts.
import { describe, expect, it } from "vitest";
import { autoPer, countdown, cutPages, deviceCards, dividePage, pillBand, timeSince, towerRows, wantedHeight } from "../../../src/display/pages";
import { rowOf } from "../../../src/board/setups";

describe("cards a page", () => {
  it.each([
    [390, 844, 1], [844, 390, 1], [1366, 1024, 4], [1024, 768, 2], [1200, 800, 4], [1199, 800, 2], [1920, 1032, 4], [600, 600, 2], [599, 1000, 1],
  ])("%d × %d → %d", (w, h, n) => expect(autoPer(w, h)).toBe(n));
});

describe("cutting into pages", () => {
  const five = ["tower", "pill", "map", "laps", "gaps"];
  it("tower, pill and three cards on a two-card screen: the pill joins the tower's page, first", () =>
    expect(cutPages(five, 1024, 768, 0)).toEqual([["pill", "tower", "map"], ["laps", "gaps"]]));
  it.each([
    ["a set count wins over the size", ["a", "b", "c", "d", "e"], 390, 844, 3, [["a", "b", "c"], ["d", "e"]]],
    ["the pill last joins the last card's page", ["a", "b", "c", "pill"], 1024, 768, 0, [["a", "b"], ["pill", "c"]]],
    ["the pill in the middle joins the card at its place", ["a", "b", "pill", "c", "d"], 1024, 768, 0, [["a", "b"], ["pill", "c", "d"]]],
    ["the pill alone is a page", ["pill"], 390, 844, 0, [["pill"]]],
    ["no cards, no pages", [], 390, 844, 0, []],
  ])("%s", (_t, ids, w, h, per, want) => expect(cutPages(ids as string[], w as number, h as number, per as number)).toEqual(want));

  const heights: Record<string, number | null> = { a: 300, b: 200, c: 600, d: 100, e: null };
  const wanted = (id: string) => heights[id] ?? null;
  it.each([
    // portrait 390 × 770: stacked while they add up to h; above 0.6 h (462) or unknown: alone
    ["portrait stacks", ["a", "b", "d", "c", "e", "a"], 390, 770, [["a", "b", "d"], ["c"], ["e"], ["a"]]],
    ["portrait overflow starts a page", ["a", "a", "a"], 390, 770, [["a", "a"], ["a"]]],
    // landscape 900 × 420 (auto 1): floor(900 / 340) = 2 across; above 1.1 h (462) alone
    ["landscape side by side", ["a", "b", "d", "c", "b"], 900, 420, [["a", "b"], ["d"], ["c"], ["b"]]],
  ])("%s", (_t, ids, w, h, want) => expect(cutPages(ids as string[], w as number, h as number, 0, wanted)).toEqual(want));
  it("wanted heights are used only when the count is automatic and 1", () => {
    expect(cutPages(["a", "b", "d"], 390, 770, 2, wanted)).toEqual([["a", "b"], ["d"]]);
    expect(cutPages(["c", "c2"], 1024, 768, 0, wanted)).toEqual([["c", "c2"]]);
  });
  it("with wanted heights the pill's page is cut again for the height beside its band", () => {
    // 390 × 770 portrait: a, b, d, d (700) fit one page; the band (132) leaves 638, where they don't
    expect(cutPages(["pill", "a", "b", "d", "d"], 390, 770, 0, wanted)).toEqual([["pill", "a", "b", "d"], ["d"]]);
    expect(cutPages(["a", "b", "d", "pill"], 390, 700, 0, wanted)).toEqual([["pill", "a", "b"], ["d"]]);
  });
});

describe("wanted heights", () => {
  it.each([
    ["traps", 20, 18 * 20 + 4 + 50],
    ["tyres", 20, 22 + 22 * 20 + 50 + 26],
    ["delta", 20, 300],
    ["conditions", 20, 300],
    ["map", 20, null],
    ["nothing", 20, null],
  ])("%s for %d drivers: %j", (id, n, px) => expect(wantedHeight(id, n)).toBe(px));
});

describe("the pill's band", () => {
  it.each([
    [1920, 1080, 112, "bottom"], [390, 844, 132, "top"], [900, 420, 96, "bottom"], [1024, 768, 112, "top"], [700, 599, 132, "top"],
  ])("%d × %d: %d px at the %s", (w, h, px, at) => expect(pillBand(w, h)).toEqual({ h: px, at }));
});

describe("dividing a page", () => {
  const r = (x: number, y: number, w: number, h: number) => ({ x, y, w, h });
  it.each([
    ["1 landscape", 1, 800, 400, [r(0, 0, 800, 400)]],
    ["2 landscape", 2, 800, 400, [r(0, 0, 400, 400), r(400, 0, 400, 400)]],
    ["2 portrait", 2, 400, 800, [r(0, 0, 400, 400), r(0, 400, 400, 400)]],
    ["3 landscape", 3, 800, 400, [r(0, 0, 400, 400), r(400, 0, 400, 200), r(400, 200, 400, 200)]],
    ["3 portrait", 3, 400, 800, [r(0, 0, 400, 400), r(0, 400, 200, 400), r(200, 400, 200, 400)]],
    ["4", 4, 800, 400, [r(0, 0, 400, 200), r(400, 0, 400, 200), r(0, 200, 400, 200), r(400, 200, 400, 200)]],
  ])("%s", (_t, n, w, h, want) => expect(dividePage(Array.from({ length: n as number }, (_, i) => "c" + i), w as number, h as number)).toEqual(want));
  it("the pill's band is taken first: at the top on portrait, at the bottom on landscape", () => {
    expect(dividePage(["pill", "a"], 390, 770)).toEqual([r(0, 0, 390, 132), r(0, 132, 390, 638)]);
    expect(dividePage(["pill", "a", "b"], 1920, 1000)).toEqual([r(0, 888, 1920, 112), r(0, 0, 960, 888), r(960, 0, 960, 888)]);
  });
  it("with wanted heights: portrait stacks each at its height plus an equal share, landscape gives equal columns", () => {
    expect(dividePage(["a", "b"], 390, 700, [300, 200])).toEqual([r(0, 0, 390, 400), r(0, 400, 390, 300)]);
    expect(dividePage(["a", "b", "c"], 1020, 420, [300, 200, 100])).toEqual([r(0, 0, 340, 420), r(340, 0, 340, 420), r(680, 0, 340, 420)]);
  });
});

describe("the tower's rows", () => {
  it.each([
    ["one column, 20 drivers", 390, 800, 20, false, { cols: 1, rows: 20, rowPx: 37 }],
    ["clamped to 48", 390, 2000, 20, false, { cols: 1, rows: 20, rowPx: 48 }],
    ["clamped to 22", 390, 300, 20, true, { cols: 1, rows: 20, rowPx: 22 }],
    ["22 assumed while none is known", 390, 800, 0, false, { cols: 1, rows: 22, rowPx: 34 }],
    ["two columns on a wide low device card", 800, 500, 20, true, { cols: 2, rows: 10, rowPx: 45 }],
    ["not on the desktop", 800, 500, 20, false, { cols: 1, rows: 20, rowPx: 22 }],
    ["not under 600 px wide", 599, 500, 20, true, { cols: 1, rows: 20, rowPx: 22 }],
    ["two columns clamped to 18", 800, 300, 22, true, { cols: 2, rows: 11, rowPx: 23 }],
    ["two columns, very low", 800, 200, 22, true, { cols: 2, rows: 11, rowPx: 18 }],
  ])("%s", (_t, w, h, n, device, want) => expect(towerRows(w as number, h as number, n as number, device as boolean)).toEqual(want));
});

describe("a device's cards", () => {
  const board = rowOf(["map", "laps"]);
  it.each([
    ["mirroring, the desktop's tower first", "mirror", null, { board, tower: true }, ["tower", "map", "laps"]],
    ["mirroring, no tower on the desktop", "mirror", null, { board, tower: false }, ["map", "laps"]],
    ["mirroring a board that has the tower", "mirror", null, { board: rowOf(["laps", "tower"]), tower: true }, ["laps", "tower"]],
    ["mirroring an invalid board", "mirror", null, { board: { dir: "up" }, tower: false }, []],
    ["mirroring a desktop that shares no board: its default board, the tower first", "mirror", null, null, ["tower", "map", "circle", "gaps", "tyres", "laps", "pace", "delta", "conditions"]],
    ["mirroring the desktop's default board with its tower off", "mirror", null, { board: null, tower: false }, ["map", "circle", "gaps", "tyres", "laps", "pace", "delta", "conditions"]],
    ["own pages", "own", { board: rowOf(["gaps"]) }, null, ["gaps"]],
    ["own pages without a board: the race screen list", "own", null, null, ["tower", "pill", "map", "circle", "gaps", "tyres", "laps", "delta", "conditions"]],
    ["own pages with an invalid board", "own", { board: 7 }, null, ["tower", "pill", "map", "circle", "gaps", "tyres", "laps", "delta", "conditions"]],
  ])("%s", (_t, shows, own, desk, want) => expect(deviceCards(shows as string, own as never, desk as never)).toEqual(want));
  it("a desktop's default board is the one of the session's kind", () =>
    expect(deviceCards("mirror", null, null, "qualifying")).toEqual(["tower", "map", "sectors", "delta", "laps", "tyres", "traps", "conditions"]));
  it.each([
    ["qualifying", ["tower", "pill", "map", "sectors", "delta", "laps", "tyres", "traps", "conditions"]],
    ["practice", ["tower", "pill", "map", "tyres", "pace", "laps", "sectors", "delta", "conditions"]],
    ["race", ["tower", "pill", "map", "circle", "gaps", "tyres", "laps", "delta", "conditions"]],
  ])("own pages without a board on a %s: that kind's screen list", (kind, want) => expect(deviceCards("own", null, null, kind as never)).toEqual(want));
});

describe("texts", () => {
  const now = 1_000_000_000;
  it.each([
    [0, "just now"], [89_000, "just now"], [90_000, "2 min ago"], [3_599_000, "60 min ago"], [3_600_000, "1 h ago"], [5_400_000, "2 h ago"],
    [86_399_000, "24 h ago"], [86_400_000, "1 days ago"], [3 * 86_400_000, "3 days ago"], [-5000, "just now"],
  ])("seen %d ms ago: %s", (ago, text) => expect(timeSince(now - ago, now)).toBe(text));
  it.each([
    [600, 0, "10:00"], [600, 999, "10:00"], [600, 1000, "9:59"], [65, 5000, "1:00"], [3, 2500, "0:01"], [3, 3000, "0:00"], [3, 60_000, "0:00"], [-4, 0, "0:00"],
  ])("%d s left, %d ms later: %s", (left, since, text) => expect(countdown(left, since)).toBe(text));
});
