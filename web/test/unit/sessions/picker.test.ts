// The picker's titles and enabling, the menu's download items, the download card and button,
// and the "Downloaded" mark.
import { describe, expect, it } from "vitest";
import { downloadButton, downloadCard, DownloadedMarks, menuItem, pickerEnabled, pickerTitle } from "../../../src/sessions/picker";
import type { Get, Item } from "../../../src/sessions/weekends";

const S = "2026/2026-03-08_Australian_Grand_Prix/2026-03-07_Qualifying";
const item = (get: Get, path = S): Item => ({ path, meeting: "Australian Grand Prix", session: "Qualifying", date: "2026-03-07", start: 1_000, get });
const when = (ms: number) => `Sat ${ms}`;

describe("the weekend picker", () => {
  it.each([
    ["live", item("live", "2026-03-08/Qualifying"), true, "On now: follow it live"],
    ["coming up", item("soon"), false, "Qualifying: starts Sat 1000"],
    ["waiting", item("wait"), false, "Qualifying: not in F1's archive yet"],
    ["not downloaded", item("download"), true, "Qualifying: not downloaded"],
    ["failed", item("failed"), true, "Qualifying: not downloaded"],
    ["downloaded", item("none"), true, "Qualifying"],
    ["run but without a session path", item("download", "2026-03-08/Qualifying"), false, "Qualifying: not downloaded"],
  ] as const)("%s", (_, it_, enabled, title) => {
    expect(pickerEnabled(it_)).toBe(enabled);
    expect(pickerTitle(it_, when)).toBe(title);
  });
});

describe("download texts", () => {
  it.each([
    ["queued", null, "Queued", "Qualifying: queued; it can be read once it's in"],
    ["downloading", 41.6, "Downloading 42%", "Qualifying: downloading; it can be read once it's in"],
    ["failed", null, "Try again", "Qualifying: the download failed. Try again"],
    ["download", null, "Download", "Qualifying: download it to read its telemetry"],
  ] as const)("menu item %s", (get, pct, label, title) => expect(menuItem("Qualifying", get, pct)).toEqual({ label, title }));

  it.each([
    ["unknown to the archive", "download", false, true, 0, "Not in F1's archive yet.", null, false],
    ["before it starts", "download", true, false, 0, "It hasn't run yet.", null, false],
    ["downloading", "downloading", true, true, 0.375, "Downloading, 38%", null, true],
    ["queued", "queued", true, true, 0, "Queued: it downloads after the ones before it", null, true],
    ["failed", "failed", true, true, 0, "The download failed.", "Try again", false],
    ["not downloaded", "download", true, true, 0, "Download it to read its telemetry.", "Download", false],
  ] as const)("card: %s", (_, get, known, started, p, status, action, bar) =>
    expect(downloadCard(get, known, started, p)).toEqual({ status, action, bar }));

  it.each([
    ["download", "Download replay", false], ["queued", "Queued", true], ["downloading", "Downloading replay", true], ["failed", "Try again", false],
  ] as const)("recap button %s", (get, label, busy) => {
    const b = downloadButton(get);
    expect([b.label, b.busy]).toEqual([label, busy]);
    expect(b.note).toBe(busy ? "Replay and telemetry come when it's in" : "Watch it again on the board, and read its telemetry");
  });
});

describe("the Downloaded mark", () => {
  it("marks a path that came in after the first listing for 2,400 ms", () => {
    const m = new DownloadedMarks();
    m.update(["a"], 0);
    expect(m.marked("a", 0)).toBe(false); // already there when first listed
    m.update(["a", "b"], 10_000);
    expect([m.marked("b", 10_000), m.marked("b", 12_399), m.marked("b", 12_400), m.marked("b", 10_000)]).toEqual([true, true, false, false]);
    m.update(["a", "b"], 20_000); // still listed: not new again
    expect(m.marked("b", 20_000)).toBe(false);
  });
});
