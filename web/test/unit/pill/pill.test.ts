// The pill: its settings in storage, its state and hover delay, its length and pages, the card's
// cells, the live delta's thresholds and holding, and the content it shows for a race and a
// qualifying session.
import { describe, expect, it } from "vitest";
import type { ServiceClient } from "../../../src/service/client";
import { LiveSessionStore } from "../../../src/live/store";
import { asLap } from "../../../src/live/laps";
import { PillSettings, ON_KEY, OPEN_KEY, REST_KEY, SIZE_KEY } from "../../../src/pill/settings";
import { cardGrid, cardPages, drawnWidth, HoverOpen, Pager, pageFacts, pillLength, pillState } from "../../../src/pill/layout";
import { DeltaPicker, deltaSamples, threshold, underOf, type DeltaSample } from "../../../src/pill/delta";
import { pillContent, type Fact, type Piece } from "../../../src/pill/content";
import { undercutOf } from "../../../src/pill/Pill";
import { asLapRows, byCar } from "../../../src/cards/pace";

function memory(init: Record<string, string> = {}, failing = false) {
  const m = new Map(Object.entries(init));
  return {
    m,
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => {
      if (failing) throw new Error("quota");
      m.set(k, v);
    },
    removeItem: (k: string) => {
      if (failing) throw new Error("quota");
      m.delete(k);
    },
  };
}
function host() {
  let cb: ((e: { key: string | null; newValue: string | null }) => void) | null = null;
  return { addEventListener: (_t: "storage", f: typeof cb) => void (cb = f), fire: (key: string | null, newValue: string | null) => cb!({ key, newValue }) };
}

describe("settings", () => {
  it.each([
    [{}, { on: true, size: "m", rest: "hide" }],
    [{ [ON_KEY]: "0", [SIZE_KEY]: "l", [REST_KEY]: "chip" }, { on: false, size: "l", rest: "facts" }],
    [{ [OPEN_KEY]: "1" }, { on: true, size: "m", rest: "facts" }],
    [{ [OPEN_KEY]: "1", [REST_KEY]: "hide" }, { on: true, size: "m", rest: "hide" }],
    [{ [SIZE_KEY]: "xl", [ON_KEY]: "no" }, { on: true, size: "m", rest: "hide" }],
  ])("reads %o", (stored, prefs) => expect(new PillSettings(memory(stored), null).get()).toEqual(prefs));

  it("writes m and on by removing keys, rest drops the older key", () => {
    const st = memory({ [OPEN_KEY]: "1", [SIZE_KEY]: "s" });
    const s = new PillSettings(st, null);
    s.setSize("m");
    s.setOn(false);
    s.setRest("hide");
    expect(Object.fromEntries(st.m)).toEqual({ [ON_KEY]: "0", [REST_KEY]: "hide" });
    s.setOn(true);
    expect(st.m.has(ON_KEY)).toBe(false);
  });

  it("keeps values in memory when storage fails, and follows other windows", () => {
    const h = host();
    const s = new PillSettings(memory({}, true), h);
    let calls = 0;
    s.subscribe(() => calls++);
    s.setSize("l");
    expect(s.get().size).toBe("l");
    h.fire(ON_KEY, "0");
    expect(s.get().on).toBe(false);
    h.fire("trelvane.other", "x");
    expect(calls).toBe(2);
  });
});

describe("state, hover and length", () => {
  const base = { started: true, moment: false, urgent: false, live: false, rest: "hide" as const, hoverOpen: false };
  it.each([
    [{}, "gone"],
    [{ rest: "facts" as const }, "open"],
    [{ live: true }, "open"],
    [{ urgent: true, rest: "facts" as const }, "hug"],
    [{ moment: true, urgent: true }, "event"],
    [{ hoverOpen: true }, "open"],
    [{ started: false, moment: true }, "gone"],
  ])("%o → %s", (o, s) => expect(pillState({ ...base, ...o })).toBe(s));

  it("opens 160 ms after the pointer arrives and closes 900 ms after it leaves", () => {
    const h = new HoverOpen();
    h.enter(1000);
    expect([h.open(1159), h.open(1160)]).toEqual([false, true]);
    h.leave(2000);
    expect([h.open(2899), h.open(2900)]).toEqual([true, false]);
    expect(h.nextChange(2100)).toBe(2900);
  });

  it.each([
    [100, null, 200, 150, 150],
    [500, null, 476, 401, 402],
    [1000, null, 660, 700, 660],
    [300, { window: 900 }, 660, 653, 654],
    [300, { window: 500 }, 452, 300, 300],
  ])("host %i px (wide %o): length %i, content %i px drawn %i px", (hostW, wide, length, content, drawn) => {
    expect(pillLength(hostW, wide)).toBe(length);
    expect(drawnWidth(content, length)).toBe(drawn);
  });

  it("pinned facts first while they fit, the rest in greedy pages", () => {
    // gap 4: separators of 9 px
    expect(pageFacts([100, 80, 80, 80, 300, 400], [true, false, false, false, false, false], 300, 4)).toEqual({ pinned: [0], pages: [[1, 2], [3]] });
    expect(pageFacts([100, 100], [true, true], 150, 4)).toEqual({ pinned: [0], pages: [] });
  });

  it("pages turn every 8 s not held, and on a click", () => {
    const p = new Pager();
    p.tick(0, false, 3);
    p.tick(7999, false, 3);
    expect(p.page).toBe(0);
    p.tick(8000, false, 3);
    expect(p.page).toBe(1);
    p.tick(20_000, true, 3);
    p.tick(23_000, false, 3);
    expect(p.page).toBe(1);
    p.next(3);
    p.next(3);
    expect(p.page).toBe(0);
  });

  it("the card's cells are at least 132 × 38 px; pinned facts fill the first, wide facts span", () => {
    expect(cardGrid(270, 80)).toMatchObject({ cols: 2, rows: 2 });
    expect(cardGrid(100, 20)).toMatchObject({ cols: 1, rows: 1, cellW: 132, cellH: 38 });
    const g = cardGrid(400, 76);
    // 3 × 2 cells of 133 px
    const r = cardPages([120, 200, 120, 120, 120, 300], [true, false, false, false, false, false], g);
    expect(r.pinned).toEqual([{ i: 0, col: 0, row: 0, span: 1 }]);
    // the 300 px fact needs a whole row: it starts the next page on the first row free
    expect(r.pages.map((p) => p.map((x) => [x.i, x.col, x.row, x.span]))).toEqual([[[1, 1, 0, 2], [2, 0, 1, 1], [3, 1, 1, 1], [4, 2, 1, 1]], [[5, 0, 1, 3]]]);
    // pinned facts that fill every cell leave no pages
    expect(cardPages([120, 400, 120], [true, true, false], g).pages).toEqual([]);
  });
});

describe("the live delta", () => {
  const s = (o: Partial<DeltaSample>): DeltaSample => ({ car: "1", fraction: 0.5, toBest: null, toOwn: null, nearBest: false, sector: 2, ...o });
  it.each([
    [0, 0.1],
    [0.15, 0.06],
    [0.3, 0.02],
    [0.8, 0.02],
    [null, 0.02],
  ])("threshold at %s of the lap: %f s", (f, t) => expect(threshold(f)).toBeCloseTo(t, 12));

  it.each<[Partial<DeltaSample>, boolean, "p" | "g" | null]>([
    [{ fraction: 0.11, toBest: -0.5 }, false, null],
    [{ fraction: 0.12, toBest: -0.5 }, false, "p"],
    [{ fraction: 0.3, toBest: -0.03 }, false, "p"],
    [{ fraction: 0.15, toBest: -0.05 }, false, null],
    [{ fraction: 0.35, toBest: -0.5, nearBest: true }, false, null],
    [{ fraction: 0.4, toBest: -0.5, nearBest: true }, false, "p"],
    [{ fraction: 0.5, toBest: 0.2, toOwn: -0.1 }, true, "g"],
    [{ fraction: 0.5, toBest: 0.2, toOwn: -0.1 }, false, null],
    [{ fraction: 0.5, toBest: Number.NaN }, false, null],
  ])("%o followed %s → %s", (o, f, tone) => expect(underOf(s(o), f)).toBe(tone));

  it("shows a car after 2 s under and keeps it until 3 s after or above 0.1 s", () => {
    const d = new DeltaPicker();
    expect(d.update(0, [s({ toBest: -0.2 })], null)).toBeNull();
    expect(d.update(1999, [s({ toBest: -0.2 })], null)).toBeNull();
    expect(d.update(2000, [s({ toBest: -0.2 })], null)?.tone).toBe("p");
    expect(d.update(4000, [s({ toBest: 0.05 })], null)).not.toBeNull();
    expect(d.update(5000, [s({ toBest: 0.05 })], null)).toBeNull();
    expect(d.update(6000, [s({ toBest: -0.2 })], null)).toBeNull();
    expect(d.update(8000, [s({ toBest: -0.2 })], null)).not.toBeNull();
    expect(d.update(8200, [s({ toBest: 0.11 })], null)).toBeNull();
    // with the fraction unknown (sector times), at once
    expect(d.update(9000, [s({ fraction: null, toBest: -0.03 })], null)).not.toBeNull();
  });

  it("a car shown to the end of its lap goes once it starts the next: no delta counts there yet", () => {
    const d = new DeltaPicker();
    d.update(0, [s({ fraction: 0.9, toBest: -0.2 })], null);
    expect(d.update(2000, [s({ fraction: 0.98, toBest: -0.2 })], null)).not.toBeNull();
    // across the line: within 3 s of being under, and the new lap's delta small
    expect(d.update(2200, [s({ fraction: 0.01, toBest: 0.002 })], null)).toBeNull();
    expect(d.update(2400, [s({ fraction: 0.2, toBest: -0.09 })], null)).toBeNull();
  });

  it("the followed car wins, then the car shown, then the one furthest into its lap", () => {
    const d = new DeltaPicker();
    const a = s({ car: "A", fraction: 0.5, toBest: -0.2 });
    const b = s({ car: "B", fraction: 0.7, toBest: -0.2 });
    d.update(0, [a, b], null);
    expect(d.update(2000, [a, b], null)!.sample.car).toBe("B");
    expect(d.update(2200, [{ ...a, fraction: 0.9 }, b], null)!.sample.car).toBe("B");
    expect(d.update(2400, [a, b], "A")!.sample.car).toBe("A");
  });
});

// ---- content ----

function fakeClient() {
  const client = { on: () => () => {}, onClose: () => () => {}, call: async () => ({}), serviceNow: () => null };
  return client as unknown as ServiceClient;
}
function storeWith(session: Record<string, unknown>, laps: Record<string, unknown>[], lines: Record<string, unknown>[] = []) {
  const s = new LiveSessionStore(fakeClient(), null, { now: () => 0, frame: () => {}, every: () => () => {} });
  s.setDrivers(["1", "2", "3", "4"].map((d, i) => ({ driver: d, tla: ["AAA", "BBB", "CCC", "DDD"][i], line: i + 1, colour: "#123456" })));
  for (const l of laps) s.book.add(asLap(l)!, 0);
  s.screen = { path: "2025/2025-05-04_Miami_Grand_Prix/2025-05-04_Race/", session, lines };
  s.live = true;
  return s;
}
const text = (ps: Piece[] | undefined) =>
  (ps ?? [])
    .map((p) => (p.t === "text" ? p.text : p.t === "badge" ? "[" + p.car + "]" : p.t === "arrow" ? "→" : p.t === "place" ? (p.place !== null ? "P" + p.place : "–") : p.t === "marks" ? "<" + p.marks.map((m) => m || "-").join("") + ">" : "(tyre)"))
    .join(" ");
const facts = (fs: Fact[]) => fs.map((f) => f.kick + ": " + text(f.node) + (f.aside ? " / " + text(f.aside) : "") + (f.cols ? " | " + f.cols.map((c) => c.head + " " + text(c.value)).join(", ") : ""));

describe("content", () => {
  const race = { type: "Race", name: "Race", laps: { total: 57 }, weather: { track: 41.6, air: 27.2, rain: true }, control: { periods: [], messages: [] } };
  const raceLaps = [1, 2, 3].flatMap((n) => [
    { driver: "1", lap: n, t_end: n * 90_000, lap_time: 90 - n * 0.1, position: 1 },
    { driver: "2", lap: n, t_end: n * 90_000 + 2000, lap_time: 90.3, position: 2, interval_s: 2, gap_leader_s: 2 },
    { driver: "3", lap: n, t_end: n * 90_000 + 5000, lap_time: 90.5, position: 3, interval_s: 3, gap_leader_s: 5, pit_in: n === 3 },
  ]);
  const lines = [
    { driver: "1", position: "1", interval_s: null },
    { driver: "2", position: "2", interval_s: 2 },
    { driver: "3", position: "3", interval_s: 3, in_pit: true },
    { driver: "4", position: "4", retired: true },
  ];

  it("a race without a followed car: the leader, the fight for P1, the fastest lap and the weather", () => {
    const c = pillContent(storeWith(race, raceLaps, lines), { followed: null, now: 280_000, pace: null, undercut: null });
    expect(c.started).toBe(true);
    expect(text(c.rest.lead)).toBe("[1] L3/57");
    expect(text(c.rest.over)).toBe("Leader");
    expect(facts(c.rest.facts)).toEqual(["For P1: [2] 2.0", "Fastest: [1] 1:29.700", "Weather:  | Track 42°, Air 27°, Rain Yes"]);
    expect(c.gapOf("3")).toBe(3);
  });

  it("the followed car in the pit in a race keeps the pill open with its stop", () => {
    const c = pillContent(storeWith(race, raceLaps, lines), { followed: "3", now: 280_000, pace: null, undercut: { p: 0.7, target: "2" } });
    expect(c.rest.live).toBe(true);
    expect(c.rest.still).toBe(true);
    expect(facts(c.rest.facts)[0]).toBe("Pits: 5s → P3");
    expect(facts(c.rest.facts)).toContain("Ahead: [2] 3.0");
    expect(facts(c.rest.facts)).toContain("Undercut: [2] 70%");
    expect(facts(c.rest.facts)).toContain("Stops: 1");
    expect(c.rest.facts.find((f) => f.key === "ahead")!.pin).toBe(false);
    expect(text(c.rest.lead)).toBe("[3] P3");
    expect(facts(c.rest.extra)[0]).toBe("Leader: [1]");
  });

  it("a car stopping from P2 with the next car 3 s behind it is told it rejoins P3", () => {
    const laps = raceLaps.map((l) => ({ ...l, pit_in: l.driver === "2" && l.lap === 3 }));
    const inPit = lines.map((l) => ({ ...l, in_pit: l.driver === "2" }));
    const c = pillContent(storeWith(race, laps, inPit), { followed: "2", now: 280_000, pace: null, undercut: null });
    expect([c.rest.live, facts(c.rest.facts)[0]]).toEqual([true, "Pits: 8s → P3"]);
  });

  it("in practice the pill stays open only 45 s after the pit-in", () => {
    const fp = { type: "Practice", name: "Practice 1", control: {} };
    const laps = [{ driver: "1", lap: 4, t_end: 100_000, lap_time: 80, personal_best: true }, { driver: "1", lap: 5, t_end: 200_000, pit_in: true }];
    const st = storeWith(fp, laps, [{ driver: "1", position: "1", in_pit: true }]);
    expect(pillContent(st, { followed: "1", now: 244_999, pace: null, undercut: null }).rest.live).toBe(true);
    const later = pillContent(st, { followed: "1", now: 245_000, pace: null, undercut: null });
    expect(later.rest.live).toBe(false);
    expect(facts(later.rest.facts)[0]).toBe("Pits: 45s");
  });

  it("qualifying: the best with its rank and gap, the cut, the field's sectors and ideal lap", () => {
    const q = { type: "Qualifying", name: "Qualifying", part: 1, entries: { 0: 4, 1: 2 }, control: {} };
    const L = (d: string, t: number, s: [number, number, number], at: number) => ({ driver: d, lap: 3, t_end: at, lap_time: t, s1: s[0], s2: s[1], s3: s[2], part: 1, personal_best: true });
    const st = storeWith(q, [L("1", 80, [25, 30, 25], 1), L("2", 80.5, [24.8, 30.5, 25.2], 2), L("3", 81, [25.5, 29.9, 25.6], 3)], [{ driver: "1", position: "1" }, { driver: "2", position: "2" }, { driver: "3", position: "3" }]);
    const field = pillContent(st, { followed: null, now: 10, pace: null, undercut: null });
    expect(text(field.rest.lead)).toBe("[1] 1:20.000");
    expect(facts(field.rest.facts)).toEqual(["P2: [2] +0.500", "P2: [2] 1:20.500", "Fastest sectors:  | S1 [2], S2 [3], S3 [1]", "Ideal: 1:19.700 / −0.300"]);
    const mine = pillContent(st, { followed: "3", now: 10, pace: null, undercut: null });
    // no lap under way on the screen: the sectors of the lap before, marked so
    expect(facts(mine.rest.facts)).toEqual(["Best: 1:21.000 P3 +1.000", "Cut: +0.500", "Sectors:  | S1 25.500 prev, S2 29.900 prev, S3 25.600 prev"]);
    st.screen = { ...st.screen, lines: [{ driver: "3", position: "3", sectors: [{ value: "25.100", pb: true, segments: ["g", "y", ""] }, { value: "", segments: ["y", 0] }, {}] }] };
    expect(facts(pillContent(st, { followed: "3", now: 10, pace: null, undercut: null }).rest.facts)[2]).toBe("Sectors:  | S1 <gy-> 25.100, S2 <y-> 29.900 prev, S3 25.600 prev");
    expect(mine.rest.facts.find((f) => f.key === "cut")!.node[0]).toMatchObject({ tone: "y" });
  });

  it.each([
    ["a yellow", { status: "Started", track: { status: "2" }, control: { status: "yellow", yellow: [{ sector: 4 }] } }, "Track: Yellow flag"],
    ["a double yellow", { status: "Started", control: { status: "yellow", yellow: [{ sector: 4, double: true }] } }, "Track: Double yellow"],
    ["a VSC", { status: "Started", track: { status: "6" }, control: { status: "vsc" } }, "Track: Virtual safety car"],
    ["a safety car", { status: "Started", track: { status: "4" }, control: { status: "sc" } }, "Track: Safety car"],
    ["a red flag", { status: "Aborted", track: { status: "5" }, control: { status: "red" } }, "Track: Red flag"],
    ["a red flag whose track status reads clear", { status: "Aborted", track: { status: "1" }, control: { status: "clear" } }, "Track: Red flag"],
    ["green", { status: "Started", track: { status: "1" }, control: { status: "clear" } }, null],
  ])("%s stays on the pill, pinned first, the pill open, whoever it follows", (_name, extra, want) => {
    for (const followed of [null, "2"]) {
      const st = storeWith({ ...race, ...extra, control: { periods: [], messages: [], ...extra.control } }, raceLaps, lines);
      const c = pillContent(st, { followed, now: 280_000, pace: null, undercut: null });
      const first = c.rest.facts[0];
      expect(first?.key === "flag" ? facts([first])[0] : null).toBe(want);
      if (want) expect([first.pin, c.rest.live]).toEqual([true, true]);
    }
  });

  it("a red flag whose period the track status closed is not told as a green flag while the session stands stopped", () => {
    const periods = [{ kind: "red", from_t: 250_000, to_t: 265_000, from_lap: 3, to_lap: 3 }];
    const told = (status: string) => {
      const st = storeWith({ ...race, status, track: { status: "1" }, control: { status: "clear", periods, messages: [] } }, raceLaps, lines);
      return JSON.stringify(pillContent(st, { followed: null, now: 280_000, pace: null, undercut: null }).feed);
    };
    expect(told("Aborted")).not.toContain('"green"');
    expect(told("Started")).toContain('"green"');
  });

  it("bad input: no laps, no screen, laps without positions or times", () => {
    const empty = pillContent(storeWith(race, []), { followed: null, now: 0, pace: null, undercut: null });
    expect([empty.started, text(empty.rest.lead)]).toEqual([false, "No laps yet"]);
    // a screen without lines or a control block
    const st = storeWith({ type: "Qualifying" }, [{ driver: "1", lap: 1, t_end: 5 }, { driver: "2", lap: 2, t_end: Number.NaN, position: Number.NaN }]);
    st.screen = { session: { type: "Qualifying" } };
    const c = pillContent(st, { followed: "1", now: 0, pace: null, undercut: null });
    expect([c.started, c.feed]).toEqual([false, []]);
    // no screen at all, a followed car without laps
    st.screen = null;
    expect(() => pillContent(st, { followed: "4", now: 0, pace: null, undercut: null })).not.toThrow();
  });

  it("bad metric rows: NaN and text where numbers belong tell no pace and no trend", () => {
    const rows = [1, 2, 3, 4, 5, 6].flatMap((n) => [
      { driver: "1", lap: n, stint: 1, fuel_corrected_s: Number.NaN, clean: true },
      { driver: "2", lap: String(n), stint: "one", fuel_corrected_s: "90.1", clean: "yes" },
      { driver: "3", lap: n, stint: 1, fuel_corrected_s: 89 + n * 0.01, clean: true },
    ]);
    const pace = byCar(asLapRows(rows));
    const c = pillContent(storeWith(race, raceLaps, lines), { followed: "2", now: 280_000, pace, undercut: { p: Number.NaN, target: "1" } });
    const keys = c.rest.facts.map((f) => f.key);
    expect(keys).not.toContain("pace");
    expect(keys).not.toContain("undercut");
    expect(c.rest.facts.find((f) => f.key === "ahead")!.aside).toBeUndefined();
    expect(facts(c.rest.extra)).not.toContain(expect.stringMatching(/Closing|Growing|Quickest/));
  });
});

describe("metric rows as they come", () => {
  it.each([
    [{ rows: [{ driver: "4", lap: 10, undercut_p: 0.3, undercut_target: "1" }, { driver: "4", lap: 12, undercut_p: 0.65, undercut_target: 16 }] }, { p: 0.65, target: "16" }],
    [{ rows: [{ driver: "4", lap: 12, undercut_p: Number.NaN, undercut_target: "1" }, { driver: "4", lap: 11, undercut_p: 0.4, undercut_target: "1" }] }, { p: 0.4, target: "1" }],
    [{ rows: [{ driver: "4", lap: 12, undercut_p: "0.5", undercut_target: "1" }, { driver: "4", lap: 12, undercut_p: 0.5, undercut_target: null }] }, null],
    [{ rows: "x" }, null],
    [null, null],
  ])("undercut of %o", (r, want) => expect(undercutOf(r, "4")).toEqual(want));
});

describe("the live delta from sector times", () => {
  // the session best 80.000 (25 + 30 + 25) by car 1; car 2's own best 81.000 (25.5 + 30.2 + 25.3)
  const laps = [
    { driver: "1", lap: 2, t_end: 100, lap_time: 80, s1: 25, s2: 30, s3: 25 },
    { driver: "2", lap: 2, t_end: 101, lap_time: 81, s1: 25.5, s2: 30.2, s3: 25.3 },
    // a slow lap since: the end of sector 1 counts again
    { driver: "2", lap: 3, t_end: 200, lap_time: 90, s1: 28, s2: 33, s3: 29 },
  ];
  const line = (d: string, s: [string, string, string]) => ({ driver: d, position: d, sectors: s.map((value) => ({ value })) });
  it.each<[string, [string, string, string], boolean, Partial<DeltaSample> | null]>([
    ["after sector 1, another car", ["24.900", "", ""], false, { car: "2", toBest: expect.closeTo(-0.1, 9), toOwn: expect.closeTo(-0.6, 9), sector: 2, fraction: null }],
    ["after sector 2", ["24.900", "29.950", ""], false, { toBest: expect.closeTo(-0.15, 9), sector: 3 }],
    ["a completed lap is no live lap", ["24.900", "29.950", "25.000"], false, null],
    ["text where a time belongs", ["fast", "", ""], false, null],
  ])("%s", (_w, sectors, race, want) => {
    const st = storeWith({ type: "Practice", name: "Practice 2" }, laps, [line("1", ["25.000", "30.000", "25.000"]), line("2", sectors)]);
    const got = deltaSamples(st, null, race).find((x) => x.car === "2") ?? null;
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
  it("in a race only the followed car is a candidate", () => {
    const st = storeWith({ type: "Race", name: "Race" }, laps, [line("1", ["25.000", "", ""]), line("2", ["24.000", "", ""])]);
    // car 1's last lap was its best: the end of sector 1 does not count for it
    expect(deltaSamples(st, "1", true)).toEqual([]);
    st.screen = { ...st.screen, lines: [line("1", ["25.000", "29.000", ""]), line("2", ["24.000", "", ""])] };
    expect(deltaSamples(st, "1", true).map((x) => [x.car, x.sector])).toEqual([["1", 3]]);
  });
});
