// Writes the season documents the home screen is tested on, in the engine's season-document shape:
//   fixtures/season-2026-mid.json  the 2026 calendar and sessions from the real schedule, round 2's
//                                  real race results, the other rounds up to the run synthesised;
//   fixtures/season-2025-pre.json  the preseason form: the 2025 season on its real results (rounds
//                                  1, 4, 12, 16 and the round-6 sprint), the rest synthesised,
//                                  carrying 2026's first race as its next.
// The data holds no standings or qualifying tables: standings are computed from the results, and
// every qualifying sheet is synthesised. What is synthesised is listed in the document's own
// "synthesised" member (the front end reads no such member). Deterministic: a seeded generator.
//   node web/test/fake-engine/make-season.mjs [DATA]   (DATA defaults to ../shared/data)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const data = process.argv[2] ?? join(here, "..", "..", "..", "..", "shared", "data");
const f1 = join(data, "fastf1-test-data");
const readJson = (p) => JSON.parse(readFileSync(join(f1, p), "utf8"));
const races = (p) => readJson(p).MRData.RaceTable.Races;

// Circuits by the schedule's location: the results API's id and name, and the place. The data's
// results carry these only for the rounds they hold.
const CIRCUITS = {
  Melbourne: ["albert_park", "Albert Park Grand Prix Circuit", -37.8497, 144.968],
  Shanghai: ["shanghai", "Shanghai International Circuit", 31.3389, 121.22],
  Suzuka: ["suzuka", "Suzuka Circuit", 34.8431, 136.541],
  Sakhir: ["bahrain", "Bahrain International Circuit", 26.0325, 50.5106],
  Bahrain: ["bahrain", "Bahrain International Circuit", 26.0325, 50.5106],
  "Kuala Lumpur": ["sepang", "Sepang International Circuit", 2.76083, 101.738],
  Jeddah: ["jeddah", "Jeddah Corniche Circuit", 21.6319, 39.1044],
  "Miami Gardens": ["miami", "Miami International Autodrome", 25.9581, -80.2389],
  Imola: ["imola", "Autodromo Enzo e Dino Ferrari", 44.3439, 11.7167],
  Monaco: ["monaco", "Circuit de Monaco", 43.7347, 7.42056],
  "Monte Carlo": ["monaco", "Circuit de Monaco", 43.7347, 7.42056],
  Barcelona: ["catalunya", "Circuit de Barcelona-Catalunya", 41.57, 2.26111],
  Madrid: ["madring", "Madring", 40.4653, -3.6167],
  "Montréal": ["villeneuve", "Circuit Gilles Villeneuve", 45.5, -73.5228],
  Spielberg: ["red_bull_ring", "Red Bull Ring", 47.2197, 14.7647],
  Silverstone: ["silverstone", "Silverstone Circuit", 52.0786, -1.01694],
  "Spa-Francorchamps": ["spa", "Circuit de Spa-Francorchamps", 50.4372, 5.97139],
  Budapest: ["hungaroring", "Hungaroring", 47.5789, 19.2486],
  Zandvoort: ["zandvoort", "Circuit Park Zandvoort", 52.3888, 4.54092],
  Monza: ["monza", "Autodromo Nazionale di Monza", 45.6156, 9.28111],
  Baku: ["baku", "Baku City Circuit", 40.3725, 49.8533],
  "Marina Bay": ["marina_bay", "Marina Bay Street Circuit", 1.2914, 103.864],
  Austin: ["americas", "Circuit of the Americas", 30.1328, -97.6411],
  "Mexico City": ["rodriguez", "Autódromo Hermanos Rodríguez", 19.4042, -99.0907],
  "São Paulo": ["interlagos", "Autódromo José Carlos Pace", -23.7036, -46.6997],
  "Las Vegas": ["vegas", "Las Vegas Strip Street Circuit", 36.1147, -115.173],
  Lusail: ["losail", "Losail International Circuit", 25.49, 51.4542],
  "Yas Island": ["yas_marina", "Yas Marina Circuit", 24.4672, 54.6031],
  "Yas Marina": ["yas_marina", "Yas Marina Circuit", 24.4672, 54.6031],
};
// The next races' official figures (length, laps, distance, turns, and the circuit's key).
const FIGURES = {
  silverstone: { length_km: 5.891, laps: 52, distance_km: 306.198, turns: 18, circuit_key: 2 },
  albert_park: { length_km: 5.278, laps: 58, distance_km: 306.124, turns: 14, circuit_key: 10 },
};
const COLOURS = {
  mclaren: "#FF8000", mercedes: "#27F4D2", red_bull: "#3671C6", ferrari: "#E8002D", williams: "#64C4FF", rb: "#6692FF",
  aston_martin: "#229971", haas: "#B6BABD", sauber: "#52E252", audi: "#F50537", alpine: "#0093CC", cadillac: "#C0C0C0",
};
const RACE_POINTS = [25, 18, 15, 12, 10, 8, 6, 4, 2, 1];
const SPRINT_POINTS = [8, 7, 6, 5, 4, 3, 2, 1];

// mulberry32: the same documents every run.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function schedule(year) {
  let d = readJson(`f1schedule/schedule_${year}.json`);
  if (typeof d === "string") d = JSON.parse(d);
  const out = [];
  for (const i of Object.keys(d.event_name)) {
    if (d.event_format[i] === "testing") continue;
    const off = d.gmt_offset[i]; // "+11:00"
    const offMs = (off[0] === "-" ? -1 : 1) * (Number(off.slice(1, 3)) * 60 + Number(off.slice(4, 6))) * 60_000;
    const utc = (local) => new Date(Date.parse(local + "Z") - offMs).toISOString().replace(".000Z", "Z");
    const sessions = [];
    for (let n = 1; n <= 5; n++) {
      const name = d[`session${n}`][i];
      const at = d[`session${n}_date`][i];
      if (name && at) sessions.push({ name: name === "Sprint Shootout" ? "Sprint Qualifying" : name, start: utc(at.slice(0, 19)) });
    }
    sessions.sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : a.name < b.name ? -1 : 1));
    const race = sessions.find((s) => s.name === "Race");
    const [circuitId, circuitName, lat, lon] = CIRCUITS[d.location[i]] ?? ["", "", null, null];
    out.push({
      round: d.round_number[i], name: d.event_name[i].split(" Grand Prix")[0], circuit: circuitName, circuit_id: circuitId,
      locality: d.location[i], country: d.country[i], date: race ? race.start.slice(0, 10) : null, sprint: d.event_format[i].startsWith("sprint"),
      sessions, lat, lon,
    });
  }
  return out;
}

const code = (drv) => drv.code;
const label = (pt) => ({ R: "DNF", W: "DNS", D: "DSQ", E: "DSQ", N: "NC", F: "DNQ" })[pt] ?? null;
const int = (t) => (typeof t === "string" && /^[+-]?\d+$/.test(t) ? Number(t) : null);
const lapSeconds = (t) => {
  if (typeof t !== "string") return null;
  const i = t.indexOf(":");
  const m = i < 0 ? 0 : Number(t.slice(0, i));
  const s = Number(i < 0 ? t : t.slice(i + 1));
  return Number.isFinite(m) && Number.isFinite(s) && t !== "" ? Math.round((m * 60 + s) * 1000) / 1000 : null;
};
const fmtLap = (s) => `${Math.floor(s / 60)}:${(s % 60).toFixed(3).padStart(6, "0")}`;

// A synthesised race of the given grid (rows with Driver and Constructor): order by strength and
// chance, a retirement or two, the usual points.
function synthRace(entrants, strength, rand, sprint) {
  const scored = entrants.map((e) => ({ e, v: strength(e) + rand() * 6 }));
  scored.sort((a, b) => b.v - a.v);
  const outs = new Set();
  const nOut = sprint ? Math.floor(rand() * 2) : 1 + Math.floor(rand() * 3);
  while (outs.size < nOut) outs.add(4 + Math.floor(rand() * (scored.length - 4)));
  const finishers = scored.filter((_, i) => !outs.has(i));
  const retired = scored.filter((_, i) => outs.has(i));
  const grid = [...scored].sort(() => rand() - 0.5).map((x) => x.e);
  const rows = [...finishers, ...retired].map((x, i) => {
    const out = i >= finishers.length;
    const pts = sprint ? SPRINT_POINTS : RACE_POINTS;
    return {
      position: String(i + 1), positionText: out ? "R" : String(i + 1), points: String(out ? 0 : (pts[i] ?? 0)),
      Driver: x.e.Driver, Constructor: x.e.Constructor, grid: String(Math.max(1, grid.indexOf(x.e) + 1)),
      status: out ? "Retired" : "Finished", ...(i === 0 ? { Time: { time: "1:32:10.412" } } : !out ? { Time: { time: `+${(i * 2.7 + rand() * 2).toFixed(3)}` } } : {}),
    };
  });
  const fast = Math.floor(rand() * Math.min(5, finishers.length));
  rows[fast].FastestLap = { rank: "1", Time: { time: fmtLap(80 + rand() * 5) } };
  return rows;
}

// A synthesised qualifying of the round's entrants: Q1 for all, Q2 for the 15 fastest, Q3 for 10.
function synthQuali(entrants, strength, rand) {
  const base = 78 + rand() * 10;
  const t = entrants.map((e) => ({ e, q1: base + (10 - strength(e)) * 0.08 + rand() * 0.6 }));
  t.sort((a, b) => a.q1 - b.q1);
  const rows = t.map((x, i) => ({ position: String(i + 1), Driver: x.e.Driver, Constructor: x.e.Constructor, Q1: fmtLap(x.q1), q: x.q1 }));
  for (const r of rows.slice(0, 15)) r.q2 = r.q - 0.35 + rand() * 0.25;
  rows.slice(0, 15).sort((a, b) => a.q2 - b.q2).forEach((r) => (r.Q2 = fmtLap(r.q2)));
  for (const r of rows.slice(0, 10)) r.q3 = r.q2 - 0.3 + rand() * 0.25;
  const q3 = rows.slice(0, 10).sort((a, b) => a.q3 - b.q3);
  q3.forEach((r) => (r.Q3 = fmtLap(r.q3)));
  const order = [...q3, ...rows.slice(10, 15).sort((a, b) => a.q2 - b.q2), ...rows.slice(15)];
  return order.map((r, i) => ({ position: String(i + 1), Driver: r.Driver, Constructor: r.Constructor, Q1: r.Q1, ...(r.Q2 ? { Q2: r.Q2 } : {}), ...(r.Q3 ? { Q3: r.Q3 } : {}) }));
}

// The document from the rounds' tables, as the engine builds it; standings from the points.
function build(year, cal, run, results, sprints, qualis, next) {
  const pointsBy = new Map(); // round -> code -> points
  const teamPointsBy = new Map();
  const add = (m, r, k, p) => {
    if (!m.has(r)) m.set(r, new Map());
    m.get(r).set(k, (m.get(r).get(k) ?? 0) + p);
  };
  for (const [r, rows] of [...results, ...sprints]) for (const x of rows) {
    add(pointsBy, r, code(x.Driver), Number(x.points) || 0);
    add(teamPointsBy, r, x.Constructor.constructorId, Number(x.points) || 0);
  }
  const people = new Map();
  const teamsSeen = new Map();
  for (let r = 1; r <= run; r++) for (const x of results.get(r) ?? []) {
    people.set(code(x.Driver), { drv: x.Driver, team: x.Constructor.constructorId });
    teamsSeen.set(x.Constructor.constructorId, x.Constructor.name);
  }
  const total = (m, k) => [...m.values()].reduce((a, x) => a + (x.get(k) ?? 0), 0);
  const winsOf = (pred) => [...Array(run).keys()].filter((i) => (results.get(i + 1) ?? []).some((x) => x.positionText === "1" && pred(x))).length;
  const trail = (m, k) => {
    let s = 0;
    return [...Array(run).keys()].map((i) => (s += m.get(i + 1)?.get(k) ?? 0));
  };
  const rowOf = (r, c) => (results.get(r) ?? []).find((x) => code(x.Driver) === c);
  const drivers = [...people].map(([c, p]) => ({
    code: c, first: p.drv.givenName, last: p.drv.familyName, number: p.drv.permanentNumber ?? null, nationality: p.drv.nationality ?? "",
    team: p.team, points: total(pointsBy, c), wins: winsOf((x) => code(x.Driver) === c),
    podiums: [...Array(run).keys()].filter((i) => { const x = rowOf(i + 1, c); return x && int(x.positionText) !== null && int(x.position) <= 3; }).length,
    poles: [...Array(run).keys()].filter((i) => rowOf(i + 1, c)?.grid === "1").length,
    form: [...Array(run).keys()].slice(Math.max(0, run - 5)).map((i) => { const x = rowOf(i + 1, c); return x ? (label(x.positionText) ?? int(x.position)) : null; }),
    trail: trail(pointsBy, c),
  }));
  drivers.sort((a, b) => b.points - a.points || b.wins - a.wins || (a.code < b.code ? -1 : 1));
  const constructors = [...teamsSeen.keys()].map((t) => ({ team: t, points: total(teamPointsBy, t), wins: winsOf((x) => x.Constructor.constructorId === t), trail: trail(teamPointsBy, t) }));
  constructors.sort((a, b) => b.points - a.points || b.wins - a.wins || (a.team < b.team ? -1 : 1));
  const teams = {};
  for (const c of constructors) teams[c.team] = { name: teamsSeen.get(c.team).replace(/( F1 Team)+$/, ""), colour: COLOURS[c.team] ?? null };
  const calendar = cal.map((r) => {
    const rows = r.round <= run ? (results.get(r.round) ?? []) : [];
    const at = (p) => rows.find((x) => int(x.position) === p && int(x.positionText) !== null);
    const { lat, lon, ...entry } = r;
    return { ...entry, winner: at(1) ? code(at(1).Driver) : null, pole: rows.find((x) => x.grid === "1") ? code(rows.find((x) => x.grid === "1").Driver) : null, podium: [1, 2, 3].map(at).filter(Boolean).map((x) => code(x.Driver)) };
  });
  const lastRows = results.get(run) ?? [];
  const last = run > 0 ? {
    round: run,
    results: lastRows.filter((x) => int(x.position) <= 10 && int(x.positionText) !== null).map((x) => ({
      pos: int(x.position), code: code(x.Driver), team: x.Constructor.constructorId, grid: int(x.grid), gap: x.Time?.time ?? x.status ?? "", points: Number(x.points) || 0,
    })),
    fastest: (() => { const f = lastRows.find((x) => x.FastestLap?.rank === "1"); return f ? { code: code(f.Driver), time: f.FastestLap.Time?.time ?? null } : null; })(),
  } : null;
  const sheets = [...Array(run).keys()].map((i) => {
    const r = i + 1;
    const q = qualis.get(r) ?? [];
    const rr = results.get(r) ?? [];
    const codes = [...new Set([...q.map((x) => code(x.Driver)), ...rr.map((x) => code(x.Driver))])];
    return {
      round: r,
      entries: codes.map((c) => {
        const qx = q.find((x) => code(x.Driver) === c);
        const rx = rr.find((x) => code(x.Driver) === c);
        return { code: c, team: (rx ?? qx).Constructor.constructorId, q: qx ? int(qx.position) : null, qt: ["Q1", "Q2", "Q3"].map((k) => lapSeconds(qx?.[k])), r: rx ? int(rx.position) : null, out: rx ? label(rx.positionText) : null };
      }),
    };
  });
  return { year, run, rounds: cal.length, teams, drivers, constructors, calendar, next, last, sheets };
}

function nextOf(r, lastWinner, record) {
  const { lat, lon, ...entry } = r;
  return {
    ...entry, winner: null, pole: null, podium: [], ...(lat !== null ? { lat, lon } : {}), ...(FIGURES[r.circuit_id] ?? {}),
    ...(lastWinner ? { last_winner: lastWinner } : {}), ...(record ? { record } : {}),
  };
}

// A season's tables: the real rounds as they are, the others synthesised on the nearest real
// round's entry list, strengths from the real finishing orders.
function season(year, seed, realRaces, realSprints, run, cal) {
  const rand = rng(seed);
  const results = new Map(realRaces);
  const sprints = new Map(realSprints);
  const qualis = new Map();
  const strengthOf = new Map();
  for (const rows of realRaces.values()) rows.forEach((x, i) => strengthOf.set(code(x.Driver), (strengthOf.get(code(x.Driver)) ?? 0) + (rows.length - i) / realRaces.size / 2));
  const strength = (e) => strengthOf.get(code(e.Driver)) ?? 3;
  const realRounds = [...realRaces.keys()].sort((a, b) => a - b);
  const synth = { races: [], sprints: [], qualifying: [] };
  for (let r = 1; r <= run; r++) {
    const near = realRounds.filter((x) => x <= r).pop() ?? realRounds[0];
    const entrants = realRaces.get(near).map((x) => ({ Driver: x.Driver, Constructor: x.Constructor }));
    qualis.set(r, synthQuali(entrants, strength, rand));
    synth.qualifying.push(r);
    if (!results.has(r)) {
      results.set(r, synthRace(entrants, strength, rand, false));
      synth.races.push(r);
    }
    if (cal.find((c) => c.round === r)?.sprint && !sprints.has(r)) {
      sprints.set(r, synthRace(entrants, strength, rand, true));
      synth.sprints.push(r);
    }
  }
  return { results, sprints, qualis, synth };
}

const one = (p) => races(p)[0];
const rowsOf = (race) => race.Results ?? race.SprintResults;

// Mid-season 2026: eight rounds run, the British Grand Prix (a sprint weekend) next.
{
  const cal = schedule(2026);
  const real = new Map([[2, rowsOf(one("jolpica/ergast/f1/2026/2/results.json"))]]);
  const run = 8;
  const t = season(2026, 2026, real, new Map(), run, cal);
  const nextRound = cal.find((r) => r.round === run + 1);
  const next = nextOf(nextRound, { year: 2025, team: "mclaren", code: "NOR", first: "Lando", last: "Norris" }, { time: "1:27.097", code: "VER", first: "Max", last: "Verstappen", year: 2020 });
  const doc = build(2026, cal, run, t.results, t.sprints, t.qualis, next);
  doc.synthesised = { note: "standings computed from the results; every qualifying sheet synthesised", races: t.synth.races, sprints: t.synth.sprints, qualifying: t.synth.qualifying };
  writeFileSync(join(here, "fixtures", "season-2026-mid.json"), JSON.stringify(doc) + "\n");
}

// Preseason: the 2025 season complete, carrying 2026's first race.
{
  const cal = schedule(2025);
  const real = new Map([1, 4, 12, 16].map((r) => [r, rowsOf(one(`jolpica/ergast/f1/2025/${r}/results.json`))]));
  const sprint = new Map([[6, rowsOf(one("jolpica/ergast/f1/2025/6/sprint.json"))]]);
  const t = season(2025, 2025, real, sprint, cal.length, cal);
  const r1 = schedule(2026).find((r) => r.round === 1);
  const next = nextOf(r1, { year: 2025, team: "mclaren", code: "NOR", first: "Lando", last: "Norris" }, { time: "1:19.813", code: "LEC", first: "Charles", last: "Leclerc", year: 2024 });
  const doc = build(2025, cal, cal.length, t.results, t.sprints, t.qualis, next);
  doc.synthesised = { note: "standings computed from the results; every qualifying sheet synthesised", races: t.synth.races, sprints: t.synth.sprints, qualifying: t.synth.qualifying };
  writeFileSync(join(here, "fixtures", "season-2025-pre.json"), JSON.stringify(doc) + "\n");
}
console.error("make-season: fixtures/season-2026-mid.json, fixtures/season-2025-pre.json");
