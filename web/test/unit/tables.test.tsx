// The circuit lookups' rules against a small table shaped like the built-in one, the built-in
// tables' own shape, and the sample race: loaded once, and consistent in itself.
import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { circuitCatalogue, type CircuitCatalogue } from "../../data/circuits";
import { pitLanes, type PitLanes } from "../../data/pitLanes";
import { pitLoss } from "../../data/pitLoss";
import { teamLogos } from "../../data/teamLogos";
import { WEATHER_ICON_NAMES, weatherIcons } from "../../data/weatherIcons";
import { circuitMarksOf, marshalSectorSpan, meetingName, pitLaneOf, pitLossOf, raceMarksOf, teamLogo, weatherIcon } from "../../src/tables/lookups";
import { settleAnimation, uniqueIds, WeatherIconView } from "../../src/tables/weatherIconView";

const lane = (x: number, n = 4) => ({ points: Array.from({ length: n }, (_, i) => [x, i * 4, 0] as [number, number, number]), passes: 6 });
const LANES: PitLanes = {
  events: {
    "2026-05-24_Monaco_Grand_Prix": lane(1),
    "2026-10-04_Bahrain_Grand_Prix": lane(2),
    "2025-04-13_Bahrain_Grand_Prix": lane(3),
    "2024-03-02_Short_Grand_Prix": lane(4, 3),
  },
  meetings: { Monaco_Grand_Prix: lane(1), Bahrain_Grand_Prix: lane(2), Short_Grand_Prix: lane(4, 3) },
};
const marks = { multiviewer: null, outline: "2025/x/y", marshal: [0.01, 0.5], turns: [{ n: "1", at: 0.1 }] };
const CATALOGUE: CircuitCatalogue = {
  about: "",
  events: {
    "2026-03-08_Australian_Grand_Prix": { ...circuitCatalogue.events["2026-03-08_Australian_Grand_Prix"], marshal: [0.99696, 0.05, 0.4] },
  },
  markers: { Abu_Dhabi_Grand_Prix: marks },
};

describe("circuit lookups", () => {
  it.each([
    ["2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race", true, true],
    ["2025/2025-03-16_Australian_Grand_Prix/2025-03-16_Race", false, false],
    ["2025/2025-12-07_Abu_Dhabi_Grand_Prix/2025-12-07_Race", false, true],
    ["nonsense", false, false],
  ])("%s: race marks %s, turn labels %s", (path, race, turns) => {
    expect(raceMarksOf(path, CATALOGUE) !== null).toBe(race);
    expect(circuitMarksOf(path, CATALOGUE) !== null).toBe(turns);
  });
  it("Abu Dhabi's markers give turns and marshal sectors, no zones", () => {
    const m = circuitMarksOf("2025/2025-12-07_Abu_Dhabi_Grand_Prix/2025-12-07_Race", CATALOGUE)!;
    expect(m.turns).toEqual(marks.turns);
    expect("zones" in m).toBe(false);
  });
  it.each([
    ["2025/2025-05-25_Monaco_Grand_Prix/2025-05-25_Race", 1],
    ["2026/2026-10-04_Bahrain_Grand_Prix/2026-10-04_Race", 2],
    ["2025/2025-04-13_Bahrain_Grand_Prix/2025-04-13_Race", 3],
    ["2024/2024-03-02_Bahrain_Grand_Prix/2024-03-02_Race", 2],
    ["2024/2024-03-02_Short_Grand_Prix/2024-03-02_Race", null],
    ["2024/2024-03-02_Nowhere_Grand_Prix/2024-03-02_Race", null],
    [undefined, null],
  ])("pit lane of %s", (path, x) => {
    const got = pitLaneOf(path, LANES);
    expect(got ? got.points[0][0] : null).toBe(x);
  });
  it("marshal sectors wrap across the line", () => {
    const rec = CATALOGUE.events["2026-03-08_Australian_Grand_Prix"];
    expect(marshalSectorSpan(rec, 1)).toEqual([0.99696, 0.05]);
    expect(marshalSectorSpan(rec, 3)).toEqual([0.4, 0.99696]);
    for (const k of [0, 4, 1.5]) expect(marshalSectorSpan(rec, k)).toBeNull();
    expect(marshalSectorSpan({ marshal: [] }, 1)).toBeNull();
    expect(marshalSectorSpan(null, 1)).toBeNull();
  });
  it.each(["Emilia_Romagna", "Mexico_City", "São_Paulo", "Las_Vegas", "Qatar", "Abu_Dhabi", "United_States"])(
    "%s has no pit-loss entry: 23.99 s",
    (name) => expect(pitLossOf(`2025/2025-10-26_${name}_Grand_Prix/2025-10-26_Race`)).toBe(23.99),
  );
  it("listed circuits give their own pit loss", () => {
    expect(pitLossOf("2025/2025-11-30_Monaco_Grand_Prix/2025-11-30_Race")).toBe(21.91);
    expect(pitLossOf("2025/2025-05-01_Spanish_Grand_Prix/x")).toBe(26.76);
    expect(pitLossOf("2025/2025-05-01_Barcelona_Grand_Prix/x")).toBe(24.4);
    expect(pitLossOf(42)).toBe(23.99);
  });
  it("the meeting name drops the date", () => expect(meetingName("2026/2026-03-08_Australian_Grand_Prix/x")).toBe("Australian_Grand_Prix"));
  it("inherited names are not records", () => {
    expect(pitLaneOf("2025/2025-01-01_constructor/x", LANES)).toBeNull();
    expect(pitLossOf("2025/2025-01-01_constructor_Grand_Prix/x")).toBe(23.99);
    expect(teamLogo("toString")).toBeNull();
    expect(weatherIcon("../../x")).toBe("");
  });
});

describe("built-in tables", () => {
  it("Australia 2026 holds what its record gives", () => {
    const r = raceMarksOf("2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race")!;
    expect(r.sectors).toEqual([0.33213, 0.59985]);
    expect(r.overtake).toMatchObject({ detect: 0.8813, activate: 0.89246 });
    expect(r.zones.map((z) => [z.zone, z.from, z.to, z.low])).toEqual([
      ["A1", 0.91143, 0.03172, 0.92091], ["A2", 0.0917, 0.16825, 0.09644], ["A3", 0.2889, 0.32842, 0.29648],
      ["A4", 0.40821, 0.50457, null], ["A5", 0.65783, 0.74973, null],
    ]);
    expect(r.marshal).toEqual([]);
    expect(r.turns).toEqual([{ n: "1", at: 0.06597 }, { n: "14", at: 0.90789 }]);
  });
  it("the Mexico City pit lane is traced about 4 m apart in metres with one decimal", () => {
    const a = pitLaneOf("2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-26_Race")!;
    const b = pitLaneOf("2026/2026-11-01_Mexico_City_Grand_Prix/2026-10-31_Qualifying")!;
    expect(b).toEqual(a);
    expect(a.points.length).toBeGreaterThan(80);
    const steps = a.points.slice(1).map((p, i) => Math.hypot(p[0] - a.points[i][0], p[1] - a.points[i][1]));
    expect(steps.filter((s) => s >= 3.4 && s <= 4.1).length / steps.length).toBeGreaterThan(0.97);
    for (const p of a.points) for (const v of p) expect(Math.round(v * 10) / 10).toBe(v);
    expect(Object.keys(pitLanes.events)).toEqual(["2025-10-26_Mexico_City_Grand_Prix"]);
  });
  it("pit loss is the full table", () => expect(Object.keys(pitLoss.circuits).length).toBe(17));
  it("eleven logos and sixteen icons, each one SVG of its box in the current colour", () => {
    expect(Object.keys(teamLogos).sort()).toEqual(["alpine", "aston_martin", "audi", "cadillac", "ferrari", "haas", "mclaren", "mercedes", "rb", "red_bull", "williams"]);
    for (const s of Object.values(teamLogos)) expect(s).toMatch(/^<svg [^>]*viewBox="0 0 96 96"[^>]*currentColor/);
    expect(WEATHER_ICON_NAMES.length).toBe(16);
    for (const n of ["mostly-clear-day", "mostly-clear-night", "thunderstorms-rain", "clear-day", "fog-night", "sleet"]) {
      const s = weatherIcon(n);
      expect(s).toMatch(/^<svg [^>]*viewBox="0 0 128 128"/);
      expect(s).toMatch(/<animate/);
      expect(s).not.toMatch(/#[0-9a-f]{3,6}\b/i);
    }
    expect(Object.keys(weatherIcons).every((k) => k.startsWith("./media/meteocons/") && k.endsWith(".svg"))).toBe(true);
  });
});

describe("WeatherIconView", () => {
  const nameOf = (code: number) => (code === 0 ? "clear-day" : code === 95 ? "thunderstorms-rain" : "no-such-icon");
  it("ids and url( ) references are unique per drawing", () => {
    const html = renderToStaticMarkup(<><WeatherIconView code={95} size={24} nameOf={nameOf} /><WeatherIconView code={95} size={24} nameOf={nameOf} /></>);
    const ids = [...html.matchAll(/\bid="([^"]+)"/g)].map((m) => m[1]);
    expect(ids.length).toBe(4);
    expect(new Set(ids).size).toBe(4);
    for (const m of html.matchAll(/url\(#([^)]+)\)/g)) expect(ids).toContain(m[1]);
  });
  it("the instance part keeps letters and digits only", () => {
    expect(uniqueIds(`<g id="a" clip-path="url(#a)"/>`, ":r1:")).toBe(`<g id="a-r1" clip-path="url(#a-r1)"/>`);
  });
  it("a label makes it an image; without one it is hidden; an unknown name draws nothing", () => {
    const labelled = renderToStaticMarkup(<WeatherIconView code={0} size={32} label="Clear" nameOf={nameOf} />);
    expect(labelled).toMatch(/class="h-meteo"[^>]*role="img"[^>]*aria-label="Clear"/);
    expect(labelled).toMatch(/width:32px;height:32px/);
    expect(renderToStaticMarkup(<WeatherIconView code={0} size={32} nameOf={nameOf} />)).toMatch(/aria-hidden="true"/);
    expect(renderToStaticMarkup(<WeatherIconView code={3} size={32} nameOf={nameOf} />)).not.toMatch(/<svg/);
  });
  it.each([
    [true, false, "run"],
    [true, true, "still"],
    [false, false, "still"],
  ])("live %s, reduced motion %s: %s", (live, reduced, want) => {
    const calls: string[] = [];
    settleAnimation({ pauseAnimations: () => calls.push("pause"), unpauseAnimations: () => calls.push("run"), setCurrentTime: (s) => calls.push("at " + s) }, live, reduced);
    expect(calls).toEqual(want === "run" ? ["run"] : ["pause", "at 0.6"]);
  });
});

describe("the sample race", () => {
  it("is loaded once for every caller, its failure included", async () => {
    const { sharedLoad } = await import("../../src/tables/sample");
    let calls = 0;
    const ok = sharedLoad(async () => ({ n: ++calls }));
    const [a, b] = await Promise.all([ok(), ok()]);
    expect(a).toBe(b);
    expect(await ok()).toBe(a);
    let failed = 0;
    const bad = sharedLoad(() => Promise.reject(new Error("offline " + ++failed)));
    const errs = await Promise.all([bad(), bad(), bad()].map((p) => p.catch((e: Error) => e)));
    expect(errs.map((e) => (e as Error).message)).toEqual(["offline 1", "offline 1", "offline 1"]);
    expect(errs[0]).toBe(errs[1]);
    expect([calls, failed]).toEqual([1, 1]);
  });

  it("holds the race's drivers, with laps, stints, positions, gaps and tables that agree", async () => {
    const { loadSampleRace } = await import("../../src/tables/sample");
    const race = await loadSampleRace();
    expect(race.kind).toBe("race");
    expect(race.source).toBe("2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-26_Race");
    expect(race.drivers).toHaveLength(20);
    for (const d of race.drivers) expect(d.colour).toMatch(/^#[0-9A-F]{6}$/);
    const fields = ["path", "run", "driver", "lap", "t_end", "t_start", "lap_time", "s1", "s2", "s3", "pit_in", "pit_out", "personal_best", "overall_best", "speed_i1", "speed_i2", "speed_fl", "speed_st", "position", "pit_stops", "gap_leader_s", "gap_leader_laps", "interval_s", "interval_laps", "compound", "tyre_new", "tla", "team", "part"];
    for (const l of race.laps) expect(Object.keys(l).sort()).toEqual([...fields].sort());
    // each driver's laps run 1, 2, ... back to back, and their stints are the stint table's
    const stints = race.metrics.stint.rows;
    for (const d of race.drivers) {
      const laps = race.laps.filter((l) => l.driver === d.driver).sort((a, b) => (a.lap as number) - (b.lap as number));
      laps.forEach((l, i) => {
        expect(l.lap).toBe(i + 1);
        if (i > 0) expect(l.t_start).toBe(laps[i - 1].t_end);
        if (l.lap_time !== null) expect(((l.t_end as number) - (l.t_start as number)) / 1000).toBeCloseTo(l.lap_time as number, 2);
      });
      const own = stints.filter((s) => s.driver === d.driver);
      expect(own.reduce((n, s) => n + (s.laps as number), 0)).toBe(laps.length);
      for (const s of own) {
        const inStint = laps.filter((l) => (l.lap as number) >= (s.lap_start as number) && (l.lap as number) <= (s.lap_end as number));
        expect(new Set(inStint.map((l) => l.compound))).toEqual(new Set([s.compound]));
        if ((s.stint as number) > 1) expect(inStint[0].pit_out).toBe(true);
      }
    }
    // the classification: the timing screen's order is the driver table's, laps done then time
    const lines = race.timing.lines;
    expect(lines).toHaveLength(20);
    expect(lines.map((l) => l.driver)).toEqual(race.metrics.driver.rows.map((r) => r.driver));
    expect(lines.map((l) => l.line)).toEqual(lines.map((_, i) => i + 1));
    expect(race.track.laps).toHaveLength(71);
    expect(race.track.points.length).toBeGreaterThan(200);
    // positions: 20 messages, 81 samples in order, each car at a point near the track
    expect(race.positions).toHaveLength(20);
    const samples = race.positions.flatMap((p) => p.samples);
    expect(samples).toHaveLength(81);
    const times = samples.map((s) => Date.parse(s[0]));
    expect(times.every((t, i) => i === 0 || t > times[i - 1])).toBe(true);
    const pts = race.track.points;
    const offTrack = (x: number, y: number) => {
      let best = Infinity;
      for (let i = 1; i < pts.length; i++) {
        const [ax, ay] = pts[i - 1];
        const dx = pts[i][0] - ax;
        const dy = pts[i][1] - ay;
        const f = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy || 1)));
        best = Math.min(best, Math.hypot(ax + f * dx - x, ay + f * dy - y));
      }
      return best;
    };
    for (const [, cars] of samples) {
      expect(Object.keys(cars).length).toBeGreaterThan(10);
      for (const [x, y] of Object.values(cars)) expect(offTrack(x, y)).toBeLessThan(1);
    }
    // every metric row has exactly its table's columns
    for (const t of Object.values(race.metrics)) {
      expect(t.schema_version).toBe("2.5");
      for (const r of t.rows) expect(Object.keys(r)).toEqual(t.columns);
    }
  });
});
