// The shared helpers' tables: badges, number texts, tips, plates, flags, compounds, lap
// summaries and the favourite driver across windows.
import { describe, expect, it } from "vitest";
import { teamKey } from "../../src/widgets/badges";
import { compoundColour, compoundLetter, compoundName, compoundPlural } from "../../src/widgets/compounds";
import { tyreAria, tyreLetter } from "../../src/screen/tower";
import { reasonSentence } from "../../src/widgets/messages";
import { Favourite, FAVOURITE_KEY, favouriteNumber, type StorageLike } from "../../src/widgets/favourite";
import { flagOf, gpsWarning, sameSet } from "../../src/widgets/flags";
import { isCleanLap, ranking, sessionSpan, summarise, type LapLike } from "../../src/widgets/laps";
import { listCut, quantilePick, signed } from "../../src/widgets/numbers";
import { borderStyle, canvasDash, deltaE2000, labOf, lineStyles, strokeDash } from "../../src/widgets/lines";
import { plateInk, plateWidth } from "../../src/widgets/plate";
import { driverTipName, tipColumns, tipPlace } from "../../src/widgets/tip";

describe("team badges", () => {
  it.each([
    ["Visa Cash App RB", "rb"],
    ["VISA CASH APP Racing Bulls", "rb"],
    ["RB F1 Team", "rb"],
    ["Racing Bulls", "rb"],
    ["Scuderia AlphaTauri", "rb"],
    ["Red Bull Racing", "red_bull"],
    ["Oracle Red Bull Racing", "red_bull"],
    ["Aston Martin", "aston_martin"],
    ["Kick Sauber", "audi"],
    ["Audi", "audi"],
    ["Haas F1 Team", "haas"],
    ["MoneyGram Haas", "haas"],
    ["Mercedes", "mercedes"],
    ["Ferrari", "ferrari"],
    ["McLaren", "mclaren"],
    ["Williams", "williams"],
    ["Alpine", "alpine"],
    ["Cadillac", "cadillac"],
    ["red_bull", "red_bull"],
    ["Herbie F1", null],
    ["", null],
    [null, null],
    [42, null],
  ])("%s → %s", (name, key) => expect(teamKey(name)).toBe(key));
});

describe("number texts and list helpers", () => {
  it.each([
    [0.0004, 3, "±0.000"],
    [-0.0004, 3, "±0.000"],
    [-1.5, 3, "\u22121.500"],
    [1.2345, 2, "+1.23"],
    [0, 1, "±0.0"],
    [Number.NaN, 3, ""],
  ])("signed %s (%s decimals) reads %s", (v, d, want) => expect(signed(v, d)).toBe(want));
  it("signed defaults to 3 decimals", () => expect(signed(2)).toBe("+2.000"));
  it.each([
    [[1, 2, 3], 5, undefined, [1, 2, 3], 0],
    [[1, 2, 3, 4, 5], 3, undefined, [1, 2, 3], 2],
    [[1, 2, 3, 4, 5], 3, 5, [1, 2, 5], 2],
    [[1, 2, 3, 4, 5], 3, 2, [1, 2, 3], 2],
    [[1, 2, 3], 0, 3, [3], 2],
    [[1, 2, 3], 2, 9, [1, 2], 1],
  ])("list cut of %j to %s keeping %s", (items, n, keep, shown, more) => expect(listCut(items, n, keep)).toEqual({ shown, more }));
  it("quantile pick", () => {
    expect(quantilePick([1, 2, 3, 4, 5], 0.5)).toBe(3);
    expect(quantilePick([1, 2, 3, 4], 0.5)).toBe(2);
    expect(quantilePick([1, 2, 3, 4], 1)).toBe(4);
    expect(quantilePick([], 0.5)).toBeUndefined();
  });
});

describe("line styles on a chart", () => {
  // published CIEDE2000 pairs (Sharma, Wu and Dalal's table)
  it.each([
    [[50, 2.6772, -79.7751], [50, 0, -82.7485], 2.0425],
    [[50, 0, 0], [50, -1, 2], 2.3669],
    [[50, 2.5, 0], [73, 25, -18], 27.1492],
    [[60.2574, -34.0099, 36.2677], [60.4626, -34.1751, 39.4387], 1.2644],
  ] as const)("ΔE2000 %j, %j = %d", (a, b, d) => expect(deltaE2000([...a], [...b])).toBeCloseTo(d, 3));
  it.each([["#ffffff", [100, 0, 0]], ["000000", [0, 0, 0]], ["#fff", null], ["red", null], [null, null]] as const)("%j in CIELAB", (c, lab) =>
    lab === null ? expect(labOf(c)).toBeNull() : labOf(c)!.forEach((v, i) => expect(v).toBeCloseTo(lab[i], 2)),
  );
  const mcl = "#F47600", fer = "#ED1131", audi = "#F50537", merc = "#00D7B6", rb = "#4781D7", haas = "#9C9FA2";
  it.each([
    ["teammates: the second dashed", [["NOR", "McLaren", mcl], ["PIA", "McLaren", mcl]], [0, 1]],
    ["McLaren's orange beside Ferrari's red (2025)", [["NOR", "McLaren", mcl], ["LEC", "Ferrari", fer]], [0, 1]],
    ["Audi's red beside Ferrari's (2026), no team names", [["LEC", null, fer], ["HUL", null, audi]], [0, 1]],
    ["far colours both solid", [["NOR", "McLaren", mcl], ["RUS", "Mercedes", merc], ["VER", "Red Bull Racing", rb]], [0, 0, 0]],
    ["both McLarens and both Ferraris: four styles", [["NOR", "McLaren", mcl], ["LEC", "Ferrari", fer], ["PIA", "McLaren", mcl], ["HAM", "Ferrari", fer]], [0, 1, 2, 3]],
    ["a style taken only by a far car is free", [["RUS", "Mercedes", merc], ["ANT", "Mercedes", merc], ["NOR", "McLaren", mcl], ["PIA", "McLaren", mcl]], [0, 1, 0, 1]],
    ["a fifth close car takes the style fewest have", [["A", "T", fer], ["B", "T", fer], ["C", "T", fer], ["D", "T", fer], ["E", "T", fer]], [0, 1, 2, 3, 0]],
    ["the same team without colours", [["1", "Haas F1 Team", null], ["2", "Haas F1 Team", null], ["3", "Alpine", null]], [0, 1, 0]],
    ["a driver listed twice keeps the first", [["1", "A", haas], ["1", "A", haas]], [0]],
  ] as const)("%s", (_, cars, want) => {
    const got = lineStyles(cars.map(([driver, team, colour]) => ({ driver, team, colour })));
    expect([...got.values()]).toEqual(want);
  });
  it("each style as a stroke, a canvas dash and a border, round again after four", () => {
    expect([0, 1, 2, 3, 4, undefined].map(strokeDash)).toEqual([undefined, "6 4", "1.5 3", "8 3 1.5 3", undefined, undefined]);
    expect([0, 1, 2, 3].map(canvasDash)).toEqual([[], [6, 4], [1.5, 3], [8, 3, 1.5, 3]]);
    expect([0, 1, 2, 3].map(borderStyle)).toEqual(["solid", "dashed", "dotted", "double"]);
  });
});

describe("tips", () => {
  const win = { width: 1000, height: 800 };
  const tip = { width: 200, height: 100 };
  it.each([
    ["room right and above", 500, 400, 512, 288],
    ["10 px from the right edge opens to the left", 990, 400, 778, 288],
    ["no room above goes below", 500, 50, 512, 62],
    ["no room either side is kept inside", 100, 790, 112, 678],
    ["wider than the left side is kept inside", 150, 400, 162, 288],
  ])("%s", (_, x, y, left, top) => expect(tipPlace(x, y, tip, win)).toEqual({ left, top }));
  it("a driver's head name, and the columns", () => {
    expect(driverTipName({ first: "Lando", last: "Norris", tla: "NOR" })).toBe("Lando Norris");
    expect(driverTipName({ first: "", last: "", tla: "NOR" })).toBe("NOR");
    expect(driverTipName({ last: "Zhou", tla: "ZHO" })).toBe("Zhou");
    expect(tipColumns(["a"], [{}])).toBe(2);
    expect(tipColumns(["a", "b"], [])).toBe(3);
    expect(tipColumns([], [{ third: "x" }])).toBe(3);
  });
});

describe("plates", () => {
  it("widths are even and fit the ink", () => {
    for (const t of ["SC", "VSC", "PIT", "X", ""]) {
      const w = plateWidth(t);
      expect(w % 2).toBe(0);
      expect(w).toBeGreaterThanOrEqual(plateInk(t) + 8);
      expect(w).toBeLessThan(plateInk(t) + 10);
    }
  });
  it("VS is kerned", () => expect(plateInk("VS")).toBeCloseTo(plateInk("V") + plateInk("S") + (0.04 - 0.05) * 9, 9));
  it.each([["SC", 20], ["VSC", 26], ["PIT", 22]])("%s is %s px", (t, w) => expect(plateWidth(t)).toBe(w));
});

describe("flags", () => {
  it.each([
    [{ status: "red" }, "Red flag"],
    [{ status: "sc", ending: false }, "Safety car"],
    [{ status: "sc", ending: true }, "Safety car in this lap"],
    [{ status: "vsc", ending: true }, "VSC ending"],
    [{ status: "vsc" }, "Virtual safety car"],
    [{ status: "yellow", yellow: [{ sector: 3, double: false }] }, "Yellow flag"],
    [{ status: "yellow", yellow: [{ sector: 3, double: false }, { sector: 7, double: true }] }, "Double yellow"],
    [{ status: "yellow", yellow: "bad" }, "Yellow flag"],
    [{ status: "clear" }, null],
    [null, null],
  ])("%j → %s", (control, text) => expect(flagOf(control as never)?.text ?? null).toBe(text));
  it("SC and VSC are plates", () => {
    expect(flagOf({ status: "sc" })!.plate).toBe(true);
    expect(flagOf({ status: "red" })!.plate).toBe(false);
  });
  it("the GPS warning names the car", () => {
    expect(gpsWarning("VER").line).toBe("VER's GPS is unreliable");
    expect(gpsWarning("VER").title.startsWith("VER's GPS is unreliable just now: ")).toBe(true);
  });
  it("an unchanged doubted set keeps its identity", () => {
    const a = new Set(["1", "4"]);
    expect(sameSet(a, new Set(["4", "1"]))).toBe(a);
    const b = new Set(["1"]);
    expect(sameSet(a, b)).toBe(b);
  });
});

describe("compounds", () => {
  it.each([
    ["SOFT", "S", "Softs", "Soft"],
    ["INTERMEDIATE", "I", "Inters", "Intermediate"],
    ["WET", "W", "Wets", "Wet"],
    ["HYPERSOFT", "HS", "Hypersofts", "Hypersoft"],
    ["ULTRASOFT", "US", "Ultrasofts", "Ultrasoft"],
    ["SUPERSOFT", "SS", "Supersofts", "Supersoft"],
    ["SUPERHARD", "SH", "Superhards", "Superhard"],
    ["UNKNOWN", "?", "", "Unknown"],
    [null, "?", "", ""],
  ])("%s", (c, letter, plural, name) => {
    expect(compoundLetter(c)).toBe(letter);
    expect(compoundPlural(c)).toBe(plural);
    expect(compoundName(c)).toBe(name);
    // the tower, its read-out and hover card, and the recap's marks read the same table
    expect(tyreLetter(c)).toBe(letter);
    expect(tyreAria(c, 2)).toBe((letter === "?" ? "Unknown tyre" : name) + ", 2 laps old");
    expect(compoundColour(c) === null).toBe(letter === "?");
  });
});

describe("lap summaries", () => {
  const lap = (driver: string, n: number, t: number | null, s: (number | null)[], more: Partial<LapLike> = {}): LapLike =>
    ({ driver, lap: n, lap_time: t, s1: s[0], s2: s[1], s3: s[2], t_start: n * 1000, t_end: n * 1000 + 900, ...more });
  const laps = [
    lap("1", 1, 80, [26, 27, 27], { pit_out: true }),
    lap("1", 2, 79, [25.5, 27, 26.5], { speed_st: 300 }),
    lap("1", 3, 78, [25, 26, 27], { deleted: true, speed_st: 310 }),
    lap("2", 1, null, [25.9, null, null]),
    lap("3", 1, null, [null, null, null]),
  ];
  it("clean laps, bests, ideal and trap", () => {
    expect(laps.map(isCleanLap)).toEqual([false, true, false, false, false]);
    const s = summarise(laps);
    expect(s.get("1")).toEqual({ driver: "1", best: 79, sectors: [25.5, 27, 26.5], ideal: 79, trap: 310, timed: 3 });
    expect(s.get("2")).toMatchObject({ best: null, sectors: [25.9, null, null], ideal: null, timed: 0 });
    expect(ranking(s.values()).map((r) => r.driver)).toEqual(["1", "2"]);
  });
  it("session span", () => {
    expect(sessionSpan(laps)).toEqual({ from: 1000, to: 3900, minutes: 2900 / 60000 });
    expect(sessionSpan([])).toBeNull();
  });
});

describe("favourite driver", () => {
  // Two windows over one storage, with the browser's storage event sent to the other window.
  function pages(failing = false) {
    const data = new Map<string, string>();
    const hosts: ((e: { key: string | null; newValue: string | null }) => void)[][] = [[], []];
    const storage = (me: number): StorageLike => ({
      getItem: (k) => (failing ? (() => { throw new Error("denied"); })() : data.get(k) ?? null),
      setItem: (k, v) => {
        if (failing) throw new Error("denied");
        data.set(k, v);
        for (const cb of hosts[1 - me]) cb({ key: k, newValue: v });
      },
      removeItem: (k) => {
        if (failing) throw new Error("denied");
        data.delete(k);
        for (const cb of hosts[1 - me]) cb({ key: k, newValue: null });
      },
    });
    const host = (me: number) => ({ addEventListener: (_: "storage", cb: (e: { key: string | null; newValue: string | null }) => void) => hosts[me].push(cb) });
    return { data, a: new Favourite(storage(0), host(0)), b: new Favourite(storage(1), host(1)) };
  }
  it("follows the other window through storage events", () => {
    const { data, a, b } = pages();
    let heard = 0;
    b.subscribe(() => heard++);
    a.set("nor");
    expect(data.get(FAVOURITE_KEY)).toBe("NOR");
    expect(b.get()).toBe("NOR");
    expect(heard).toBe(1);
    a.set("");
    expect(data.has(FAVOURITE_KEY)).toBe(false);
    expect(b.get()).toBeNull();
  });
  it("anything but three capitals counts as none", () => {
    const { a } = pages();
    for (const v of ["NORR", "N0R", "  "]) {
      a.set(v);
      expect(a.get()).toBeNull();
    }
  });
  it("a malformed stored value reads as none", () => {
    const bad: StorageLike = { getItem: () => "{not a code}", setItem: () => {}, removeItem: () => {} };
    expect(new Favourite(bad, null).get()).toBeNull();
  });
  it("kept in memory when storage fails", () => {
    const { a } = pages(true);
    expect(a.get()).toBeNull();
    a.set("VER");
    expect(a.get()).toBe("VER");
  });
  it("maps to a racing number through the driver list", () => {
    expect(favouriteNumber("VER", [{ driver: "4", tla: "NOR" }, { driver: "1", tla: "VER" }])).toBe("1");
    expect(favouriteNumber("HAM", [{ driver: "4", tla: "NOR" }])).toBeNull();
  });
});

describe("TeamBadge without a mark", () => {
  it("is a dot in the team colour; an unsafe colour is not passed on", async () => {
    const { renderToStaticMarkup } = await import("react-dom/server");
    const { createElement } = await import("react");
    const { TeamBadge } = await import("../../src/widgets/TeamBadge");
    expect(renderToStaticMarkup(createElement(TeamBadge, { team: "Herbie", colour: "#ff0000", size: 10 }))).toMatch(/class="settings-team-dot"[^>]*background:#ff0000/);
    expect(renderToStaticMarkup(createElement(TeamBadge, { team: "Herbie", colour: "red;background:url(x)", size: 10 }))).toMatch(/background:#888/);
    expect(renderToStaticMarkup(createElement(TeamBadge, { team: "McLaren", size: 10 }))).toMatch(/<canvas[^>]*class="team-badge"/);
  });
});

describe("Plate", () => {
  it("is as wide as its table width, with the text as text", async () => {
    const { renderToStaticMarkup } = await import("react-dom/server");
    const { createElement } = await import("react");
    const { Plate } = await import("../../src/widgets/Plate");
    const html = renderToStaticMarkup(createElement(Plate, { text: "VSC" }));
    expect(html).toMatch(/^<svg class="plate" width="26" height="14"/);
    expect(html).toMatch(/aria-label="VSC"/);
    expect(renderToStaticMarkup(createElement(Plate, { text: "<b>" }))).toMatch(/&lt;b&gt;/);
  });
});

describe("FlagPanel", () => {
  const render = async (props: object) => {
    const { renderToStaticMarkup } = await import("react-dom/server");
    const { createElement } = await import("react");
    const { FlagPanel } = await import("../../src/widgets/FlagPanel");
    return renderToStaticMarkup(createElement(FlagPanel, props));
  };
  it.each([
    [{ control: { status: "sc", ending: true } }, ["Safety car in this lap", ">SC</text>"], 0],
    [{ control: { status: "vsc" } }, ["Virtual safety car", ">VSC</text>"], 0],
    [{ control: { status: "red" } }, ["Red flag"], 1],
    [{ control: { status: "yellow", yellow: [{ sector: 2, double: true }] } }, ["Double yellow"], 2],
    [{ control: { status: "yellow", yellow: [{ sector: 2 }] } }, ["Yellow flag"], 1],
  ])("%j: its text, a plate or flag shapes", async (props, texts, flags) => {
    const html = await render(props);
    for (const t of texts) expect(html).toContain(t);
    expect(html.match(/class="flag-shape"/g)?.length ?? 0).toBe(flags);
  });
  it("stacks the flag, the car in the pits and the GPS warning; empty when there is none", async () => {
    const html = await render({ control: { status: "red" }, pit: "HAM", gps: "VER" });
    const order = ["Red flag", ">PIT</text>", "HAM in the pits", "VER&#x27;s GPS is unreliable", "The map may place the car wrong; the timing has the order"].map((t) => html.indexOf(t));
    expect(order.every((i) => i >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    expect(html).toMatch(/title="VER&#x27;s GPS is unreliable just now: [^"]+The timing, and the order, are right\."/);
    expect(await render({ control: { status: "green" } })).toBe("");
  });
  it("shows a code as text, never as markup", async () => {
    const html = await render({ pit: "<img src=x onerror=alert(1)>", gps: "<b>" });
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt; in the pits");
  });
});

describe("Tip", () => {
  const render = async (props: object) => {
    const { renderToStaticMarkup } = await import("react-dom/server");
    const { createElement } = await import("react");
    const { Tip, driverHead } = await import("../../src/widgets/Tip");
    return { html: renderToStaticMarkup(createElement(Tip, props as never)), driverHead };
  };
  it("a driver's head: badge, full name or code, sub-line; rows with tones", async () => {
    const { driverHead } = await render({ x: 0, y: 0 });
    const { html } = await render({ x: 0, y: 0, head: driverHead({ first: "Lando", last: "Norris", tla: "NOR", team: "McLaren" }, "P1 · Soft"), rows: [{ label: "Lap", value: "1:16.000", tone: "p" }, { label: "S1", value: "22.100" }] });
    expect(html).toMatch(/class="team-badge"/);
    expect(html).toContain('<b class="tip-name">Lando Norris</b><span class="ui-tip-sub">P1 · Soft</span>');
    expect(html).toMatch(/data-tone="p"><i class="ui-tip-tone ui-tip-tone-p"/);
    expect(html).toContain('data-columns="2"');
    const code = await render({ x: 0, y: 0, head: driverHead({ first: "", last: "", tla: "NOR", colour: "#ff8000" }) });
    expect(code.html).toContain('<b class="tip-name">NOR</b>');
    expect(code.html).toMatch(/class="ui-tip-dot" style="background:#ff8000"/);
  });
  it.each([
    [[], [{ label: "a", value: "1" }], "2"],
    [["Best", "Last"], [{ label: "a", value: "1" }], "3"],
    [[], [{ label: "a", value: "1", third: "+0.2" }], "3"],
  ])("heads %j: %j columns", async (heads, rows, cols) => {
    const { html } = await render({ x: 0, y: 0, heads, rows });
    expect(html).toContain(`data-columns="${cols}"`);
  });
});

describe("engine messages as sentences", () => {
  it.each([
    ["the archive answered 500 for TimingData", "The archive answered 500 for TimingData."],
    ["F1 is busy: try again.", "F1 is busy: try again."],
    ["cannot write /home/ana/data/2026/x/TimingData.parquet: disk full", "P."],
    [null, "P."],
  ])("%s", (text, want) => expect(reasonSentence(text, "P")).toBe(want));
});
