// The moments feed on real sessions, against outside facts: the 2021 Mexico City Qualifying's
// drop-zone moments against its official eliminations, the 2023 Azerbaijan Sprint's passes and
// pit stops against the engine's lap facts, and every race-control stream of the shared data
// through the message moments' texts.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { LapBook, asLap, type Lap } from "../../src/live/laps";
import { sessionProfile } from "../../src/live/profile";
import { lossUnder, pitLossOf } from "../../src/cards/circle";
import { buildMoments, groupMoments, groupText, messagesOf, momentText, MomentsFeed, periodsOf, type Moment } from "../../src/pill/moments";
import { realFixtures } from "../real/engine.mjs";

const REPO = join(__dirname, "..", "..", "..");
const DATA = join(REPO, "..", "shared", "data");
const fx = realFixtures();

// A capture's laps through the store's lap book (deleted laps marked from the last screen), and
// its last timing screen.
function session(slug: string) {
  const cap = fx!.capture(slug) as { events: { method: string; params: unknown }[] };
  const book = new LapBook();
  for (const e of cap.events) if (e.method === "lap_completed") {
    const l = asLap(e.params);
    if (l) book.add(l, 0);
  }
  const timing = cap.events.filter((e) => e.method === "timing").pop()!.params as { session: Record<string, any> };
  book.setDeleted(timing.session.control?.deleted);
  const laps: Lap[] = [...book.history.values()].flat();
  const profile = sessionProfile(timing.session);
  return { laps, profile, control: timing.session.control, total: timing.session.laps?.total ?? null };
}

describe.skipIf(!fx)("real sessions", () => {
  it("2021 Mexico City Qualifying: the cars last moved into the drop zone are each part's official eliminations", () => {
    const s = session("mexico-2021-q");
    const ms = buildMoments({ laps: s.laps, family: "qualifying", total: null, entries: s.profile.entries, periods: periodsOf(s.control), messages: [], pitLoss: 23.99, followed: null });
    const official = JSON.parse(readFileSync(join(DATA, "fastf1-test-data/jolpica/ergast/f1/2021/18/qualifying.json"), "utf8")).MRData.RaceTable.Races[0].QualifyingResults as { number: string; Q2?: string; Q3?: string }[];
    const timed = (part: number) => new Set(s.laps.filter((l) => l.part === part && l.lap_time !== null && !l.pit_in && !l.pit_out && !l.deleted).map((l) => l.driver));
    // Named exception: NOR's 1:17.473 in Q2 is missing from the lap facts (his lap 14 has no
    // time), so on the laps the engine gives VET's 1:17.746 beats NOR's 1:17.8 for tenth.
    const swapped: Record<number, { through: string; out: string; time: number }> = { 2: { through: "4", out: "5", time: 77.473 } };
    for (const [part, key] of [[1, "Q2"], [2, "Q3"]] as const) {
      const ran = timed(part);
      let out = official.filter((r) => !r[key] && (part === 1 || r.Q2)).map((r) => r.number).filter((d) => ran.has(d));
      const x = swapped[part];
      if (x) {
        expect(s.laps.some((l) => l.driver === x.through && l.part === part && l.lap_time !== null && Math.abs(l.lap_time - x.time) < 0.0005)).toBe(false);
        out = out.map((d) => (d === x.out ? x.through : d));
      }
      out.sort();
      const last = new Map<string, boolean>();
      for (const m of ms) if (m.event.type === "cut" && m.event.part === part) last.set(m.event.driver, m.event.into);
      const into = [...last].filter(([, v]) => v).map(([d]) => d).sort();
      expect(out.length, "Q" + part).toBe(5);
      expect(into, "Q" + part).toEqual(out);
    }
  });

  // The neutralised periods of a session's own TrackStatus stream, in order: what the engine's
  // control block must give back as status moments, each closed by a green flag.
  function trackStatusPeriods(dir: string): string[] {
    const out: string[] = [];
    let cur: string | null = null;
    for (const line of readFileSync(join(DATA, "fastf1-test-data/static", dir, "TrackStatus.jsonStream"), "utf8").split(/\r?\n/)) {
      const i = line.indexOf("{");
      if (i < 0) continue;
      const st = String(JSON.parse(line.slice(i)).Status);
      const kind: string | null = st === "4" ? "sc" : st === "5" ? "red" : st === "6" || st === "7" ? "vsc" : st === "1" || st === "2" ? null : cur;
      if (kind === cur) continue;
      if (cur !== null) out.push("green");
      if (kind !== null) out.push(kind);
      cur = kind;
    }
    return out;
  }

  it.each([
    ["2023 Azerbaijan Sprint", "baku-2023-sprint", "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint"],
    ["2025 Miami Sprint", "miami-2025-sprint", "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint"],
  ])("%s: passes match the lap facts' position changes, none on lap 1 or across a pit lap; every pit-in lap is a pit stop; the neutral periods", (_w, slug, dir) => {
    const s = session(slug);
    expect(s.profile.family).toBe("race");
    const ms = buildMoments({ laps: s.laps, family: "race", total: s.total, entries: [], periods: periodsOf(s.control), messages: messagesOf(s.control), pitLoss: 23.99, followed: null });
    const of = (d: string, n: number) => s.laps.find((l) => l.driver === d && l.lap === n) ?? null;
    const passes = ms.filter((m): m is Moment & { event: { type: "pass" } } => m.event.type === "pass");
    expect(passes.length).toBeGreaterThan(0);
    for (const m of passes) {
      const e = m.event as Extract<Moment["event"], { type: "pass" }>;
      const now = of(e.driver, e.lap)!;
      const before = of(e.driver, e.lap - 1)!;
      expect(e.lap, JSON.stringify(e)).toBeGreaterThan(1);
      expect(now.pit_in || now.pit_out || before.pit_in || before.pit_out, JSON.stringify(e)).toBe(false);
      expect(now.position! < before.position! && now.position === e.place, JSON.stringify(e)).toBe(true);
      // the passed car lost ground: on its next lap it runs behind the place it held
      const passedLaps = s.laps.filter((l) => l.driver === e.passed && l.t_end! > now.t_end!).sort((a, b) => a.t_end! - b.t_end!);
      expect(passedLaps.length, JSON.stringify(e)).toBeGreaterThan(0);
      expect(passedLaps[0].position!, JSON.stringify(e)).toBeGreaterThan(e.place);
      // not across the passed car's pit lap either: it was not in the pit lane
      expect(passedLaps[0].pit_in || passedLaps[0].pit_out, JSON.stringify(e)).toBe(false);
    }
    const pitIns = s.laps.filter((l) => l.pit_in).map((l) => l.driver + "/" + l.lap).sort();
    const pits = ms.filter((m) => m.event.type === "pit").map((m) => m.cars[0] + "/" + m.lap).sort();
    expect(pitIns.length).toBeGreaterThan(0);
    expect(pits).toEqual(pitIns);
    // pit exits after lap 1, each at its lap's start
    const outs = s.laps.filter((l) => l.pit_out && l.lap > 1).map((l) => l.driver + "/" + l.lap).sort();
    expect(ms.filter((m) => m.event.type === "out").map((m) => m.cars[0] + "/" + m.lap).sort()).toEqual(outs);
    // the safety cars, VSCs and red flags at their starts and ends, as the session's own track status has them
    expect(ms.filter((m) => m.event.type === "status").map((m) => (m.event as { status: string }).status)).toEqual(trackStatusPeriods(dir));
  });

  it("2025 Miami Sprint: the change from intermediates to slicks makes grouped pit lines", () => {
    const s = session("miami-2025-sprint");
    const ms = buildMoments({ laps: s.laps, family: "race", total: s.total, entries: [], periods: periodsOf(s.control), messages: messagesOf(s.control), pitLoss: 23.99, followed: null });
    const groups = groupMoments(ms, null);
    const pitGroups = groups.filter((g) => g.type === "pit" && g.moments.length > 1);
    expect(pitGroups.length).toBeGreaterThan(0);
    // most cars stop within a few laps, so some line names five or more
    expect(Math.max(...pitGroups.map((g) => g.moments.length)), groups.map((g) => g.type + g.moments.length).join(" ")).toBeGreaterThanOrEqual(5);
    for (const g of pitGroups) {
      const t = groupText(g, (d) => d, "race");
      expect(t.label).toBe(g.moments.length + " pit stops: " + g.moments.map((m) => m.cars[0]).join(", "));
      expect(t.badges!.length).toBe(Math.min(4, g.moments.length));
      // each stop within 20 s of the one before
      for (let i = 1; i < g.moments.length; i++) expect(g.moments[i].at - g.moments[i - 1].at).toBeLessThan(20_000);
    }
    // the compounds the cars leave on: slicks after the intermediates
    const outs = ms.filter((m): m is Moment & { event: { type: "out"; compound: string | null } } => m.event.type === "out");
    expect(outs.filter((m) => m.event.compound !== null && m.event.compound !== "INTERMEDIATE" && m.event.compound !== "WET").length).toBeGreaterThan(10);
  });

  it.each(["baku-2023-sprint", "miami-2025-sprint"])("%s replayed lap by lap through the feed: each group told once, each race-control message once", (slug) => {
    const s = session(slug);
    const feed = new MomentsFeed();
    const ordered = [...s.laps].filter((l) => l.t_end !== null).sort((a, b) => a.t_end! - b.t_end!);
    const periods = periodsOf(s.control);
    const messages = messagesOf(s.control);
    // the control block as it stood at each lap end: the periods begun and the messages of the laps reached
    for (let i = 1; i <= ordered.length; i++) {
      const laps = ordered.slice(0, i);
      const end = laps[laps.length - 1].t_end!;
      const lead = Math.max(...laps.map((l) => l.lap));
      feed.update({
        laps, family: "race", total: s.total, entries: [], pitLoss: 23.99, followed: null,
        periods: periods.filter((p) => p.from_t !== null && p.from_t <= end).map((p) => (p.to_t !== null && p.to_t > end ? { ...p, to_t: null, to_lap: null } : p)),
        messages: messages.filter((m) => m.lap === null || m.lap <= lead),
      });
    }
    const keys = feed.feed.map((f) => f.key);
    const texts = feed.feed.filter((f) => f.group.type === "control").map((f) => (f.group.moments[0].event as { text: string }).text);
    expect(new Set(texts).size).toBe(texts.length);
    // a key comes back only for a group that grew (pit stops joined within 20 s)
    const again = feed.feed.filter((f, i) => keys.indexOf(f.key) !== i);
    for (const f of again) expect(["pit", "out", "fastest"]).toContain(f.group.type);
  });
});

// Every RaceControlMessages stream of the shared data, each message as the control block holds it.
function streams(dir: string): string[] {
  if (!existsSync(dir)) return [];
  const out: string[] = [];
  for (const e of readdirSync(dir)) {
    const p = join(dir, e);
    if (statSync(p).isDirectory()) out.push(...streams(p));
    else if (e === "RaceControlMessages.jsonStream") out.push(p);
  }
  return out.sort();
}

describe("race-control texts of the shared data", () => {
  const files = streams(DATA);
  it.skipIf(files.length === 0)("every message of interest gets a moment with a plain, sentence-cased or track-limits text", () => {
    let deletions = 0;
    let penalties = 0;
    for (const f of files) {
      const raw: unknown[] = [];
      for (const line of readFileSync(f, "utf8").split(/\r?\n/)) {
        const i = line.indexOf("{");
        if (i < 0) continue;
        const ms = JSON.parse(line.slice(i)).Messages;
        for (const m of Array.isArray(ms) ? ms : ms && typeof ms === "object" ? Object.values(ms) : []) {
          const o = (m ?? {}) as Record<string, unknown>;
          raw.push({ message: o.Message, lap: o.Lap, driver: o.RacingNumber ?? null });
        }
      }
      const messages = messagesOf({ messages: raw });
      const laps = [asLap({ driver: "1", lap: 1, t_end: 1000 })!];
      const ms = buildMoments({ laps, family: "race", total: null, entries: [], periods: [], messages, pitLoss: 23.99, followed: null });
      for (const m of ms) {
        const e = m.event;
        if (e.type !== "control") continue;
        const t = momentText(m, (d) => "#" + d, "race");
        if (e.tone === "penalty") penalties++;
        if (t.struck !== undefined) {
          deletions++;
          expect(t.kick).toBe("Lap deleted");
          expect(t.struck, e.text).toMatch(/^\d+:\d{2}\.\d{3}$/);
          expect(e.text).toContain("TIME " + t.struck + " DELETED");
        } else expect(t.label.toLowerCase(), f).toBe(e.text.toLowerCase());
      }
    }
    expect(deletions).toBeGreaterThan(0);
    expect(penalties).toBeGreaterThan(0);
  });
});

// The followed-car facts of every car of a captured run, over a store holding its drivers, laps
// and last timing screen, with the given pace rows and undercut chances.
async function followedFacts(slug: string, pace: ReturnType<typeof import("../../src/cards/pace").byCar>, undercut: (car: string) => Promise<{ p: number; target: string | null } | null>) {
  const { LiveSessionStore } = await import("../../src/live/store");
  const { pillContent } = await import("../../src/pill/content");
  const client = { on: () => () => {}, onClose: () => () => {}, call: async () => ({}), serviceNow: () => null };
  const store = new LiveSessionStore(client as never, null, { now: () => 0, frame: () => {}, every: () => () => {} });
  const cap = fx!.capture(slug) as { events: { method: string; params: any }[] };
  store.setDrivers(cap.events.filter((e) => e.method === "drivers").pop()!.params.drivers);
  for (const e of cap.events) if (e.method === "lap_completed") {
    const l = asLap(e.params);
    if (l) store.book.add(l, 0);
  }
  store.screen = cap.events.filter((e) => e.method === "timing").pop()!.params;
  store.live = true;
  const now = store.book.lapEnd;
  const out = [];
  for (const car of store.drivers.keys()) {
    const under = await undercut(car);
    out.push({ car, under, facts: pillContent(store, { followed: car, now, pace, undercut: under }).rest.facts });
  }
  return out;
}

// What the pill asks of the live analysis, from the real engine after the 2023 Azerbaijan
// Sprint's run, read by the pill's own readers.
describe.skipIf(!fx)("the pill's metric rows from the real engine", () => {
  it("pace laps and the undercut chance: rows the pill reads, with the values the engine has", async () => {
    const { startRealEngine } = await import("../real/engine.mjs");
    const { rpcSocket } = await import("../real/rpc.mjs");
    const { asLapRows, byCar } = await import("../../src/cards/pace");
    const { undercutOf } = await import("../../src/pill/Pill");
    const eng = await startRealEngine(fx!);
    try {
      const sock = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
      await sock.call("subscribe", { events: null });
      const path = fx!.sessions.find((s: { slug: string }) => s.slug === "baku-2023-sprint")!.path;
      const ended = sock.waitFor("live_ended", 60000);
      await sock.call("live.start", { source: path, speed: null });
      await ended;
      const pace = (await sock.call("live.metrics", { level: "lap", columns: ["lap", "stint", "fuel_corrected_s", "clean"] })) as { rows: Record<string, unknown>[] };
      const rows = asLapRows(pace.rows);
      expect(rows.length).toBeGreaterThan(100);
      expect(rows.some((r) => r.clean && r.t !== null && r.t > 60 && r.t < 200)).toBe(true);
      expect(byCar(rows).size).toBeGreaterThan(10);
      let told = 0;
      for (const d of new Set(rows.map((r) => r.driver))) {
        const u = await sock.call("live.metrics", { level: "lap", columns: ["undercut_p", "undercut_target"], drivers: [d] });
        const got = undercutOf(u, d);
        if (got === null) continue;
        told++;
        expect(got.p).toBeGreaterThanOrEqual(0);
        expect(got.p).toBeLessThanOrEqual(1);
        expect(got.target).not.toBe(d);
      }
      // most cars carry a chance on their last lap
      expect(told).toBeGreaterThan(10);
      // Those rows into the pill's content over the same run's store (its drivers, laps and last
      // timing screen): each car followed is told its undercut chance from 25 % with the
      // target's badge, and the pace comparison gives pace facts and gap trends.
      const facts = await followedFacts("baku-2023-sprint", byCar(rows), async (d) => undercutOf(await sock.call("live.metrics", { level: "lap", columns: ["undercut_p", "undercut_target"], drivers: [d] }), d));
      let undercuts = 0, paced = 0, trends = 0;
      for (const { car, under, facts: fs } of facts) {
        const u = fs.find((f) => f.key === "undercut");
        if (under && under.p >= 0.25 && under.target) {
          undercuts++;
          expect(u?.node, car).toEqual([expect.objectContaining({ t: "badge", car: under.target }), expect.objectContaining({ t: "text", text: Math.round(under.p * 100) + "%" })]);
        } else expect(u, car).toBeUndefined();
        if (fs.some((f) => f.key === "pace")) paced++;
        if (fs.some((f) => (f.key === "ahead" || f.key === "behind") && f.aside)) trends++;
      }
      expect([undercuts > 0, paced > 0, trends > 0], JSON.stringify({ undercuts, paced, trends })).toEqual([true, true, true]);
      await sock.call("live.stop");
      sock.close();
    } finally {
      await eng.stop();
    }
  }, 120000);
});

// The synthetic race (57 laps, one or two stops a car, a four-lap safety car near half distance)
// written as a cached session and replayed by the real engine, against what was simulated: the
// pit stops and exits, the safety car, and every car's pit windows when it is the followed car.
interface TruthLap {
  driver: string;
  lap: number;
  position: number;
  end_s: number;
  gap_leader_s: number | null;
  pit_in: boolean;
  pit_out: boolean;
}
const SYNTHETIC = process.env.KVT_SYNTHETIC_RACE;
describe.skipIf(!fx || !SYNTHETIC)("the synthetic race through the real engine", () => {
  let truth: { path: string; laps: number; neutral_laps: number[]; timeline: TruthLap[] };
  let laps: Lap[] = [];
  let control: unknown = null;
  let dir = "";

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "pill-synthetic-"));
    const made = spawnSync(SYNTHETIC!, ["--root", join(dir, "root")], { encoding: "utf8", timeout: 60000 });
    if (made.status !== 0) throw new Error("kvt-synthetic-race failed: " + made.stderr);
    truth = JSON.parse(made.stdout);
    const { startRealEngine } = await import("../real/engine.mjs");
    const { rpcSocket } = await import("../real/rpc.mjs");
    // the real engine on a data root of its own holding just this race
    const eng = await startRealEngine({ ...fx!, root: join(dir, "root") }, {}, { recordings: join(dir, "recordings") });
    try {
      const ready = eng.ready;
      const sock = await rpcSocket(ready.url + "/?token=" + encodeURIComponent(ready.token));
      await sock.call("subscribe", { events: null });
      const book = new LapBook();
      let timing: { session: Record<string, any> } | null = null;
      const off = sock.onNotification((m: { method: string; params: any }) => {
        if (m.method === "lap_completed") {
          const l = asLap(m.params);
          if (l) book.add(l, 0);
        }
        if (m.method === "timing") timing = m.params;
      });
      const ended = sock.waitFor("live_ended", 60000);
      await sock.call("live.start", { source: truth.path, speed: null });
      await ended;
      off();
      await sock.call("live.stop");
      sock.close();
      laps = [...book.history.values()].flat();
      control = timing!.session.control;
    } finally {
      await eng.stop();
    }
  }, 120000);
  afterAll(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const build = (followed: string | null) =>
    buildMoments({ laps, family: "race", total: truth.laps, entries: [], periods: periodsOf(control), messages: messagesOf(control), pitLoss: pitLossOf(truth.path), followed });

  it("every simulated stop is a pit moment, every stop's out-lap a pit exit; the safety car starts and ends", () => {
    const key = (d: string, n: number) => d + "/" + n;
    const ms = build(null);
    const sorted = (xs: string[]) => [...xs].sort();
    expect(laps.length).toBe(truth.timeline.length);
    expect(sorted(ms.filter((m) => m.event.type === "pit").map((m) => key(m.cars[0], m.lap)))).toEqual(sorted(truth.timeline.filter((r) => r.pit_in).map((r) => key(r.driver, r.lap))));
    expect(sorted(ms.filter((m) => m.event.type === "out").map((m) => key(m.cars[0], m.lap)))).toEqual(sorted(truth.timeline.filter((r) => r.pit_out).map((r) => key(r.driver, r.lap))));
    expect(ms.filter((m) => m.event.type === "status").map((m) => (m.event as { status: string }).status)).toEqual(["sc", "green"]);
    const sc = periodsOf(control).find((p) => p.kind === "sc")!;
    expect([sc.from_lap, sc.to_lap]).toEqual([truth.neutral_laps[0], truth.neutral_laps[truth.neutral_laps.length - 1]]);
  });

  it("each car's pit windows when followed: a green one a stint at most, kept place with a second spare by the simulated gaps; a cheap stop once under the safety car", () => {
    const neutral = new Set(truth.neutral_laps);
    const first = truth.neutral_laps[0];
    const last = truth.neutral_laps[truth.neutral_laps.length - 1];
    const green: string[] = [];
    const cheap: string[] = [];
    const loss = pitLossOf(truth.path);
    const gap = (r: TruthLap) => (r.position === 1 ? 0 : r.gap_leader_s!);
    for (const d of new Set(truth.timeline.map((r) => r.driver))) {
      const mine = truth.timeline.filter((r) => r.driver === d).sort((a, b) => a.lap - b.lap);
      const windows = build(d).filter((m) => m.event.type === "window").map((m) => m.event as Extract<Moment["event"], { type: "window" }>);
      for (const w of windows) {
        expect(w.driver).toBe(d);
        const me = mine.find((r) => r.lap === w.lap)!;
        expect(me.pit_in || me.pit_out, JSON.stringify(w)).toBe(false);
        if (w.under === "sc") {
          cheap.push(d + "/" + w.lap);
          expect(w.lap >= first && w.lap <= last + 1, JSON.stringify(w)).toBe(true);
          expect(truth.laps - w.lap).toBeGreaterThanOrEqual(3);
          continue;
        }
        expect(w.under).toBe("green");
        green.push(d + "/" + w.lap);
        expect(neutral.has(w.lap) || neutral.has(w.lap - 1), JSON.stringify(w)).toBe(false);
        expect(truth.laps - w.lap).toBeGreaterThanOrEqual(5);
        // the stint so far: laps since the last pit exit (or the start)
        const outAt = Math.max(1, ...mine.filter((r) => r.pit_out && r.lap <= w.lap).map((r) => r.lap));
        expect(w.age, JSON.stringify(w)).toBe(w.lap - outAt + 1);
        expect(w.age).toBeGreaterThanOrEqual(5);
        // by the simulated gaps as they stood when the car crossed the line (each car's latest
        // lap by then; a car on its in-lap counts from its gap before the stop plus the loss):
        // the place kept, and the car behind the projected rejoin the spare back
        const others = [...new Set(truth.timeline.map((r) => r.driver))].filter((c) => c !== d).flatMap((c) => {
          const own = truth.timeline.filter((r) => r.driver === c && r.end_s <= me.end_s + 1e-9).sort((a, b) => b.end_s - a.end_s);
          if (own.length === 0 || w.lap - own[0].lap > 2) return [];
          const g = gap(own[0]);
          return [{ car: c, g: own[0].pit_in && own[1] ? Math.max(g, gap(own[1]) + loss) : g }];
        });
        const projected = gap(me) + loss;
        expect(w.place, JSON.stringify(w)).toBe(1 + others.filter((o) => o.g < gap(me)).length);
        expect(w.rejoin, JSON.stringify(w)).toBe(1 + others.filter((o) => o.g <= projected).length);
        expect(w.rejoin).toBeLessThanOrEqual(w.place);
        const behind = others.filter((o) => o.g > projected).sort((a, b) => a.g - b.g)[0] ?? null;
        expect(w.behind).toBe(behind?.car ?? null);
        if (behind) {
          expect(Math.abs(behind.g - projected - w.spare!), JSON.stringify(w)).toBeLessThan(0.01);
          expect(w.spare!).toBeGreaterThanOrEqual(1);
        }
      }
      // a green window once per stint, a cheap stop once per safety car
      const stints = new Set(windows.filter((w) => w.under === "green").map((w) => mine.filter((r) => r.pit_out && r.lap <= w.lap).length));
      expect(stints.size, d).toBe(windows.filter((w) => w.under === "green").length);
      expect(windows.filter((w) => w.under === "sc").length, d).toBeLessThanOrEqual(1);
    }
    expect(green.length).toBeGreaterThan(3);
    expect(cheap.length).toBeGreaterThan(3);
    // under the safety car the loss is the cheap one
    expect(lossUnder(loss, "sc")).toBeCloseTo(loss * 0.45, 9);
  });
});
