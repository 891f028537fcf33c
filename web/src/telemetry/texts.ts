// The poster's words: its title and subtitle from the session path and the laps compared, and
// the file name made from the title.
import { lapText } from "../live/profile";
import { signed } from "../widgets/numbers";

export interface TitledLap {
  tla: string;
  lap: number;
  lapTime: number;
}

// "2025-10-26_Mexico_City_Grand_Prix" → "Mexico City GP"; the session's folder without its date.
export function meetingTitle(path: string): { meeting: string; session: string; year: string } {
  const [year = "", meeting = "", session = ""] = path.split("/");
  const plain = (s: string) => s.replace(/^\d{4}-\d{2}-\d{2}_/, "").replace(/_/g, " ").trim();
  return { meeting: plain(meeting).replace(/ Grand Prix$/, " GP"), session: plain(session), year };
}

export function posterTitle(path: string, laps: readonly TitledLap[]): string {
  const { meeting, session } = meetingTitle(path);
  const same = laps.length > 0 && laps.every((l) => l.lap === laps[0].lap);
  const codes = laps.map((l) => (same ? l.tla : l.tla + " L" + l.lap)).join(" vs ");
  return [meeting, session, same ? "Lap " + laps[0].lap : "", codes].filter((s) => s !== "").join(" · ");
}

// The year, then each driver's code and lap time with the signed gap to the fastest.
export function posterSubtitle(path: string, laps: readonly TitledLap[]): string {
  const best = Math.min(...laps.map((l) => l.lapTime));
  const parts = laps.map((l) => l.tla + " " + lapText(l.lapTime) + (l.lapTime === best ? "" : " (" + signed(l.lapTime - best) + ")"));
  return [meetingTitle(path).year, ...parts].filter((s) => s !== "").join(" · ");
}

// Every run of characters other than letters and digits becomes "-", trimmed; "Trelvane" when
// nothing is left.
export function fileName(title: string): string {
  const s = title.replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-+|-+$/g, "");
  return (s === "" ? "Trelvane" : s) + ".png";
}
