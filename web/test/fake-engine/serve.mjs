#!/usr/bin/env node
// The fake engine as a program, for the desktop shell's runs (KVT_BIN): signed in, the
// mid-season 2026 season document, a downloaded 2026 race, a drawn circuit and displays off;
// prints the ready record as its first line like `kvt-engine serve` and serves until its stdin
// closes. Its arguments (serve, --root, ...) are the engine's and are not read.
// FAKE_MEXICO_AS=<2026 path> also lists that session and serves the 2025 Mexico City
// Qualifying's recording and real traces under its name: the app lists only the current season's
// sessions. FAKE_CAPTURE=<file> plays that capture of the session (the real-engine fixtures'
// capture/mexico-2025-q.json, with the cars out on track) instead of the fixture's first events.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeEngine } from "./index.mjs";
import { methods as views } from "./families/views.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const read = (p) => JSON.parse(readFileSync(join(here, p), "utf8"));
const fake = await startFakeEngine();
fake.state.auth = { signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 };
fake.state.season = read("fixtures/season-2026-mid.json");
const race = "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race";
fake.state.sessions = [...fake.fixture.answers.sessions.result, { path: race, year: 2026, date: "2026-03-15", meeting: "Chinese Grand Prix", session: "Race", metrics: true }];
const track = read("../fixtures/track-mexico-2025-q.json");
fake.override("track", () => structuredClone(track));
// displays off, their page built and reachable on this Wi-Fi at the gateway's address
fake.state.displays = { enabled: false, devices: [], pairing: null, board: null, view: {}, owner: null, address: "http://127.0.0.1:7272/display", page: true, lan: true };
const alias = process.env.FAKE_MEXICO_AS;
if (alias) {
  const real = fake.fixture.path.replace(/\/$/, "");
  fake.state.sessions.push({ path: alias, year: 2026, date: "2026-10-31", meeting: "Mexico City Grand Prix", session: "Qualifying", metrics: true });
  // the fixture's recording holds the first laps only: the session's whole lap book instead, so
  // the best laps compared are the ones the real traces are of
  const book = read("../fixtures/laps-mexico-2025-q.json");
  const laps = [...book.laps].sort((a, b) => a.t_end - b.t_end).map((l) => ({ method: "lap_completed", params: { ...l, run: 1 } }));
  const played = process.env.FAKE_CAPTURE ? JSON.parse(readFileSync(process.env.FAKE_CAPTURE, "utf8")).events : fake.fixture.events;
  const rest = played.filter((e) => e.method !== "lap_completed");
  const end = rest.findIndex((e) => e.method === "live_ended");
  fake.state.timelines = { [alias]: end < 0 ? [...rest, ...laps] : [...rest.slice(0, end), ...laps, ...rest.slice(end)] };
  fake.override("telemetry", (ctx, p) => {
    const asked = typeof p.path === "string" ? p.path.replace(/\/$/, "") : p.path;
    if (asked !== alias) return views.telemetry(ctx, p);
    return { ...views.telemetry(ctx, { ...p, path: real }), path: alias };
  });
}
process.stdout.write(JSON.stringify(fake.ready) + "\n");
process.stdin.on("data", () => {});
process.stdin.on("end", async () => {
  await fake.close();
  process.exit(0);
});
