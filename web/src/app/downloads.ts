// The download queue as the "download" events and `cache.status` describe it, and the texts the
// shell shows for it.
import { samePath } from "./routes";

export interface ActiveDownload {
  path: string;
  meeting: string | null;
  session: string | null;
  stage: string | null;
  topics: number | null;
  of: number | null;
  bytes: number | null;
}

export interface DownloadState {
  active: ActiveDownload | null;
  queued: number;
  queue: string[];
  waiting: string[];
  failed: { path: string; error: string }[];
  done: number;
  total: number;
  paused: boolean;
  error: string | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const count = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;
const strings = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === "string");
const optNum = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const optStr = (v: unknown): string | null => (typeof v === "string" ? v : null);

// A download state, or undefined when a field the shell counts on is missing or mistyped.
export function readDownload(v: unknown): DownloadState | undefined {
  if (!isObject(v)) return undefined;
  if (!count(v.done) || !count(v.total) || !count(v.queued) || typeof v.paused !== "boolean") return undefined;
  if (!strings(v.queue) || !strings(v.waiting) || !Array.isArray(v.failed)) return undefined;
  const failed: DownloadState["failed"] = [];
  for (const f of v.failed) {
    if (!isObject(f) || typeof f.path !== "string") return undefined;
    failed.push({ path: f.path, error: typeof f.error === "string" ? f.error : "" });
  }
  let active: ActiveDownload | null = null;
  if (v.active !== null && v.active !== undefined) {
    const a = v.active;
    if (!isObject(a) || typeof a.path !== "string") return undefined;
    active = { path: a.path, meeting: optStr(a.meeting), session: optStr(a.session), stage: optStr(a.stage), topics: optNum(a.topics), of: optNum(a.of), bytes: optNum(a.bytes) };
  }
  return { active, queued: v.queued, queue: v.queue, waiting: v.waiting, failed, done: v.done, total: v.total, paused: v.paused, error: optStr(v.error) };
}

// What makes the shell re-read the calendar and the session list.
export const settledCount = (d: DownloadState | null): number => (d ? d.done + d.failed.length + d.waiting.length : 0);

export interface Chip {
  text: string;
  label: string;
  title: string;
}

// The header's download chip: only while a download runs or waits in the queue.
export function downloadChip(d: DownloadState | null): Chip | null {
  if (!d || (!d.active && d.queued === 0 && d.queue.length === 0)) return null;
  const title = d.active ? "Downloading " + (d.active.meeting ?? "") + " · " + (d.active.session ?? "") : d.paused ? "Download paused" : "Download waiting";
  return { text: d.done + " / " + d.total, label: "Downloads: " + d.done + " of " + d.total, title };
}

export function bytesText(n: number): string {
  return n >= 1e9 ? (n / 1e9).toFixed(1) + " GB" : Math.round(n / 1e6) + " MB";
}

export interface PickedView {
  line: string;
  detail: string | null;
  progress: number;
  pulse: boolean;
  waiting: boolean;
  error: string | null;
}

// The first download's line for the picked session.
export function pickedView(d: DownloadState | null, picked: string): PickedView {
  const failed = d?.failed.find((f) => samePath(f.path, picked));
  const waiting = d?.waiting.some((p) => samePath(p, picked)) ?? false;
  const a = d?.active && samePath(d.active.path, picked) ? d.active : null;
  const metrics = a?.stage === "metrics";
  const pulling = a !== null && !metrics;
  let progress = 0;
  if (metrics) progress = 1;
  else if (pulling && a.of !== null && a.of > 0 && a.topics !== null) progress = Math.min(1, a.topics / a.of);
  if (failed) return { line: "Couldn't download it", detail: null, progress, pulse: false, waiting: false, error: failed.error };
  if (waiting) return { line: "Not in F1's archive yet", detail: null, progress, pulse: false, waiting: true, error: null };
  if (metrics) return { line: "Working out the metrics", detail: null, progress, pulse: true, waiting: false, error: null };
  const detail = pulling ? (a.topics ?? 0) + " / " + (a.of ?? "–") + " · " + bytesText(a.bytes ?? 0) : null;
  return { line: "Downloading the timing", detail, progress, pulse: false, waiting: false, error: null };
}
