// The moments feed: building from laps and race control, the followed-car filter, grouping and
// the per-minute allowance, the feed's memory across skips, the display queue and the texts.
import { describe, expect, it } from "vitest";
import { asLap, type Lap } from "../../../src/live/laps";
import { sampleRace } from "../../../data/sampleRace";
import {
  buildMoments, DisplayQueue, MomentBuilder, groupMoments, groupText, messagesOf, momentLine, momentText, MomentsFeed, passes, periodsOf, PlaceIndex, lapsInOrder, sentenceCase, trackLimits,
  type FeedInput, type Moment, type MomentEvent, type MomentsInput,
} from "../../../src/pill/moments";

const lap = (driver: string, n: number, o: Partial<Lap> = {}): Lap => ({
  run: 1, path: null, driver, lap: n, t_start: null, t_end: n * 90_000, lap_time: 90, s1: null, s2: null, s3: null, pit_in: false, pit_out: false,
  compound: null, tyre_new: null, part: null, position: null, gap_leader_s: null, gap_leader_laps: null, interval_s: null, interval_laps: null,
  speed_st: null, personal_best: null, overall_best: null, deleted: false, ...o,
});
const input = (laps: Lap[], o: Partial<MomentsInput> = {}): MomentsInput => ({
  laps, family: "race", total: 50, entries: [], periods: [], messages: [], pitLoss: 22, followed: null, ...o,
});
const types = (ms: Moment[]) => ms.map((m) => m.event.type);
const code = (d: string) => "C" + d;
const moment = (at: number, event: MomentEvent, cars: string[], place: number | null, prio: 1 | 2 = 2, lapN = 10): Moment => ({ at, lap: lapN, prio, event, cars, place });
const pass = (at: number, d: string, passed: string, place: number) => moment(at, { type: "pass", driver: d, passed, lap: 10, place }, [d, passed], place);

// Two cars running 1–2 with the given intervals of the second to the first, one lap each.
function chase(gaps: number[], o: Partial<Lap> = {}): Lap[] {
  const out: Lap[] = [];
  gaps.forEach((g, i) => {
    const n = i + 2;
    out.push(lap("1", n, { position: 1, t_end: n * 90_000 }));
    out.push(lap("2", n, { position: 2, interval_s: g, gap_leader_s: g, t_end: n * 90_000 + g * 1000, ...o }));
  });
  return out;
}

describe("building", () => {
  it.each([
    ["steady closing", [4.0, 3.4, 2.9, 2.4], 3],
    ["a gap that grows once", [4.0, 3.4, 3.5, 2.4], null],
    ["closing too slowly", [3.0, 2.95, 2.9, 2.85], null],
    ["already in a duel", [2.5, 2.0, 1.5, 0.9], null],
  ])("forecast: %s", (_w, gaps, eta) => {
    const fs = buildMoments(input(chase(gaps))).filter((m) => m.event.type === "forecast");
    if (eta === null) expect(fs).toHaveLength(0);
    else {
      expect(fs).toHaveLength(1);
      expect(fs[0].event).toMatchObject({ driver: "2", ahead: "1", eta, place: 1 });
      expect((fs[0].event as { rate: number }).rate).toBeCloseTo(0.53, 10);
    }
  });

  it("a forecast needs the laps left for it", () => {
    expect(buildMoments(input(chase([4.0, 3.4, 2.9, 2.4]), { total: 6 })).filter((m) => m.event.type === "forecast")).toHaveLength(0);
  });

  it("duels are told once per run of laps within a second, again after the run breaks", () => {
    const ms = buildMoments(input(chase([0.8, 0.7, 0.6, 0.9, 1.4, 0.9, 0.8])));
    const duels = ms.filter((m) => m.event.type === "duel");
    expect(duels.map((m) => m.lap)).toEqual([3, 8]);
    expect(duels[0].event).toMatchObject({ driver: "2", ahead: "1", place: 1, gap: 0.7, laps: 2 });
  });

  it("no duel or forecast under a safety car, nor on lap 1, nor on an interval in laps", () => {
    const sc = { kind: "sc", from_t: null, to_t: null, from_lap: 3, to_lap: 4 };
    // laps 2–6, the safety car covers 3–5
    expect(types(buildMoments(input(chase([0.8, 0.7, 0.6, 0.5, 0.4]), { periods: [sc] }))).filter((t) => t === "duel")).toHaveLength(0);
    expect(types(buildMoments(input(chase([0.8, 0.7], { interval_laps: 1 }))))).not.toContain("duel");
  });

  it("a pass needs a gain on track from the car that held the place, not on lap 1 nor across a pit lap", () => {
    const laps = [
      lap("A", 1, { position: 1, t_end: 100 }), lap("B", 1, { position: 2, t_end: 101 }),
      // lap 2: B passes A
      lap("B", 2, { position: 1, t_end: 200 }), lap("A", 2, { position: 2, t_end: 201 }),
      // lap 3: A pits, B keeps the lead
      lap("B", 3, { position: 1, t_end: 300 }), lap("A", 3, { position: 2, t_end: 301, pit_in: true }),
      // lap 4: A out of the pits, C runs ahead; lap 5: A regains a place over C, straight after its pit lap
      lap("C", 4, { position: 2, t_end: 390 }), lap("A", 4, { position: 3, t_end: 401, pit_out: true }),
      lap("A", 5, { position: 2, t_end: 500 }), lap("C", 5, { position: 3, t_end: 501 }),
    ];
    const ps = buildMoments(input(laps)).filter((m) => m.event.type === "pass");
    // lap 5 is not a pit lap but lap 4 was, so it is not counted
    expect(ps.map((m) => m.event)).toEqual([{ type: "pass", driver: "B", passed: "A", lap: 2, place: 1 }]);
    // a gain on lap 1 (from the grid) is no pass
    expect(types(buildMoments(input([lap("A", 1, { position: 2, t_end: 1 }), lap("A", 1, { position: 1, t_end: 2 })])))).not.toContain("pass");
  });

  it("a car overtaken while in the pit lane is not passed; a pass waits for the passed car's lap", () => {
    const base = [lap("A", 2, { position: 1, t_end: 200 }), lap("B", 2, { position: 2, t_end: 201 })];
    // lap 3: B crosses the line first while A is in the pit lane
    const inLane = [...base, lap("B", 3, { position: 1, t_end: 300 }), lap("A", 3, { position: 2, t_end: 320, pit_in: true })];
    expect(types(buildMoments(input(inLane)))).toEqual(["pit"]);
    // on track: told once A's lap is in, at B's lap end
    const onTrack = [...base, lap("B", 3, { position: 1, t_end: 300 })];
    expect(types(buildMoments(input(onTrack)))).toEqual([]);
    const ps = buildMoments(input([...onTrack, lap("A", 3, { position: 2, t_end: 301 })])).filter((m) => m.event.type === "pass");
    expect(ps.map((m) => [m.at, m.event])).toEqual([[300, { type: "pass", driver: "B", passed: "A", lap: 3, place: 1 }]]);
  });

  it("pit stops count per car; pit exits start at the lap's start and only after lap 1", () => {
    const ms = buildMoments(input([
      lap("A", 1, { pit_out: true, t_start: 0, t_end: 90_000 }),
      lap("A", 10, { pit_in: true, t_end: 900_000, position: 4 }),
      lap("A", 11, { pit_out: true, t_start: 900_000, t_end: 990_000, compound: "HARD", tyre_new: true, position: 7 }),
      lap("A", 30, { pit_in: true, t_end: 2_700_000, position: 3 }),
    ]));
    expect(ms.map((m) => [m.event.type, m.at, (m.event as { stop?: number }).stop ?? null])).toEqual([["pit", 900_000, 1], ["out", 900_000, null], ["pit", 2_700_000, 2]]);
  });

  it("fastest laps and personal bests outside races, sector bests but not the first set", () => {
    const q = (d: string, n: number, t: number, o: Partial<Lap> = {}) => lap(d, n, { lap_time: t, t_end: n * 100_000 + Number(d), personal_best: true, ...o });
    const ms = buildMoments(input([
      q("1", 1, 80, { overall_best: true, s1: 25, s2: 30, s3: 25 }),
      q("2", 2, 81, { s1: 24.5, s2: 31, s3: 25.5 }),
      q("3", 3, 79.5, { overall_best: true, s1: 25, s2: 29.9, s3: 24.6 }),
      q("2", 4, 80.2, {}),
    ], { family: "practice" }));
    const close = (e: Record<string, unknown>) => ({ ...e, by: e.by === null ? null : expect.closeTo(e.by as number, 9) });
    expect(ms.map((m) => m.event)).toEqual([
      { type: "fastest", driver: "1", lap: 1, time: 80, by: null, prev: null },
      { type: "top", driver: "2", lap: 2, time: 81, place: 2, by: 1 },
      { type: "sector", driver: "2", lap: 2, sector: 1, time: 24.5, by: 0.5 },
      { type: "fastest", driver: "3", lap: 3, time: 79.5, by: 0.5, prev: "1" },
      { type: "sector", driver: "3", lap: 3, sector: 2, time: 29.9, by: 0.1 },
      { type: "sector", driver: "3", lap: 3, sector: 3, time: 24.6, by: 0.4 },
      // two cars are quicker by now
      { type: "top", driver: "2", lap: 4, time: 80.2, place: 3, by: 0.7 },
    ].map(close));
  });

  it("the qualifying cut: into and out of the drop zone, with the gap across it", () => {
    // 3 cars, 2 go through
    const q = (d: string, t: number, at: number) => lap(d, 2, { part: 1, lap_time: t, t_end: at, personal_best: true });
    const ms = buildMoments(input([q("A", 80, 1), q("B", 81, 2), q("C", 82, 3), q("C", 79, 4)], { family: "qualifying", entries: [3, 2] }));
    const cuts = ms.filter((m) => m.event.type === "cut").map((m) => m.event);
    expect(cuts).toEqual([
      { type: "cut", driver: "C", lap: 2, part: 1, place: 3, cut: 2, into: true, gap: 1, by: "C" },
      { type: "cut", driver: "C", lap: 2, part: 1, place: 1, cut: 2, into: false, gap: -2, by: "C" },
      { type: "cut", driver: "B", lap: 2, part: 1, place: 3, cut: 2, into: true, gap: 1, by: "C" },
    ]);
  });

  it("status at each period's ends; race control by wording, timed by its lap or when first heard", () => {
    const laps = [lap("1", 1, { t_end: 100, position: 1 }), lap("1", 2, { t_end: 200, position: 1 }), lap("1", 3, { t_end: 300, position: 1 })];
    const periods = periodsOf({ periods: [{ kind: "sc", from_t: 150, to_t: 250, from_lap: 2, to_lap: 3 }, { kind: "yellow", from_t: 1 }, "junk"] });
    const messages = messagesOf({ messages: [
      { message: "CAR 1 (ABC) 5 SECOND TIME PENALTY FOR CAUSING A COLLISION", lap: 2, driver: "1" },
      { message: "CAR 1 (ABC) TIME 1:30.123 DELETED - TRACK LIMITS AT TURN 4", lap: null, driver: null },
      { message: "INCIDENT INVOLVING CARS 1 (ABC) AND 2 (DEF) NOTED", lap: 1 },
      { message: "DRS ENABLED", lap: 2 },
      { lap: 1 }, null,
    ] });
    const heard = new Map<string, number>();
    const ms = buildMoments(input(laps, { periods, messages, heard }));
    expect(ms.map((m) => [m.event.type, m.at, m.prio, (m.event as { status?: string; tone?: string }).status ?? (m.event as { tone?: string }).tone])).toEqual([
      ["control", 100, 2, "note"], ["status", 150, 1, "sc"], ["control", 200, 1, "penalty"], ["status", 250, 1, "green"], ["control", 300, 2, "deleted"],
    ]);
    // the deletion without a lap keeps the time it was first heard at when more laps come
    const later = buildMoments(input([...laps, lap("1", 4, { t_end: 400, position: 1 })], { periods, messages, heard }));
    expect(later.find((m) => m.event.type === "control" && m.event.tone === "deleted")!.at).toBe(300);
  });

  it("bad input invents nothing and throws nothing", () => {
    const junk = [
      lap("1", 2, { position: null, lap_time: null, interval_s: null }),
      lap("2", 2, { position: Number.NaN as unknown as number, lap_time: Number.NaN as unknown as number }),
      lap("3", 3, { t_end: null }),
      lap("4", 3, { interval_s: "1.2" as unknown as number, position: 2 }),
    ];
    expect(buildMoments(input(junk, { periods: periodsOf(null), messages: messagesOf({ messages: "x" }) }))).toEqual([]);
    expect(buildMoments(input(junk, { family: "qualifying", entries: [20, 15] }))).toEqual([]);
  });
});

describe("building lap by lap", () => {
  // the sample race's laps in the order they ended, its safety car and messages
  const race = lapsInOrder(sampleRace.laps.map((l) => asLap(l)!).filter(Boolean));
  const control = (sampleRace.timing as { session?: { control?: unknown } }).session?.control;
  const at = (laps: Lap[], followed: string | null) => input(laps, { total: 71, periods: periodsOf(control), messages: messagesOf(control), followed });
  it.each([[null], ["81"]])("carrying on as laps arrive gives the moments of a build over the whole history (followed %s)", (followed) => {
    const b = new MomentBuilder();
    let compared = 0;
    for (let n = 1; n <= race.length; n++) {
      const got = b.build(at(race.slice(0, n), followed), race.slice(0, n));
      if (n % 97 === 0 || n === race.length) {
        expect(got).toEqual(buildMoments(at(race.slice(0, n), followed)));
        compared++;
      }
    }
    expect(compared).toBeGreaterThan(10);
    expect(b.build(at(race, followed), race).filter((m) => m.event.type === "pass").length).toBeGreaterThan(0);
  });
  it("laps that end earlier than those seen, or a changed lap, build afresh", () => {
    const b = new MomentBuilder();
    const half = race.slice(0, 600);
    b.build(at(half, null), half);
    // a lap missing from the middle arrives late
    const gap = [...race.slice(0, 300), ...race.slice(301, 600)];
    const b2 = new MomentBuilder();
    b2.build(at(gap, null), gap);
    expect(b2.build(at(half, null), half)).toEqual(buildMoments(at(half, null)));
    // a lap replaced by a copy that now reads as a pit-in
    const changed = half.map((l, i) => (i === 550 ? { ...l, pit_in: true } : l));
    expect(b.build(at(changed, null), changed)).toEqual(buildMoments(at(changed, null)));
  });
});

describe("filtering for the followed car", () => {
  // F runs P5; X P4, Y P6, Z P8, L P1
  const laps = lapsInOrder([["F", 5], ["X", 4], ["Y", 6], ["Z", 8], ["L", 1]].map(([d, p]) => lap(d as string, 10, { position: p as number, t_end: 1000 })));
  const places = new PlaceIndex(laps);
  const ctl = (tone: "penalty" | "note", d: string, place: number) => moment(2000, { type: "control", lap: 10, driver: d, text: "x", tone }, [d], place);
  it.each<[string, Moment, boolean]>([
    ["a pit stop one place ahead", moment(2000, { type: "pit", driver: "X", lap: 10, stop: 1, place: 4 }, ["X"], 4), true],
    ["a pit stop three places behind", moment(2000, { type: "pit", driver: "Z", lap: 10, stop: 1, place: 8 }, ["Z"], 8), false],
    ["a pass between the cars around it", pass(2000, "Y", "Z", 6), true],
    ["a pass for the lead", pass(2000, "L", "Z", 1), true],
    ["a penalty for the leader", ctl("penalty", "L", 1), true],
    ["a note about the leader", ctl("note", "L", 1), false],
    ["a penalty one place ahead", ctl("penalty", "X", 4), false],
    ["a note about the followed car", ctl("note", "F", 5), true],
    ["someone else's sector", moment(2000, { type: "sector", driver: "L", lap: 10, sector: 1, time: 20, by: 0.1 }, ["L"], 1), false],
    ["a fastest lap on lap 3", moment(2000, { type: "fastest", driver: "Z", lap: 3, time: 80, by: null, prev: null }, ["Z"], 8, 1, 3), false],
    ["a fastest lap on lap 5", moment(2000, { type: "fastest", driver: "Z", lap: 5, time: 80, by: null, prev: null }, ["Z"], 8, 1, 5), true],
    ["a safety car", moment(2000, { type: "status", lap: 10, status: "sc" }, [], null, 1), true],
  ])("%s", (_w, m, ok) => expect(passes(m, "F", "race", places)).toBe(ok));

  it("in practice another car's personal best is not told", () => {
    const top = moment(2000, { type: "top", driver: "L", lap: 4, time: 80, place: 1, by: 0 }, ["L"], 1);
    expect(passes(top, "F", "practice", places)).toBe(false);
    expect(passes(top, "F", "qualifying", places)).toBe(true);
  });
});

describe("grouping and the per-minute allowance", () => {
  it("three overtakes in the top 3 within a minute are told, a fourth only when it is the followed car's", () => {
    const ms = [pass(0, "A", "B", 1), pass(10_000, "C", "D", 2), pass(20_000, "E", "F", 3), pass(30_000, "G", "H", 2)];
    expect(groupMoments(ms, null)).toHaveLength(3);
    expect(groupMoments(ms, "H")).toHaveLength(4);
    // a minute after the first, the allowance has room again
    expect(groupMoments([...ms.slice(0, 3), pass(60_000, "G", "H", 2)], null)).toHaveLength(4);
  });

  it("two fastest laps 10 s apart show as one line, the newer", () => {
    const f = (at: number, d: string, t: number) => moment(at, { type: "fastest", driver: d, lap: 9, time: t, by: 0.1, prev: null }, [d], 1, 1);
    const gs = groupMoments([f(0, "A", 80), f(10_000, "B", 79.9)], null);
    expect(gs).toHaveLength(1);
    expect(gs[0].moments.map((m) => m.cars[0])).toEqual(["B"]);
  });

  it("five cars pitting within 20 s of each other make one line with four badges and +1", () => {
    const laps = ["1", "2", "3", "4", "5"].map((d, i) => lap(d, 20, { pit_in: true, t_end: 1_000_000 + i * 15_000, position: i + 1 }));
    const gs = groupMoments(buildMoments(input(laps)), null);
    expect(gs).toHaveLength(1);
    expect(groupText(gs[0], code, "race")).toEqual({ accent: "n", kick: "Pit stops", note: "Lap 20", label: "5 pit stops: C1, C2, C3, C4, C5", badges: ["1", "2", "3", "4"], more: 1 });
  });
});

describe("the feed", () => {
  const feedInput = (laps: Lap[]): FeedInput => ({ laps, family: "race", total: 50, entries: [], periods: [], messages: [], pitLoss: 22, followed: null });
  const pits = (n: number) => Array.from({ length: n }, (_, i) => lap(String(i + 1), 5 + i, { pit_in: true, t_end: (5 + i) * 90_000, position: 3 }));

  it("tells each group once as the laps come, leaves stale ones out, and tells again after a skip back", () => {
    const feed = new MomentsFeed();
    const all = pits(4);
    expect(feed.update(feedInput(all.slice(0, 2))).map((f) => f.group.moments[0].cars[0])).toEqual(["2"]);
    expect(feed.update(feedInput(all.slice(0, 2)))).toHaveLength(1);
    expect(feed.update(feedInput(all)).map((f) => f.group.moments[0].cars[0])).toEqual(["2", "4"]);
    // skip back to lap 6: cleared, the moments told again as the laps come
    expect(feed.update(feedInput(all.slice(0, 2))).map((f) => f.group.moments[0].cars[0])).toEqual(["2"]);
    expect(feed.update(feedInput(all.slice(0, 3))).map((f) => f.group.moments[0].cars[0])).toEqual(["2", "3"]);
  });

  it("a growing pit group is fed again under the same key and updates its line in place", () => {
    const feed = new MomentsFeed();
    const laps = ["1", "2"].map((d, i) => lap(d, 20, { pit_in: true, t_end: 1_000_000 + i * 5000, position: i + 1 }));
    const q = new DisplayQueue();
    q.take(feed.update(feedInput(laps.slice(0, 1))), 0);
    q.take(feed.update(feedInput(laps)), 100);
    expect(feed.feed).toHaveLength(2);
    expect(q.queue).toHaveLength(0);
    expect(groupText(q.current!.group, code, "race").label).toBe("2 pit stops: C1, C2");
  });
  it("a message naming a lap under way is told once, though its time moves when that lap completes", () => {
    const feed = new MomentsFeed();
    const messages = [{ message: "CAR 2 (BBB) 5 SECOND TIME PENALTY", lap: 5, driver: "2" }];
    const laps = [lap("1", 4, { position: 1, t_end: 360_000 }), lap("2", 4, { position: 2, t_end: 362_000 })];
    const told = () => feed.feed.filter((f) => f.group.type === "control").length;
    feed.update({ ...feedInput(laps), messages });
    expect(told()).toBe(1);
    // the leader completes lap 5: the message now sits at that lap's end
    const more = [...laps, lap("1", 5, { position: 1, t_end: 450_000 })];
    feed.update({ ...feedInput(more), messages });
    expect(feed.moments.find((m) => m.event.type === "control")!.at).toBe(450_000);
    expect(told()).toBe(1);
  });
});

describe("the display queue", () => {
  const item = (key: string, prio: 1 | 2, type: "pass" | "fastest" = "pass") => ({ key, group: { type, moments: [moment(0, type === "pass" ? { type, driver: key, passed: "x", lap: 1, place: 1 } : { type, driver: key, lap: 1, time: 80, by: null, prev: null }, [key], 1, prio)] } });

  it("holds urgent lines 6.5 s and others 5 s, paused while hovered, then drops stale normal ones", () => {
    const q = new DisplayQueue();
    q.take([item("a", 2)], 0);
    q.take([item("a", 2), item("c", 2), item("b", 1)], 0);
    expect(q.current!.key).toBe("a");
    // urgent first, then arrival order
    expect(q.queue.map((x) => x.key)).toEqual(["b", "c"]);
    q.tick(4999);
    expect(q.current!.key).toBe("a");
    q.tick(5000);
    expect(q.current!.key).toBe("b");
    q.hold(true, 6000);
    q.tick(20_000);
    expect(q.current!.key).toBe("b");
    q.hold(false, 20_000);
    // 1 s shown before the hover, 5.5 s after; "c" arrived 11.5 s ago and goes with it
    q.tick(25_499);
    expect(q.current!.key).toBe("b");
    q.tick(25_500);
    expect(q.current).toBeNull();
    expect(q.queue).toHaveLength(0);
  });

  it("a new fastest group replaces a fastest line and queued fastest groups; a shrunk feed empties it", () => {
    const q = new DisplayQueue();
    const feed = [item("f1", 1, "fastest")];
    q.take(feed, 0);
    q.take([...feed, item("p", 2), item("f2", 1, "fastest")], 10);
    expect(q.current!.key).toBe("f2");
    expect(q.queue.map((x) => x.key)).toEqual(["p"]);
    q.take([...feed, item("p", 2), item("f2", 1, "fastest"), item("f3", 1, "fastest"), item("q", 2)], 20);
    expect([q.current!.key, ...q.queue.map((x) => x.key)]).toEqual(["f3", "p", "q"]);
    q.take([item("z", 2)], 30);
    expect(q.current!.key).toBe("z");
    expect(q.queue).toHaveLength(0);
  });

  it.each([["p", 2800], ["g", 1600], ["y", 6500], ["r", 6500], ["n", 900]] as const)("the %s wash lasts %i ms", (accent, ms) => {
    const q = new DisplayQueue();
    q.take([item("a", 1)], 1000);
    expect(q.washing(1000 + ms - 1, accent)).toBe(true);
    expect(q.washing(1000 + ms, accent)).toBe(false);
  });
});

describe("texts", () => {
  const ctl = (text: string, tone: "penalty" | "deleted" | "note", driver: string | null = "7") => momentText(moment(0, { type: "control", lap: 3, driver, text, tone }, driver ? [driver] : [], 2), code, "race");
  it("race control: penalty, deletion, note and the track-limits form with its struck time", () => {
    expect(ctl("CAR 7 (ABC) 5 SECOND TIME PENALTY", "penalty")).toEqual({ accent: "y", kick: "Penalty", note: null, label: "Car 7 (ABC) 5 second time penalty" });
    expect(ctl("CAR 7 (ABC) TIME 1:31.402 DELETED - TRACK LIMITS AT TURN 11 LAP 4 18:02:11", "deleted")).toEqual({ accent: "n", kick: "Lap deleted", note: "T11 limits", label: "C7 lap deleted", struck: "1:31.402" });
    expect(ctl("LAP 5 DELETED FOR CAR 7 (ABC)", "deleted")).toMatchObject({ kick: "Race control", label: "Lap 5 deleted for car 7 (ABC)" });
    expect(ctl("INCIDENT INVOLVING CAR 7 (ABC) NOTED - <b>CAUSING</b>", "note", null)).toMatchObject({ accent: "n", label: "Incident involving car 7 (ABC) noted - <b>causing</b>" });
  });
  it.each([
    ["CAR 7 (ABC) AND CAR 44 (XYZ) UNDER INVESTIGATION", "Car 7 (ABC) and car 44 (XYZ) under investigation"],
    ["", ""],
    ["CARS 7 (ABC) NOTED", "Cars 7 (abc) noted"],
  ])("sentence case %j", (t, s) => expect(sentenceCase(t)).toBe(s));
  it("track-limits texts", () => {
    expect(trackLimits("CAR 22 (TSU) TIME 1:50.338 DELETED - TRACK LIMITS AT TURN 11")).toEqual({ time: "1:50.338", turn: 11 });
    expect(trackLimits("CAR 22 (TSU) LAP DELETED")).toBeNull();
  });
  it.each<[MomentEvent, string, string, string | null, string]>([
    [{ type: "fastest", driver: "1", lap: 12, time: 81.234, by: 0.1, prev: null }, "p", "Fastest lap", "Lap 12", "C1 fastest lap 1:21.234"],
    [{ type: "out", driver: "1", lap: 12, compound: "HARD", fresh: true, place: 7 }, "n", "Pit exit", "P7", "C1 out on Hard"],
    [{ type: "duel", driver: "1", ahead: "2", lap: 12, place: 3, gap: 0.74, laps: 2 }, "n", "Battle · P3", "2 laps", "C1 0.7 s behind C2"],
    [{ type: "forecast", driver: "1", ahead: "2", lap: 12, place: 3, gap: 2.4, rate: 0.53, eta: 1 }, "n", "Battle ahead", "~1 lap", "C1 catching C2, a battle in about 1 laps"],
    [{ type: "window", driver: "1", lap: 12, place: 5, rejoin: 5, ahead: null, behind: null, spare: 2, under: "green", age: 8, compound: null }, "g", "Pit window", "8 laps", "C1 can stop and stay P5"],
    [{ type: "window", driver: "1", lap: 12, place: 5, rejoin: 9, ahead: null, behind: null, spare: 2, under: "vsc", age: 8, compound: null }, "y", "VSC · cheap stop", "Lap 12", "C1 would rejoin P9 stopping now"],
    [{ type: "cut", driver: "1", lap: 4, part: 2, place: 11, cut: 10, into: true, gap: 0.1, by: "2" }, "y", "Drop zone", "Q2 · P11", "C1 into the drop zone, P11"],
    [{ type: "status", lap: 0, status: "red" }, "r", "Race control", null, "Red flag"],
  ])("%o", (e, accent, kick, note, label) => expect(momentText(moment(0, e, [], null), code, "race")).toEqual({ accent, kick, note, label }));
});

describe("lines under the kick", () => {
  const one = (e: MomentEvent, cars: string[] = []) => ({ type: e.type, moments: [moment(0, e, cars, null)] });
  const show = (ps: ReturnType<typeof momentLine>) =>
    ps.map((p) => (p.t === "text" ? p.text + (p.tone ? "/" + p.tone : "") + (p.struck ? "/struck" : "") : p.t === "badge" ? "[" + p.car + "]" : p.t === "tyre" ? "(" + p.compound + ")" : p.t === "arrow" ? "→" : p.t === "swap" ? p.car + "⇄" + p.passed : "?"));
  it.each<[string, MomentEvent, string[]]>([
    ["fastest: badge, purple time, improvement", { type: "fastest", driver: "1", lap: 12, time: 81.234, by: 0.118, prev: "2" }, ["[1]", "1:21.234/p", "−0.118"]],
    ["a first fastest lap has no improvement", { type: "fastest", driver: "1", lap: 2, time: 81.234, by: null, prev: null }, ["[1]", "1:21.234/p"]],
    ["sector", { type: "sector", driver: "1", lap: 3, sector: 2, time: 29.9, by: 0.05 }, ["[1]", "29.900/p", "−0.050"]],
    ["personal best: green time, gap to the best", { type: "top", driver: "1", lap: 3, time: 80.5, place: 4, by: 0.321 }, ["[1]", "1:20.500/g", "+0.321"]],
    ["pit", { type: "pit", driver: "1", lap: 20, stop: 2, place: 6 }, ["[1]", "Stop 2", "P6"]],
    ["out on new tyres", { type: "out", driver: "1", lap: 21, compound: "HARD", fresh: true, place: 9 }, ["[1]", "(HARD)", "New"]],
    ["out on used tyres", { type: "out", driver: "1", lap: 21, compound: "HARD", fresh: false, place: 9 }, ["[1]", "(HARD)", "Used"]],
    ["out, newness unknown", { type: "out", driver: "1", lap: 21, compound: "INTERMEDIATE", fresh: null, place: 9 }, ["[1]", "(INTERMEDIATE)", "Inters"]],
    ["duel: the two badges and the interval", { type: "duel", driver: "1", ahead: "2", lap: 8, place: 3, gap: 0.74, laps: 2 }, ["[2]", "[1]", "0.740 s/g"]],
    ["duel under half a second", { type: "duel", driver: "1", ahead: "2", lap: 8, place: 3, gap: 0.41, laps: 2 }, ["[2]", "[1]", "0.410 s/p"]],
    ["forecast", { type: "forecast", driver: "1", ahead: "2", lap: 8, place: 3, gap: 2.44, rate: 0.533, eta: 3 }, ["[1]", "[2]", "2.4 s", "−0.53/lap"]],
    ["pass: the badges swap", { type: "pass", driver: "1", passed: "2", lap: 8, place: 3 }, ["1⇄2"]],
    ["green window", { type: "window", driver: "1", lap: 9, place: 4, rejoin: 4, ahead: null, behind: "5", spare: 1.26, under: "green", age: 8, compound: null }, ["P4", "→", "P4/g", "+1.3 s"]],
    ["cheap stop rejoining worse", { type: "window", driver: "1", lap: 9, place: 4, rejoin: 7, ahead: null, behind: null, spare: null, under: "sc", age: 8, compound: null }, ["P4", "→", "P7"]],
    ["cut: who caused it, who moved, the gap", { type: "cut", driver: "1", lap: 4, part: 1, place: 16, cut: 15, into: true, gap: 0.012, by: "2" }, ["[2]", "[1]", "+0.012"]],
    ["track-limits deletion: the struck time", { type: "control", lap: 3, driver: "7", text: "CAR 7 (ABC) TIME 1:31.402 DELETED - TRACK LIMITS AT TURN 11", tone: "deleted" }, ["[7]", "1:31.402/struck"]],
    ["a penalty is its label", { type: "control", lap: 3, driver: "7", text: "CAR 7 (ABC) 5 SECOND TIME PENALTY", tone: "penalty" }, []],
    ["status is its label", { type: "status", lap: 3, status: "sc" }, []],
  ])("%s", (_w, e, want) => expect(show(momentLine(one(e)))).toEqual(want));

  it("a duel shows the live interval while the two are still adjacent on the timing screen", () => {
    const g = one({ type: "duel", driver: "1", ahead: "2", lap: 8, place: 3, gap: 0.74, laps: 2 });
    expect(show(momentLine(g, { live: (car, ahead) => (car === "1" && ahead === "2" ? 0.456 : null) }))).toEqual(["[2]", "[1]", "0.456 s/p"]);
    expect(show(momentLine(g, { live: () => null }))).toEqual(["[2]", "[1]", "0.740 s/g"]);
  });

  it("a pit group: four badges and the rest", () => {
    const g = { type: "pit" as const, moments: ["1", "2", "3", "4", "5", "6"].map((d) => moment(0, { type: "pit", driver: d, lap: 3, stop: 1, place: 1 }, [d], 1)) };
    expect(show(momentLine(g))).toEqual(["[1]", "[2]", "[3]", "[4]", "+2"]);
  });
});

describe("pit windows of the followed car", () => {
  // F runs P2, 10 s behind the leader; B P3 at the given gap; C P4 at 40 s
  function field(lapsN: number, gapB: number, o: { periods?: MomentsInput["periods"] } = {}) {
    const laps: Lap[] = [];
    for (let n = 1; n <= lapsN; n++) {
      const t = n * 90_000;
      laps.push(lap("L", n, { position: 1, t_end: t }));
      laps.push(lap("F", n, { position: 2, gap_leader_s: 10, t_end: t + 10_000 }));
      laps.push(lap("B", n, { position: 3, gap_leader_s: gapB, t_end: t + gapB * 1000 }));
      laps.push(lap("C", n, { position: 4, gap_leader_s: 40, t_end: t + 40_000 }));
    }
    return buildMoments(input(laps, { followed: "F", pitLoss: 22, ...o })).filter((m) => m.event.type === "window");
  }
  it.each([
    ["room to stay P2 with a second spare", 33.5, [5]],
    ["the car behind too close", 32.5, []],
    ["rejoining behind the car behind", 31, []],
  ])("green window: %s", (_w, gapB, laps) => expect(field(8, gapB).map((m) => m.lap)).toEqual(laps));
  it.each([["sc", 3], ["vsc", 4]] as const)("a cheap stop under the %s uses its own loss (rejoin P%i)", (kind, rejoin) => {
    // F P2 at 10 s, B P3 at 12 s, C P4 at 22 s: 22 s × 0.45 puts F ahead of C, × 0.6 behind it
    const laps: Lap[] = [];
    for (let n = 1; n <= 6; n++) {
      const t = n * 90_000;
      laps.push(lap("L", n, { position: 1, t_end: t }), lap("F", n, { position: 2, gap_leader_s: 10, t_end: t + 10_000 }));
      laps.push(lap("B", n, { position: 3, gap_leader_s: 12, t_end: t + 12_000 }), lap("C", n, { position: 4, gap_leader_s: 22, t_end: t + 22_000 }));
    }
    const ws = buildMoments(input(laps, { followed: "F", pitLoss: 22, periods: [{ kind, from_t: null, to_t: null, from_lap: 3, to_lap: 4 }] })).filter((m) => m.event.type === "window");
    expect(ws.map((m) => [m.lap, (m.event as { under: string }).under, (m.event as { rejoin: number }).rejoin])).toEqual([[3, kind, rejoin]]);
    expect(momentText(ws[0], code, "race").kick).toBe(kind.toUpperCase() + " · cheap stop");
  });

  it("a cheap stop under a safety car is told regardless, once per period", () => {
    const sc = { kind: "sc", from_t: null, to_t: null, from_lap: 3, to_lap: 4 };
    const ws = field(6, 12, { periods: [sc] });
    expect(ws.map((m) => [m.lap, (m.event as { under: string }).under, (m.event as { rejoin: number }).rejoin])).toEqual([[3, "sc", 3]]);
  });
});

describe("two forms on one queue", () => {
  it("the line is held while any of them holds it", () => {
    const q = new DisplayQueue();
    const g = { type: "pass" as const, moments: [moment(0, { type: "pass", driver: "A", passed: "B", lap: 3, place: 2 }, ["A", "B"], 2)] };
    q.take([{ key: "a", group: g }], 0);
    const strip = {};
    const card = {};
    q.hold(true, 1000, card);
    q.hold(false, 2000, strip);
    q.tick(9000);
    expect(q.current!.shown).toBe(1000);
    q.hold(false, 9000, card);
    q.tick(10_000);
    expect(q.current!.shown).toBe(2000);
  });
});
