#!/usr/bin/env node
// The fake engine as a program, for the desktop shell's runs (KVT_BIN): signed in, the
// mid-season 2026 season document, a downloaded 2026 race, a drawn circuit and displays off;
// prints the ready record as its first line like `kvt-engine serve` and serves until its stdin
// closes. Its arguments (serve, --root, ...) are the engine's and are not read.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeEngine } from "./index.mjs";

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
process.stdout.write(JSON.stringify(fake.ready) + "\n");
process.stdin.on("data", () => {});
process.stdin.on("end", async () => {
  await fake.close();
  process.exit(0);
});
