// The feed delay (held back behind the feed to meet a TV picture) and steering by MultiViewer.
export const DELAY_KEY = "trelvane.delay";
export const MV_KEY = "trelvane.multiviewer";
export const ASKED_KEY = "trelvane.mv-asked";
export const DELAY_MAX_MS = 90_000;
export const DELAY_MAX_S = 90;

// Stored text → milliseconds in 0–90 000; missing or non-numeric reads as 0.
export function readDelay(text: string | null): number {
  if (text === null || text.trim() === "") return 0;
  const n = Number(text);
  if (!Number.isFinite(n)) return 0;
  return Math.min(DELAY_MAX_MS, Math.max(0, n));
}

export const delaySeconds = (ms: number) => Math.min(DELAY_MAX_S, Math.max(0, Math.round(ms / 1000)));

// A key step in whole seconds, clamped to 0–90 s; the new value in ms.
export function stepDelay(ms: number, up: boolean, shift: boolean): number {
  const s = delaySeconds(ms) + (up ? 1 : -1) * (shift ? 5 : 1);
  return Math.min(DELAY_MAX_S, Math.max(0, s)) * 1000;
}

export type SyncState = "holds" | "window" | "far" | "other";
export const SYNC_TEXT: Record<SyncState, string> = {
  holds: "Following MultiViewer's Live Timing. Change its delay there, and the board follows",
  window: "Open Live Timing in MultiViewer to sync: the board follows its timing, and its delay",
  far: "MultiViewer's Live Timing is more than 90 s behind the feed, or on another session",
  other: "MultiViewer isn't playing this session",
};
export const DELAY_TITLE = "Hold the feed back to meet your TV ( [ and ] )";

// A nudge button's title: "+5 s (Shift ])".
export function nudgeTitle(step: number): string {
  const up = step > 0;
  const n = Math.abs(step);
  return (up ? "+" : "−") + n + " s (" + (n === 5 ? "Shift " : "") + (up ? "]" : "[") + ")";
}
export const nudgeLabel = (step: number) => (step > 0 ? "+" : "−") + Math.abs(step);
export const nudgeDisabled = (s: number, step: number) => (step > 0 ? s >= DELAY_MAX_S : s <= 0);

// The pop-over 6 px below the button, its left edge kept 8 px inside the window.
export function popoverAt(button: { left: number; bottom: number }, width: number, windowWidth: number): { left: number; top: number } {
  const left = Math.max(8, Math.min(button.left, windowWidth - 8 - width));
  return { left, top: button.bottom + 6 };
}

// Whether a key event may change the delay: not while held, not with Command, Control or Alt,
// not while typing (a range input is not typing).
export function delayKey(e: { key: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean; target: EventTarget | null }, held: boolean): { up: boolean; shift: boolean } | null {
  if (held || e.metaKey || e.ctrlKey || e.altKey) return null;
  const up = e.key === "]" || e.key === "}";
  const down = e.key === "[" || e.key === "{";
  if (!up && !down) return null;
  const t = e.target as HTMLElement | null;
  if (t && typeof t.closest === "function") {
    const field = t.closest("textarea, [contenteditable=''], [contenteditable=true], input");
    if (field && !(field.tagName === "INPUT" && (field as HTMLInputElement).type === "range")) return null;
  }
  return { up, shift: e.shiftKey };
}

// --- MultiViewer ---
type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export interface Viewer {
  running: boolean;
  clock: { track: number; system: number; paused: boolean } | null;
  players: { id: string; type: string; path: string | null; live: boolean }[];
}

// A `multiviewer` answer read defensively: times that are not numbers give no clock.
export function readViewer(v: unknown): Viewer {
  const o = obj(v);
  if (o.running !== true) return { running: false, clock: null, players: [] };
  const c = obj(o.clock);
  const clock = finite(c.track_time) && finite(c.system_time) ? { track: c.track_time, system: c.system_time, paused: c.paused === true } : null;
  const players = (Array.isArray(o.players) ? o.players : []).map(obj).map((p) => ({
    id: [p.id, p.content_id, p.channel_id].map((x) => String(x ?? "")).join("/"),
    type: typeof p.type === "string" ? p.type : "",
    path: typeof p.path === "string" ? p.path : null,
    live: p.live === true,
  }));
  return { running: true, clock, players };
}

// MultiViewer's picture time now.
export function viewerClock(v: Viewer, now: number): number | null {
  if (!v.running || !v.clock) return null;
  return v.clock.paused ? v.clock.track : v.clock.track + (now - v.clock.system);
}

// The player that counts: one playing the board's session (or a live one when live), not "OBC"
// by preference.
export function countedPlayer(v: Viewer, path: string | null, live: boolean) {
  const mine = v.players.filter((p) => (live ? p.live : p.path !== null && p.path === path));
  return mine.find((p) => p.type !== "OBC") ?? mine[0] ?? null;
}

export const STEP_MS = 2000;
export const WAIT_MS = 15_000;
export const LEAD_MS = 3000;
export const LIVE_CHANGE_MS = 500;

// Live: the delay MultiViewer wants, when it should be applied. `off` is measured from the
// board's time, which a change of the delay reaches by gliding: the wanted delay is counted from
// the delay in force (else every answer during a glide would ask for the glide's rest again).
export function liveSteer(delayMs: number, off: number, paused: boolean, inForce = delayMs): number | null {
  const want = inForce + off;
  if (want < 0 || want > DELAY_MAX_MS) return null;
  if (paused || Math.abs(want - delayMs) <= LIVE_CHANGE_MS) return null;
  return Math.round(want);
}

export type Steer =
  | { do: "none" }
  | { do: "pause" }
  | { do: "pace"; target: number }
  | { do: "wait"; resumeIn: number }
  | { do: "restart"; at: number };

export interface ReplayNow {
  playing: boolean;
  finished: boolean;
  waiting: boolean;
  speed: number;
  sessionNow: number;
  headroom: number;
  firstLap: number | null;
  lastLap: number | null;
}

const HOUR = 3_600_000;

// Replay: how to meet MultiViewer's picture `off` ms behind.
export function replaySteer(r: ReplayNow, off: number, viewerPaused: boolean): Steer {
  if (!r.playing || r.finished || r.waiting || r.speed !== 1) return { do: "none" };
  const want = r.sessionNow - off;
  if (r.firstLap !== null && want < r.firstLap - HOUR) return { do: "none" };
  if (r.lastLap !== null && want > r.lastLap + HOUR) return { do: "none" };
  if (viewerPaused) return { do: "pause" };
  if (off <= STEP_MS && -off <= Math.max(STEP_MS, r.headroom)) return { do: "pace", target: want };
  if (off > STEP_MS && off <= WAIT_MS) return { do: "wait", resumeIn: off - 1000 };
  return { do: "restart", at: want + LEAD_MS };
}

export function syncState(liveTarget: boolean, clock: boolean, matched: boolean, players: number): SyncState {
  if (liveTarget) return "holds";
  if (!clock) return matched || players === 0 ? "window" : "other";
  return "far";
}

// The per-browser-session list of sessions already asked about.
export function wasAsked(text: string | null, path: string): boolean {
  return (text ?? "").split("\n").includes(path);
}
export function markAsked(text: string | null, path: string): string {
  const list = (text ?? "").split("\n").filter((p) => p !== "");
  return list.includes(path) ? list.join("\n") : [...list, path].join("\n");
}
export const syncOn = (text: string | null) => text !== "off";

// --- switching to MultiViewer's session ---
export interface Listed {
  path: string;
  meeting: string | null;
  session: string | null;
}
export type SwitchOffer =
  | { kind: "switch"; title: string; body: string; to: "live" | string }
  | { kind: "download"; title: string; body: string; to: string }
  | { kind: "none"; title: string };

const SWITCH_BODY = "Switch the board to it? It'll follow MultiViewer's picture.";
const DOWNLOAD_BODY = "It isn't downloaded yet. Fetch it, and switch once it's in?";

// "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying" → its meeting and session.
function namesOf(path: string, lists: readonly (readonly Listed[])[]): { meeting: string; session: string } {
  for (const list of lists) {
    const e = list.find((x) => x.path === path);
    if (e?.meeting && e.session) return { meeting: e.meeting, session: e.session };
  }
  const [, meeting = "", session = ""] = path.split("/");
  return { meeting: meeting.slice(11).replace(/_/g, " "), session: session.slice(11).replace(/_/g, " ") };
}

// What the board can do about the session MultiViewer plays: the player that counts is any
// one playing a session (not "OBC" by preference); live counts while a recording grows.
export function switchOffer(v: Viewer, board: "live" | string | null, o: { cached: readonly Listed[]; archive: readonly Listed[]; growing: boolean }): SwitchOffer {
  if (!v.running) return { kind: "none", title: "MultiViewer isn't running" };
  const playing = v.players.filter((p) => p.live || p.path !== null);
  const p = playing.find((x) => x.type !== "OBC") ?? playing[0];
  if (!p) return { kind: "none", title: "MultiViewer isn't playing a session" };
  const place = p.live ? "live" : p.path!;
  if (place === board) return { kind: "none", title: "MultiViewer is playing this session" };
  if (place === "live") return o.growing ? { kind: "switch", title: "MultiViewer is playing the live session", body: SWITCH_BODY, to: "live" } : { kind: "none", title: "MultiViewer's session isn't in the archive" };
  const n = namesOf(place, [o.cached, o.archive]);
  const title = "MultiViewer is playing " + n.meeting + " · " + n.session;
  if (o.cached.some((x) => x.path === place)) return { kind: "switch", title, body: SWITCH_BODY, to: place };
  if (o.archive.some((x) => x.path === place)) return { kind: "download", title, body: DOWNLOAD_BODY, to: place };
  return { kind: "none", title: "MultiViewer's session isn't in the archive" };
}
