// The recorded race that card previews are drawn from, in the shapes the engine sends: the real
// 2025 Mexico City Grand Prix race's drivers, stints, race control and weather, with laps,
// positions and metric tables synthesised around them (web/scripts/data/sample-race.mjs says
// which is which). A module of its own: the build splits it off and it is fetched on first use.
import race from "./sampleRace.json";

export interface SampleRace {
  kind: "race";
  source: string;
  track: {
    path: string;
    source: string;
    driver: string;
    tla: string;
    lap: number;
    lap_time: number;
    points: [number, number, number, number, number][];
    laps: [number, number][];
    parts: unknown[];
    corners: unknown[];
  };
  drivers: { driver: string; tla: string; line: number; first: string; last: string; team: string; colour: string }[];
  laps: Record<string, unknown>[];
  timing: { path: string; waiting: boolean; session: Record<string, unknown>; lines: Record<string, unknown>[]; run: number; t: number };
  metrics: Record<"driver" | "lap" | "stint", { path: string; level: string; lap: number; final: boolean; provisional_t: number | null; schema_version: string; columns: string[]; rows: Record<string, unknown>[] }>;
  positions: { path: string; run: number; t: number; samples: [string, Record<string, [number, number, number]>][] }[];
}

export const sampleRace = race as unknown as SampleRace;
