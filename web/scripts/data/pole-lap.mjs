// Writes web/data/poleLap.ts, the lap the sign-in screen animates: the pole lap of the 2025
// Mexico City Qualifying. The driver, lap and time are the engine's lap facts (the fastest timed
// lap of the session's captured `live.start` events, made by ctest web_engine_fixture); the
// points are that car's positions from the recorded feed between the lap's start and end, with
// its speed from the car data and the lap fraction by distance.
//   node web/scripts/data/pole-lap.mjs [DATA] [FIXTURES]
//   (DATA defaults to ../shared/data, FIXTURES to $KVT_WEB_FIXTURES or build/web-fixtures)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { carPositions, feedSession, speedLookup } from "./feed.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..");
const data = process.argv[2] ?? join(repo, "..", "shared", "data");
const fixtures = process.argv[3] ?? process.env.KVT_WEB_FIXTURES ?? join(repo, "build", "web-fixtures");
const PATH = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

const capture = JSON.parse(readFileSync(join(fixtures, "capture", "mexico-2025-q.json"), "utf8"));
const laps = capture.events.filter((e) => e.method === "lap_completed" && typeof e.params.lap_time === "number").map((e) => e.params);
if (laps.length === 0) throw new Error("pole-lap: no timed lap in the capture");
const pole = laps.reduce((a, b) => (b.lap_time < a.lap_time ? b : a));

const feed = feedSession(join(data, "pitwall-aidanfogarty/static", PATH));
const info = JSON.parse(feed.lines("SessionInfo.jsonStream")[0].slice(12));
const circuit = info.Meeting?.Circuit?.ShortName;
if (typeof circuit !== "string") throw new Error("pole-lap: no circuit name in SessionInfo");
const pos = carPositions(feed, pole.driver, pole.t_start, pole.t_end);
const speed = speedLookup(feed, pole.driver, pole.t_start, pole.t_end);
let run = 0;
const dist = pos.map((p, i) => (run += i === 0 ? 0 : Math.hypot(p[1][0] - pos[i - 1][1][0], p[1][1] - pos[i - 1][1][1])));
const r1 = (v) => Math.round(v * 10) / 10;
const points = pos.map(([t, [x, y]], i) => {
  const v = speed(t);
  return [r1(x), r1(y), Math.round((dist[i] / run) * 1e4) / 1e4, typeof v === "number" ? Math.round(v) : null];
});

const out = join(repo, "web", "data", "poleLap.ts");
const rows = points.map((p) => "    [" + p.join(", ") + "],").join("\n");
writeFileSync(
  out,
  `// Made by web/scripts/data/pole-lap.mjs: ${pole.tla}'s pole lap (lap ${pole.lap}) of the 2025 Mexico City
// Qualifying, as x and y in metres, the lap fraction and km/h (null where the car data has none).
export interface PoleLap {
  code: string;
  circuit: string;
  lapTime: number;
  points: readonly (readonly [number, number, number, number | null])[];
}

export const POLE_LAP: PoleLap = {
  code: ${JSON.stringify(pole.tla)},
  circuit: ${JSON.stringify(circuit)},
  lapTime: ${pole.lap_time},
  points: [
${rows}
  ],
};
`,
);
console.error(`pole-lap: ${pole.tla} lap ${pole.lap} (${pole.lap_time} s) at ${circuit}, ${points.length} points over ${run.toFixed(0)} m -> ${out}`);
