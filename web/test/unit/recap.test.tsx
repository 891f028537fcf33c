// The recap view's rules: number formats, ticks and label spreading, key facts, the session in
// numbers, undercuts, stewards' texts, the leader rule, the fetch-and-wait states, and documents
// with the wrong types.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { renderToStaticMarkup } from "react-dom/server";
import { lapTime, signed, shortName, fullName, tickStep, ticks, spread, startDate, jitter } from "../../src/recap/format";
import { parseFact } from "../../src/recap/facts";
import { context } from "../../src/recap/doc";
import { numberCells } from "../../src/recap/numbers";
import { undercuts, decisionText, winningStrategy, classification, calls } from "../../src/recap/race";
import { leader } from "../../src/recap/car";
import { RecapSource, statusText } from "../../src/recap/source";
import { ReadyRecap, sectionsOf } from "../../src/recap/RecapPage";
import { currentSection } from "../../src/recap/view";

const fixture = (name: string) => JSON.parse(readFileSync(join(__dirname, "..", "fixtures", "recaps", name + ".json"), "utf8"));

describe("formats", () => {
  it.each([
    [59.9996, "1:00"],
    [83.5, "1:23.500"],
    [42.1, "42.100"],
    [60, "1:00"],
    [119.9999, "2:00"],
    [75.0004, "1:15"],
    [61.05, "1:01.050"],
    [null, "–"],
    [NaN, "–"],
    ["83.5", "–"],
  ])("lap time %s → %s", (v, want) => expect(lapTime(v)).toBe(want));
  it.each([
    [0, "±0.000"],
    [-0.0004, "±0.000"],
    [0.1234, "+0.123"],
    [-1.5, "\u22121.500"],
  ])("signed %s → %s", (v, want) => expect(signed(v)).toBe(want));
  it("names: the code, else the last name in title case; full names title-cased", () => {
    expect(shortName({ tla: "VER", last: "VERSTAPPEN" })).toBe("VER");
    expect(shortName({ last: "DE VRIES" })).toBe("De Vries");
    expect(shortName({ last: "McLaren" })).toBe("McLaren");
    expect(fullName({ first: "Lando", last: "NORRIS" })).toBe("Lando Norris");
  });
  it.each([
    [10, 5, 2],
    [1, 5, 0.2],
    [12, 5, 2.5],
    [23, 5, 5],
    [7, 1, 10],
    [0.3, 4, 0.1],
  ])("tick step of range %s over %s ticks is %s", (range, count, step) => expect(tickStep(range, count)).toBeCloseTo(step, 12));
  it("ticks fall on every multiple inside the range", () => {
    expect(ticks(-3.2, 7.9, 5)).toEqual([-2.5, 0, 2.5, 5, 7.5]);
    expect(ticks(5, 4)).toEqual([]);
  });
  it("label spreading pushes down from the top, then up from the bottom, within the bounds", () => {
    expect(spread([10, 11, 12], 10, 0, 100)).toEqual([10, 20, 30]);
    expect(spread([95, 96, 97], 10, 0, 100)).toEqual([80, 90, 100]);
    expect(spread([50, 20], 10, 0, 100)).toEqual([50, 20]);
    // more labels than fit: the top label stays at the bound
    expect(spread([0, 0, 0], 60, 0, 100)[0]).toBe(0);
  });
  it("close points are offset 1, −1, 2, −2 steps", () => expect(jitter([0, 1, 2, 3, 4, 50], 10)).toEqual([0, 1, -1, 2, -2, 0]));
  it("the start date is in the track's offset, else UTC", () => {
    expect(startDate("2025-05-03T16:00:00Z", "-04:00:00")).toBe("Sat 3 May 2025");
    expect(startDate("2025-05-03T02:00:00Z", "-04:00:00")).toBe("Fri 2 May 2025");
    expect(startDate("2025-05-03T02:00:00Z", null)).toBe("Sat 3 May 2025");
    expect(startDate("not a date", null)).toBeNull();
    // the feed's local start, as the engine writes it, is already the track's time
    expect(startDate("2023-04-29T23:30:00", "04:00:00")).toBe("Sat 29 Apr 2023");
  });
});

describe("key facts", () => {
  it.each([
    ["Winner: {4}, 36:33.004, +0.698 s ahead of {81}", { label: "Winner", car: "4", team: null, value: "36:33.004", note: [{ text: "+0.698 s", mark: "up", ref: "81" }] }],
    ["Front row: [McLaren], P1 and P2", { label: "Front row", car: null, team: "McLaren", value: "P1 and P2", note: [] }],
    ["Fastest lap: {44}, 1:36.368, lap 13, SOFT", { label: "Fastest lap", car: "44", team: null, value: "1:36.368", note: [{ text: "lap 13", mark: null, ref: null }, { text: "SOFT", mark: "compound", ref: "SOFT" }] }],
    ["<b>bold</b>", { label: null, car: null, team: null, value: "<b>bold</b>", note: [] }],
  ])("%s", (text, want) => expect(parseFact(text)).toEqual(want));
  it("a fact holding markup shows it literally", () => {
    const html = renderToStaticMarkup(<ReadyRecap doc={{ v: 7, kind: "race", facts: [{ text: "<img src=x onerror=alert(1)>" }] }} client={null} path="2025/x/y" />);
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt;");
    expect(html).not.toContain("<img");
  });
});

const sprint = fixture("miami-2025-sprint");
const race = fixture("mexico-2025-race");
const quali = fixture("mexico-2021-qualifying");
const fp1 = fixture("british-2024-fp1");

describe("the session in numbers", () => {
  it("a race without a pit stop has no fastest-stop cell and its winner made no stop", () => {
    const doc = structuredClone(race);
    for (const c of doc.race.classification) {
      c.pits = [];
      c.stops = 0;
      c.stints = c.stints.slice(0, 1);
    }
    const labels = numberCells(doc, context(doc)).map((c) => c.label);
    expect(labels).not.toContain("Fastest pit stop");
    expect(winningStrategy(classification(doc.race))).toMatch(/^Winning strategy: no stop/);
    expect(numberCells(race, context(race)).map((c) => c.label)).toContain("Fastest pit stop");
  });
  // every number set apart from its unit, as elsewhere in the app ("329 km/h", "2.3 s")
  it.each([["the race", race], ["the sprint", sprint], ["the qualifying", quali]])("%s: each value's unit after a space", (_, doc) => {
    const values = numberCells(doc, context(doc)).map((c) => c.value);
    expect(values.length).toBeGreaterThan(0);
    for (const v of values) expect(v, v).not.toMatch(/\d(s|km\/h|s\/lap)\b/);
    expect(values.filter((v) => / (s|km\/h|s\/lap)$/.test(v)).length).toBeGreaterThan(0);
  });
  it("shows at least 3 cells and at most 6; two cells are none", () => {
    expect([race, sprint, quali].map((d) => numberCells(d, context(d)).length)).toEqual([6, 3, 4]);
    // the practice has only its speed trap and deleted laps (no car section, no penalty)
    expect(numberCells(fp1, context(fp1))).toEqual([]);
    const two = { v: 7, kind: "race", race: { classification: [{ n: "1", grid: 3, stints: [{ n: 1, compound: "SOFT", from: 1, to: 5, laps: 5 }] }] }, laps: { 1: [{ l: 1, p: 1 }] } };
    expect(numberCells(two, context(two))).toEqual([]);
  });
  it("the strip is drawn only beyond 2 values", () => {
    const d = { v: 7, kind: "practice", traps: [{ n: "1", top: 330 }, { n: "2", top: 320 }], stewards: { calls: [{ n: "1", kind: "penalty", what: "5 second time penalty" }], limits: { 1: 2 } } };
    const cells = numberCells(d, context(d));
    expect(cells.map((c) => [c.label, c.field])).toEqual([
      ["Speed trap", null],
      ["Penalties", null],
      ["Laps deleted", null],
    ]);
    expect(cells[2].compare).toBe("1 car, most 2");
  });
});

// Three cars in a line: "a" leads; "b" and "c" follow at the given gaps before the first stop.
function pair(gapBefore: number, firstStop: number, secondStop: number, after: number, spells: { kind: string; from_lap: number; to_lap: number }[] = []) {
  const laps: Record<string, { l: number; p: number; e: number; f: string }[]> = { a: [], b: [] };
  for (let l = 1; l <= 30; l++) {
    const eA = l * 90;
    const gap = l < firstStop ? gapBefore : l > secondStop ? after : gapBefore;
    laps.a.push({ l, p: 1, e: eA, f: "c" });
    laps.b.push({ l, p: 2, e: eA + gap, f: "c" });
  }
  const doc = {
    v: 7,
    kind: "race",
    drivers: [{ n: "a" }, { n: "b" }],
    laps,
    spells,
    race: {
      classification: [
        { n: "a", pos: 1, pits: [{ lap: secondStop }] },
        { n: "b", pos: 2, pits: [{ lap: firstStop }] },
      ],
    },
  };
  return undercuts(classification(doc.race), context(doc));
}

describe("undercuts", () => {
  it.each([
    ["4 s apart at the first stop is no case", () => pair(4, 10, 12, -1), []],
    ["3.5 s is one, and it worked", () => pair(3.5, 10, 12, -1), [{ lap: 10, behind: "b", ahead: "a", kind: "Undercut", worked: true, neutral: false }]],
    ["stops 8 laps apart count", () => pair(2, 10, 18, 1), [{ lap: 10, behind: "b", ahead: "a", kind: "Undercut", worked: false, neutral: false }]],
    ["stops 9 laps apart do not", () => pair(2, 10, 19, -1), []],
    ["a stop in a spell is neutral", () => pair(2, 10, 12, -1, [{ kind: "SC", from_lap: 12, to_lap: 14 }]), [{ lap: 10, behind: "b", ahead: "a", kind: "Undercut", worked: true, neutral: true }]],
    ["a stop on the lap before a spell is neutral", () => pair(2, 10, 12, -1, [{ kind: "VSC", from_lap: 11, to_lap: 11 }]), [{ lap: 10, behind: "b", ahead: "a", kind: "Undercut", worked: true, neutral: true }]],
  ])("%s", (_, run, want) => {
    expect(run().map(({ lap, behind, ahead, kind, worked, neutral }) => ({ lap, behind, ahead, kind, worked, neutral }))).toEqual(want);
  });
  it("the car ahead stopping first is an overcut, and each pair and lap counts once", () => {
    const doc = {
      v: 7,
      kind: "race",
      laps: {
        x: Array.from({ length: 20 }, (_, i) => ({ l: i + 1, p: 1, e: (i + 1) * 90 - 5, f: "c" })),
        a: Array.from({ length: 20 }, (_, i) => ({ l: i + 1, p: 2, e: (i + 1) * 90, f: "c" })),
        b: Array.from({ length: 20 }, (_, i) => ({ l: i + 1, p: 3, e: (i + 1) * 90 + 1, f: "c" })),
      },
      // a stops first and b second; b's own stop finds a ahead, which stopped earlier: not again
      race: { classification: [{ n: "x", pos: 1, pits: [] }, { n: "a", pos: 2, pits: [{ lap: 5 }] }, { n: "b", pos: 3, pits: [{ lap: 7 }] }] },
    };
    const cases = undercuts(classification(doc.race), context(doc));
    expect(cases.map((c) => [c.kind, c.behind, c.ahead, c.lap])).toEqual([["Overcut", "b", "a", 5]]);
  });
});

describe("stewards", () => {
  it.each([
    ["10 second time penalty", "10 s penalty"],
    ["5 place grid penalty", "5-place grid drop"],
    ["drive through penalty", "drive-through"],
    ["stop and go penalty", "stop-go"],
    ["", "penalty"],
    [42, "penalty"],
  ])("%s → %s", (what, want) => expect(decisionText(what)).toBe(want));
  it("penalties first, then other decisions, then those with no further action, each by lap", () => {
    const got = calls({ calls: [{ n: "1", kind: "decision", what: "noted", lap: 1 }, { n: "2", kind: "investigation", what: "will be investigated", lap: 9 }, { n: "3", kind: "penalty", what: "10 second time penalty", lap: 15 }, { n: "4", kind: "penalty", what: "drive through penalty", lap: 3 }] });
    expect(got.map((c) => [c.n, c.what, c.dim])).toEqual([["4", "drive-through", false], ["3", "10 s penalty", false], ["2", "will be investigated", false], ["1", "noted", true]]);
  });
});

describe("the leader rule", () => {
  it.each([
    ["more than 2 combined standard errors leads", [5, 2], [1, 1], "a"],
    ["exactly 2 does not", [2 * Math.SQRT2 + 0, 0], [1, 1], null],
    ["no standard errors, no leader", [5, 1], [null, null], null],
  ])("%s", (_, [va, vb], [sa, sb], want) => {
    const got = leader([{ n: "a", v: va, se: sa }, { n: "b", v: vb, se: sb }]);
    expect(got?.n ?? null).toBe(want);
  });
});

function fakeClient(answers: (() => unknown)[]) {
  const on = new Map<string, (p: unknown) => void>();
  const calls: string[] = [];
  return {
    calls,
    emit: (p: unknown) => on.get("recap")?.(p),
    client: {
      on: (e: string, cb: (p: unknown) => void) => (on.set(e, cb), () => on.delete(e)),
      call: async (m: string) => {
        calls.push(m);
        if (m !== "recap") return {};
        const f = answers.shift() ?? (() => ({ state: "queued" }));
        return f();
      },
    },
  };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the recap's states", () => {
  it("a queued event after a ready recap does not replace it; ready asks again", async () => {
    const f = fakeClient([() => ({ v: 7, kind: "race" }), () => ({ v: 7, kind: "race", session: "again" })]);
    const s = new RecapSource(f.client, "2025/m/s");
    s.start();
    await tick();
    expect(s.get().kind).toBe("ready");
    f.emit({ path: "2025/m/s", state: "queued" });
    expect(s.get().kind).toBe("ready");
    f.emit({ path: "other", state: "ready" });
    f.emit({ path: "/2025/m/s/", state: "ready" });
    await tick();
    expect(f.calls.filter((c) => c === "recap").length).toBe(2);
    expect((s.get() as unknown as { doc: { session: string } }).doc.session).toBe("again");
  });
  it.each([
    [{ state: "waiting" }, "F1 hasn't finished writing this session's archive: the recap comes once it has"],
    [{ state: "queued" }, "Waiting to work out the recap"],
    [{ state: "building" }, "Working out the recap"],
    [{ state: "failed", error: "no timing" }, "Couldn't make this recap"],
    ["nonsense", "Couldn't make this recap"],
  ])("answer %j shows %s", async (answer, text) => {
    const f = fakeClient([() => answer]);
    const s = new RecapSource(f.client, "p/q/r");
    expect(statusText(s.get())).toBeNull();
    s.start();
    await tick();
    expect(statusText(s.get())).toBe(text);
  });
  it("a failed call shows the failure, and trying again asks again", async () => {
    const f = fakeClient([
      () => {
        throw new Error("recap isn't built yet");
      },
      () => ({ v: 7, kind: "practice" }),
    ]);
    const s = new RecapSource(f.client, "p/q/r");
    s.start();
    await tick();
    expect(s.get()).toEqual({ kind: "failed", message: "recap isn't built yet" });
    await s.ask();
    expect(s.get().kind).toBe("ready");
  });
});

describe("sections", () => {
  const ids = (d: object) => sectionsOf(d as never, null, "p").map((s) => [s.label, s.panels.map((p) => p.id)]);
  it("every kind's fixture draws its sections", () => {
    expect(ids(race).map((s) => s[0])).toEqual(["Pace", "Strategy", "Tyres", "Positions", "Car"]);
    expect(ids(quali).map((s) => s[0])).toEqual(["Result", "Sectors", "Laps", "Car"]);
    expect(ids(fp1).map((s) => s[0])).toEqual(["Laps", "Programme", "Long runs", "Car"]);
  });
  it("a practice with 5 long runs has no Long runs section, with 6 it has", () => {
    const cut = (n: number) => ({ ...fp1, practice: { ...fp1.practice, long: fp1.practice.long.slice(0, n) } });
    expect(ids(cut(5)).map((s) => s[0])).not.toContain("Long runs");
    expect(ids(cut(6)).map((s) => s[0])).toContain("Long runs");
  });
  it("the current tab is the last section above a third of the window", () => {
    expect(currentSection([-500, 100, 266, 900], 800)).toBe(2);
    expect(currentSection([-500, 100, 267, 900], 800)).toBe(1);
    expect(currentSection([300, 900], 800)).toBe(0);
  });
  it.each([
    ["a string where a list belongs", { ...race, laps: "x", drivers: "x", spells: 3, race: { ...race.race, classification: "no" } }],
    ["NaN and nulls", JSON.parse(JSON.stringify(race).replace(/"t":\d+(\.\d+)?/g, '"t":null')) as object],
    ["a missing kind block", { v: 7, kind: "qualifying", drivers: race.drivers }],
    ["nothing at all", { v: 7 }],
    ["lists of the wrong things", { v: 7, kind: "practice", practice: { drivers: [1, null, "a"], long: [{ n_car: {}, mean: "x" }] }, traps: [null], stewards: { calls: "x", limits: [] } }],
  ])("%s: the panels it can, and no exception", (_, doc) => {
    expect(() => renderToStaticMarkup(<ReadyRecap doc={doc as never} client={null} path="2025/m/s" />)).not.toThrow();
  });
});

import { paceColumns, paceRows, paceFacts, paceCard, paceTop, paceTick, paceLabelY, teamAbbr, resultFact } from "../../src/recap/Weekend";

describe("the weekend", () => {
  const drivers = [
    { n: "1", team: "A" },
    { n: "2", team: "A" },
    { n: "3", team: "B" },
  ];
  const fp = { v: 7, kind: "practice", drivers, practice: { drivers: [{ n: "1", best: 90.6 }, { n: "3", best: 90.0 }, { n: "2", best: 99 }] } };
  const q = { v: 7, kind: "qualifying", drivers, qualifying: { results: [{ n: "1", pos: 1, q: [80.2, 80.0], reached: 2 }, { n: "3", pos: 2, q: [80.3], reached: 1 }] } };
  const r = { v: 7, kind: "race", drivers, race: { pace: [{ n: "1", mean: 85.0 }, { n: "3", mean: 85.4 }], classification: [{ n: "1", pos: 1 }, { n: "3", pos: 2, gap_s: 4.26 }] } };
  const ready = [fp, q, r].map((doc, i) => ({ s: { path: "p" + i, name: ["Practice 1", "Qualifying", "Race"][i] }, doc }));
  it("rows by the mean of the qualifying and race gaps; improvement from the best practice gap", () => {
    const rows = paceRows(paceColumns(ready, true));
    expect(rows.map((x) => [x.who, Number(x.value.toFixed(3)), Number(x.improved!.toFixed(3)), x.from, x.to])).toEqual([
      ["A", 0, 0.6, "Practice", "Quali and Race"],
      ["B", 0.35, -0.35, "Practice", "Quali and Race"],
    ]);
    expect(paceFacts(ready)).toEqual([
      "Fastest car: [A], +0.000 s, mean gap, Quali and Race",
      "Most improved car: [A], −0.600 s, Practice → Quali and Race",
      "Most improved driver: {1}, −0.600 s, Practice → Quali and Race",
    ]);
  });
  it.each([
    // B's car 3 was fastest in practice; A has no practice gap below 0.0005 s
    [true, "A", [["P1", "+0.600 s"], ["Quali", "Fastest"], ["Race", "Fastest"]]],
    [true, "B", [["P1", "Fastest"], ["Quali", "+0.300 s"], ["Race", "+0.400 s"]]],
    // car 2 ran only in practice: no qualifying or race line
    [false, "2", [["P1", "+9.000 s"]]],
  ])("hover (teams %s) on %s: each session's short name with Fastest or the gap", (teams, who, rows) =>
    expect(paceCard(paceColumns(ready, teams as boolean), who as string).map((r) => [r.label, r.value])).toEqual(rows),
  );
  it.each([
    ["a close field still spans half a second", [0, 0.12, 0.3], 0.5],
    ["the largest gap in between", [0, 1.7, 0.4], 1.7],
    ["one car far off does not flatten the rest", [0, 0.4, 11.2], 4],
    ["a lone fastest car", [0], 0.5],
  ])("the gap scale's bottom: %s", (_, gaps, top) => expect(paceTop(gaps)).toBe(top));
  it("the scale's ticks read from Fastest down", () => expect([0, 0.2, 1, 2.5].map(paceTick)).toEqual(["Fastest", "+0.2 s", "+1 s", "+2.5 s"]));
  it.each([
    // three labels on one spot pushed apart in their own order; teams need more room than drivers
    [true, [50, 50, 50], [50, 65, 80]],
    [false, [50, 50, 50], [50, 63, 76]],
    // crowded at the bottom: pushed up, none below the plot
    [true, [100, 100, 98], [85, 100, 70]],
    // far enough apart already: left alone
    [false, [10, 40, 70], [10, 40, 70]],
  ])("end labels (teams %s) at %j sit at %j", (teams, ys, out) => expect(paceLabelY(ys, teams, 8, 100)).toEqual(out));
  it.each([
    ["Red Bull Racing", "RBR"],
    ["Racing Bulls", "RB"],
    ["Haas F1 Team", "HAA"],
    ["Aston Martin", "AMR"],
    ["Cadillac", "CAD"],
    ["Kick Sauber", "KIC"],
    ["Toro Rosso", "TOR"],
  ])("a narrow chart names %s %s", (team, abbr) => expect(teamAbbr(team)).toBe(abbr));
  it("each session's line: the winner by the gap, the pole and its time, the fastest lap", () => {
    expect([r, q, fp].map((d) => resultFact(d))).toEqual(["{1} won by 4.3 s", "{1} pole, 1:20", "{3} 1:30"]);
    expect(resultFact({ v: 7, kind: "race", race: { classification: "x" } })).toBeNull();
  });
});

import { racePanels } from "../../src/recap/panelsRace";
import { qualifyingPanels } from "../../src/recap/panelsQuali";
import { practicePanels } from "../../src/recap/panelsPractice";
import { carPanels } from "../../src/recap/panelsCar";

describe("every field with the wrong type", () => {
  // Each top-level field and each field of the kind's block (and of the car section, and of a
  // classification row, a result and a long run) in turn replaced by a value of another type:
  // the page renders, without the server-side renderer's missing error boundaries to hide a throw.
  const WRONG = ["x", null, 3, NaN, [], {}, [1, "a", null], true];
  const cases: [string, object][] = [];
  for (const name of ["mexico-2025-race", "mexico-2021-qualifying", "british-2024-fp1"]) {
    const doc = fixture(name);
    const paths: string[][] = Object.keys(doc).map((k) => [k]);
    for (const block of ["race", "qualifying", "practice", "car"]) if (doc[block]) for (const k of Object.keys(doc[block])) paths.push([block, k]);
    if (doc.race) for (const k of Object.keys(doc.race.classification[0])) paths.push(["race", "classification", "0", k]);
    if (doc.qualifying) for (const k of Object.keys(doc.qualifying.results[0])) paths.push(["qualifying", "results", "0", k]);
    if (doc.practice) for (const k of Object.keys(doc.practice.long[0])) paths.push(["practice", "long", "0", k]);
    const first = Object.keys(doc.laps)[0];
    for (const k of Object.keys(doc.laps[first][0])) paths.push(["laps", first, "1", k]);
    for (const path of paths) cases.push([name + " " + path.join("."), { name, path }]);
  }
  const docs = new Map<string, any>();
  it.each(cases)("%s", (_, c) => {
    const { name, path } = c as { name: string; path: string[] };
    if (!docs.has(name)) docs.set(name, fixture(name));
    for (const wrong of WRONG) {
      const doc = structuredClone(docs.get(name));
      let at = doc;
      for (const k of path.slice(0, -1)) at = at[k];
      at[path[path.length - 1]] = wrong;
      // the panels' own reading, which the page would otherwise catch and leave out whole
      const ctx = context(doc);
      expect(() => {
        numberCells(doc, ctx);
        if (ctx.kind === "race") racePanels(doc, ctx);
        if (ctx.kind === "qualifying") qualifyingPanels(doc, ctx, null, "p");
        if (ctx.kind === "practice") practicePanels(doc, ctx);
        carPanels(doc, ctx);
      }, JSON.stringify(wrong)).not.toThrow();
      expect(() => renderToStaticMarkup(<ReadyRecap doc={doc} client={null} path="2025/m/s" />), JSON.stringify(wrong)).not.toThrow();
    }
  });
});

import { nearestLine } from "../../src/recap/panelsRace";
describe("the race trace's hover", () => {
  const lines = new Map([
    ["a", [{ px: 0, py: 0, l: 1 }, { px: 10, py: 40, l: 2 }]],
    ["b", [{ px: 30, py: 0, l: 1 }]],
  ]);
  it.each([
    [20, 0, { n: "b", l: 1 }],
    [4, 0, { n: "a", l: 1 }],
    [10, 60, { n: "a", l: 2 }],
    [30, 24, { n: "b", l: 1 }],
    [30, 25, null],
    [100, 100, null],
  ])("at (%s, %s) picks %j", (x, y, want) => expect(nearestLine(lines, x, y)).toEqual(want));
});

import { cornerMine, msAt, msTones, msTop } from "../../src/recap/car";
describe("the mini-sectors against one driver", () => {
  // values against the field median: below 0 is faster; "3" has no time in the last one
  const doc = {
    car: {
      minisectors: 4,
      drivers: [{ n: 1 }, { n: 2 }, { n: 3 }, { n: 4 }, { n: 5 }],
      by_ms: { "1": [-0.1, -0.02, 0.01, -0.05], "2": [-0.05, -0.04, 0.02, 0.01], "3": [0.02, 0.03, -0.03, null], "4": [0, 0.01, 0.04, 0.02], "5": [-0.1, 0.05, 0.05, 0.05] },
    },
  };
  const ctx = context(doc);
  it.each([
    ["1", ["p", "g", "y", "p"], 2, 3],
    ["2", ["g", "p", "y", "y"], 1, 2],
    ["3", ["y", "y", "p", null], 1, 1],
    // level with the field is not faster than it; a tie for the best goes to the first car
    ["4", ["y", "y", "y", "y"], 0, 0],
    ["5", ["g", "y", "y", "y"], 0, 1],
  ])("car %s: tones %j, fastest in %s, faster than field in %s", (n, tones, fastest, faster) =>
    expect(msTones(doc, ctx, n as string)).toEqual({ tones, fastest, faster, total: 4 }),
  );
  it("a mini-sector's card lists the best four, fastest first, and skips cars without a time", () => {
    expect(msTop(doc, ctx, 3)).toEqual([
      { n: "1", v: -0.05 },
      { n: "2", v: 0.01 },
      { n: "4", v: 0.02 },
      { n: "5", v: 0.05 },
    ]);
  });
  it.each([
    [0, 0],
    [0.12, 0],
    [0.13, 1],
    [0.87, 3],
    [0.88, 0],
    [1, 0],
  ])("lap fraction %s lies in mini-sector %s (wrapping past the line)", (f, i) => expect(msAt(f, 4)).toBe(i));
});

import { degCard, rowCard, stintCard } from "../../src/recap/panelsRace";
describe("the strategy's hover cards", () => {
  const ctx = context({ drivers: [{ n: 4, tla: "NOR" }] });
  const rows = (c: { rows: { label: unknown; value: unknown }[] }) => c.rows.map((r) => [r.label, r.value]);
  const stint = { n: 2, compound: "HARD", from: 21, to: 71, laps: 51, new: true, age: 0, deg: 0.0314 };
  it.each([
    ["a new set", stint, [["Tyre", "hard"], ["Laps", "21–71 (51)"], ["Wear", "+0.031 s/lap"]]],
    ["a used set, 3 laps old, wear unknown", { ...stint, new: false, age: 3, deg: null }, [["Tyre", "hard, used"], ["Laps", "21–71 (51)"], ["Age at start", "3"]]],
    ["a falling lap time", { ...stint, compound: null, deg: -0.02 }, [["Tyre", "–"], ["Laps", "21–71 (51)"], ["Wear", "\u22120.020 s/lap"]]],
  ])("a stint: %s", (_, s, want) => expect(rows(stintCard(ctx, "4", s))).toEqual(want));
  const car = { n: "4", pos: 3, dnf: false, grid: 5, gained: 2, time: null, gap_s: 3.2, gap_laps: null, stops: 1, best: 79.5, best_lap: 55, laps: 71, led: 0, overtakes: 4, stints: [], pits: [{ lap: 20, stop: 2.44, lane: 21.3 }] };
  it.each([
    ["from the grid, never led", car, [["Grid", "P5"], ["Laps", "71"], ["Overtakes", "4"], ["Fastest lap", "1:19.500, lap 55"], ["Stop 1", "2.4 s, lap 20"]]],
    ["from the pit lane, led, a stop without its time", { ...car, grid: 0, led: 12, overtakes: null, best_lap: null, pits: [{ lap: 20, stop: null, lane: null }] }, [["Grid", "Pit lane"], ["Laps", "71"], ["Laps led", "12"], ["Stop 1", "–, lap 20"]]],
  ])("a row: %s", (_, c, want) => expect(rows(rowCard(ctx, c as never))).toEqual(want));
  it.each([
    ["one lap in, slower", 1, 0.25, 0.0314, [["Into the stint", "1 lap"], ["From its start", "+0.250 s"], ["Stint's wear", "+0.031 s/lap"]]],
    ["the first lap, wear unknown", 0, 0, null, [["Into the stint", "0 laps"], ["From its start", "±0.000 s"], ["Stint's wear", "–"]]],
  ])("a degradation point: %s", (_, k, d, deg, want) => {
    const c = degCard(ctx, { n: "4", s: { ...stint, deg }, k, d });
    expect(c.head?.sub).toBe("Stint 2, laps 21–71");
    expect(rows(c)).toEqual(want);
  });
});

describe("the corner speeds against one driver", () => {
  // km/h against the field: above 0 is quicker; "3" has no speed at the last corner
  const doc = {
    car: {
      drivers: [{ n: 1 }, { n: 2 }, { n: 3 }],
      corners: [{ n: 1 }, { n: 2 }, { n: 3 }],
      by_corner: { "1": [2.5, -1, 0], "2": [1, 0, -0.4], "3": [-3, -2, null] },
    },
  };
  const ctx = context(doc);
  it.each([
    ["1", [{ v: 2.5, tone: "p" }, { v: -1, tone: "y" }, { v: 0, tone: "p" }]],
    // level with the field is neither green nor yellow
    ["2", [{ v: 1, tone: "g" }, { v: 0, tone: "p" }, { v: -0.4, tone: "y" }]],
    ["3", [{ v: -3, tone: "y" }, { v: -2, tone: "y" }, null]],
    ["9", [null, null, null]],
  ])("car %s: %j", (n, want) => expect(cornerMine(doc, ctx, n as string)).toEqual(want));
});
