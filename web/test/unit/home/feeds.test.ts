// What the home screen asks for and when: the season, the forecast and the circuit drawing,
// on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SEASON_FAILED, watchSeason, watchTrack, watchWeather, weatherParams, WEATHER_EVERY_MS, type Caller, type Timers } from "../../../src/home/feeds";
import { ServiceError } from "../../../src/service/client";

const timers: Timers = {
  setTimeout: (cb, ms) => setTimeout(cb, ms),
  clearTimeout: (id) => clearTimeout(id as number),
  setInterval: (cb, ms) => setInterval(cb, ms),
  clearInterval: (id) => clearInterval(id as number),
};

// A caller whose answers come from a function of the method; events delivered by hand.
function caller(answer: (method: string, params?: object) => unknown) {
  const calls: [string, object | undefined][] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const c: Caller = {
    call: (m, p) => {
      calls.push([m, p]);
      try {
        const a = answer(m, p);
        return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    on: (e, cb) => {
      handlers.set(e, cb);
      return () => handlers.delete(e);
    },
  };
  return { c, calls, emit: (e: string, p: unknown) => handlers.get(e)?.(p), handlers };
}
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe("the season", () => {
  it.each([
    ["-32004 waits without an error", new ServiceError(-32004, "the 2026 season document isn't built yet"), { kind: "waiting" }],
    ["another code fails with its reason", new ServiceError(-32000, "results api: couldn't resolve host"), { kind: "failed", text: "season data unreachable: results api: couldn't resolve host" }],
    ["a broken answer fails", "not a document", { kind: "failed", text: SEASON_FAILED }],
  ] as const)("%s", async (_, answer, state) => {
    const seen: unknown[] = [];
    const k = caller((m) => (m === "season" ? answer : null));
    watchSeason(k.c, (s) => seen.push(s));
    await flush();
    expect(seen).toEqual([state]);
    expect(k.calls.map(([m]) => m)).toEqual(["subscribe", "season"]);
  });

  it("subscribes, asks without params, and each event replaces the season; a failed subscription is ignored", async () => {
    const seen: { kind: string; season?: { year: number | null } }[] = [];
    const k = caller((m) => (m === "subscribe" ? new Error("no") : { year: 2026, drivers: [] }));
    const stop = watchSeason(k.c, (s) => seen.push(s as never));
    await flush();
    expect(k.calls).toEqual([["subscribe", { events: ["season"] }], ["season", undefined]]);
    k.emit("season", { year: 2027 });
    k.emit("season", "junk"); // a season is shown: a broken event leaves it
    expect(seen.map((s) => [s.kind, s.season?.year])).toEqual([["in", 2026], ["in", 2027]]);
    stop();
    expect(k.handlers.size).toBe(0);
  });

  it("waits while the season is read, then says why when the read fails; a document after it is shown", async () => {
    const seen: { kind: string; text?: string; season?: { year: number | null } }[] = [];
    const k = caller((m) => (m === "season" ? new ServiceError(-32004, "the 2026 season is being read") : null));
    watchSeason(k.c, (s) => seen.push(s as never));
    await flush();
    k.emit("season", { year: 2026, error: "results api: couldn't resolve host" });
    k.emit("season", { year: 2026, drivers: [] });
    expect(seen.map((s) => s.text ?? s.kind)).toEqual(["waiting", "season data unreachable: results api: couldn't resolve host", "in"]);
  });
});

describe("the forecast", () => {
  const round = { lat: -37.85, lon: 144.97, sessions: [{ name: "Race", start: "2026-03-08T04:00:00Z" }, { name: "Practice 1", start: "2026-03-06T01:30:00Z" }] };

  it("asked at once and every 300,000 ms with the first and last session's days; a failure empties the hours", async () => {
    let fail = false;
    const k = caller(() => (fail ? new Error("down") : { now: { temp: 20 }, hours: [{ t: "2026-03-08T04:00", temp: 21 }] }));
    const got: number[] = [];
    const stop = watchWeather(k.c, round, (f) => got.push(f.hours.length), timers);
    await flush();
    expect(k.calls).toEqual([["weather", { lat: -37.85, lon: 144.97, from: "2026-03-06", to: "2026-03-08" }]]);
    await vi.advanceTimersByTimeAsync(WEATHER_EVERY_MS - 1);
    expect(k.calls.length).toBe(1);
    fail = true;
    await vi.advanceTimersByTimeAsync(1);
    expect(k.calls.length).toBe(2);
    expect(got).toEqual([1, 0]);
    stop();
    await vi.advanceTimersByTimeAsync(WEATHER_EVERY_MS * 3);
    expect(k.calls.length).toBe(2);
  });

  it.each([
    ["no coordinates", { sessions: round.sessions }],
    ["null coordinates", { lat: null, lon: null, sessions: round.sessions }],
    ["NaN latitude", { lat: Number.NaN, lon: 1, sessions: round.sessions }],
    ["no session and no date", { lat: 1, lon: 1, sessions: [{ start: 5 }] }],
  ] as const)("%s: no weather call", async (_, r) => {
    const k = caller(() => ({}));
    watchWeather(k.c, r, () => {}, timers);
    await vi.advanceTimersByTimeAsync(WEATHER_EVERY_MS * 2);
    expect(k.calls).toEqual([]);
  });

  it("without sessions the race day is the range", () => {
    expect(weatherParams({ lat: 1, lon: 2, date: "2026-05-03" })).toEqual({ lat: 1, lon: 2, from: "2026-05-03", to: "2026-05-03" });
  });
});

describe("the circuit drawing", () => {
  const pts = (n: number) => ({ points: Array.from({ length: n }, (_, i) => [i, 0, i * 2, 200, i / n]) });

  it("-32010 is asked again after 10,000 ms; then a drawing needs more than 10 points", async () => {
    let answer: unknown = new ServiceError(-32010, "the circuit downloads");
    const k = caller(() => answer);
    const got: (number | null)[] = [];
    watchTrack(k.c, { path: "2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race", circuit: "melbourne" }, (t) => got.push(t ? t.points.length : null), timers);
    await flush();
    expect(k.calls.length).toBe(1);
    answer = pts(11);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(k.calls.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(k.calls.length).toBe(2);
    expect(got).toEqual([11]);
  });

  it.each([
    ["10 points", pts(10)], ["no map (-32000)", new ServiceError(-32000, "No map of this circuit yet")], ["a broken answer", null],
    ["points with NaN", { points: [...pts(10).points, [Number.NaN, 0, 0, 0, 0]] }],
  ] as const)("%s: no drawing, not asked again", async (_, answer) => {
    const k = caller(() => answer);
    const got: unknown[] = [];
    watchTrack(k.c, { path: "p" }, (t) => got.push(t), timers);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(got).toEqual([null]);
    expect(k.calls.length).toBe(1);
  });

  it("stopped while waiting to ask again: nothing more", async () => {
    const k = caller(() => new ServiceError(-32010, "downloading"));
    const stop = watchTrack(k.c, { path: "p" }, () => {}, timers);
    await flush();
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(k.calls.length).toBe(1);
  });
});
