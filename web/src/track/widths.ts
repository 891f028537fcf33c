// Road widths in metres per circuit, keyed by the meeting name (the meeting folder without its
// date); a whole meeting folder may hold its own entry, which wins. Unknown circuits get 12 m.
import { meetingFolder, meetingName } from "../tables/lookups";

export interface WidthEntry {
  circuit: string;
  width: number;
  // where the figure comes from; not shown
  note: string;
}

const E = (circuit: string, width: number, note = "the front end's circuit width table"): WidthEntry => ({ circuit, width, note });

export const trackWidths: { meetings: Record<string, WidthEntry>; folders: Record<string, WidthEntry> } = {
  meetings: {
    Australian_Grand_Prix: E("Albert Park", 12.2),
    Chinese_Grand_Prix: E("Shanghai", 12.7),
    Japanese_Grand_Prix: E("Suzuka", 9.2),
    Bahrain_Grand_Prix: E("Sakhir", 12.9),
    Saudi_Arabian_Grand_Prix: E("Jeddah", 12),
    Miami_Grand_Prix: E("Miami", 12.5),
    Canadian_Grand_Prix: E("Montréal", 9),
    Monaco_Grand_Prix: E("Monaco", 9),
    Barcelona_Grand_Prix: E("Barcelona", 10.9),
    Dutch_Grand_Prix: E("Zandvoort", 9.5),
    Italian_Grand_Prix: E("Monza", 9),
    Spanish_Grand_Prix: E("Madring", 12),
    Azerbaijan_Grand_Prix: E("Baku", 12),
    Turkish_Grand_Prix: E("Istanbul Park", 15),
    Singapore_Grand_Prix: E("Marina Bay", 12),
    United_States_Grand_Prix: E("Austin", 13),
    Mexico_City_Grand_Prix: E("Mexico City", 11.6),
    São_Paulo_Grand_Prix: E("Interlagos", 11.7),
    Las_Vegas_Grand_Prix: E("Las Vegas", 13.5),
    Qatar_Grand_Prix: E("Lusail", 12),
    Abu_Dhabi_Grand_Prix: E("Yas Marina", 12.8),
  },
  // This meeting folder names Bahrain, but its round runs at Sepang.
  folders: { "2026-10-04_Bahrain_Grand_Prix": E("Sepang", 14.5, "this meeting folder's round runs at Sepang") },
};

export const DEFAULT_WIDTH_M = 12;

const own = <T>(map: Record<string, T>, key: string): T | undefined =>
  key !== "" && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;

// The road width for a session path (or a bare meeting folder).
export function widthOf(path: unknown, table = trackWidths): number {
  if (typeof path !== "string") return DEFAULT_WIDTH_M;
  const folder = path.includes("/") ? meetingFolder(path) : path;
  const name = path.includes("/") ? meetingName(path) : path.slice(11);
  const e = own(table.folders, folder) ?? own(table.meetings, name);
  return e && Number.isFinite(e.width) && e.width > 0 ? e.width : DEFAULT_WIDTH_M;
}
