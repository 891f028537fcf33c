// What is compared: the drivers with timed clean laps and their order, the lap of each, the
// default pair around the favourite, and the limits of four and one.
import { describe, expect, it } from "vitest";
import { added, candidates, defaultDrivers, lapFor, picks, removed } from "../../../src/telemetry/choose";

const L = (driver: string, lap: number, lap_time: number | null, o: Record<string, unknown> = {}) => ({ driver, lap, lap_time, s1: null, s2: null, s3: null, ...o });
const history = new Map([
  ["1", [L("1", 1, null), L("1", 2, 80.5), L("1", 3, 79.9), L("1", 4, 81, { pit_in: true })]],
  ["4", [L("4", 2, 79.5), L("4", 3, 80.1)]],
  ["16", [L("16", 2, 80.0, { deleted: true }), L("16", 3, 80.2)]],
  ["22", [L("22", 1, null, { pit_out: true })]],
]);

describe("choosing", () => {
  it("drivers with timed clean laps: by best lap, or in a race in running order", () => {
    expect(candidates(history, [], false)).toEqual(["4", "1", "16"]);
    expect(candidates(history, ["16", "22", "1", "4"], true)).toEqual(["16", "1", "4"]);
  });
  it.each([
    ["the chosen lap while it still exists", 2, false, 2],
    ["a chosen lap that is gone: the best clean lap", 9, false, 3],
    ["no choice in a race: the latest clean lap", null, true, 3],
    ["no choice otherwise: the best clean lap", null, false, 3],
  ])("%s", (_, chosen, race, want) => expect(lapFor(history.get("1")!, chosen, race)).toBe(want));
  it("a deleted lap is not the best", () => expect(lapFor(history.get("16")!, null, false)).toBe(3));
  it.each([
    [null, ["4", "1"]],
    ["1", ["1", "16"]],
    ["16", ["16", "1"]],
    ["99", ["4", "1"]],
  ])("favourite %s: %j", (fav, want) => expect(defaultDrivers(["4", "1", "16"], fav)).toEqual(want));
  it("a driver without laps is dropped from the choice; with none left, the default", () => {
    expect(picks(history, [], false, [{ driver: "22", lap: 1 }, { driver: "16", lap: 3 }], null)).toEqual([{ driver: "16", lap: 3 }]);
    expect(picks(history, [], false, [{ driver: "22", lap: 1 }], null)).toEqual([{ driver: "4", lap: 2 }, { driver: "1", lap: 3 }]);
    expect(picks(new Map(), [], false, null, null)).toEqual([]);
  });
  it("a fifth driver is not added, the only one is not removed", () => {
    const four = ["1", "4", "16", "22"].map((driver) => ({ driver, lap: 1 }));
    expect(added(four, { driver: "44", lap: 1 })).toEqual(four);
    expect(added(four.slice(0, 1), { driver: "1", lap: 5 })).toEqual(four.slice(0, 1));
    expect(removed(four.slice(0, 1), "1")).toEqual(four.slice(0, 1));
    expect(removed(four.slice(0, 2), "1")).toEqual([{ driver: "4", lap: 1 }]);
  });
});
