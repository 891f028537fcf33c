// Race control: flags, topics, labels, chips, wording and noted times of messages; the log kept
// in step with the control summary; offsets and times.
import { describe, expect, it } from "vitest";
import { asMessages, clockOf, controlCounts, ControlLog, offsetMinutes, parseMessage, utcMs, wording, type Message } from "../../../src/cards/control";
import type { LiveSessionStore } from "../../../src/live/store";

const msg = (message: string, o: Partial<Message> = {}): Message => ({ utc: "2025-10-26T19:00:00", lap: 3, category: "Other", flag: null, scope: null, sector: null, driver: null, message, ...o });

describe("parsing a message", () => {
  it.each([
    // text, fields, flag, topic, label, routine
    ["CARS 1 (VER) AND 4 (NOR) TURN 1 INCIDENT NOTED", {}, null, "incidents", "Incident noted", false],
    ["TRACK CLEAR", { category: "Flag", flag: "CLEAR", scope: "Track" }, "green", "flags", "Track clear", false],
    ["CLEAR IN TRACK SECTOR 4", { category: "Flag", flag: "CLEAR", scope: "Sector", sector: 4 }, "green", "flags", "Sector clear", true],
    ["GREEN LIGHT - PIT EXIT OPEN", { category: "Flag", flag: "GREEN", scope: "Track" }, "green", "flags", "Green flag", false],
    ["WAVED BLUE FLAG FOR CAR 18 (STR) TIMED AT 19:24:10", { category: "Flag", flag: "BLUE", scope: "Driver", driver: "18" }, "blue", "flags", "Blue flag", true],
    ["VIRTUAL SAFETY CAR DEPLOYED", { category: "SafetyCar" }, "vsc", "flags", "Virtual safety car", false],
    ["SAFETY CAR IN THIS LAP", { category: "SafetyCar" }, "sc", "flags", "Safety car", false],
    ["RED FLAG", { category: "Other" }, "red", "flags", "Red flag", false],
    ["BLACK AND ORANGE FLAG FOR CAR 14 (ALO)", { category: "Flag", flag: "BLACK AND ORANGE" }, "orange", "flags", "Black and orange flag", false],
    ["CAR 16 (LEC) TIME 1:17.123 DELETED - TRACK LIMITS AT TURN 2 LAP 5 14:03:22", {}, null, "limits", "Time deleted", false],
    ["CAR 16 (LEC) LAP DELETED - TRACK LIMITS AT TURN 2 LAP 5", {}, null, "limits", "Lap deleted", false],
    ["CAR 16 (LEC) LAP 5 REINSTATED", {}, null, "limits", "Reinstated", false],
    ["FIA STEWARDS: 5 SECOND TIME PENALTY FOR CAR 31 (OCO) - CAUSING A COLLISION", {}, null, "incidents", "Penalty", false],
    ["FIA STEWARDS: PENALTY SERVED - 5 SECOND TIME PENALTY FOR CAR 31 (OCO) - CAUSING A COLLISION", {}, null, "incidents", "Penalty served", false],
    ["FIA STEWARDS: TURN 1 INCIDENT INVOLVING CARS 55 (SAI) AND 44 (HAM) REVIEWED NO FURTHER INVESTIGATION", {}, null, "incidents", "No further action", false],
    ["CAR 23 (ALB) UNDER INVESTIGATION - PIT LANE SPEEDING", {}, null, "incidents", "Investigation", false],
    ["FIA STEWARDS: REPRIMAND FOR CAR 1 (VER)", {}, null, "incidents", "Reprimand", false],
    ["CAR 1 (VER) SUMMONED TO THE STEWARDS", {}, null, "incidents", "Stewards", false],
    ["RISK OF RAIN FOR F1 RACE IS 0%", {}, null, "other", "Race control", false],
  ])("%s", (text, o, flag, topic, label, routine) => {
    const p = parseMessage(msg(text as string, o as Partial<Message>));
    expect([p.flag, p.topic, p.label, p.routine]).toEqual([flag, topic, label, routine]);
  });

  it("two cars AND … NOTED: two chips in order, the words between them kept", () => {
    const p = parseMessage(msg("CARS 1 (VER) AND 4 (NOR) TURN 1 INCIDENT NOTED"));
    expect(p.cars).toEqual(["1", "4"]);
    expect(p.parts).toEqual(["Cars ", { car: "1", code: "VER" }, " and ", { car: "4", code: "NOR" }, " Turn 1 incident noted"]);
  });
  it("names the message's own driver first, removes the stewards' prefix, cuts the noted time", () => {
    const p = parseMessage(msg("FIA STEWARDS:  5 SECOND TIME PENALTY FOR CAR 31 (OCO) - CAUSING A COLLISION (14:05)", { driver: "10" }));
    expect(p.stewards).toBe(true);
    expect(p.cars).toEqual(["10", "31"]);
    expect(p.noted).toBe("14:05");
    expect(p.parts.join("|")).not.toContain("14:05");
    expect(parseMessage(msg("WAVED BLUE FLAG FOR CAR 18 (STR) TIMED AT 19:24:10")).noted).toBe("19:24:10");
    const lap = parseMessage(msg("CAR 16 (LEC) TIME 1:17.123 DELETED - TRACK LIMITS AT TURN 2 LAP 5 14:03:22"));
    expect(lap.noted).toBe("14:03:22");
    expect(lap.parts[lap.parts.length - 1]).toBe(" time 1:17.123 deleted \u2013 track limits at Turn 2 lap 5");
  });
  it("an order list of known cars becomes chips; with an unknown number it stays text", () => {
    const codes = new Map([["1", "VER"], ["4", "NOR"]]);
    expect(parseMessage(msg("LAPPED CARS WILL BE ALLOWED TO OVERTAKE IN THIS ORDER: 1, 4"), codes).cars).toEqual(["1", "4"]);
    expect(parseMessage(msg("LAPPED CARS WILL BE ALLOWED TO OVERTAKE IN THIS ORDER: 1, 99"), codes).cars).toEqual([]);
  });
  it.each([
    ["DRS ENABLED", "DRS enabled"],
    ["MGU-K FAILURE FOR CAR 1", "MGU-K failure for car 1"],
    ["YELLOW IN TRACK SECTOR 12 T10A", "Yellow in track sector 12 T10A"],
    ["INCIDENT AT TURNS 4 - 5", "Incident at Turns 4 \u2013 5"],
    ["<b>PIT</b> EXIT", "<b>pit</b> exit"],
  ])("wording of %s", (raw, want) => expect(wording(raw, true)).toBe(want));
  it("messages with missing fields or of the wrong shape parse without throwing", () => {
    const ms = asMessages([null, 4, { message: 7 }, { flag: 3, lap: "x" }, { driver: 16, message: "CAR 16 (LEC) LAP 2 REINSTATED" }]);
    expect(ms.length).toBe(3);
    for (const m of ms) expect(() => parseMessage(m)).not.toThrow();
    expect(parseMessage(ms[2]).cars).toEqual(["16"]);
    expect(asMessages("messages")).toEqual([]);
  });
  it("glance counts", () => {
    const ms = [msg("FIA STEWARDS: 5 SECOND TIME PENALTY FOR CAR 31 (OCO) - X"), msg("CAR 16 (LEC) LAP DELETED - TRACK LIMITS AT TURN 2 LAP 5"), msg("CARS 1 (VER) AND 4 (NOR) INCIDENT NOTED")];
    expect(controlCounts(ms)).toEqual({ penalties: 1, deleted: 1, noted: 1 });
  });
});

describe("offsets and times", () => {
  it.each([
    ["-06:00", -360],
    ["+5:30", 330],
    ["07:00", 420],
    ["0:00", 0],
    ["-6", null],
    ["+05:75", null],
    ["abc", null],
    [null, null],
  ])("gmt_offset %s → %s", (v, m) => expect(offsetMinutes(v)).toBe(m));
  it("times without a zone are UTC; track-local from the offset", () => {
    const t = utcMs("2025-10-26T19:05:09")!;
    expect(t).toBe(Date.UTC(2025, 9, 26, 19, 5, 9));
    expect(clockOf(t, -360)).toBe("13:05");
    expect(clockOf(t, -360, true)).toBe("13:05:09");
    expect(utcMs("nonsense")).toBeNull();
  });
  it("without an offset (none, or one that does not parse) the viewer's local time", () => {
    const was = process.env.TZ;
    process.env.TZ = "Asia/Kolkata";
    try {
      const t = utcMs("2025-10-26T19:05:09")!;
      expect(clockOf(t, offsetMinutes("bad"))).toBe("00:35");
      expect(clockOf(t, offsetMinutes(null), true)).toBe("00:35:09");
    } finally {
      if (was === undefined) delete process.env.TZ;
      else process.env.TZ = was;
    }
  });
});

function fakeStore(run: number | null = 1) {
  const calls: string[] = [];
  let answer: (v: unknown) => void = () => {};
  let fail: (e: unknown) => void = () => {};
  const s = {
    runId: run,
    screen: { path: "p", session: { control: null as unknown } },
    livePath: null,
    status: {},
    control() {
      return this.screen.session.control;
    },
    ask(m: string) {
      calls.push(m);
      return new Promise((res, rej) => ((answer = res), (fail = rej)));
    },
  };
  return { s, store: s as unknown as LiveSessionStore, calls, answer: (v: unknown) => answer(v), fail: (e: unknown) => fail(e) };
}
const recent = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => msg("M" + (from + i)));
const texts = (l: ControlLog) => l.list.map((m) => m.message);
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the log in step with the summary", () => {
  it("appends the newest, takes the last when the count falls, replaces without a count", () => {
    const f = fakeStore();
    const log = new ControlLog(f.store);
    f.s.screen.session.control = { count: 3, messages: recent(1, 3) };
    log.sync();
    expect(texts(log)).toEqual(["M1", "M2", "M3"]);
    f.s.screen.session.control = { count: 5, messages: recent(1, 5).slice(-8) };
    log.sync();
    expect(texts(log)).toEqual(["M1", "M2", "M3", "M4", "M5"]);
    f.s.screen.session.control = { count: 2, messages: recent(1, 2) };
    log.sync();
    expect(texts(log)).toEqual(["M1", "M2"]);
    f.s.screen.session.control = { messages: recent(7, 8) };
    log.sync();
    expect(texts(log)).toEqual(["M7", "M8"]);
    expect(f.calls).toEqual([]);
  });
  it("a count jump beyond the 8 recent messages makes exactly one live.control; the answer is cut to the count", async () => {
    const f = fakeStore();
    const log = new ControlLog(f.store);
    f.s.screen.session.control = { count: 20, messages: recent(13, 20) };
    log.sync();
    log.sync();
    log.sync();
    expect(f.calls).toEqual(["live.control"]);
    f.answer({ run: 1, messages: recent(1, 21), start: "2025-10-26T20:00:00Z", gmt_offset: "-06:00" });
    await tick();
    expect(log.list.length).toBe(20);
    expect(log.offset).toBe(-360);
    expect(log.start).toBe(Date.UTC(2025, 9, 26, 20));
  });
  it("drops an answer for an old run or key; a failed call only clears the in-flight flag", async () => {
    const f = fakeStore();
    const log = new ControlLog(f.store);
    f.s.screen.session.control = { count: 20, messages: recent(13, 20) };
    log.sync();
    f.s.runId = 2;
    f.answer({ run: 1, messages: recent(1, 20) });
    await tick();
    expect(log.list).toEqual([]);
    expect(log.inFlight).toBe(false);
    // the new run's key asks again, and its failure leaves the list as it was
    log.sync();
    expect(f.calls.length).toBe(2);
    f.fail(new Error("down"));
    await tick();
    expect(log.inFlight).toBe(false);
    expect(log.list).toEqual([]);
    // the next change of the summary asks again
    f.s.screen.session.control = { count: 30, messages: recent(23, 30) };
    log.sync();
    expect(f.calls.length).toBe(3);
  });
  it("asks nothing without a run; hides messages more than 3 h before the start", async () => {
    const f = fakeStore(null);
    const log = new ControlLog(f.store);
    f.s.screen.session.control = { count: 20, messages: recent(13, 20) };
    log.sync();
    expect(f.calls).toEqual([]);
    const g = fakeStore();
    const l2 = new ControlLog(g.store);
    g.s.screen.session.control = { count: 20, messages: [] };
    l2.sync();
    g.answer({ run: 1, messages: [msg("old", { utc: "2025-10-26T16:59:59" }), msg("edge", { utc: "2025-10-26T17:00:00" }), msg("no time", { utc: null })], start: "2025-10-26T20:00:00", gmt_offset: "bad" });
    await tick();
    expect(l2.shown().map((m) => m.message)).toEqual(["edge", "no time"]);
    expect(l2.offset).toBeNull();
  });
});
