// The poster's words and settings: the title and subtitle rules, the file-name table, the
// stored settings with v1's byline, the shapes' heights and typed widths.
import { describe, expect, it } from "vitest";
import { asExport, defaultExport, posterHeight, readExport, validWidth } from "../../../src/telemetry/export";
import { fileName, posterSubtitle, posterTitle } from "../../../src/telemetry/texts";

const MEX = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const NOR = { tla: "NOR", lap: 21, lapTime: 75.586 };
const LEC = { tla: "LEC", lap: 20, lapTime: 75.848 };

describe("title, subtitle and file name", () => {
  it.each([
    ["laps of different numbers", MEX, [NOR, LEC], "Mexico City GP · Qualifying · NOR L21 vs LEC L20"],
    ["one lap number for all", MEX, [NOR, { ...LEC, lap: 21 }], "Mexico City GP · Qualifying · Lap 21 · NOR vs LEC"],
    ["a name not ending in Grand Prix", "2025/2025-02-26_Pre-Season_Testing/2025-02-26_Day_1", [NOR], "Pre-Season Testing · Day 1 · Lap 21 · NOR"],
    ["Grand Prix only at the end", "2024/2024-06-09_Grand_Prix_de_Monaco/2024-06-08_Sprint_Qualifying", [NOR], "Grand Prix de Monaco · Sprint Qualifying · Lap 21 · NOR"],
  ])("%s", (_, path, laps, want) => expect(posterTitle(path, laps)).toBe(want));
  it("the subtitle: the year, then each code and time with the gap to the fastest", () => {
    expect(posterSubtitle(MEX, [NOR, LEC])).toBe("2025 · NOR 1:15.586 · LEC 1:15.848 (+0.262)");
  });
  it.each([
    ["Mexico City GP · Qualifying · NOR L21 vs LEC L20", "Mexico-City-GP-Qualifying-NOR-L21-vs-LEC-L20.png"],
    ["São Paulo GP · Sprint", "São-Paulo-GP-Sprint.png"],
    [" · · ", "Trelvane.png"],
    ["!!!", "Trelvane.png"],
    ["", "Trelvane.png"],
    ["--a__b--", "a-b.png"],
    ["../../etc/passwd", "etc-passwd.png"],
  ])("%j → %s", (title, want) => expect(fileName(title)).toBe(want));
});

describe("settings", () => {
  const mem = (o: Record<string, string>) => ({ getItem: (k: string) => o[k] ?? null });
  it("defaults, v2 as stored, v1's byline when v2 is missing, bad values dropped", () => {
    expect(readExport(mem({}))).toEqual(defaultExport());
    const byline = { show: true, name: "Ana", handle: "ana", avatar: "data:image/jpeg;base64,AAAA" };
    expect(readExport(mem({ "trelvane.export.v1": JSON.stringify({ byline, shape: "1:1" }) }))).toEqual({ ...defaultExport(), byline });
    const v2 = { shape: "9:16", width: 1080, table: false, traces: true, map: false, notes: true, byline: { ...byline, avatar: "javascript:alert(1)" } };
    expect(readExport(mem({ "trelvane.export.v2": JSON.stringify(v2), "trelvane.export.v1": JSON.stringify({ byline: { name: "old" } }) }))).toEqual({ ...v2, byline: { ...byline, avatar: null } });
    expect(asExport({ shape: "3:2", width: 99999, table: "yes" })).toEqual(defaultExport());
    expect(readExport(mem({ "trelvane.export.v2": "{broken" }))).toEqual(defaultExport());
  });
  it.each([
    ["1920", 1920], [1080, 1080], ["  2000 ", 2000], ["319", null], [7681, null], ["12.5", null], ["abc", null], ["", null],
  ])("typed width %j: %s", (v, want) => expect(validWidth(v)).toBe(want));
  it.each([
    ["16:9", 1920, 1080], ["1:1", 1080, 1080], ["4:5", 1080, 1350], ["9:16", 1080, 1920], ["page", 2880, 1234],
  ] as const)("%s at %i px: %i px tall", (shape, w, h) => expect(posterHeight(shape, w, 1234)).toBe(h));
});

describe("saving through the shell", () => {
  // the shell's injected bridge, answering save_png as the desktop shell does
  function bridge(answer: (body: unknown, headers: Record<string, string>) => unknown) {
    const calls: { name: string; body: unknown; headers: Record<string, string> }[] = [];
    (globalThis as any).window = {
      __TRELVANE__: {
        invoke: async (name: string, body: unknown, headers: Record<string, string>) => {
          calls.push({ name, body, headers });
          return answer(body, headers);
        },
      },
    };
    return calls;
  }
  const png = new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: "image/png" });
  it.each([
    ["a path: Saved and the file's own name", () => "/home/ana/Pictures/Mexico GP.png", { text: "Saved Mexico GP.png", path: "/home/ana/Pictures/Mexico GP.png" }],
    ["cancelled: nothing said", () => null, null],
  ])("%s", async (_, answer, want) => {
    const { savePng } = await import("../../../src/telemetry/export");
    const calls = bridge(answer);
    try {
      expect(await savePng(png, "São-Paulo-GP.png")).toEqual(want);
      expect(calls).toHaveLength(1);
      expect(calls[0].name).toBe("save_png");
      expect([...(calls[0].body as Uint8Array)]).toEqual([0x89, 0x50, 0x4e, 0x47]);
      expect(calls[0].headers).toEqual({ "x-file-name": "S%C3%A3o-Paulo-GP.png" });
    } finally {
      delete (globalThis as any).window;
    }
  });
  it("a failure comes back as the shell's text", async () => {
    const { savePng } = await import("../../../src/telemetry/export");
    bridge(() => {
      throw "can't write /x.png: Permission denied";
    });
    try {
      await expect(savePng(png, "x.png")).rejects.toThrow("can't write /x.png: Permission denied");
    } finally {
      delete (globalThis as any).window;
    }
  });
});
