// What Settings makes of the engine's answers: the remote-access panels by state, the seasons'
// rows, the download line, the favourite picker, the pill's keys, and answers of the wrong shape.
import { describe, expect, it } from "vitest";
import { readStatus } from "../../../src/app/account";
import type { DownloadState } from "../../../src/app/downloads";
import {
  accountRows,
  anywhereView,
  downloadLine,
  favouritePicker,
  leftBrowser,
  readAnywhere,
  readDrivers,
  readPill,
  readRadioKey,
  readUsage,
  seasonRows,
  shortPath,
  writePill,
  type Anywhere,
} from "../../../src/settings/model";

const base: Anywhere = { available: true, state: "off", user: null, host: null, url: "https://login.tailscale.com/a/1", message: null };
const QUEUE: DownloadState = { active: null, queued: 0, queue: [], waiting: [], failed: [], done: 0, total: 0, paused: false, error: null };
const active = (path: string, over: Partial<DownloadState> = {}): DownloadState => ({
  ...QUEUE,
  active: { path, meeting: "Monaco Grand Prix", session: "Race", stage: null, topics: 3, of: 9, bytes: 1 },
  queued: 1,
  done: 2,
  total: 8,
  ...over,
});

class MemoryStorage {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

describe("remote access", () => {
  const texts = (s: Partial<Anywhere>, error: string | null = null) => {
    const v = anywhereView({ ...base, ...s }, error);
    return v.kind === "rows" ? v : { spinner: v.spinner, title: v.title, body: v.body, buttons: v.buttons.map((b) => b.label + ":" + b.action), error: v.error };
  };
  it.each([
    ["starting", {}, { spinner: true, title: "Connecting to Tailscale", body: "A moment.", buttons: ["Cancel:cancel"], error: null }],
    ["login", {}, { spinner: true, title: "Sign in in your browser", body: "On Tailscale's page, with Google, Apple, Microsoft or GitHub. This moves on by itself once you have.", buttons: ["Open the page again:open", "Copy its link:copy", "Cancel:cancel"], error: null }],
    ["login", { user: "ana@x" }, { spinner: true, title: "Sign in to Tailscale again in your browser" }],
    ["approve", {}, { spinner: true, title: "Allow the public address in your browser", body: "Tailscale asks once, to turn on HTTPS and Funnel for your tailnet.", buttons: ["Open the page again:open", "Copy its link:copy", "Cancel:cancel"] }],
    ["certifying", {}, { spinner: true, title: "Getting the address ready", body: "Its certificate, the first time: up to a minute.", buttons: ["Cancel:cancel"] }],
    ["blocked", { message: "Funnel is off in the admin console" }, { spinner: false, title: "Tailscale won't allow it on this account", body: "Funnel is off in the admin console", buttons: ["Cancel:cancel"] }],
    ["blocked", { user: "ana@x", message: "m" }, { buttons: ["Turn off:off"] }],
    ["error", { message: "the tunnel stopped" }, { spinner: false, title: "Screens anywhere stopped", body: "the tunnel stopped", buttons: ["Try again:on", "Cancel:cancel"] }],
    ["error", { user: "ana@x", message: "m" }, { buttons: ["Try again:on", "Turn off:off"] }],
    ["off", {}, { spinner: false, title: null, body: "Screens join from any network: mobile data, a friend's Wi-Fi, the office. Sign in once with Google, Apple, Microsoft or GitHub; nothing to install on the screens.", buttons: ["Sign in with Tailscale:on"] }],
  ] as const)("%s %j", (state, over, want) => {
    expect(texts({ state, ...over })).toMatchObject(want);
  });

  it("the last call's error: shown in the error panel in place of the state's message, and under 'off'", () => {
    expect(texts({ state: "error", message: "old" }, "can't save /d/anywhere.json: read-only")).toMatchObject({ body: "can't save /d/anywhere.json: read-only" });
    expect(texts({ state: "off" }, "boom")).toMatchObject({ error: "boom" });
  });

  it("rows when ready, or off with a signed-in user", () => {
    expect(anywhereView({ ...base, state: "ready", user: "ana@x", host: "box.tail.ts.net" }, null)).toEqual({ kind: "rows", on: true, user: "ana@x", host: "box.tail.ts.net" });
    expect(anywhereView({ ...base, state: "off", user: "ana@x" }, null)).toEqual({ kind: "rows", on: false, user: "ana@x", host: null });
  });

  it("the window comes forward only when the state leaves login or approve", () => {
    expect(leftBrowser("login", "certifying")).toBe(true);
    expect(leftBrowser("approve", "ready")).toBe(true);
    expect(leftBrowser("login", "approve")).toBe(true);
    expect(leftBrowser("login", "login")).toBe(false);
    expect(leftBrowser("starting", "login")).toBe(false);
    expect(leftBrowser(null, "ready")).toBe(false);
  });

  it("reads a status, a call's answer holding one, and refuses other shapes", () => {
    expect(readAnywhere({ opened: true, status: { available: true, state: "login", url: "u" } })).toMatchObject({ state: "login", url: "u" });
    expect(readAnywhere({ available: true, state: "weird" })?.state).toBe("off");
    for (const bad of [null, [], { available: true }, "ready"]) expect(readAnywhere(bad)).toBeUndefined();
  });
});

describe("data by season", () => {
  const usage = readUsage({ root: "/home/ana/.local/share/x/data", years: [{ year: 2025, sessions: 4, bytes: 1e9 }, { year: 2026, sessions: 1, bytes: 3.2e6 }, { year: 2027, sessions: 3, bytes: 2.5e9 }] })!;

  it("with no usage for the current year, the year is still listed with nothing downloaded", () => {
    expect(seasonRows(readUsage({ root: "d", years: [] })!, 2026, null)).toEqual([{ year: 2026, text: "Nothing downloaded", downloadAll: true, clear: null }]);
    expect(seasonRows(null, 2026, QUEUE)[0].text).toBe("Nothing downloaded");
  });

  it("every year the root holds, newest first, sizes in the shell's byte format; Download all only for the current year while nothing downloads", () => {
    expect(seasonRows(usage, 2027, null)).toEqual([
      { year: 2027, text: "3 sessions · 2.5 GB", downloadAll: true, clear: { disabled: false } },
      { year: 2026, text: "1 session · 3 MB", downloadAll: false, clear: { disabled: false } },
      { year: 2025, text: "4 sessions · 1.0 GB", downloadAll: false, clear: { disabled: false } },
    ]);
    expect(seasonRows(usage, 2027, active("2026/m/s")).map((r) => r.downloadAll)).toEqual([false, false, false]);
  });

  it("Clear is disabled for the year whose session downloads", () => {
    expect(seasonRows(usage, 2027, active("2026/2026-05-24_Monaco_Grand_Prix/2026-05-24_Race")).map((r) => r.clear)).toEqual([{ disabled: false }, { disabled: true }, { disabled: false }]);
  });

  it("the download line", () => {
    expect(downloadLine(null)).toBeNull();
    expect(downloadLine(QUEUE)).toBeNull();
    expect(downloadLine(active("2026/m/s"))).toEqual({ title: "Monaco Grand Prix · Race", count: "2 / 8", button: "Pause", progress: 0.25 });
    expect(downloadLine({ ...QUEUE, queued: 2, total: 2, paused: true })).toMatchObject({ title: "Paused", button: "Resume", progress: 0 });
    expect(downloadLine({ ...QUEUE, queue: ["2026/a/b"], total: 1 })).toMatchObject({ title: "Waiting", button: "Pause" });
  });

  it("the data folder's path with the home folder as ~", () => {
    expect(shortPath("/home/ana/.local/share/x/data")).toBe("~/.local/share/x/data");
    expect(shortPath("/root/data")).toBe("~/data");
    expect(shortPath("/homeland/data")).toBe("/homeland/data");
    expect(shortPath("data")).toBe("data");
  });

  it("usage answers of the wrong shape are refused; bad rows dropped", () => {
    expect(readUsage({ years: [] })).toBeUndefined();
    expect(readUsage({ root: "d", years: [{ year: 2026, sessions: -1, bytes: 1 }, { year: 2026.5, sessions: 1, bytes: 1 }, null] })).toEqual({ root: "d", years: [] });
  });
});

describe("account, radio key, favourite", () => {
  it("plan and the sign-in's end", () => {
    expect(accountRows(null)).toEqual({ plan: "F1 TV", until: "–" });
    const rows = accountRows({ signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: null, expires: 1, session_expires: Date.UTC(2027, 0, 15) / 1000 });
    expect(rows.plan).toBe("F1 TV Pro");
    expect(rows.until).toMatch(/2027/);
    expect(rows.until).toMatch(/Jan/);
  });

  it("the engine's ISO times are read (they were dropped, so the row always showed –)", () => {
    const st = readStatus({ signed_in: true, expires: "2026-12-20T10:00:00Z", session_expires: "2027-01-15T12:00:00Z" })!;
    expect(st.session_expires).toBe(Date.UTC(2027, 0, 15, 12) / 1000);
    expect(accountRows(st).until).toMatch(/2027/);
    expect(accountRows(readStatus({ signed_in: true, expires: "2026-12-20T10:00:00Z", session_expires: null })!).until).toMatch(/2026/);
    expect(readStatus({ signed_in: true, expires: "soon" })!.expires).toBeNull();
  });

  it("radio key answers", () => {
    expect(readRadioKey({ key: true, model: "whisper-large-v3" })).toEqual({ key: true, model: "whisper-large-v3" });
    expect(readRadioKey({ model: "m" })).toBeUndefined();
  });

  const doc = { year: 2026, teams: { mcl: { name: "McLaren", colour: "#F47600" } }, drivers: [{ code: "nor", first: "Lando", last: "Norris", team: "mcl" }, { code: "PIASTRI" }, { code: "HAD", first: "Isack", last: "Hadjar", team: "nope" }] };
  it.each([
    ["reading, none stored", null, { kind: "reading" }, { label: "Reading the drivers", colour: null, disabled: true }],
    ["failed, none stored", null, { kind: "failed" }, { label: "Couldn't read the drivers", colour: null, disabled: true }],
    ["reading, one stored", "VER", { kind: "reading" }, { label: "VER", colour: null, disabled: false }],
    ["read, none", null, { kind: "read", drivers: readDrivers(doc)! }, { label: "None", colour: null, disabled: false }],
    ["read, chosen", "NOR", { kind: "read", drivers: readDrivers(doc)! }, { label: "Lando Norris", colour: "#F47600", disabled: false }],
    ["read, stored but not in the season", "VER", { kind: "read", drivers: readDrivers(doc)! }, { label: "VER", colour: null, disabled: false }],
  ] as const)("picker: %s", (_n, fav, drivers, want) => {
    expect(favouritePicker(fav, drivers as any)).toEqual(want);
  });

  it("drivers of the season document", () => {
    expect(readDrivers(doc)).toEqual([
      { code: "NOR", name: "Lando Norris", team: "McLaren", colour: "#F47600" },
      { code: "HAD", name: "Isack Hadjar", team: null, colour: null },
    ]);
    expect(readDrivers({ calendar: [] })).toBeUndefined();
  });
});

describe("the pill's keys", () => {
  it("writes what the pill reads: on removes the key, m removes the size, the rest clears the older flag", () => {
    const st = new MemoryStorage();
    expect(readPill(st)).toEqual({ on: true, size: "m", facts: false });
    writePill(st, { on: false });
    expect(st.m.get("trelvane.pill.on")).toBe("0");
    writePill(st, { on: true, size: "l" });
    expect(st.m.has("trelvane.pill.on")).toBe(false);
    expect(st.m.get("trelvane.pill.size")).toBe("l");
    writePill(st, { size: "m" });
    expect(st.m.has("trelvane.pill.size")).toBe(false);
    st.m.set("trelvane.pill.open", "1");
    expect(readPill(st).facts).toBe(true);
    writePill(st, { facts: false });
    expect(Object.fromEntries(st.m)).toEqual({ "trelvane.pill.rest": "hide" });
    expect(readPill(st).facts).toBe(false);
    writePill(st, { facts: true });
    expect(st.m.get("trelvane.pill.rest")).toBe("facts");
    st.m.set("trelvane.pill.rest", "chip");
    st.m.set("trelvane.pill.size", "xl");
    expect(readPill(st)).toEqual({ on: true, size: "m", facts: true });
  });

  it("storage that throws reads as the defaults and ignores writes", () => {
    const bad = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("denied"); }, removeItem: () => { throw new Error("denied"); } };
    expect(readPill(bad)).toEqual({ on: true, size: "m", facts: false });
    expect(() => writePill(bad, { on: false, size: "s", facts: true })).not.toThrow();
  });
});
