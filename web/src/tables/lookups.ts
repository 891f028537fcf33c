// Lookups over the built-in circuit tables. Each takes its table as an argument (the built-in
// one by default), so the rules can be checked against small tables of the same shape.
import { circuitCatalogue, type CircuitCatalogue, type CircuitMarkers, type RaceMarks } from "../../data/circuits";
import { pitLanes, type PitLane, type PitLanes } from "../../data/pitLanes";
import { pitLoss, type PitLoss } from "../../data/pitLoss";
import { teamLogos } from "../../data/teamLogos";
import { weatherIcons } from "../../data/weatherIcons";

// "2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race" → "2026-03-08_Australian_Grand_Prix".
export function meetingFolder(path: unknown): string {
  if (typeof path !== "string") return "";
  return path.split("/")[1] ?? "";
}

// The meeting folder without its date and "_": the circuit whatever the year.
export function meetingName(path: unknown): string {
  return meetingFolder(path).slice(11);
}

const own = <T>(map: Record<string, T>, key: string): T | undefined =>
  key !== "" && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;

export function pitLaneOf(path: unknown, table: PitLanes = pitLanes): PitLane | null {
  const rec = own(table.events, meetingFolder(path)) ?? own(table.meetings, meetingName(path));
  return rec && Array.isArray(rec.points) && rec.points.length >= 4 ? rec : null;
}

// Sectors, zones and Overtake points belong to one race: another year's record never stands in.
export function raceMarksOf(path: unknown, table: CircuitCatalogue = circuitCatalogue): RaceMarks | null {
  return own(table.events, meetingFolder(path)) ?? null;
}

// Turn labels and marshal sectors: the race's own record, else the circuit's markers.
export function circuitMarksOf(path: unknown, table: CircuitCatalogue = circuitCatalogue): RaceMarks | CircuitMarkers | null {
  return own(table.events, meetingFolder(path)) ?? own(table.markers, meetingName(path)) ?? null;
}

// Marshal sector k (from 1) as [its start, the next start]; the last ends where the first
// starts, so a first start just before the line spans across it.
export function marshalSectorSpan(rec: { marshal?: number[] } | null | undefined, k: number): [number, number] | null {
  const m = rec?.marshal;
  if (!Array.isArray(m) || m.length === 0 || !Number.isInteger(k) || k < 1 || k > m.length) return null;
  return [m[k - 1], m[k % m.length]];
}

const SHORT_NAME = /\d{4}-\d{2}-\d{2}_(.+?)_Grand_Prix/;

export function pitLossOf(path: unknown, table: PitLoss = pitLoss): number {
  const m = typeof path === "string" ? SHORT_NAME.exec(path) : null;
  const rec = m ? own(table.circuits, m[1]) : undefined;
  return rec ? rec.s : table.season_s;
}

export function teamLogo(key: string, table: Record<string, string> = teamLogos): string | null {
  return own(table, key) ?? null;
}

export function weatherIcon(name: string, table: Record<string, string> = weatherIcons): string {
  return own(table, "./media/meteocons/" + name + ".svg") ?? "";
}
