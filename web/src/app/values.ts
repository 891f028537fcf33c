// The engine's answers as the shell keeps them: each reader returns the cleaned value, or
// `undefined` for an answer of the wrong shape, which leaves the previous value in place.
import { samePath, type Route } from "./routes";

export const SEASON_FLOOR = 2026;
export const REFRESH_MS = 10_000;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

export interface SessionEntry {
  path: string;
  year: number;
  date: string | null;
  meeting: string | null;
  session: string | null;
  metrics: boolean;
}

const SESSION_NAMES = /Race|Sprint|Qualifying|Shootout|Practice/;

// The `sessions` answer cut to what the screens show: computed sessions with a known kind of
// session, of every year the data root holds (of one year when given), newest first (the
// engine lists them oldest first).
export function readSessions(answer: unknown, year?: number): SessionEntry[] | undefined {
  if (!Array.isArray(answer)) return undefined;
  const out: SessionEntry[] = [];
  for (const e of answer) {
    if (!isObject(e) || typeof e.path !== "string" || e.metrics !== true || typeof e.year !== "number" || (year !== undefined && e.year !== year)) continue;
    if (typeof e.session !== "string" || !SESSION_NAMES.test(e.session)) continue;
    out.push({ path: e.path, year: e.year, date: str(e.date), meeting: str(e.meeting), session: e.session, metrics: true });
  }
  return out.reverse();
}

export function sameSessions(a: readonly SessionEntry[], b: readonly SessionEntry[]): boolean {
  return a.length === b.length && a.every((s, i) => s.path === b[i].path);
}

export function listed(list: readonly { path: string }[], path: string | null): boolean {
  return path !== null && list.some((s) => samePath(s.path, path));
}

export interface Recording {
  file: string;
  growing: boolean;
  name: string | null;
  meeting: string | null;
  session: string | null;
  over: boolean;
}

// The newest recording: the first of the `recordings` answer, or none.
export function readRecording(answer: unknown): Recording | null | undefined {
  if (!Array.isArray(answer)) return undefined;
  const e = answer[0];
  if (e === undefined) return null;
  if (!isObject(e) || typeof e.file !== "string") return undefined;
  return { file: e.file, growing: e.growing === true, name: str(e.name), meeting: str(e.meeting), session: str(e.session), over: e.over === true };
}

export function sameRecording(a: Recording | null, b: Recording | null): boolean {
  if (a === null || b === null) return a === b;
  return a.file === b.file && a.growing === b.growing && a.name === b.name;
}

// Load's choice: the first download only when there is nothing to show, nothing growing, it was
// not asked for, and the user is at home.
export function afterLoad(sessions: readonly SessionEntry[], recording: Recording | null, forced: boolean, route: Route): "first" | "in" {
  return sessions.length === 0 && !recording?.growing && !forced && route.kind === "home" ? "first" : "in";
}

// The season the shell shows: the engine's season document's year, never below the first season
// the application follows.
export function seasonYear(doc: unknown): number {
  const y = isObject(doc) ? doc.year : undefined;
  return typeof y === "number" && Number.isInteger(y) && y > SEASON_FLOOR ? y : SEASON_FLOOR;
}

export interface CalendarSession {
  path: string;
  meeting: string | null;
  session: string | null;
  start: string | null;
  // the archive's own word for it ("waiting", "failed", ...) and whether it is downloaded
  state?: string | null;
  cached?: boolean;
}

export function readCalendar(answer: unknown): CalendarSession[] | undefined {
  if (!isObject(answer) || !Array.isArray(answer.sessions)) return undefined;
  const out: CalendarSession[] = [];
  for (const s of answer.sessions)
    if (isObject(s) && typeof s.path === "string") out.push({ path: s.path, meeting: str(s.meeting), session: str(s.session), start: str(s.start), state: str(s.status), cached: s.cached === true });
  return out;
}

// The meeting folder of a session path: its second piece.
export const meetingFolder = (path: string): string => path.split("/")[1] ?? "";

// What the first download offers: the calendar's last session and every session of its meeting.
export function firstOffer(cal: readonly CalendarSession[]): CalendarSession[] {
  const last = cal[cal.length - 1];
  if (!last) return [];
  const folder = meetingFolder(last.path);
  return cal.filter((s) => meetingFolder(s.path) === folder);
}

// A path piece as a name: without its leading date, "_" shown as a space.
function pieceName(piece: string | undefined): string {
  return (piece ?? "").replace(/^\d{4}-\d{2}-\d{2}_/, "").replaceAll("_", " ");
}

export function pathNames(path: string): { meeting: string; session: string } {
  const p = path.split("/");
  return { meeting: pieceName(p[1]), session: pieceName(p[2]) };
}

// Outside the desktop shell a lost engine is tried again after 500 ms, doubling up to 8 s.
export function reconnectDelay(attempt: number): number {
  return Math.min(8000, 500 * 2 ** Math.max(0, Math.min(attempt, 5)));
}
