// What Settings shows, worked out from the engine's answers: each reader returns the cleaned value
// or `undefined` for an answer of the wrong shape (the previous value then stays), and each view
// function gives the texts and buttons of one section.
import type { AccountStatus } from "../app/account";
import { bytesText, type DownloadState } from "../app/downloads";
import { pathNames } from "../app/values";
import type { StorageLike } from "../widgets/favourite";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

// ---- the F1 TV account

export function accountRows(st: AccountStatus | null): { plan: string; until: string } {
  const until = st?.session_expires ?? st?.expires ?? null;
  const text =
    until === null ? "–" : new Date(until * 1000).toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
  return { plan: st?.product ?? "F1 TV", until: text };
}

// ---- remote screens through Tailscale

export const ANYWHERE_STATES = ["off", "starting", "login", "approve", "certifying", "ready", "blocked", "error"] as const;
export type AnywhereKind = (typeof ANYWHERE_STATES)[number];

export interface Anywhere {
  available: boolean;
  state: AnywhereKind;
  user: string | null;
  host: string | null;
  url: string | null;
  message: string | null;
}

// A status, from `anywhere.status`, an "anywhere" event, or a call's answer that carries one in
// `status`.
export function readAnywhere(v: unknown): Anywhere | undefined {
  const s = isObject(v) && isObject(v.status) ? v.status : v;
  if (!isObject(s) || typeof s.state !== "string") return undefined;
  const state = (ANYWHERE_STATES as readonly string[]).includes(s.state) ? (s.state as AnywhereKind) : "off";
  return { available: s.available === true, state, user: str(s.user), host: str(s.host), url: str(s.url), message: str(s.message) };
}

export const SIGN_IN_LIST = "Google, Apple, Microsoft or GitHub";

export type AnywhereAction = "cancel" | "open" | "copy" | "on" | "off";
export interface AnywhereButton {
  label: string;
  action: AnywhereAction;
  primary?: boolean;
}

export type AnywhereView =
  | { kind: "rows"; on: boolean; user: string | null; host: string | null }
  | { kind: "panel"; spinner: boolean; title: string | null; body: string | null; buttons: AnywhereButton[]; error: string | null };

// The section's body: the rows when ready (or off with a signed-in user), else the state's panel.
export function anywhereView(s: Anywhere, lastError: string | null): AnywhereView {
  if (s.state === "ready" || (s.state === "off" && s.user)) return { kind: "rows", on: s.state === "ready", user: s.user, host: s.host };
  const cancel: AnywhereButton = { label: "Cancel", action: "cancel" };
  const browser: AnywhereButton[] = [
    { label: "Open the page again", action: "open", primary: true },
    { label: "Copy its link", action: "copy" },
    cancel,
  ];
  const panel = (spinner: boolean, title: string | null, body: string | null, buttons: AnywhereButton[], error: string | null = null): AnywhereView => ({
    kind: "panel",
    spinner,
    title,
    body,
    buttons,
    error,
  });
  switch (s.state) {
    case "starting":
      return panel(true, "Connecting to Tailscale", "A moment.", [cancel]);
    case "login":
      return panel(
        true,
        s.user ? "Sign in to Tailscale again in your browser" : "Sign in in your browser",
        "On Tailscale's page, with " + SIGN_IN_LIST + ". This moves on by itself once you have.",
        browser,
      );
    case "approve":
      return panel(true, "Allow the public address in your browser", "Tailscale asks once, to turn on HTTPS and Funnel for your tailnet.", browser);
    case "certifying":
      return panel(true, "Getting the address ready", "Its certificate, the first time: up to a minute.", [cancel]);
    case "blocked":
      return panel(false, "Tailscale won't allow it on this account", s.message, [s.user ? { label: "Turn off", action: "off" } : cancel]);
    case "error":
      return panel(false, "Screens anywhere stopped", lastError ?? s.message, [
        { label: "Try again", action: "on", primary: true },
        s.user ? { label: "Turn off", action: "off" } : cancel,
      ]);
    default:
      return panel(
        false,
        null,
        s.user
          ? "Signed in to Tailscale as " + s.user + "."
          : "Screens join from any network: mobile data, a friend's Wi-Fi, the office. Sign in once with " + SIGN_IN_LIST + "; nothing to install on the screens.",
        [{ label: s.user ? "Turn on" : "Sign in with Tailscale", action: "on", primary: true }],
        lastError,
      );
  }
}

// True when the state moves on from waiting for the browser: the window comes to the front.
export function leftBrowser(before: AnywhereKind | null, after: AnywhereKind): boolean {
  return (before === "login" || before === "approve") && after !== before;
}

// ---- the team-radio key

export interface RadioKey {
  key: boolean;
  model: string | null;
}

export function readRadioKey(v: unknown): RadioKey | undefined {
  if (!isObject(v) || typeof v.key !== "boolean") return undefined;
  return { key: v.key, model: str(v.model) };
}

export const GROQ_KEY_PREFIX = "gsk_";
export const GROQ_CONSOLE = "console.groq.com/keys";

// ---- data by season

export interface Usage {
  root: string;
  years: { year: number; sessions: number; bytes: number }[];
}

const count = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

export function readUsage(v: unknown): Usage | undefined {
  if (!isObject(v) || typeof v.root !== "string" || !Array.isArray(v.years)) return undefined;
  const years: Usage["years"] = [];
  for (const y of v.years) if (isObject(y) && count(y.year) && count(y.sessions) && typeof y.bytes === "number" && y.bytes >= 0) years.push({ year: y.year, sessions: y.sessions, bytes: y.bytes });
  return { root: v.root, years };
}

// The year an active download belongs to: its path's first piece.
export const yearOfPath = (path: string): number | null => {
  const y = Number(path.split("/")[0]);
  return Number.isInteger(y) ? y : null;
};

export const downloading = (d: DownloadState | null): boolean => d !== null && (d.active !== null || d.queued > 0 || d.queue.length > 0);

export interface DownloadLine {
  title: string;
  count: string;
  button: "Pause" | "Resume";
  progress: number;
}

export function downloadLine(d: DownloadState | null): DownloadLine | null {
  if (!d || !downloading(d)) return null;
  let title: string;
  if (d.active) {
    const names = pathNames(d.active.path);
    title = (d.active.meeting ?? names.meeting) + " · " + (d.active.session ?? names.session);
  } else title = d.paused ? "Paused" : "Waiting";
  return { title, count: d.done + " / " + d.total, button: d.paused ? "Resume" : "Pause", progress: d.total > 0 ? Math.min(1, d.done / d.total) : 0 };
}

export interface SeasonRow {
  year: number;
  text: string;
  downloadAll: boolean;
  clear: { disabled: boolean } | null;
}

// One row per season with data, whatever its year, the current year always there, newest first.
export function seasonRows(usage: Usage | null, current: number, d: DownloadState | null): SeasonRow[] {
  const years = new Map<number, { sessions: number; bytes: number }>();
  for (const y of usage?.years ?? []) if (y.sessions > 0) years.set(y.year, y);
  if (!years.has(current)) years.set(current, { sessions: 0, bytes: 0 });
  const busy = downloading(d);
  const activeYear = d?.active ? yearOfPath(d.active.path) : null;
  return [...years.entries()]
    .sort((a, b) => b[0] - a[0])
    .map(([year, u]) => ({
      year,
      text: u.sessions > 0 ? u.sessions + (u.sessions === 1 ? " session" : " sessions") + " · " + bytesText(u.bytes) : "Nothing downloaded",
      downloadAll: year === current && !busy,
      clear: u.sessions > 0 ? { disabled: activeYear === year } : null,
    }));
}

// The data folder with the home folder shown as "~".
export function shortPath(path: string): string {
  const m = /^(\/home\/[^/]+|\/Users\/[^/]+|\/root)(?=\/|$)/.exec(path);
  return m ? "~" + path.slice(m[0].length) : path;
}

// ---- the favourite driver

export interface Driver {
  code: string;
  name: string;
  team: string | null;
  colour: string | null;
}

// The drivers of a season document: `drivers` with `code`, `first`, `last`, `team` (an id into
// `teams`, which give `name` and `colour`).
export function readDrivers(doc: unknown): Driver[] | undefined {
  if (!isObject(doc) || !Array.isArray(doc.drivers)) return undefined;
  const teams = isObject(doc.teams) ? doc.teams : {};
  const out: Driver[] = [];
  for (const d of doc.drivers) {
    if (!isObject(d) || typeof d.code !== "string" || !/^[A-Za-z]{3}$/.test(d.code)) continue;
    const team = typeof d.team === "string" && isObject(teams[d.team]) ? (teams[d.team] as Record<string, unknown>) : null;
    const name = [str(d.first), str(d.last)].filter(Boolean).join(" ") || d.code.toUpperCase();
    out.push({ code: d.code.toUpperCase(), name, team: team ? str(team.name) : null, colour: team ? str(team.colour) : null });
  }
  return out;
}

export type DriversState = { kind: "reading" } | { kind: "failed" } | { kind: "read"; drivers: Driver[] };

export interface Picker {
  label: string;
  colour: string | null;
  disabled: boolean;
}

export function favouritePicker(favourite: string | null, drivers: DriversState): Picker {
  const read = drivers.kind === "read";
  const chosen = read && favourite ? drivers.drivers.find((d) => d.code === favourite) : undefined;
  let label: string;
  if (chosen) label = chosen.name;
  else if (favourite) label = favourite;
  else if (read) label = "None";
  else label = drivers.kind === "failed" ? "Couldn't read the drivers" : "Reading the drivers";
  return { label, colour: chosen?.colour ?? null, disabled: !read && !favourite };
}

// ---- the pill's settings (the keys the pill reads)

export const PILL_KEYS = { on: "trelvane.pill.on", size: "trelvane.pill.size", rest: "trelvane.pill.rest", open: "trelvane.pill.open" } as const;
export type PillSize = "s" | "m" | "l";
export const PILL_SIZES: { size: PillSize; label: string }[] = [
  { size: "s", label: "Small" },
  { size: "m", label: "Medium" },
  { size: "l", label: "Large" },
];

export interface PillPrefs {
  on: boolean;
  size: PillSize;
  facts: boolean;
}

function get(storage: StorageLike | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function readPill(storage: StorageLike | null): PillPrefs {
  const size = get(storage, PILL_KEYS.size);
  const rest = get(storage, PILL_KEYS.rest);
  // the older flag counts only while no rest mode is stored
  const facts = rest !== null ? rest === "facts" || rest === "chip" : get(storage, PILL_KEYS.open) === "1";
  return { on: get(storage, PILL_KEYS.on) !== "0", size: size === "s" || size === "l" ? size : "m", facts };
}

function put(storage: StorageLike | null, key: string, value: string | null): void {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, value);
  } catch {
    // a page that can't store keeps the change for its own life
  }
}

export function writePill(storage: StorageLike | null, change: Partial<PillPrefs>): void {
  if (change.on !== undefined) put(storage, PILL_KEYS.on, change.on ? null : "0");
  if (change.size !== undefined) put(storage, PILL_KEYS.size, change.size === "m" ? null : change.size);
  if (change.facts !== undefined) {
    put(storage, PILL_KEYS.rest, change.facts ? "facts" : "hide");
    put(storage, PILL_KEYS.open, null);
  }
}
