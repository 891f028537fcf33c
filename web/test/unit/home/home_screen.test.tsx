// The home screen's panels and dialogs as markup: bad documents show what they can and never
// throw, engine names stay text; the relief's shape and projection; the drawn circuit's turns;
// the driver and duel dialogs' cells and marks; the points chart's coordinates.
import { readFileSync } from "node:fs";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { AllDriversDialog, DriverDialog, DuelDialog, HourDialog, PointsChart, TeamDialog } from "../../../src/home/Dialogs";
import { drawnTurns, SeasonView } from "../../../src/home/HomeScreen";
import { projectRelief, reliefShape } from "../../../src/home/Relief";
import { asSeason, chartPoint } from "../../../src/home/season";

const MID = JSON.parse(readFileSync(new URL("../../fake-engine/fixtures/season-2026-mid.json", import.meta.url), "utf8"));
const PRE = JSON.parse(readFileSync(new URL("../../fake-engine/fixtures/season-2025-pre.json", import.meta.url), "utf8"));
const client = { call: () => new Promise<never>(() => {}) };
const view = (doc: unknown) =>
  renderToStaticMarkup(
    <SeasonView season={asSeason(doc)!} client={client} route={{ kind: "home", path: null }} navigate={() => {}} lastSession={null} sessions={[]} recording={null} now={() => Date.parse("2026-07-02T10:00:00Z")} />,
  );

describe("the season view on good and bad documents", () => {
  it("the mid-season and preseason fixtures draw every panel", () => {
    for (const doc of [MID, PRE]) {
      const html = view(doc);
      for (const panel of ['aria-label="Next round"', 'aria-label="Weather"', `aria-label="Season ${doc.year}"`, 'aria-label="Last race"', 'aria-label="Teammates"', "Drivers&#x27; standings", "Constructors&#x27; standings"])
        expect(html, panel).toContain(panel);
    }
    // the preseason form: the 2025 season carrying 2026's first race
    expect(view(PRE)).toContain("Australian GP");
  });

  it.each([
    ["no members at all", {}],
    ["members of the wrong types", { year: "2026", run: "8", rounds: null, teams: [], drivers: {}, constructors: "x", calendar: 7, next: [], last: "x", sheets: {} }],
    ["rows of the wrong types", { ...MID, drivers: [null, 3, { code: 5 }, { code: "VER", points: "lots", form: "x", trail: [null, "2"] }], constructors: [{ team: 1 }, { team: "x", points: NaN }] }],
    ["a calendar round without a date", { ...MID, calendar: [{ round: 1, name: "Nowhere" }, ...MID.calendar.slice(1)] }],
    ["a next round without sessions, coordinates or figures", { ...MID, next: { round: 9, name: "British" } }],
    ["a next round with broken sessions", { ...MID, next: { ...MID.next, sessions: [{ name: "Race" }, { start: "2026-07-05T14:00:00Z" }, null, { name: "Sprint", start: "soon" }] } }],
    ["a last race with broken rows", { ...MID, last: { round: 8, results: [null, { pos: "1" }, { pos: 2, code: 7 }], fastest: 3 } }],
    ["sheets with broken entries", { ...MID, sheets: [{ round: 1, entries: [null, { code: "VER", qt: "x" }, { code: "PER", qt: [null, NaN, "1:20"] }] }] }],
  ])("%s: no throw", (_, doc) => {
    expect(() => view(doc)).not.toThrow();
  });

  it("no sheets leave an empty spare cell for the teammates", () => {
    expect(view({ ...MID, sheets: [] })).toContain('<section class="home-teammates spare" aria-hidden="true"></section>');
  });

  it("names from the engine render as text", () => {
    const evil = "<img src=x onerror=alert(1)>";
    const doc = structuredClone(MID);
    doc.teams.mercedes.name = evil;
    doc.drivers[0].last = evil;
    doc.next.circuit = evil;
    doc.calendar[0].name = evil;
    const html = view(doc);
    expect(html).not.toContain("<img src=x");
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt;");
  });
});

describe("the circuit relief", () => {
  // a square of side 200 m around (1000, 2000), one corner 10 m higher
  const pts = [
    [900, 1900, 500, 0, 0],
    [1100, 1900, 500, 0, 0.25],
    [1100, 2100, 510, 0, 0.5],
    [900, 2100, 500, 0, 0.75],
  ];
  it("centres the points, measures the rise and picks the exaggeration", () => {
    const s = reliefShape(pts);
    expect([...s.xy]).toEqual([-100, -100, 100, -100, 100, 100, -100, 100]);
    expect([...s.z]).toEqual([0, 0, 10, 0]);
    expect(s.rise).toBe(10);
    expect(s.radius).toBeCloseTo(Math.SQRT2 * 100, 9);
    // 0.12 × 2 × 141.4 ÷ 10 = 3.39: the step 3
    expect(s.scale).toBe(3);
  });

  it("turns about the vertical and lifts heights up the screen", () => {
    const s = reliefShape(pts);
    const a = projectRelief(s, 0, 400, 200);
    const b = projectRelief(s, 90, 400, 200);
    // a quarter turn takes each corner to the next one's ground place
    expect(b[0]).toBeCloseTo(a[2]!, 9);
    // the raised corner sits higher (smaller y) than the ground corner at its place after a half turn
    const c = projectRelief(s, 180, 400, 200);
    expect(a[5]!).toBeLessThan(c[1]!);
  });
});

describe("the drawn circuit's turns", () => {
  it.each([
    [[{ turns: "1" }, { turns: "4-5" }, { turns: "3" }], { label: "Turns", value: 5 }],
    [[{ turns: null }, { label: "x" }], { label: "Corners", value: 2 }],
    [[], null],
  ] as const)("%j → %j", (corners, want) => {
    expect(drawnTurns({ corners } as never)).toEqual(want);
  });
});

describe("the dialogs", () => {
  const s = asSeason(MID)!;
  it("the leader's lead over the second, another driver's gap to the lead; won and out chips", () => {
    const lead = renderToStaticMarkup(<DriverDialog season={s} code={s.drivers[0]!.code} onClose={() => {}} />);
    expect(lead).toContain(`<span class="home-dialog-cell-label">Lead</span><b class="dialog-cell-value">+${s.drivers[0]!.points - s.drivers[1]!.points}</b>`);
    const third = renderToStaticMarkup(<DriverDialog season={s} code={s.drivers[2]!.code} onClose={() => {}} />);
    expect(third).toContain(`<span class="home-dialog-cell-label">To the lead</span><b class="dialog-cell-value">−${s.drivers[0]!.points - s.drivers[2]!.points}</b>`);
    const odd = asSeason({ ...MID, drivers: [{ ...MID.drivers[0], form: [1, "DNF", 4, null, 2] }, ...MID.drivers.slice(1)] })!;
    const chips = renderToStaticMarkup(<DriverDialog season={odd} code={odd.drivers[0]!.code} onClose={() => {}} />).match(/<span class="home-chip[^"]*">[^<]*</g);
    expect(chips).toEqual(['<span class="home-chip home-won">P1<', '<span class="home-chip home-chip-out">DNF<', '<span class="home-chip">P4<', '<span class="home-chip">–<', '<span class="home-chip">P2<']);
    expect(renderToStaticMarkup(<DriverDialog season={s} code="NOPE" onClose={() => {}} />)).toBe("");
  });

  it("the duel marks the better result: a number beats a status, a status beats nothing", () => {
    const doc = {
      ...MID,
      drivers: [{ code: "AAA", first: "A", last: "Aa", team: "t", points: 10 }, { code: "BBB", first: "B", last: "Bb", team: "t", points: 5 }],
      calendar: [{ round: 1, name: "Australian" }, { round: 2, name: "Chinese" }],
      sheets: [
        { round: 1, entries: [{ code: "AAA", team: "t", q: 3, qt: [80, 79, 78], r: 5, out: null }, { code: "BBB", team: "t", q: 4, qt: [80, 79.1, null], r: null, out: "DNF" }] },
        { round: 2, entries: [{ code: "AAA", team: "t", q: null, qt: [null, null, null], r: null, out: "DNS" }] },
      ],
    };
    const html = renderToStaticMarkup(<DuelDialog season={asSeason(doc)!} team="t" onClose={() => {}} />);
    const rows = [...html.matchAll(/<tr><td>.*?<\/tr>/g)].map((m) => [...m[0].matchAll(/<td( class="home-better")?>([^<]*)<\/td>/g)].map((x) => (x[1] ? `*${x[2]}` : x[2])));
    expect(rows).toEqual([
      ["*P3", "P4", "*P5", "DNF"],
      ["–", "–", "*DNS", "–"],
    ]);
    // the gap in the last part both set a time: Q2, 79 − 79.1
    expect(html).toContain('<b class="dialog-cell-value">−0.100s</b>');
  });

  it("the points chart puts round i of n at x = 8 + i ÷ (n − 1) × 562 and y = 128 − points ÷ max × 114", () => {
    const html = renderToStaticMarkup(<PointsChart run={3} lines={[{ label: "A", colour: "#fff", trail: [0, 10, 20], lead: true }, { label: "B", colour: "#000", trail: [5, 5, 5] }]} />);
    const pts = (i: number, p: number) => chartPoint(i, p, 3, 20).map((v) => v.toFixed(1)).join(",");
    expect(html).toContain(`points="${pts(0, 0)} ${pts(1, 10)} ${pts(2, 20)}"`);
    expect(pts(2, 20)).toBe("570.0,14.0");
    expect(pts(1, 10)).toBe("289.0,71.0");
    expect([...html.matchAll(/class="tick"[^>]*>R(\d+)</g)].map((m) => m[1])).toEqual(["1", "3"]);
  });

  it("the team dialog's cells and drivers; every driver in two columns", () => {
    const team = renderToStaticMarkup(<TeamDialog season={s} team={s.constructors[1]!.team} onClose={() => {}} />);
    expect(team.match(/<span class="home-dialog-cell-label">[^<]*</g)).toEqual(['<span class="home-dialog-cell-label">Wins<', '<span class="home-dialog-cell-label">Podiums<', '<span class="home-dialog-cell-label">Poles<', '<span class="home-dialog-cell-label">To the lead<']);
    expect(team).toContain(`−${s.constructors[0]!.points - s.constructors[1]!.points}<`);
    const all = renderToStaticMarkup(<AllDriversDialog season={s} onOpen={() => {}} onClose={() => {}} />);
    expect(all.match(/<ol>/g)).toHaveLength(2);
    expect(all.match(/<li>/g)).toHaveLength(s.drivers.length);
    expect(all).toContain(`${s.drivers.length} drivers`);
  });

  it("the hour dialog: two hours before to one after the session, its own hours shaded; gaps read –", () => {
    const H = 3_600_000;
    const start = Date.parse("2026-07-03T11:00:00Z");
    const hour = (k: number, over = {}) => ({ t: start + k * H, temp: 20, humidity: 50, wind: 10, gusts: 20, dir: 0, rain: 10, mm: 0, code: 1, ...over });
    const forecast = { now: null, hours: [-4, -3, -2, -1, 0, 1, 2, 3].map((k) => hour(k, k === 1 ? { temp: null, mm: null, code: null } : {})) };
    const html = renderToStaticMarkup(
      <HourDialog session={{ name: "Practice 1", start }} forecast={forecast} unit="c" circuit="Silverstone Circuit" locality="Silverstone"
        dayTime={(ms) => new Date(ms).toISOString().slice(11, 16)} timeText={(ms) => new Date(ms).toISOString().slice(11, 16)} dayAt={() => true} onClose={() => {}} />,
    );
    const rows = [...html.matchAll(/<tr( class="home-shaded")?><td>(\d\d:\d\d)<\/td>/g)].map((m) => (m[1] ? `*${m[2]}` : m[2]));
    // a 60-minute session on the hour: its forecast is the hour that starts with it
    expect(rows).toEqual(["09:00", "10:00", "*11:00", "12:00", "13:00"]);
    expect(html).toContain('aria-label="Practice 1 weather"');
    expect(html).toContain("Forecast Open-Meteo, ECMWF, GFS and national models blended · the session&#x27;s hours shaded · °C, km/h · your time");
    expect(html).toMatch(/<td>12:00<\/td><td><\/td><td><\/td><td>–<\/td>/);
  });
});
