// The sessions screen's model: the season's weekends built from the downloaded sessions, the
// archive's calendar with its download states and the season calendar; the year bounds, the
// Telemetry target, the side list's search and keys, and the download progress.
import type { ActiveDownload, DownloadState } from "../app/downloads";
import { samePath } from "../app/routes";
import { pathNames, SEASON_FLOOR } from "../app/values";
import { sessionMinutes } from "../home/weather";

const ORDER: Record<string, number> = {
  "Practice 1": 0, "Practice 2": 1, "Sprint Qualifying": 1, "Sprint Shootout": 1, "Practice 3": 2, Sprint: 2, Qualifying: 3, Race: 4,
};
export const sessionOrder = (name: string | null | undefined): number | null => (name != null && name in ORDER ? ORDER[name]! : null);

// "Sprint Shootout" was the name of "Sprint Qualifying" for a season; both match.
const canonical = (name: string) => (name === "Sprint Shootout" ? "Sprint Qualifying" : name);
export const sameSessionName = (a: string | null | undefined, b: string | null | undefined): boolean =>
  a != null && b != null && canonical(a) === canonical(b);

const SHORT: Record<string, string> = {
  "Practice 1": "P1", "Practice 2": "P2", "Practice 3": "P3", Qualifying: "Quali", "Sprint Qualifying": "SQ", "Sprint Shootout": "SQ", Sprint: "Sprint", Race: "Race",
};
export const shortSessionName = (name: string): string => SHORT[name] ?? name;

export type Get = "none" | "download" | "queued" | "downloading" | "wait" | "failed" | "soon" | "live" | "past";
export interface Item {
  path: string;
  meeting: string;
  session: string;
  date: string; // yyyy-mm-dd
  start: number | null; // ms
  get: Get;
}
export interface Weekend {
  key: string;
  meeting: string;
  title: string;
  when: string | null; // the race date, yyyy-mm-dd, or the first item's
  items: Item[];
  have: boolean;
  ran: boolean;
  soon: boolean;
}

export interface ArchiveEntry { path: string; meeting: string | null; session: string | null; start: string | null; state?: string | null }

export function downloadGet(path: string, state: string | null | undefined, d: DownloadState | null): Get {
  if (d?.active && samePath(d.active.path, path)) return "downloading";
  if (d?.queue.some((p) => samePath(p, path))) return "queued";
  if (d?.waiting.some((p) => samePath(p, path)) || state === "waiting") return "wait";
  if (d?.failed.some((f) => samePath(f.path, path)) || (state === "failed" && !d)) return "failed";
  return "download";
}

// The download's share done: the metrics stage is the end; while pulling, topics of all.
export function downloadProgress(a: ActiveDownload | null): number {
  if (!a) return 0;
  if (a.stage === "metrics") return 1;
  if (a.topics !== null && a.of !== null && a.of > 0) return Math.max(0, Math.min(1, a.topics / a.of));
  return 0;
}

export const weekendKey = (path: string): string => (path.split("/")[1] ?? "").slice(0, 10);
export const weekendTitle = (meeting: string): string => meeting.replace(/ Grand Prix$/, " GP");

const DAY = 86_400_000;
const dayMs = (date: string): number => Date.parse(`${date}T00:00:00Z`);
const isDate = (v: unknown): v is string => typeof v === "string" && /^\d{4}-\d\d-\d\d$/.test(v) && Number.isFinite(dayMs(v));
const timeOf = (v: unknown): number | null => {
  if (typeof v !== "string") return null;
  const t = Date.parse(v);
  return Number.isFinite(t) ? t : null;
};

export interface CalendarRound { round: number; name: string; date: string; sessions: { name: string; start: number | null }[] }

// The season document's calendar as this screen reads it; rounds without a date are left out.
export function readSeasonCalendar(v: unknown): CalendarRound[] {
  const out: CalendarRound[] = [];
  for (const x of Array.isArray(v) ? v : []) {
    if (!x || typeof x !== "object") continue;
    const r = x as Record<string, unknown>;
    const date = typeof r.date === "string" ? r.date.slice(0, 10) : null;
    if (!isDate(date) || typeof r.name !== "string") continue;
    const sessions: CalendarRound["sessions"] = [];
    for (const s of Array.isArray(r.sessions) ? r.sessions : []) {
      if (s && typeof s === "object" && typeof (s as Record<string, unknown>).name === "string")
        sessions.push({ name: (s as { name: string }).name, start: timeOf((s as Record<string, unknown>).start) });
    }
    out.push({ round: typeof r.round === "number" ? r.round : out.length + 1, name: r.name, date, sessions });
  }
  return out.sort((a, b) => a.date.localeCompare(b.date));
}

export interface Inputs {
  downloaded: readonly { path: string; meeting: string | null; session: string | null; date: string | null }[];
  archive: readonly ArchiveEntry[];
  download: DownloadState | null;
  calendar: readonly CalendarRound[];
  recording: { growing: boolean; over: boolean; session: string | null } | null;
  canFollow: boolean;
  now: number;
}

const RACE_GRACE = 3 * 3_600_000;

export function raceEnd(r: CalendarRound): number {
  const start = r.sessions.find((s) => s.name === "Race")?.start ?? null;
  return start !== null ? start + sessionMinutes("Race") * 60_000 : dayMs(r.date) + DAY;
}
const ADD_WITHIN = 2 * DAY;

export function buildWeekends(inp: Inputs): Weekend[] {
  const items: Item[] = [];
  const seen = new Set<string>();
  for (const s of inp.downloaded) {
    const names = pathNames(s.path);
    items.push({ path: s.path, meeting: s.meeting ?? names.meeting, session: s.session ?? names.session, date: s.date ?? weekendKey(s.path), start: null, get: "none" });
    seen.add(s.path);
  }
  for (const e of inp.archive) {
    if (seen.has(e.path)) continue;
    const names = pathNames(e.path);
    const start = timeOf(e.start);
    items.push({
      path: e.path, meeting: e.meeting ?? names.meeting, session: e.session ?? names.session,
      date: e.start?.slice(0, 10) ?? weekendKey(e.path), start, get: downloadGet(e.path, e.state, inp.download),
    });
  }
  const byKey = new Map<string, Weekend>();
  for (const it of items) {
    if (sessionOrder(it.session) === null) continue;
    const key = weekendKey(it.path);
    let w = byKey.get(key);
    if (!w) byKey.set(key, (w = { key, meeting: it.meeting, title: weekendTitle(it.meeting), when: key, items: [], have: false, ran: false, soon: false }));
    w.items.push(it);
  }

  // The rounds up to the next one: a race counts as next until three hours after it ends (its
  // start and its two hours), so a race that ended two hours ago is still the next round; a race
  // without a start time ends with its day.
  const rounds: CalendarRound[] = [];
  for (const r of inp.calendar) {
    rounds.push(r);
    if (raceEnd(r) + RACE_GRACE > inp.now) break;
  }
  let next: Weekend | null = null;
  for (const r of rounds) {
    const raceDay = dayMs(r.date);
    // The nearest weekend within three days: a meeting folder may carry another day than the race.
    let w: Weekend | null = null;
    for (const x of byKey.values()) {
      const off = isDate(x.key) ? Math.abs(dayMs(x.key) - raceDay) : Infinity;
      if (off <= 3 * DAY && (!w || off < Math.abs(dayMs(w.key) - raceDay))) w = x;
    }
    if (!w) {
      const meeting = `${r.name.replace(/ Grand Prix$/, "")} Grand Prix`;
      w = { key: r.date, meeting, title: weekendTitle(meeting), when: r.date, items: [], have: false, ran: false, soon: false };
      byKey.set(r.date, w);
    }
    for (const s of r.sessions) {
      const future = s.start !== null && s.start > inp.now;
      const have = w.items.find((it) => sameSessionName(it.session, s.name));
      if (have) {
        if (s.start !== null) have.start = s.start;
        if (future) have.get = "soon";
      } else if (sessionOrder(s.name) !== null && s.start !== null && (future || inp.now - s.start < ADD_WITHIN)) {
        w.items.push({
          path: `${w.key}/${s.name}`, meeting: `${r.name.replace(/ Grand Prix$/, "")} Grand Prix`, session: s.name,
          date: new Date(s.start).toISOString().slice(0, 10), start: s.start, get: future ? "soon" : "wait",
        });
      }
    }
    w.when = r.date;
    next = w;
  }

  const rec = inp.recording;
  if (next && inp.canFollow && rec?.growing && !rec.over) {
    const started = next.items
      .filter((it) => it.start !== null && it.start <= inp.now && (!rec.session || sameSessionName(it.session, rec.session)))
      .sort((a, b) => b.start! - a.start!);
    if (started[0]) started[0].get = "live";
  }

  const out = [...byKey.values()];
  for (const w of out) {
    w.items.sort((a, b) => sessionOrder(a.session)! - sessionOrder(b.session)! || a.date.localeCompare(b.date));
    w.have = w.items.some((it) => it.get === "none");
    w.ran = w.items.some((it) => it.get !== "soon" && it.get !== "wait");
    w.soon = w.items.length > 0 && w.items.every((it) => it.get === "soon");
  }
  return out.sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
}

// Another year: the loader's calendar entries, every one from the past.
export function pastWeekends(entries: readonly ArchiveEntry[]): Weekend[] {
  const byKey = new Map<string, Weekend>();
  for (const e of entries) {
    const names = pathNames(e.path);
    const session = e.session ?? names.session;
    if (sessionOrder(session) === null) continue;
    const key = weekendKey(e.path);
    const meeting = e.meeting ?? names.meeting;
    let w = byKey.get(key);
    if (!w) byKey.set(key, (w = { key, meeting, title: weekendTitle(meeting), when: key, items: [], have: false, ran: true, soon: false }));
    w.items.push({ path: e.path, meeting, session, date: e.start?.slice(0, 10) ?? key, start: timeOf(e.start), get: "past" });
  }
  const out = [...byKey.values()];
  for (const w of out) w.items.sort((a, b) => sessionOrder(a.session)! - sessionOrder(b.session)! || a.date.localeCompare(b.date));
  return out.sort((a, b) => (a.key < b.key ? 1 : a.key > b.key ? -1 : 0));
}

// The years the screen steps through: every season from the first the application follows to the
// larger of the season and the current UTC year, and beside them each year the data root holds
// sessions of (and an address's own year), oldest first.
export interface YearBounds { min: number; max: number; buttons: boolean; years: readonly number[] }
export function yearBounds(season: number, now: number, held: readonly number[] = []): YearBounds {
  const top = Math.max(SEASON_FLOOR, season, new Date(now).getUTCFullYear());
  const set = new Set<number>();
  for (let y = SEASON_FLOOR; y <= top; y++) set.add(y);
  for (const y of held) if (Number.isInteger(y) && y > 0) set.add(y);
  const years = [...set].sort((a, b) => a - b);
  return { min: years[0], max: years[years.length - 1], buttons: years.length > 1, years };
}
export const clampYear = (y: number, b: YearBounds): number => (Number.isInteger(y) ? Math.min(b.max, Math.max(b.min, y)) : Math.max(b.min, Math.min(b.max, SEASON_FLOOR)));

// The year a path belongs to: its first piece.
export function pathYear(path: string | null | undefined): number | null {
  const y = path ? Number(path.split("/")[0]) : Number.NaN;
  return Number.isInteger(y) ? y : null;
}

// The Telemetry link's session: a listed path as it is, a session path unchanged, a weekend
// path becomes its Race, else its first listed session.
export function telemetryTarget(path: string | null, sessions: readonly { path: string; session: string | null }[]): string | null {
  if (!path) return null;
  const trimmed = path.replace(/\/+$/, "");
  if (sessions.some((s) => samePath(s.path, trimmed))) return trimmed;
  const pieces = trimmed.split("/").filter(Boolean);
  if (pieces.length >= 3) return trimmed;
  if (pieces.length !== 2) return null;
  const ofWeekend = sessions.filter((s) => s.path.startsWith(`${pieces.join("/")}/`));
  const race = ofWeekend.find((s) => s.session === "Race");
  return (race ?? ofWeekend[0])?.path ?? null;
}

// The side list's search: meeting or circuit name, any case; spaces alone find everything.
export function findWeekends(list: readonly Weekend[], text: string, circuitOf: (w: Weekend) => string | null = () => null): Weekend[] {
  const q = text.trim().toLowerCase();
  if (!q) return [...list];
  return list.filter((w) => w.meeting.toLowerCase().includes(q) || (circuitOf(w) ?? "").toLowerCase().includes(q));
}

// Up, Down, Home and End in the side list (newest first: Down goes to older weekends).
export function moveChoice(keys: readonly string[], current: string | null, key: string): string | null {
  if (keys.length === 0) return null;
  const i = current === null ? -1 : keys.indexOf(current);
  switch (key) {
    case "Home":
      return keys[0]!;
    case "End":
      return keys[keys.length - 1]!;
    case "ArrowUp":
      return keys[Math.max(0, i < 0 ? 0 : i - 1)]!;
    case "ArrowDown":
      return keys[Math.min(keys.length - 1, i + 1)]!;
    default:
      return current;
  }
}

// The side list's texts: another year loading or failed, and an empty list.
export function listNote(state: "loading" | "failed" | "in", year: number, search: string, shown: number): string | null {
  if (state === "loading") return `Reading ${year}`;
  if (state === "failed") return `Couldn't read ${year}`;
  if (shown > 0) return null;
  return search.trim() ? `No weekend at a circuit called “${search.trim()}”` : `Nothing in F1's archive for ${year}`;
}

// The year buttons: titled with the year they go to, aria the year and " season"; absent at a bound.
export function yearButtons(year: number, b: YearBounds): { prev: { year: number; title: string; aria: string } | null; next: { year: number; title: string; aria: string } | null } | null {
  if (!b.buttons) return null;
  const btn = (y: number | undefined) => (y === undefined ? null : { year: y, title: String(y), aria: `${y} season` });
  return { prev: btn(b.years.filter((y) => y < year).at(-1)), next: btn(b.years.find((y) => y > year)) };
}
