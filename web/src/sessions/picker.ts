// The texts of the weekend picker, the telemetry screen's session menu and the download card,
// and the short-lived "Downloaded" mark of a session that has just come in.
import type { Get, Item } from "./weekends";

export const DOWNLOADED_MARK_MS = 2_400;

// A weekend picker button: enabled when live, or run with a session path.
export function pickerEnabled(it: Item): boolean {
  if (it.get === "live") return true;
  const ran = it.get !== "soon" && it.get !== "wait";
  return ran && it.path.split("/").filter(Boolean).length >= 3;
}

export function pickerTitle(it: Item, when: (ms: number) => string): string {
  switch (it.get) {
    case "live":
      return "On now: follow it live";
    case "soon":
      return it.start !== null ? `${it.session}: starts ${when(it.start)}` : it.session;
    case "wait":
      return `${it.session}: not in F1's archive yet`;
    case "none":
    case "past":
      return it.session;
    default:
      return `${it.session}: not downloaded`;
  }
}

// The menu's download item: its label and title by state.
export function menuItem(session: string, get: Get, percent: number | null): { label: string; title: string } {
  switch (get) {
    case "queued":
      return { label: "Queued", title: `${session}: queued; it can be read once it's in` };
    case "downloading":
      return { label: `Downloading${percent === null ? "" : ` ${Math.round(percent)}%`}`, title: `${session}: downloading; it can be read once it's in` };
    case "failed":
      return { label: "Try again", title: `${session}: the download failed. Try again` };
    default:
      return { label: "Download", title: `${session}: download it to read its telemetry` };
  }
}

export interface CardText { status: string; action: "Try again" | "Download" | null; bar: boolean }

// The download card of a session not downloaded. `started` is false before the session starts;
// `known` false for a path the archive doesn't list.
export function downloadCard(get: Get, known: boolean, started: boolean, progress: number): CardText {
  if (!known) return { status: "Not in F1's archive yet.", action: null, bar: false };
  if (!started) return { status: "It hasn't run yet.", action: null, bar: false };
  if (get === "downloading") return { status: `Downloading, ${Math.round(Math.max(0, Math.min(1, progress)) * 100)}%`, action: null, bar: true };
  if (get === "queued") return { status: "Queued: it downloads after the ones before it", action: null, bar: true };
  if (get === "failed") return { status: "The download failed.", action: "Try again", bar: false };
  return { status: "Download it to read its telemetry.", action: "Download", bar: false };
}

// A recap's download button.
export function downloadButton(get: Get): { label: string; busy: boolean; note: string } {
  const busy = get === "queued" || get === "downloading";
  const label = get === "queued" ? "Queued" : get === "downloading" ? "Downloading replay" : get === "failed" ? "Try again" : "Download replay";
  return { label, busy, note: busy ? "Replay and telemetry come when it's in" : "Watch it again on the board, and read its telemetry" };
}

// Paths that have just finished downloading carry "Downloaded" for 2.4 s from when they were
// first seen in; the clock is the caller's.
export class DownloadedMarks {
  private readonly since = new Map<string, number>();
  private known: Set<string> | null = null;

  // The downloaded paths as now listed: any new one (after the first listing) is marked.
  update(paths: Iterable<string>, now: number): void {
    const next = new Set(paths);
    if (this.known) for (const p of next) if (!this.known.has(p)) this.since.set(p, now);
    this.known = next;
  }

  marked(path: string, now: number): boolean {
    const t = this.since.get(path);
    if (t === undefined) return false;
    if (now - t < DOWNLOADED_MARK_MS) return true;
    this.since.delete(path);
    return false;
  }
}
