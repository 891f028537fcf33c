// Setups: validation of what storage and links hold, names, the setups list and the per-kind
// open key in storage that may fail, the migration of earlier boards, links and the kinds a
// board suits.
import { describe, expect, it } from "vitest";
import {
  asOpts, asSetup, DEFAULT_BOARDS, kindList, LINK_HEAD, newSetup, openKey, readLink, readOpen, readSetups, rowOf, SCREEN_CARDS, setupLink, suits,
  SETUPS_KEY, uniqueName, validTree, writeOpen, writeSetups, type KeyStore, type Setup,
} from "../../src/board/setups";
import { CARD, kindsOf } from "../../src/board/registry";

class MemoryStore implements KeyStore {
  map = new Map<string, string>();
  failWrites = false;
  failAll = false;
  getItem(k: string) {
    if (this.failAll) throw new Error("SecurityError");
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.failAll || this.failWrites) throw new DOMException("quota", "QuotaExceededError");
    this.map.set(k, v);
  }
  removeItem(k: string) {
    if (this.failAll) throw new Error("SecurityError");
    this.map.delete(k);
  }
}
const seq = (() => {
  let i = 0;
  return () => ((i++ * 7) % 36) / 36;
})();
const board = rowOf(["map", "laps"]);
const setup = (over: Record<string, unknown> = {}): Setup => ({ id: "abcdefgh", name: "Race", board, opts: {}, ...over }) as Setup;
const nest = (depth: number) => {
  let t: unknown = { id: "map" };
  for (let i = 1; i < depth; i++) t = { dir: "row", kids: [t], sizes: [1] };
  return t;
};

describe("validation", () => {
  it.each([
    ["a leaf", { id: "map" }, true],
    ["a flat row", rowOf(["map", "laps"]), true],
    ["nested splits", { dir: "col", kids: [{ id: "a" }, { dir: "row", kids: [{ id: "b" }], sizes: [2] }], sizes: [1, 1] }, true],
    ["a repeated card", rowOf(["map", "map"]), false],
    ["a repeat across splits", { dir: "col", kids: [{ id: "a" }, { dir: "row", kids: [{ id: "a" }], sizes: [1] }], sizes: [1, 1] }, false],
    ["sizes of another length", { dir: "row", kids: [{ id: "a" }], sizes: [1, 1] }, false],
    ["a bad direction", { dir: "diagonal", kids: [], sizes: [] }, false],
    ["a number id", { id: 3 }, false],
    ["a string size", { dir: "row", kids: [{ id: "a" }], sizes: ["1"] }, false],
    ["null", null, false],
    ["64 deep", nest(64), true],
    ["65 deep", nest(65), false],
  ])("%s: %s", (_, tree, ok) => expect(validTree(tree)).toBe(ok));

  it("refuses a tree nested 100,000 deep without walking it", () => {
    expect(validTree(nest(100000))).toBe(false);
    const text = '{"id":"abcdefgh","name":"x","opts":{},"board":' + '{"dir":"row","sizes":[1],"kids":['.repeat(100000) + '{"id":"map"}' + "]}".repeat(100000) + "}";
    expect(asSetup(JSON.parse(text))).toBeNull();
  });

  it("discards options with any value that is not a string, whole", () => {
    expect(asOpts({ laps: { tyre: "SOFT" }, _pages: { n: "2" } })).toEqual({ laps: { tyre: "SOFT" }, _pages: { n: "2" } });
    expect(asOpts({ laps: { tyre: "SOFT" }, map: { n: 2 } })).toBeNull();
    expect(asOpts({ laps: "SOFT" })).toBeNull();
    expect(asSetup(setup({ opts: { laps: { tyre: "SOFT" }, map: { n: 2 } } }))!.opts).toEqual({});
  });

  it("keeps a setup only with a name, a valid tree and an id; a repeated card makes it invalid", () => {
    expect(asSetup(setup())).toEqual(setup());
    expect(asSetup(setup({ board: rowOf(["map", "map"]) }))).toBeNull();
    expect(asSetup(setup({ name: "   " }))).toBeNull();
    expect(asSetup(setup({ name: 4 }))).toBeNull();
    expect(asSetup({ ...setup(), id: 4 })).toBeNull();
    expect(asSetup([setup()])).toBeNull();
    expect(asSetup(setup({ name: "  " + "x".repeat(50) + " " }))!.name).toBe("x".repeat(40));
  });

  it("filters screens and drops the key when none survive", () => {
    const good = { id: "d1", name: "Kitchen", shows: "own", per: 0, own: { name: "Mine", board, opts: {} } };
    const mirror = { id: "d2", name: "Hall", shows: "mirror", per: 4, own: null };
    const bad = [
      { ...good, id: 1 },
      { ...good, shows: "both" },
      { ...good, per: "0" },
      { ...good, own: { name: "x", board: rowOf(["a", "a"]), opts: {} } },
      { ...good, own: { name: "x", board, opts: { a: { b: 1 } } } },
      { ...good, own: "x" },
      "d3",
    ];
    expect(asSetup(setup({ screens: [good, ...bad, mirror] }))!.screens).toEqual([good, mirror]);
    expect("screens" in asSetup(setup({ screens: bad }))!).toBe(false);
    expect("screens" in asSetup(setup({ screens: "x" as never }))!).toBe(false);
  });
});

describe("names", () => {
  const list = [{ name: "Race" }, { name: "Race 2" }];
  it.each([
    ["Race", "Race 3"],
    ["  Race  ", "Race 3"],
    ["Quali", "Quali"],
    ["", "Setup"],
    ["   ", "Setup"],
    ["y".repeat(45), "y".repeat(40)],
  ])("%j among Race and Race 2 → %j", (wanted, name) => expect(uniqueName(list, wanted)).toBe(name));

  it("keeps a numbered name within 40 characters", () => {
    const long = "z".repeat(40);
    expect(uniqueName([{ name: long }], long)).toBe("z".repeat(38) + " 2");
  });

  it("gives a new setup a fresh eight-character base-36 id", () => {
    const s = newSetup([setup()], "Race", board, {}, seq);
    expect(s.id).toMatch(/^[0-9a-z]{8}$/);
    expect(s.name).toBe("Race 2");
  });
});

describe("storage", () => {
  it("reads the list, dropping invalid entries and those without a string id", () => {
    const st = new MemoryStore();
    st.map.set(SETUPS_KEY, JSON.stringify([setup(), { ...setup(), id: 7 }, setup({ id: "b", board: rowOf(["a", "a"]) }), "x", setup({ id: "c", name: "Quali" })]));
    expect(readSetups(st).map((s) => s.id)).toEqual(["abcdefgh", "c"]);
  });

  it.each([["{not json"], ['{"a":1}'], ["null"]])("an unreadable list %j is empty", (text) => {
    const st = new MemoryStore();
    st.map.set(SETUPS_KEY, text);
    expect(readSetups(st)).toEqual([]);
  });

  it("never throws when storage is full or disabled", () => {
    const st = new MemoryStore();
    st.failWrites = true;
    expect(() => writeSetups(st, [setup()])).not.toThrow();
    expect(() => writeOpen(st, "race", "abcdefgh")).not.toThrow();
    st.failAll = true;
    expect(readSetups(st)).toEqual([]);
    expect(readOpen(st, "race", [setup()])).toBeNull();
    expect(() => writeOpen(st, "race", null)).not.toThrow();
  });

  it("opens a setup per kind, ignores an id no setup has, removes the key when none is open", () => {
    const st = new MemoryStore();
    const list = [setup()];
    writeOpen(st, "race", "abcdefgh");
    writeOpen(st, "practice", "gone0000");
    expect(readOpen(st, "race", list)).toBe("abcdefgh");
    expect(readOpen(st, "practice", list)).toBeNull();
    expect(readOpen(st, "qualifying", list)).toBeNull();
    writeOpen(st, "race", null);
    expect(st.map.has(openKey("race"))).toBe(false);
  });

  it("migrates a practice-only old board into \"My board\" opened for all three kinds, removing the old keys", () => {
    const st = new MemoryStore();
    st.map.set("trelvane.board.v6.practice", JSON.stringify(rowOf(["map", "pace"])));
    st.map.set("trelvane.board.v6.race", JSON.stringify(rowOf(["map", "map"])));
    st.map.set("trelvane.card-opts", JSON.stringify({ pace: { at: "0,0,4,8" } }));
    const list = readSetups(st, seq);
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ name: "My board", board: rowOf(["map", "pace"]), opts: { pace: { at: "0,0,4,8" } } });
    for (const k of ["practice", "qualifying", "race"] as const) expect(readOpen(st, k, list)).toBe(list[0].id);
    expect([...st.map.keys()].filter((k) => k.startsWith("trelvane.board") || k === "trelvane.card-opts")).toEqual([]);
    expect(JSON.parse(st.map.get(SETUPS_KEY)!)).toEqual(list);
  });

  it("takes race before qualifying before practice, and stores an empty list when no old board is valid", () => {
    const st = new MemoryStore();
    st.map.set("trelvane.board.v6.practice", JSON.stringify(rowOf(["pace"])));
    st.map.set("trelvane.board.v6.qualifying", JSON.stringify(rowOf(["sectors"])));
    st.map.set("trelvane.card-opts", '{"a":{"b":1}}');
    expect(readSetups(st, seq)[0]).toMatchObject({ board: rowOf(["sectors"]), opts: {} });
    const empty = new MemoryStore();
    empty.map.set("trelvane.board.v6.race", "{oops");
    expect(readSetups(empty)).toEqual([]);
    expect(empty.map.get(SETUPS_KEY)).toBe("[]");
    expect(empty.map.has("trelvane.board.v6.race")).toBe(false);
  });
});

describe("links", () => {
  const base = "http://127.0.0.1:5173/live";
  const b64 = (text: string) => Buffer.from(text, "utf8").toString("base64url");

  it("round-trips a setup without its screens, names of any script", () => {
    const s = setup({ name: "Ráce · 予選", opts: { laps: { tyre: "SOFT" } }, screens: [{ id: "d", name: "n", shows: "mirror", per: 0, own: null }] });
    const link = setupLink(base, s);
    expect(link.startsWith(base + LINK_HEAD)).toBe(true);
    expect(link.slice((base + LINK_HEAD).length)).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(readLink(link)).toEqual({ name: s.name, board: s.board, opts: s.opts });
    expect(readLink("  " + link + "\n")).toEqual({ name: s.name, board: s.board, opts: s.opts });
  });

  it("accepts a bare code of eight or more URL-safe characters", () => {
    const code = b64(JSON.stringify({ v: 1, name: "Bare", board, opts: {} }));
    expect(readLink(code)?.name).toBe("Bare");
    expect(readLink(LINK_HEAD + code)?.name).toBe("Bare");
  });

  it.each([
    ["a 3-character code", LINK_HEAD + "abc"],
    ["nothing", ""],
    ["bad Base64", LINK_HEAD + "abcdefghi"],
    ["bad UTF-8", LINK_HEAD + Buffer.from([0xff, 0xfe, 0xfd, 0x7b, 0x7d, 0x80, 0x81, 0x82]).toString("base64url")],
    ["bad JSON", LINK_HEAD + b64("{name: nope}")],
    ["a failed validation", LINK_HEAD + b64(JSON.stringify({ v: 1, name: "x", board: rowOf(["a", "a"]), opts: {} }))],
    ["a tree 100,000 deep", LINK_HEAD + b64('{"v":1,"name":"x","opts":{},"board":' + '{"dir":"row","sizes":[1],"kids":['.repeat(100000) + '{"id":"map"}' + "]}".repeat(100000) + "}")],
    ["a code that ends in other characters", LINK_HEAD + b64(JSON.stringify({ v: 1, name: "x", board, opts: {} })) + "!"],
  ])("%s has no setup in it", (_, text) => expect(readLink(text)).toBeNull());

  it("cuts a long name to 40 and keeps markup as text", () => {
    const name = "<img src=x onerror=alert(1)>" + "w".repeat(30);
    expect(readLink(b64(JSON.stringify({ v: 1, name, board, opts: {} })))?.name).toBe(name.slice(0, 40));
  });
});

describe("defaults and kinds", () => {
  it("the default boards' cards and pages", () => {
    const cards = (k: keyof typeof DEFAULT_BOARDS) => DEFAULT_BOARDS[k].board.kids.map((n) => ("id" in n ? n.id + "@" + DEFAULT_BOARDS[k].opts[n.id].at : ""));
    expect(cards("race")).toEqual(["map@0,0,6,8", "circle@6,0,6,8", "gaps@12,0,12,5", "tyres@12,5,12,3", "laps@24,0,8,5", "pace@32,0,4,8", "delta@24,5,4,3", "conditions@28,5,4,3"]);
    expect(cards("qualifying")).toEqual(["map@0,0,7,8", "sectors@7,0,5,5", "delta@7,5,5,3", "laps@12,0,8,5", "tyres@12,5,8,3", "traps@20,0,4,5", "conditions@20,5,4,3"]);
    expect(cards("practice")).toEqual(["map@0,0,7,8", "tyres@7,0,5,5", "conditions@7,5,5,3", "pace@12,0,4,8", "laps@16,0,8,5", "laplist@16,5,8,3", "sectors@24,0,7,8", "delta@31,0,5,3", "traps@31,3,5,5"]);
    expect(DEFAULT_BOARDS.practice.opts.sectors.show).toBe("all");
    expect([DEFAULT_BOARDS.race, DEFAULT_BOARDS.qualifying, DEFAULT_BOARDS.practice].map((b) => b.opts._pages.n)).toEqual(["3", "2", "3"]);
  });

  it("each default board suits its own kind; screens' card lists are known cards", () => {
    expect(suits(DEFAULT_BOARDS.race.board, kindsOf)).toEqual(["race"]);
    expect(suits(DEFAULT_BOARDS.qualifying.board, kindsOf)).toEqual(["practice", "qualifying", "race"]);
    expect(suits(DEFAULT_BOARDS.practice.board, kindsOf)).toEqual(["practice", "race"]);
    expect(SCREEN_CARDS.race).toEqual(["tower", "pill", "map", "circle", "gaps", "tyres", "laps", "delta", "conditions"]);
    expect(SCREEN_CARDS.qualifying).toEqual(["tower", "pill", "map", "sectors", "delta", "laps", "tyres", "traps", "conditions"]);
    expect(SCREEN_CARDS.practice).toEqual(["tower", "pill", "map", "tyres", "pace", "laps", "sectors", "delta", "conditions"]);
    for (const ids of Object.values(SCREEN_CARDS)) for (const id of ids) expect(CARD.has(id)).toBe(true);
  });

  it("kinds a board suits ignore ids no card has; the kind list reads as people say it", () => {
    expect(suits(rowOf(["map", "someday"]), kindsOf)).toEqual(["practice", "qualifying", "race"]);
    expect(suits(rowOf(["gaps", "pace"]), kindsOf)).toEqual(["race"]);
    expect(kindList(["practice", "race"])).toBe("Practice · Race, sprint");
    expect(kindList(["qualifying"])).toBe("Quali, SQ");
  });
});
