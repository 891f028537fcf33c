// Builds the sample race that card previews are drawn from, around the real 2025 Mexico City
// Grand Prix race recording (which has no TimingData, CarData or Position). Writes
// web/data/sampleRace.json.
//   node web/scripts/data/sample-race.mjs [DATA]   (DATA defaults to ../shared/data)
//
// Real, from the recording: the 20 drivers (DriverList), their stints with compounds, new or
// used tyres, laps and each stint's best lap time (TimingAppData), race control messages, the
// weather, the track status, the 71 laps and the leader's lap ends (LapCount), the start and the
// finish (SessionStatus), and the feed's UTC clock (Heartbeat). The track is the reference lap
// of web/test/fixtures/track-mexico-2025-q.json (the 2025 Mexico City Qualifying).
//
// Synthetic, from a seeded generator (the same output on every run): every lap's time and
// sectors (each stint's fastest lap is the stint's real best, slow laps follow the leader's real
// slow laps, pit laps lose the time of a stop), the speed traps, and from those the lap ends,
// positions, gaps, intervals and pit stops; the timing screen at the finish; the driver, lap and
// stint metric tables; and the 81 position samples, cars placed along the track by their lap
// progress.
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const data = process.argv[2] ?? join(repo, "..", "shared", "data");
const PATH = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-26_Race";
const session = join(data, "pitwall-aidanfogarty/static", PATH);
const track = JSON.parse(readFileSync(join(repo, "web", "test", "fixtures", "track-mexico-2025-q.json"), "utf8"));

const lines = (f) =>
  readFileSync(join(session, f + ".jsonStream"), "utf8")
    .replace(/^\uFEFF/, "")
    .split("\n")
    .filter((l) => l.length > 12)
    .map((l) => [ms(l.slice(0, 12)), JSON.parse(l.slice(12))]);
function ms(t) {
  const [h, m, s] = t.split(":");
  return Math.round((Number(h) * 3600 + Number(m) * 60 + Number(s)) * 1000);
}
// The feed's keyed-object updates merged into one state (lists arrive as arrays, then as
// index-keyed objects).
function merge(a, b) {
  if (b === null || typeof b !== "object" || Array.isArray(b)) return b;
  const o = a && typeof a === "object" ? (Array.isArray(a) ? Object.fromEntries(a.map((v, i) => [String(i), v])) : a) : {};
  for (const k of Object.keys(b)) o[k] = merge(o[k], b[k]);
  return o;
}
const state = (f) => lines(f).reduce((s, [, v]) => merge(s, v), {});
const secs = (v) => {
  const m = /^(?:(\d+):)?(\d+\.\d+)$/.exec(v ?? "");
  return m ? (m[1] ? Number(m[1]) * 60 : 0) + Number(m[2]) : null;
};
const r3 = (v) => Math.round(v * 1000) / 1000;
const lapText = (s) => {
  const m = Math.floor(s / 60);
  const rest = (s - m * 60).toFixed(3);
  return m > 0 ? `${m}:${rest.padStart(6, "0")}` : rest;
};

// mulberry32: a small seeded generator, so the file is the same on every run
let seed = 20251026;
function rand() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const noise = (spread) => (rand() + rand() + rand() - 1.5) * spread;

// --- what the recording gives ---
const driverState = state("DriverList");
const drivers = Object.values(driverState)
  .filter((d) => d && d.RacingNumber)
  .map((d) => ({ driver: d.RacingNumber, tla: d.Tla, line: d.Line, first: d.FirstName, last: d.LastName, team: d.TeamName, colour: "#" + d.TeamColour.toUpperCase() }))
  .sort((a, b) => a.line - b.line);
const app = state("TimingAppData").Lines;
const stintsOf = new Map(
  drivers.map((d) => [
    d.driver,
    Object.values(app[d.driver]?.Stints ?? {}).map((s) => ({
      compound: s.Compound,
      fresh: s.New === "true",
      age0: Number(s.StartLaps),
      laps: Number(s.TotalLaps) - Number(s.StartLaps),
      best: secs(s.LapTime),
    })),
  ]),
);
const status = lines("SessionStatus");
const START = status.find(([, v]) => v.Status === "Started")[0];
const FINISH = status.find(([, v]) => v.Status === "Finished")[0];
const lapCount = lines("LapCount");
const TOTAL = lapCount.find(([, v]) => v.TotalLaps)[1].TotalLaps;
// The leader's lap ends: lap n ends when the count reaches n + 1; the last at the finish.
const leaderEnds = [];
for (const [t, v] of lapCount) if (v.CurrentLap >= 2) leaderEnds[v.CurrentLap - 2] = t;
leaderEnds[TOTAL - 1] = FINISH;
const leaderLaps = leaderEnds.map((t, i) => (t - (i === 0 ? START : leaderEnds[i - 1])) / 1000);
const typical = [...leaderLaps].sort((a, b) => a - b)[leaderLaps.length >> 1];
// How much slower than a typical lap each lap was for everyone: the start, and laps the track
// status was other than clear (yellows, the VSC); the leader's own pit laps are not.
const statusLines = lines("TrackStatus");
const neutral = (from, to) =>
  statusLines.some(([t, v], i) => v.Status !== "1" && t < to && (statusLines[i + 1]?.[0] ?? Infinity) > from);
const slow = leaderLaps.map((s, i) => (i === 0 || neutral(i === 0 ? START : leaderEnds[i - 1], leaderEnds[i]) ? Math.max(0, s - typical) : 0));
const beat = lines("Heartbeat")[0];
const utcAt = (t) => new Date(Date.parse(beat[1].Utc) - beat[0] + t).toISOString();
const trackStatus = statusLines.at(-1)[1];
const weather = lines("WeatherData");
const rcm = Object.values(state("RaceControlMessages").Messages);

// --- the synthesised laps ---
const PIT_IN_S = 3.2;
const PIT_OUT_S = 20.8;
const DEG = { SOFT: 0.09, MEDIUM: 0.05, HARD: 0.03 };
const FUEL_S_PER_LAP = 0.055;
const SPLIT = [0.356, 0.385, 0.259];
const laps = [];
for (const d of drivers) {
  const stints = stintsOf.get(d.driver);
  let k = 0;
  let t = START;
  let stops = 0;
  const trap = 330 + rand() * 14;
  stints.forEach((s, si) => {
    // Clean-lap times of the stint before it is matched to its real best.
    const shape = [];
    for (let i = 0; i < s.laps; i++) shape.push((DEG[s.compound] ?? 0.05) * (s.age0 + i) - FUEL_S_PER_LAP * (k + i) + noise(0.35));
    const clean = shape.filter((_, i) => !(k + i === 0 || (i === 0 && si > 0) || (i === s.laps - 1 && si < stints.length - 1)));
    const base = (s.best ?? typical) - Math.min(...(clean.length > 0 ? clean : shape));
    for (let i = 0; i < s.laps; i++, k++) {
      const pitIn = i === s.laps - 1 && si < stints.length - 1;
      const pitOut = i === 0 && si > 0;
      if (pitOut) stops++;
      let lap = base + shape[i] + (slow[k] ?? 0) + (pitIn ? PIT_IN_S : 0) + (pitOut ? PIT_OUT_S : 0);
      lap = r3(lap);
      const s1 = r3(lap * SPLIT[0] + noise(0.08));
      const s2 = r3(lap * SPLIT[1] + noise(0.08));
      const s3 = r3(lap - s1 - s2);
      const tStart = t;
      t += Math.round(lap * 1000);
      laps.push({
        path: PATH, run: 1, driver: d.driver, lap: k + 1, t_end: t, t_start: tStart,
        lap_time: k === 0 ? null : lap, s1: k === 0 ? null : s1, s2, s3,
        pit_in: pitIn, pit_out: pitOut, personal_best: null, overall_best: null,
        speed_i1: Math.round(265 + noise(8)), speed_i2: Math.round(290 + noise(8)), speed_fl: Math.round(275 + noise(6)),
        speed_st: pitIn || pitOut ? Math.round(trap - 60) : Math.round(trap + noise(5)),
        position: null, pit_stops: stops, gap_leader_s: null, gap_leader_laps: null, interval_s: null, interval_laps: null,
        compound: s.compound, tyre_new: s.fresh, tla: d.tla, team: d.team, part: null,
        _age: s.age0 + i + 1, _stint: si + 1,
      });
    }
  });
}
// Positions, gaps and intervals at each line crossing, from the lap ends.
const byLap = new Map();
for (const l of laps) (byLap.get(l.lap) ?? byLap.set(l.lap, []).get(l.lap)).push(l);
const crossings = new Map(drivers.map((d) => [d.driver, laps.filter((l) => l.driver === d.driver).map((l) => l.t_end)]));
for (const [n, ls] of byLap) {
  ls.sort((a, b) => a.t_end - b.t_end);
  const lead = ls[0];
  ls.forEach((l, i) => {
    l.position = i + 1;
    if (i === 0) return;
    const ahead = ls[i - 1];
    // Laps down: how many of the leader's later crossings came before this one.
    const down = crossings.get(lead.driver).filter((t, j) => j >= n && t <= l.t_end).length;
    l.gap_leader_laps = down > 0 ? down : null;
    l.gap_leader_s = down > 0 ? null : r3((l.t_end - lead.t_end) / 1000);
    const downAhead = crossings.get(ahead.driver).filter((t, j) => j >= n && t <= l.t_end).length;
    l.interval_laps = downAhead > 0 ? downAhead : null;
    l.interval_s = downAhead > 0 ? null : r3((l.t_end - ahead.t_end) / 1000);
  });
}
// Personal and overall bests as the feed flags them, in the order the laps ended.
{
  let overall = Infinity;
  const pb = new Map();
  for (const l of [...laps].sort((a, b) => a.t_end - b.t_end)) {
    if (l.lap_time === null || l.pit_in || l.pit_out) {
      l.personal_best = false;
      l.overall_best = false;
      continue;
    }
    l.personal_best = l.lap_time < (pb.get(l.driver) ?? Infinity);
    if (l.personal_best) pb.set(l.driver, l.lap_time);
    l.overall_best = l.lap_time < overall;
    if (l.overall_best) overall = l.lap_time;
  }
}

// --- the timing screen at the finish ---
const lastOf = new Map(drivers.map((d) => [d.driver, laps.filter((l) => l.driver === d.driver).at(-1)]));
const finishT = Math.max(...laps.map((l) => l.t_end));
const winnerEnd = Math.min(...(byLap.get(TOTAL) ?? []).map((l) => l.t_end));
// Laps done and the time they were done, for the classification: more laps first, then earlier.
const order = [...drivers].sort((a, b) => {
  const la = lastOf.get(a.driver);
  const lb = lastOf.get(b.driver);
  return lb.lap - la.lap || la.t_end - lb.t_end;
});
const bestOf = (d) => {
  const ls = laps.filter((l) => l.driver === d && l.lap_time !== null && !l.pit_in && !l.pit_out);
  return ls.reduce((b, l) => (!b || l.lap_time < b.lap_time ? l : b), null);
};
const fastest = Math.min(...drivers.map((d) => bestOf(d.driver)?.lap_time ?? Infinity));
const sectorBest = [0, 1, 2].map((i) => Math.min(...laps.map((l) => [l.s1, l.s2, l.s3][i]).filter((v) => v !== null)));
const mark = (v) => ({ value: v === null ? null : String(v), pb: false, ob: false });
const timingLines = order.map((d, i) => {
  const last = lastOf.get(d.driver);
  const best = bestOf(d.driver);
  const stints = stintsOf.get(d.driver);
  const st = stints.at(-1);
  // Stopped: the car's last crossing came before the winner finished and it never crossed again.
  const retired = last.lap < TOTAL && last.t_end + 1000 * (best?.lap_time ?? typical) < winnerEnd;
  const lead = lastOf.get(order[0].driver);
  const ahead = i > 0 ? lastOf.get(order[i - 1].driver) : null;
  const lapsDown = lead.lap - last.lap;
  const gap = i === 0 ? null : lapsDown > 0 ? `${lapsDown}L` : "+" + ((last.t_end - lead.t_end) / 1000).toFixed(3);
  const intervalDown = ahead ? ahead.lap - last.lap : 0;
  const interval = i === 0 ? null : intervalDown > 0 ? `${intervalDown}L` : "+" + ((last.t_end - ahead.t_end) / 1000).toFixed(3);
  const own = laps.filter((l) => l.driver === d.driver);
  const bestSector = [0, 1, 2].map((j) => Math.min(...own.map((l) => [l.s1, l.s2, l.s3][j]).filter((v) => v !== null)));
  const rank = (j, v) => 1 + drivers.filter((o) => Math.min(...laps.filter((l) => l.driver === o.driver).map((l) => [l.s1, l.s2, l.s3][j]).filter((x) => x !== null)) < v).length;
  return {
    driver: d.driver, tla: d.tla, team: d.team, colour: d.colour, line: i + 1, position: String(i + 1), show: true,
    best: best ? { value: lapText(best.lap_time), s: best.lap_time, lap: best.lap } : null,
    gap, gap_s: gap && !gap.endsWith("L") ? Number(gap.slice(1)) : null,
    interval, interval_s: interval && !interval.endsWith("L") ? Number(interval.slice(1)) : null,
    catching: null,
    last: { value: last.lap_time === null ? null : lapText(last.lap_time), pb: last.personal_best === true, ob: false },
    sectors: [last.s1, last.s2, last.s3].map((v, j) => ({ value: v === null ? null : v.toFixed(3), pb: v !== null && v <= bestSector[j], ob: v !== null && v <= sectorBest[j], previous: v === null ? null : v.toFixed(3), segments: [] })),
    speeds: { i1: mark(last.speed_i1), i2: mark(last.speed_i2), fl: mark(last.speed_fl), st: mark(last.speed_st) },
    best_sectors: bestSector.map((v, j) => ({ value: v.toFixed(3), rank: rank(j, v) })),
    best_speeds: { i1: { value: null, rank: null }, i2: { value: null, rank: null }, fl: { value: null, rank: null }, st: { value: String(Math.max(...own.map((l) => l.speed_st))), rank: null } },
    laps: last.lap, pits: stints.length - 1,
    tyre: { compound: st.compound, new: st.fresh, laps: st.age0 + st.laps, stint: stints.length },
    in_pit: false, pit_out: false, stop: null, stopped: retired, retired, knocked_out: false, cutoff: false, part_bests: null,
  };
});
const w = weather.at(-1)[1];
const num = (v) => (v === undefined ? null : Number(v));
const timing = {
  path: PATH,
  waiting: false,
  session: {
    path: PATH, meeting: "Mexico City Grand Prix", name: "Race", type: "Race", status: "Finished", part: null,
    track: { status: trackStatus.Status, message: trackStatus.Message },
    clock: { remaining: null, utc: utcAt(finishT), running: false },
    laps: { current: TOTAL, total: TOTAL },
    weather: {
      air: num(w.AirTemp), track: num(w.TrackTemp), rain: w.Rainfall !== "0", wind: num(w.WindSpeed), wind_dir: num(w.WindDirection),
      humidity: num(w.Humidity), pressure: num(w.Pressure), track_series: weather.slice(-60).map(([, v]) => num(v.TrackTemp)), rain_ago: null,
    },
    cutoff: null, entries: null,
    control: {
      count: rcm.length, status: "clear", ending: false, yellow: [], periods: [],
      messages: rcm.map((m) => ({ utc: m.Utc, lap: m.Lap ?? null, category: m.Category ?? null, flag: m.Flag ?? null, scope: m.Scope ?? null, sector: m.Sector ?? null, driver: m.RacingNumber ?? null, message: m.Message })),
      deleted: [],
    },
    part_starts: [],
    radio: [],
  },
  lines: timingLines,
  run: 1,
  t: finishT,
};

// --- the metric tables, as the engine answers them ---
const table = (level, columns, rows) => ({ path: PATH, level, lap: TOTAL, final: true, provisional_t: null, schema_version: "2.5", columns, rows: rows.map((r) => Object.fromEntries(columns.map((c) => [c, r[c] ?? null]))) });
const median = (xs) => {
  if (xs.length === 0) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const cleanLap = (l) => l.lap_time !== null && !l.pit_in && !l.pit_out && slow[l.lap - 1] < 1;
const pace = new Map(drivers.map((d) => [d.driver, median(laps.filter((l) => l.driver === d.driver && cleanLap(l)).map((l) => l.lap_time))]));
const bestPace = Math.min(...[...pace.values()].filter((v) => v !== null));
const driverRows = order.map((d, i) => {
  const own = laps.filter((l) => l.driver === d.driver);
  const cl = own.filter(cleanLap).map((l) => l.lap_time);
  const m = pace.get(d.driver);
  const spread = cl.length > 1 ? Math.sqrt(cl.reduce((s, v) => s + (v - m) ** 2, 0) / (cl.length - 1)) : null;
  return {
    driver: d.driver, tla: d.tla, team: d.team, position: i + 1, laps: own.length, clean_laps: cl.length, pit_stops: stintsOf.get(d.driver).length - 1,
    best_lap_s: bestOf(d.driver)?.lap_time ?? null, true_pace_s: m === null ? null : r3(m), true_pace_gap_s: m === null ? null : r3(m - bestPace),
    consistency_s: spread === null ? null : r3(spread),
  };
});
const lapRows = [...laps]
  .sort((a, b) => Number(a.driver) - Number(b.driver) || a.lap - b.lap)
  .map((l) => ({ driver: l.driver, tla: l.tla, lap: l.lap, lap_time: l.lap_time, position: l.position, stint: l._stint, tyre_age: l._age, clean: cleanLap(l), fuel_corrected_s: cleanLap(l) ? r3(l.lap_time + FUEL_S_PER_LAP * (l.lap - TOTAL)) : null, air: l.interval_s !== null && l.interval_s < 1.5 ? "dirty" : "clear" }));
const stintRows = [];
for (const d of drivers) {
  let from = 1;
  stintsOf.get(d.driver).forEach((s, si) => {
    const own = laps.filter((l) => l.driver === d.driver && l._stint === si + 1);
    const cl = own.filter(cleanLap);
    // least squares of lap time on tyre age over the clean laps
    let deg = null;
    if (cl.length >= 3) {
      const ax = cl.reduce((a, l) => a + l._age, 0) / cl.length;
      const ay = cl.reduce((a, l) => a + l.lap_time, 0) / cl.length;
      const sxx = cl.reduce((a, l) => a + (l._age - ax) ** 2, 0);
      deg = sxx > 0 ? r3(cl.reduce((a, l) => a + (l._age - ax) * (l.lap_time - ay), 0) / sxx) : null;
    }
    stintRows.push({
      driver: d.driver, tla: d.tla, stint: si + 1, compound: s.compound, tyre_new: s.fresh, lap_start: from, lap_end: from + s.laps - 1, laps: s.laps,
      age_start: s.age0 + 1, age_end: s.age0 + s.laps, clean_laps: cl.length, median_s: cl.length ? r3(median(cl.map((l) => l.lap_time))) : null, deg_s_per_lap: deg,
    });
    from += s.laps;
  });
}
const metrics = {
  driver: table("driver", ["driver", "tla", "team", "position", "laps", "clean_laps", "pit_stops", "best_lap_s", "true_pace_s", "true_pace_gap_s", "consistency_s"], driverRows),
  lap: table("lap", ["driver", "tla", "lap", "lap_time", "position", "stint", "tyre_age", "clean", "fuel_corrected_s", "air"], lapRows),
  stint: table("stint", ["driver", "tla", "stint", "compound", "tyre_new", "lap_start", "lap_end", "laps", "age_start", "age_end", "clean_laps", "median_s", "deg_s_per_lap"], stintRows),
};

// --- positions: 20 messages of 4 samples 250 ms apart (the last of 5), at mid-race ---
// The reference lap's time through each point (distance over speed), to place a car by the
// share of its lap it has driven.
const P = track.points;
const tau = [0];
for (let i = 1; i < P.length; i++) {
  const dist = Math.hypot(P[i][0] - P[i - 1][0], P[i][1] - P[i - 1][1]);
  const v = Math.max(20, (P[i][3] + P[i - 1][3]) / 2) / 3.6;
  tau.push(tau[i - 1] + dist / v);
}
const tauEnd = tau.at(-1);
function place(share) {
  const at = share * tauEnd;
  let i = 1;
  while (i < tau.length - 1 && tau[i] < at) i++;
  const f = Math.min(1, Math.max(0, (at - tau[i - 1]) / (tau[i] - tau[i - 1] || 1)));
  const r1 = (v) => Math.round(v * 10) / 10;
  return [0, 1, 2].map((c) => r1(P[i - 1][c] + (P[i][c] - P[i - 1][c]) * f));
}
const MID = laps.find((l) => l.driver === order[0].driver && l.lap === 36).t_start;
const positions = [];
let sampleT = MID;
for (let m = 0; m < 20; m++) {
  const samples = [];
  for (let j = 0; j < (m === 19 ? 5 : 4); j++, sampleT += 250) {
    const cars = {};
    for (const d of drivers) {
      const l = laps.find((x) => x.driver === d.driver && x.t_start <= sampleT && sampleT < x.t_end);
      if (l) cars[d.driver] = place((sampleT - l.t_start) / (l.t_end - l.t_start));
    }
    samples.push([utcAt(sampleT), cars]);
  }
  positions.push({ path: PATH, run: 1, t: sampleT - 250, samples });
}

// track.laps: the race winner's lap starts
const winner = order[0].driver;
const trackView = { ...track, laps: laps.filter((l) => l.driver === winner).map((l) => [l.lap, l.t_start]) };
const sample = {
  kind: "race",
  source: PATH,
  track: trackView,
  drivers,
  laps: laps.sort((a, b) => a.t_end - b.t_end).map(({ _age, _stint, ...l }) => l),
  timing,
  metrics,
  positions,
};
const out = join(repo, "web", "data", "sampleRace.json");
writeFileSync(out, JSON.stringify(sample) + "\n");
console.error(`sample-race: ${drivers.length} drivers, ${laps.length} laps, winner ${order[0].tla}, ${positions.reduce((n, p) => n + p.samples.length, 0)} samples -> ${out}`);
