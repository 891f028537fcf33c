// Writes the recap view's fixtures ("v" 7 documents) into web/test/fixtures/recaps/, from real
// sessions in the shared data, and checks each against the official results where they exist.
//   node web/scripts/data/recap-fixtures.mjs [DATA]   (DATA defaults to ../shared/data)
//
// Real: the 2025 Miami Sprint (laps, positions, stints, track status and stewards from its
// TimingData, TimingAppData, TrackStatus and RaceControlMessages; checked against the results
// API's sprint classification), the 2021 Mexico City Qualifying (parts, times and cuts; checked
// against the qualifying results) and the 2024 British Grand Prix Practice 1 (long runs listed on
// stderr). The full-length race is the sample race of web/data/sampleRace.json (the real 2025
// Mexico City race's drivers, stints and race control with synthesised laps): it is marked
// "synthetic". The car section is synthesised (seeded) around the outline of the 2025 Mexico City
// Qualifying pole lap and marked "synthetic" too. Stationary pit times are not in these feeds:
// the sample race's are seeded, the sprint's are null.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const data = process.argv[2] ?? join(repo, "..", "shared", "data");
const out = join(repo, "web", "test", "fixtures", "recaps");
const static_ = join(data, "fastf1-test-data", "static");
const jolpica = join(data, "fastf1-test-data", "jolpica", "ergast", "f1");

// --- reading the feed ---
const ms = (t) => {
  const [h, m, s] = t.split(":");
  return Math.round((Number(h) * 3600 + Number(m) * 60 + Number(s)) * 1000);
};
function merge(a, b) {
  if (b === null || typeof b !== "object") return b;
  const o = a && typeof a === "object" ? (Array.isArray(a) ? Object.fromEntries(a.map((v, i) => [String(i), v])) : a) : {};
  for (const k of Object.keys(Array.isArray(b) ? Object.fromEntries(b.map((v, i) => [String(i), v])) : b)) o[k] = merge(o[k], Array.isArray(b) ? b[k] : b[k]);
  return o;
}
function topic(dir, name) {
  let text;
  try {
    text = readFileSync(join(dir, name + ".jsonStream"), "utf8");
  } catch {
    return [];
  }
  return text
    .replace(/^\uFEFF/, "")
    .split(/\r?\n/)
    .filter((l) => l.length > 12)
    .map((l) => [ms(l.slice(0, 12)), JSON.parse(l.slice(12))]);
}
const stateOf = (lines) => lines.reduce((s, [, v]) => merge(s, v), {});
const secs = (v) => {
  const m = /^(?:(\d+):)?(\d+\.\d+)$/.exec(typeof v === "string" ? v.trim() : "");
  return m ? r3((m[1] ? Number(m[1]) * 60 : 0) + Number(m[2])) : null;
};
const r1 = (v) => Math.round(v * 10) / 10;
const r3 = (v) => Math.round(v * 1000) / 1000;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (s.length === 0) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null);
const sd = (xs) => {
  if (xs.length < 2) return null;
  const m = mean(xs);
  return Math.sqrt(xs.reduce((a, b) => a + (b - m) ** 2, 0) / (xs.length - 1));
};
// least-squares slope of y against x
function slope(xs, ys) {
  if (xs.length < 3) return null;
  const mx = mean(xs);
  const my = mean(ys);
  let num = 0;
  let den = 0;
  for (let i = 0; i < xs.length; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den > 0 ? num / den : null;
}
const lapText = (s) => {
  const m = Math.floor(s / 60);
  const rest = (s - m * 60).toFixed(3);
  return m > 0 ? `${m}:${rest.padStart(6, "0")}` : rest;
};
let seed = 42;
function rand() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const noise = (spread) => (rand() + rand() + rand() - 1.5) * spread;

function driversOf(dir) {
  const st = stateOf(topic(dir, "DriverList"));
  return Object.values(st)
    .filter((d) => d && typeof d === "object" && d.RacingNumber)
    .sort((a, b) => (a.Line ?? 99) - (b.Line ?? 99))
    .map((d) => ({
      n: d.RacingNumber,
      tla: d.Tla,
      first: d.FirstName,
      last: (d.LastName ?? "").toUpperCase(),
      team: d.TeamName,
      colour: d.TeamColour ? "#" + d.TeamColour : null,
      reach: null,
    }));
}

// Laps from TimingData: a lap ends when a car's NumberOfLaps grows. Its time is the LastLapTime
// set since the previous lap end (arriving up to 3 s after the count still counts), its sectors
// those set during it; pit flags from InPit and PitOut seen during the lap.
function lapsOf(dir, t0) {
  const cars = new Map();
  let part = null;
  const partStarts = [];
  const car = (n) => {
    let c = cars.get(n);
    if (!c) cars.set(n, (c = { laps: [], count: null, time: null, sectors: [null, null, null], out: false, inPit: false, pos: null, st: null, last: null, retired: false }));
    return c;
  };
  for (const [at, v] of topic(dir, "TimingData")) {
    if (v.SessionPart != null && v.SessionPart !== part) {
      part = v.SessionPart;
      partStarts.push([part, r3((at - t0) / 1000)]);
    }
    for (const [n, u] of Object.entries(v.Lines ?? {})) {
      const c = car(n);
      if (u.Position != null) c.pos = Number(u.Position);
      if (u.Retired === true) c.retired = true;
      if (u.PitOut === true) c.out = true;
      if (u.InPit === true) c.inPit = true;
      if (u.InPit === false && c.wasIn) c.out = true;
      if (u.InPit != null) c.wasIn = u.InPit;
      const st = secs(u.Speeds?.ST?.Value) ?? (Number(u.Speeds?.ST?.Value) || null);
      if (st) c.st = st;
      const sec = u.Sectors;
      if (sec && typeof sec === "object")
        for (const [k, s] of Object.entries(sec)) {
          if (!s || typeof s !== "object" || secs(s.Value) === null) continue;
          // the last sector's time often comes just after the lap count: it is the lap just ended's
          if (Number(k) === 2 && c.last && c.last.s[2] === null && c.sectors[0] === null && c.sectors[1] === null && at - c.lastAt < 5000) c.last.s[2] = secs(s.Value);
          else c.sectors[Number(k)] = secs(s.Value);
        }
      for (const [k, b] of Object.entries(u.BestLapTimes ?? {})) if (secs(b?.Value) !== null) (c.bestParts ??= [])[Number(k)] = secs(b.Value);
      const lt = secs(u.LastLapTime?.Value);
      if (lt !== null) {
        if (c.last && c.last.t === null && at - c.lastAt < 3000) c.last.t = lt;
        else c.time = lt;
      }
      if (typeof u.NumberOfLaps === "number" && u.NumberOfLaps !== c.count) {
        const l = u.NumberOfLaps;
        const rec = { l, p: c.pos, e: r3((at - t0) / 1000), t: c.time, s: c.sectors, st: c.st, o: c.out, i: c.inPit, q: part, at };
        if (c.count !== null || l >= 1) c.laps.push(rec);
        c.last = rec;
        c.lastAt = at;
        c.count = l;
        c.time = null;
        c.sectors = [null, null, null];
        c.st = null;
        c.out = c.inPit;
        c.inPit = false;
      }
    }
  }
  return { cars, partStarts };
}

function stintsOf(dir) {
  const app = stateOf(topic(dir, "TimingAppData")).Lines ?? {};
  const out = new Map();
  for (const [n, line] of Object.entries(app)) {
    let from = 1;
    const list = [];
    for (const s of Object.values(line.Stints ?? {})) {
      const laps = Math.max(0, (s.TotalLaps ?? 0) - (s.StartLaps ?? 0));
      if (!s.Compound || s.Compound === "UNKNOWN") {
        from += laps;
        continue;
      }
      list.push({ n: list.length + 1, compound: s.Compound, from, to: from + laps - 1, laps, new: s.New === "true" || s.New === true, age: s.StartLaps ?? 0, deg: null });
      from += laps;
    }
    out.set(n, { stints: list, grid: line.GridPos ? Number(line.GridPos) : null });
  }
  return out;
}

function spellsOf(dir, startMs, endMs, lapEnds) {
  const lapAt = (t) => {
    const i = lapEnds.findIndex((e) => e >= t);
    return i < 0 ? lapEnds.length : i + 1;
  };
  const kinds = { 4: "SC", 6: "VSC", 5: "RED" };
  const spells = [];
  let open = null;
  for (const [at, v] of topic(dir, "TrackStatus")) {
    if (at < startMs || at > endMs) continue;
    const k = kinds[v.Status] ?? null;
    if (open && k !== open.kind) {
      open.to_lap = lapAt(at);
      spells.push(open);
      open = null;
    }
    if (k && !open) open = { kind: k, from_lap: lapAt(at), to_lap: null, at };
  }
  if (open) spells.push({ ...open, to_lap: lapEnds.length });
  return spells.map(({ kind, from_lap, to_lap }) => ({ kind, from_lap, to_lap }));
}

function title(s) {
  return s.toLowerCase();
}
// The stewards' decisions of race control ("FIA STEWARDS: 10 SECOND TIME PENALTY FOR CAR 1 (VER) -
// UNSAFE RELEASE") and the laps deleted for track limits ("CAR 12 (ANT) TIME 1:28.345 DELETED").
function stewardsOf(dir) {
  const msgs = Object.values(stateOf(topic(dir, "RaceControlMessages")).Messages ?? {});
  const calls = new Map();
  const limits = {};
  const deleted = [];
  // penalties served in a stop during the race (not to be added to the classification's times)
  const served = new Set();
  for (const m of msgs) {
    const text = m.Message ?? "";
    const del = /^CAR (\d+) \(\w+\) (?:LAP )?TIME (\d+:\d+\.\d+) DELETED/.exec(text);
    if (del) {
      limits[del[1]] = (limits[del[1]] ?? 0) + 1;
      deleted.push({ n: del[1], t: secs(del[2]) });
      continue;
    }
    const st = /^FIA STEWARDS: (?:PENALTY SERVED - )?(?:.*?INCIDENT )?(.+?)?\s*(?:FOR|INVOLVING) CARS? (\d+)(?: \(\w+\))?(.*?) - (.+)$/.exec(text);
    if (!st) continue;
    const n = st[2];
    const rest = st[3].replace(/^ AND \d+ \(\w+\)/, "").trim();
    const what = title(st[1] && /PENALTY|REPRIMAND|WARNING/.test(st[1]) ? st[1] : rest || st[1] || "");
    const why = title(st[4]);
    const kind = /penalty/.test(what) ? "penalty" : /investigat/.test(what) && !/no further/.test(what) ? "investigation" : "decision";
    const key = n + "|" + why;
    if (/^FIA STEWARDS: PENALTY SERVED/.test(text)) served.add(n + "|" + what);
    // latest status only
    calls.set(key, { n, kind, what, why, lap: m.Lap ?? null });
  }
  return { stewards: { calls: [...calls.values()], limits }, deleted, served };
}

function trapsOf(cars) {
  const rows = [];
  for (const [n, c] of cars) {
    const v = c.laps.filter((l) => l.st && !l.o && !l.i).map((l) => l.st);
    if (v.length) rows.push({ n, top: Math.max(...v), median: median(v), laps: v.length });
  }
  return rows.sort((a, b) => b.top - a.top);
}

function lapRecords(c, stints, spells, deleted, n, race) {
  const inSpell = (l) => spells.some((s) => s.kind !== "RED" && l >= s.from_lap && l <= s.to_lap);
  return c.laps.map((x) => {
    const s = stints.find((s) => x.l >= s.from && x.l <= s.to) ?? null;
    const f = [];
    const del = deleted.some((d) => d.n === n && x.t !== null && Math.abs(d.t - x.t) < 0.0005);
    if (x.o) f.push("o");
    if (x.i) f.push("i");
    if (race && inSpell(x.l)) f.push("n");
    if (del) f.push("x");
    if (x.t !== null && !x.o && !x.i && !del && !(race && (x.l === 1 || inSpell(x.l)))) f.push("c");
    const rec = { l: x.l, p: race ? x.p : null, e: x.e, t: x.t, c: s?.compound ?? null, a: s ? s.age + (x.l - s.from) + 1 : null, f: f.join("") };
    if (!race) rec.q = x.q;
    rec.s = x.s;
    return rec;
  });
}

// --- the car section: synthesised around a real outline ---
function carSection(drivers, outline, race) {
  seed = race ? 71 : 17;
  const N = 24;
  const corners = [
    [1, "T1", 0.09, "slow", 98],
    [4, "T4", 0.2, "slow", 88],
    [6, "T6", 0.27, "slow", 92],
    [7, "T7–T8", 0.35, "medium", 146],
    [9, "T9–T11", 0.42, "fast", 212],
    [12, "T12", 0.55, "medium", 138],
    [13, "T13", 0.63, "slow", 104],
    [16, "T16", 0.78, "slow", 96],
    [17, "T17", 0.88, "medium", 128],
  ].map(([n, label, apex, cls, kmh], i) => ({ n: i + 1, turns: label.replace(/T/g, "").split("–").map(Number), label, apex, cls, kmh, flat: cls === "fast" ? 0.92 : cls === "medium" ? 0.35 : 0.05 }));
  const skill = new Map(drivers.map((d, i) => [d.n, (i - drivers.length / 2) * 0.012 + noise(0.02)]));
  const byMs = {};
  const byCorner = {};
  const rows = [];
  for (const d of drivers) {
    const k = skill.get(d.n);
    byMs[d.n] = Array.from({ length: N }, () => r3(k * 0.3 + noise(0.03)));
    byCorner[d.n] = corners.map(() => r1(-k * 40 + noise(3)));
    const cls = (base) => r1(-k * base + noise(2));
    rows.push({
      n: d.n,
      reach: d.reach ?? null,
      ms_fastest: 0,
      clip: r1(Math.max(0, 0.25 + noise(0.35))),
      coast: r1(Math.max(0, 0.5 + noise(0.4))),
      regret: race ? r1(Math.max(0, 1.5 + noise(3))) : null,
      low: cls(40),
      low_se: r1(0.6 + rand() * 0.5),
      medium: cls(50),
      medium_se: r1(0.7 + rand() * 0.5),
      high: cls(60),
      high_se: r1(0.9 + rand() * 0.6),
      straight: cls(80),
      straight_se: r1(0.8 + rand() * 0.6),
    });
  }
  for (let i = 0; i < N; i++) {
    let best = null;
    for (const d of drivers) if (!best || byMs[d.n][i] < byMs[best][i]) best = d.n;
    rows.find((r) => r.n === best).ms_fastest += 1;
  }
  return {
    synthetic: true,
    drivers: rows,
    minisectors: N,
    by_ms: byMs,
    by_corner: byCorner,
    corners,
    outline: outline.filter((_, i) => i % 3 === 0).map((p) => [r1(p[0]), r1(p[1]), r3(p[4])]),
    pit_loss: race ? 21.4 : null,
    pit_loss_n: race ? 17 : null,
    dirty_air: race ? 0.42 : null,
  };
}

const poleLap = JSON.parse(readFileSync(join(repo, "web", "test", "fixtures", "track-mexico-2025-q.json"), "utf8"));

function header(dir, kind) {
  const info = stateOf(topic(dir, "SessionInfo"));
  const local = info.StartDate ? Date.parse(info.StartDate + "Z") : null;
  return {
    v: 7,
    meeting: info.Meeting?.Name ?? null,
    session: info.Name ?? null,
    kind,
    sprint: /sprint/i.test(info.Name ?? ""),
    // the feed's local start at the track, as the engine writes it
    start: local !== null ? info.StartDate : null,
    gmt_offset: info.GmtOffset ?? null,
    circuit: info.Meeting?.Circuit?.ShortName ?? null,
    provisional: false,
    path: (info.Path ?? "").replace(/\/$/, ""),
  };
}

function checkFail(what) {
  console.error("recap-fixtures: " + what);
  process.exitCode = 1;
}

// --- race kind from a session with TimingData ---
function raceFromFeed(rel, resultsFile) {
  const dir = join(static_, rel);
  const status = topic(dir, "SessionStatus");
  const start = status.find(([, v]) => v.Status === "Started")[0];
  const finish = status.find(([, v]) => v.Status === "Finished")[0];
  const drivers = driversOf(dir);
  const { cars } = lapsOf(dir, start);
  const app = stintsOf(dir);
  const leader = [...cars.values()].reduce((a, b) => (b.laps.length > a.laps.length ? b : a));
  const lapEnds = leader.laps.map((l) => l.at);
  const spells = spellsOf(dir, start, finish, lapEnds);
  const { stewards, deleted, served } = stewardsOf(dir);
  const laps = {};
  for (const d of drivers) laps[d.n] = lapRecords(cars.get(d.n) ?? { laps: [] }, app.get(d.n)?.stints ?? [], spells, deleted, d.n, true);
  const doc = { ...header(dir, "race"), drivers, laps, spells, traps: trapsOf(cars), stewards };
  doc.race = raceBlock(doc, app, (n) => cars.get(n)?.retired === true, 0.06, served);
  const res = JSON.parse(readFileSync(join(jolpica, resultsFile), "utf8")).MRData.RaceTable.Races[0];
  const official = res.SprintResults ?? res.Results;
  // The order on the road with the penalties given during the session, against the official one
  // without the cars whose cases were decided after it (those decisions are not in the feed).
  const later = new Set(doc.stewards.calls.filter((c) => /after the/.test(c.what)).map((c) => c.n));
  const ours = doc.race.classification.filter((c) => c.pos !== null && !later.has(c.n)).map((c) => c.n);
  const theirs = official.filter((o) => /^\d+$/.test(o.positionText) && !later.has(o.number)).map((o) => o.number);
  if (ours.join() !== theirs.join()) checkFail(`${rel}: order ${ours.join(" ")}, officially ${theirs.join(" ")}`);
  for (const o of official) {
    const mine = doc.race.classification.find((c) => c.n === o.number);
    if (!mine) checkFail(`${rel}: car ${o.number} not classified`);
    else {
      if (later.has(o.number)) console.error(`${rel}: car ${o.number} P${mine.pos} on the road, officially P${o.position} (decided after the session)`);
      if (mine.laps !== Number(o.laps) && !(mine.laps === 0 && o.positionText !== String(o.position))) checkFail(`${rel}: car ${o.number} ${mine.laps} laps, officially ${o.laps}`);
      if (mine.grid !== Number(o.grid) && Number(o.grid) !== 0) checkFail(`${rel}: car ${o.number} grid ${mine.grid}, officially ${o.grid}`);
    }
  }
  const winner = official[0];
  console.error(`${rel}: ${doc.race.classification.length} classified, winner ${winner.Driver.code} (official ${winner.Time?.time}, ours ${doc.race.time_text})`);
  return doc;
}

// The race block: classification, pace, degradation, from the laps and stints.
function raceBlock(doc, app, retired, fuel, served) {
  const total = Math.max(...Object.values(doc.laps).map((l) => l.length));
  const classification = [];
  for (const d of doc.drivers) {
    const ls = doc.laps[d.n] ?? [];
    const last = ls.at(-1);
    const stints = (app.get(d.n)?.stints ?? []).filter((s) => s.from <= ls.length).map((s) => ({ ...s, to: Math.min(s.to, ls.length), laps: Math.min(s.to, ls.length) - s.from + 1 }));
    for (const s of stints) {
      const pts = ls.filter((l) => l.l >= s.from && l.l <= s.to && l.f.includes("c") && !l.f.includes("x"));
      const k = slope(pts.map((l) => l.a), pts.map((l) => l.t + fuel * (l.l - 1)));
      s.deg = k === null ? null : r3(k);
    }
    const pits = stints.slice(1).map((s) => ({ lap: s.from - 1, stop: app.get(d.n)?.stops?.[s.n - 2] ?? null, lane: app.get(d.n)?.lanes?.[s.n - 2] ?? null }));
    const timed = ls.filter((l) => l.t !== null);
    const best = timed.reduce((a, b) => (a && a.t <= b.t ? a : b), null);
    let overtakes = 0;
    for (let i = 1; i < ls.length; i++) if (ls[i].p < ls[i - 1].p && !ls[i].f.includes("o") && !ls[i].f.includes("n")) overtakes += ls[i - 1].p - ls[i].p;
    classification.push({
      n: d.n,
      pos: null,
      status: retired(d.n) || ls.length < total * 0.9 ? "dnf" : "finished",
      grid: app.get(d.n)?.grid ?? null,
      gained: null,
      time: last?.e ?? null,
      gap_s: null,
      gap_laps: null,
      stops: pits.length,
      best: best?.t ?? null,
      best_lap: best?.l ?? null,
      laps: ls.length,
      led: ls.filter((l) => l.p === 1).length,
      overtakes,
      stints,
      pits,
      lastPos: last?.p ?? 99,
    });
  }
  // time penalties given during the session count in the order; the ones decided after it are
  // not in the feed
  for (const call of doc.stewards.calls) {
    const m = /^(\d+) second time penalty/.exec(call.what);
    const c = classification.find((x) => x.n === call.n);
    if (m && c && c.time !== null && !served.has(call.n + "|" + call.what)) {
      c.time = r3(c.time + Number(m[1]));
    }
  }
  classification.sort((a, b) => (a.status === "dnf") - (b.status === "dnf") || b.laps - a.laps || (a.laps === b.laps && a.time !== null && b.time !== null ? a.time - b.time : a.lastPos - b.lastPos));
  const win = classification[0];
  classification.forEach((c, i) => {
    c.pos = c.status === "dnf" ? null : i + 1;
    c.gained = c.pos !== null && c.grid ? c.grid - c.pos : null;
    if (c.status !== "dnf" && i > 0) {
      if (c.laps < win.laps) c.gap_laps = win.laps - c.laps;
      else c.gap_s = r3(c.time - win.time);
    }
    delete c.lastPos;
  });
  const fastest = classification.filter((c) => c.best !== null).reduce((a, b) => (b.best < a.best ? b : a));
  const pace = [];
  for (const c of classification) {
    const clean = (doc.laps[c.n] ?? []).filter((l) => l.f.includes("c") && !l.f.includes("x") && l.l > 1).map((l) => l.t);
    if (clean.length < 3) continue;
    pace.push({ n: c.n, mean: r3(mean(clean)), median: r3(median(clean)), sd: r3(sd(clean)) });
  }
  pace.sort((a, b) => a.mean - b.mean);
  for (const p of pace) p.gap = r3(p.mean - pace[0].mean);
  const comps = new Map();
  for (const c of classification) for (const s of c.stints) if (s.deg !== null) (comps.get(s.compound) ?? comps.set(s.compound, []).get(s.compound)).push(s.deg);
  const deg = [...comps].map(([compound, v]) => ({ compound, deg: r3(median(v)), stints: v.length }));
  return { classification, total_laps: total, time_text: lapText(win.time).replace(/^(\d+):(\d\d)\.(\d+)$/, (_, m, s, f) => (m >= 60 ? `${Math.floor(m / 60)}:${String(m % 60).padStart(2, "0")}:${s}.${f}` : `${m}:${s}.${f}`)), fastest: { n: fastest.n }, pace, deg, fuel_s_per_lap: fuel };
}

// --- the full-length race: the sample race ---
function sampleRace() {
  const s = JSON.parse(readFileSync(join(repo, "web", "data", "sampleRace.json"), "utf8"));
  seed = 2025;
  const drivers = s.drivers.map((d) => ({ n: d.driver, tla: d.tla, first: d.first, last: d.last.toUpperCase(), team: d.team, colour: d.colour, reach: null }));
  const t0 = Math.min(...s.laps.filter((l) => l.lap === 1).map((l) => l.t_start));
  const stintRows = s.metrics.stint.rows;
  const app = new Map();
  for (const d of drivers) {
    const st = stintRows.filter((r) => r.driver === d.n);
    app.set(d.n, {
      grid: null,
      stints: st.map((r, i) => ({ n: i + 1, compound: r.compound, from: r.lap_start, to: r.lap_end, laps: r.laps, new: r.tyre_new, age: r.age_start - 1, deg: null })),
      stops: st.slice(1).map(() => r1(2.1 + Math.abs(noise(0.8)))),
      lanes: st.slice(1).map(() => r1(19.5 + noise(1.2))),
    });
  }
  const lapEnds = [];
  for (const l of s.laps) if (l.position === 1) lapEnds[l.lap - 1] = l.t_end;
  // race control: the sample race's track status is the real race's
  const dirRel = "pitwall-aidanfogarty/static/" + s.source;
  const dir = join(data, dirRel);
  const status = topic(dir, "SessionStatus");
  const start = status.find(([, v]) => v.Status === "Started")?.[0] ?? t0;
  const finish = status.find(([, v]) => v.Status === "Finished")?.[0] ?? Infinity;
  const spells = spellsOf(dir, start, finish, lapEnds);
  const { stewards, served } = stewardsOf(dir);
  const laps = {};
  for (const d of drivers) {
    const st = app.get(d.n).stints;
    const mine = s.laps.filter((l) => l.driver === d.n).sort((a, b) => a.lap - b.lap);
    const grid = mine[0]?.position ?? null;
    app.get(d.n).grid = grid;
    const cars = { laps: mine.map((l) => ({ l: l.lap, p: l.position, e: r3((l.t_end - t0) / 1000), t: l.lap_time, s: [l.s1, l.s2, l.s3], st: l.speed_st, o: l.pit_out, i: l.pit_in })) };
    laps[d.n] = lapRecords(cars, st, spells, [], d.n, true);
  }
  const cars = new Map(drivers.map((d) => [d.n, { laps: s.laps.filter((l) => l.driver === d.n).map((l) => ({ st: l.speed_st, o: l.pit_out, i: l.pit_in })) }]));
  const info = stateOf(topic(dir, "SessionInfo"));
  const doc = {
    ...header(dir, "race"),
    synthetic: "laps, positions, speed traps and stationary times are synthesised around the real race's drivers, stints and race control",
    drivers,
    laps,
    spells,
    traps: trapsOf(cars),
    stewards,
  };
  doc.path = s.source;
  if (!doc.meeting) doc.meeting = info.Meeting?.Name ?? "Mexico City Grand Prix";
  doc.race = raceBlock(doc, app, () => false, 0.055, served);
  doc.car = carSection(drivers, poleLap.points, true);
  return doc;
}

// --- qualifying ---
function qualifying(rel, resultsFile) {
  const dir = join(static_, rel);
  const drivers = driversOf(dir);
  const t0 = topic(dir, "SessionStatus").find(([, v]) => v.Status === "Started")[0];
  const { cars, partStarts } = lapsOf(dir, t0);
  const app = stintsOf(dir);
  const { stewards, deleted } = stewardsOf(dir);
  const td = stateOf(topic(dir, "TimingData")).Lines ?? {};
  // a part's best as last set: the feed clears the parts' values as the session ends
  for (const [n, c] of cars) if (td[n]) td[n].BestLapTimes = Object.fromEntries((c.bestParts ?? []).map((v, i) => [String(i), { Value: v === undefined ? "" : lapText(v) }]));
  const laps = {};
  for (const d of drivers) laps[d.n] = lapRecords(cars.get(d.n) ?? { laps: [] }, app.get(d.n)?.stints ?? [], [], deleted, d.n, false);
  const parts = Math.max(...partStarts.map(([p]) => p), 1);
  const results = drivers.map((d) => {
    const line = td[d.n] ?? {};
    const q = [1, 2, 3].slice(0, parts).map((p) => secs(line.BestLapTimes?.[String(p - 1)]?.Value ?? line.BestLapTimes?.[p - 1]?.Value));
    const reached = q.reduce((a, v, i) => (v !== null ? i + 1 : a), 0) || 1;
    return { n: d.n, pos: Number(line.Position) || null, q, reached, gap: null };
  });
  results.sort((a, b) => (a.pos ?? 99) - (b.pos ?? 99));
  const fastest = [0, 1, 2].slice(0, parts).map((i) => Math.min(...results.map((r) => r.q[i] ?? Infinity)));
  for (const r of results) {
    const t = r.q[r.reached - 1];
    r.gap = t !== null && Number.isFinite(fastest[r.reached - 1]) ? r3(t - fastest[r.reached - 1]) : null;
  }
  const cuts = [];
  for (let p = 1; p < parts; p++) {
    const through = results.filter((r) => r.reached > p).length;
    const lastIn = results.filter((r) => r.reached > p).sort((a, b) => a.q[p - 1] - b.q[p - 1]).at(-1);
    const firstOut = results.filter((r) => r.reached === p && r.q[p - 1] !== null).sort((a, b) => a.q[p - 1] - b.q[p - 1])[0];
    if (lastIn && firstOut) cuts.push({ part: p, margin: r3(firstOut.q[p - 1] - lastIn.q[p - 1]), last_in: lastIn.n, first_out: firstOut.n, through });
  }
  const teams = new Map();
  for (const d of drivers) (teams.get(d.team) ?? teams.set(d.team, []).get(d.team)).push(d.n);
  const teammates = [];
  for (const [team, ns] of teams) {
    if (ns.length !== 2) continue;
    const [a, b] = ns.map((n) => results.find((r) => r.n === n));
    for (let p = parts; p >= 1; p--) {
      if (a.q[p - 1] !== null && b.q[p - 1] !== null) {
        const [f, s] = a.q[p - 1] <= b.q[p - 1] ? [a, b] : [b, a];
        teammates.push({ team, ahead: f.n, behind: s.n, gap: r3(s.q[p - 1] - f.q[p - 1]), part: p });
        break;
      }
    }
  }
  teammates.sort((x, y) => x.gap - y.gap);
  const sectors = [];
  for (const d of drivers) {
    const ls = laps[d.n].filter((l) => !l.f.includes("x"));
    const s = [0, 1, 2].map((i) => {
      const v = ls.map((l) => l.s?.[i]).filter((x) => typeof x === "number");
      return v.length ? Math.min(...v) : null;
    });
    const timed = ls.filter((l) => l.t !== null && !l.f.includes("o") && !l.f.includes("i"));
    const best = timed.length ? Math.min(...timed.map((l) => l.t)) : null;
    const ideal = s.every((x) => x !== null) ? r3(s[0] + s[1] + s[2]) : null;
    const trap = cars.get(d.n)?.laps.map((l) => l.st).filter(Boolean) ?? [];
    sectors.push({ n: d.n, s, ideal, best, lost: ideal !== null && best !== null ? r3(best - ideal) : null, top_speed: trap.length ? Math.max(...trap) : null });
  }
  sectors.sort((a, b) => (a.ideal ?? Infinity) - (b.ideal ?? Infinity));
  const field_sectors = [0, 1, 2].map((i) => Math.min(...sectors.map((s) => s.s[i] ?? Infinity)));
  for (const d of drivers) d.reach = results.find((r) => r.n === d.n)?.reached ?? null;
  const doc = { ...header(dir, "qualifying"), drivers, laps, spells: [], traps: trapsOf(cars), stewards };
  doc.qualifying = { results, parts, cuts, part_starts: partStarts, teammates, sectors, field_sectors, fastest };
  doc.car = carSection(drivers.filter((d) => d.reach === parts), poleLap.points, false);
  for (const r of doc.car.drivers) r.reach = parts;
  const official = JSON.parse(readFileSync(join(jolpica, resultsFile), "utf8")).MRData.RaceTable.Races[0].QualifyingResults;
  for (const o of official) {
    const mine = results.find((r) => r.n === o.number);
    if (!mine) {
      checkFail(`${rel}: car ${o.number} missing`);
      continue;
    }
    if (mine.pos !== Number(o.position)) checkFail(`${rel}: car ${o.number} P${mine.pos}, officially P${o.position}`);
    ["Q1", "Q2", "Q3"].forEach((k, i) => {
      const want = secs(o[k] ?? "");
      if ((want ?? null) !== (mine.q[i] ?? null)) checkFail(`${rel}: car ${o.number} ${k} ${mine.q[i]}, officially ${want}`);
    });
  }
  console.error(`${rel}: ${results.length} results, pole ${results[0].n} ${lapText(results[0].q[parts - 1])}, cuts ${cuts.map((c) => "Q" + c.part + " " + c.margin).join(", ")}`);
  return doc;
}

// --- practice ---
// A run goes from an out lap (or a new stint, or a pause of more than 60 s) to the in lap; a long
// run is 5 or more of its laps within 1.5 s of the run's median.
function practice(rel) {
  const dir = join(static_, rel);
  const drivers = driversOf(dir);
  const t0 = topic(dir, "SessionStatus").find(([, v]) => v.Status === "Started")[0];
  const { cars } = lapsOf(dir, t0);
  const app = stintsOf(dir);
  const { stewards, deleted } = stewardsOf(dir);
  const laps = {};
  for (const d of drivers) laps[d.n] = lapRecords(cars.get(d.n) ?? { laps: [] }, app.get(d.n)?.stints ?? [], [], deleted, d.n, false);
  const rows = [];
  const long = [];
  const runs = [];
  for (const d of drivers) {
    const ls = laps[d.n];
    const timed = ls.filter((l) => l.t !== null && l.f.includes("c"));
    if (!timed.length) continue;
    const bestLap = timed.reduce((a, b) => (b.t < a.t ? b : a));
    const byCompound = {};
    for (const l of ls) if (l.c) byCompound[l.c] = (byCompound[l.c] ?? 0) + 1;
    const trap = cars.get(d.n).laps.map((l) => l.st).filter(Boolean);
    rows.push({ n: d.n, best: bestLap.t, gap: null, laps: ls.length, top_speed: trap.length ? Math.max(...trap) : null, best_compound: bestLap.c, best_age: bestLap.a, by_compound: byCompound });
    const myRuns = [];
    let cur = [];
    const stintOf = (l) => (app.get(d.n)?.stints ?? []).find((s) => l.l >= s.from && l.l <= s.to)?.n ?? null;
    for (const l of ls) {
      if (cur.length && (l.f.includes("o") || stintOf(l) !== stintOf(cur.at(-1)))) {
        myRuns.push(cur);
        cur = [];
      }
      cur.push(l);
    }
    if (cur.length) myRuns.push(cur);
    const carLong = [];
    for (const r of myRuns) {
      const clean = r.filter((l) => l.f.includes("c"));
      const m = median(clean.map((l) => l.t));
      const steady = clean.filter((l) => Math.abs(l.t - m) <= 1.5);
      if (steady.length >= 5) {
        const k = slope(steady.map((l) => l.a), steady.map((l) => l.t));
        carLong.push({ compound: steady[0].c, slope: k === null ? null : r3(k), stint: stintOf(steady[0]), n: steady.length, laps: steady.map((l) => [l.l, l.t, l.a]), mean: r3(mean(steady.map((l) => l.t))), sd: r3(sd(steady.map((l) => l.t))) });
      }
    }
    runs.push({ n: d.n, long: carLong.map(({ compound, slope, stint, n, laps }) => ({ compound, slope, stint, n, laps })) });
    const main = carLong.reduce((a, b) => (!a || b.n > a.n ? b : a), null);
    if (main) long.push({ n_car: d.n, compound: main.compound, n: main.n, mean: main.mean, gap: null, sd: main.sd, slope: main.slope, stint: main.stint, laps: main.laps });
  }
  rows.sort((a, b) => a.best - b.best);
  for (const r of rows) r.gap = r3(r.best - rows[0].best);
  long.sort((a, b) => a.mean - b.mean);
  for (const l of long) l.gap = r3(l.mean - long[0].mean);
  console.error(`${rel}: ${rows.length} drivers, fastest ${rows[0].n} ${lapText(rows[0].best)}; ${long.length} long runs: ${long.map((l) => l.n_car + " " + l.compound[0] + l.n).join(", ")}`);
  const doc = { ...header(dir, "practice"), drivers, laps, spells: [], traps: trapsOf(cars), stewards };
  doc.practice = { drivers: rows, long, runs, duration_s: 3600 };
  return doc;
}

// Key facts as the engine writes them: a label, a car in braces or a team in brackets, the value,
// then the note's pieces.
function facts(doc) {
  const t = (n) => "{" + n + "}";
  const f = [];
  if (doc.race) {
    const [a, b] = doc.race.classification;
    f.push({ text: `Winner: ${t(a.n)}, ${doc.race.time_text}, ${b.gap_s !== null ? "+" + b.gap_s.toFixed(3) + " s" : ""} ahead of ${t(b.n)}` });
    const fl = doc.race.classification.find((c) => c.n === doc.race.fastest.n);
    const st = fl.stints.find((s) => fl.best_lap >= s.from && fl.best_lap <= s.to);
    f.push({ text: `Fastest lap: ${t(fl.n)}, ${lapText(fl.best)}, lap ${fl.best_lap}${st ? ", " + st.compound : ""}` });
    const gain = doc.race.classification.filter((c) => c.gained !== null).reduce((x, y) => (y.gained > x.gained ? y : x));
    if (gain.gained > 0) f.push({ text: `Most places gained: ${t(gain.n)}, +${gain.gained}, P${gain.grid} to P${gain.pos}` });
  } else if (doc.qualifying) {
    const [p, s] = doc.qualifying.results;
    const part = doc.qualifying.parts;
    f.push({ text: `Pole: ${t(p.n)}, ${lapText(p.q[part - 1])}, ${(s.q[part - 1] - p.q[part - 1]).toFixed(3)} s ahead of ${t(s.n)}` });
    const team = doc.drivers.find((d) => d.n === p.n).team;
    f.push({ text: `Front row: [${team}], P1 and P2` });
  } else if (doc.practice) {
    const [a, b] = doc.practice.drivers;
    f.push({ text: `Fastest: ${t(a.n)}, ${lapText(a.best)}, ${a.best_compound}, ${(b.best - a.best).toFixed(3)} s ahead of ${t(b.n)}` });
    const most = doc.practice.drivers.reduce((x, y) => (y.laps > x.laps ? y : x));
    f.push({ text: `Most laps: ${t(most.n)}, ${most.laps}` });
  }
  return f;
}

// Drops the per-lap sectors where a kind does not read them.
function slim(doc) {
  if (doc.kind === "race") for (const ls of Object.values(doc.laps)) for (const l of ls) delete l.s;
  return doc;
}

mkdirSync(out, { recursive: true });
const write = (name, doc) => {
  doc.facts = facts(doc);
  writeFileSync(join(out, name + ".json"), JSON.stringify(slim(doc)) + "\n");
  console.error(`wrote ${name}.json`);
};
write("miami-2025-sprint", raceFromFeed("2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint", "2025/6/sprint.json"));
write("mexico-2025-race", sampleRace());
write("mexico-2021-qualifying", qualifying("2021/2021-11-07_Mexico_City_Grand_Prix/2021-11-06_Qualifying", "2021/18/qualifying.json"));
write("british-2024-fp1", practice("2024/2024-07-07_British_Grand_Prix/2024-07-05_Practice_1"));
