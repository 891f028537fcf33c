// The board screen's texts and switches that follow from the session's state: the state text in
// the bar, the notice under the map, the speed steps, stored settings, the header squeeze start,
// the progress bar's labels and the tower head's clock.
export type Kind = "idle" | "good" | "warn" | "crit";
export interface StateText {
  text: string;
  kind: Kind;
}

import { plainMessage } from "../widgets/messages";
import { isHilly, type TrackViewLike } from "../track/model";
import type { ViewName } from "../map/presets";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// What a timing screen says, read defensively: unknown values read as nothing.
export interface Facts {
  status: string;
  track: string;
  part: number | null;
  parts: string[];
  onTrack: boolean;
  countdown: boolean;
  meeting: string;
  name: string;
}

const STATUSES = new Set(["Inactive", "Started", "Aborted", "Finished", "Finalised", "Ends"]);
const TRACKS = new Set(["1", "2", "4", "5", "6", "7"]);

export function factsOf(screen: unknown, parts: readonly string[]): Facts {
  const s = obj(obj(screen).session);
  const status = str(s.status);
  const track = str(obj(s.track).status);
  const lines = Array.isArray(obj(screen).lines) ? (obj(screen).lines as unknown[]) : [];
  const onTrack = lines.some((l) => {
    const o = obj(l);
    return o.in_pit !== true && o.retired !== true && o.stopped !== true && o.knocked_out !== true && (finite(o.laps) ? o.laps > 0 : false);
  });
  const clock = obj(s.clock);
  return {
    status: STATUSES.has(status) ? status : "",
    track: TRACKS.has(track) ? track : "",
    part: finite(s.part) && Number.isInteger(s.part) && s.part > 0 ? s.part : null,
    parts: [...parts],
    onTrack,
    countdown: finite(clock.remaining_ms) || str(clock.remaining) !== "",
    meeting: str(s.meeting),
    name: str(s.name),
  };
}

// The part that is over is the one that last ran: between parts the feed may move its part
// number on before the next part starts, and "Q2 over" would show before Q2 has begun. What ran
// belongs to one run of the feed: a replay started again elsewhere (`run` changed) forgets it, or
// the end of Q3 reached by a seek from Q1 would read "Q1 over".
export class PartMemory {
  private ran: number | null = null;
  private run: number | undefined;
  see(f: Facts, run?: number): Facts {
    if (run !== this.run) {
      this.run = run;
      this.ran = null;
    }
    if (f.status === "Started" && f.part !== null) this.ran = f.part;
    if (f.status === "Finished" && f.part !== null && this.ran !== null && this.ran < f.part) return { ...f, part: this.ran };
    return f;
  }
}

const laterPart = (f: Facts) => f.part !== null && f.part < f.parts.length;
const partName = (f: Facts) => (f.part !== null ? f.parts[f.part - 1] ?? "" : "");
export const meetingShort = (m: string) => m.replace(/ Grand Prix$/, "");

function flagText(track: string): StateText | null {
  if (track === "4") return { text: "Safety car", kind: "warn" };
  if (track === "6" || track === "7") return { text: "Virtual safety car", kind: "warn" };
  if (track === "2") return { text: "Yellow", kind: "warn" };
  return null;
}

export interface LiveInput {
  recording: boolean;
  screen: unknown | null;
  // the session the feed still shows while the store waits for the followed one
  waiting: { meeting: string; name: string } | null;
  facts: Facts;
}

export function liveState(i: LiveInput): StateText {
  if (!i.recording) return { text: "No recording: run kvt-engine live", kind: "idle" };
  if (i.screen === null) return { text: "Reading the recording", kind: "idle" };
  if (i.waiting) return { text: "Waiting for the session: the feed still shows " + meetingShort(i.waiting.meeting) + " " + i.waiting.name, kind: "idle" };
  const f = i.facts;
  if (f.status === "Aborted" || f.track === "5") return { text: "Red flag", kind: "crit" };
  if (f.status === "Finished" && laterPart(f)) return { text: partName(f) + " over", kind: "idle" };
  if (f.status === "Inactive" && f.onTrack) return { text: "Waiting for the green", kind: "idle" };
  const over = f.status === "Finished" || f.status === "Finalised" || f.status === "Ends";
  if (f.status === "Started" || (f.onTrack && !over)) {
    const flag = flagText(f.track);
    if (flag) return flag;
    return f.status === "Started" ? { text: "Live", kind: "good" } : { text: "Starting soon", kind: "idle" };
  }
  if (over) return { text: "Session over", kind: "idle" };
  return { text: "Starting soon", kind: "idle" };
}

export function replayState(f: Facts): StateText | null {
  if (f.status === "Aborted" || f.track === "5") return { text: "Red flag", kind: "crit" };
  if (f.status === "Finalised" || f.status === "Ends") return { text: "Session over", kind: "idle" };
  if (f.status === "Finished") return { text: laterPart(f) ? partName(f) + " over" : "Session over", kind: "idle" };
  if (f.status === "Inactive") return { text: f.countdown ? "Waiting for the green" : "Not started", kind: "idle" };
  return flagText(f.track);
}

// What the bar shows: "Live" goes while the viewer holds the delay. A flag stays for as long as
// it lasts, the pill shown or not: the pill tells its start as a moment of a few seconds.
export function shownState(s: StateText | null, held: boolean): StateText | null {
  if (!s) return null;
  if (held && s.text === "Live") return null;
  return s;
}

export interface NoticeInput {
  error: string | null;
  lost: boolean;
  playing: boolean;
  paused: boolean;
  ended: boolean;
  quietMs: number;
  live: boolean;
  stateKind: Kind | null;
  livePath: string | null;
  screenKnown: boolean;
  circuitYear: number | null;
  sessionYear: number | null;
  stopped: boolean;
  // why the stopped replay stopped, when the engine said
  stopError?: string | null;
  circuit: boolean;
}

export const SILENCE_MS = 5000;

export { plainMessage };

export function notice(n: NoticeInput): string | null {
  if (n.error) return n.error;
  if (n.lost) return "Lost the service: reconnecting";
  const silentOk = !n.live || n.stateKind === "good" || n.stateKind === "warn";
  if (n.playing && !n.paused && !n.ended && n.quietMs >= SILENCE_MS && silentOk) return "No data for " + Math.floor(n.quietMs / 1000) + " s";
  if (n.live) {
    if (n.livePath === null) return null;
    const parts = [n.screenKnown ? "No cars on track yet" : "Catching up with the session"];
    if (n.circuitYear !== null && n.sessionYear !== null && n.circuitYear !== n.sessionYear) parts.push("Circuit drawn from " + n.circuitYear);
    return n.playing && n.screenKnown ? (parts.length > 1 ? parts.slice(1).join(" · ") : null) : parts.join(" · ");
  }
  if (n.stopped) return n.stopError ? "The replay stopped" + (plainMessage(n.stopError, "") ? ": " + n.stopError : "") : "Stopped";
  if (!n.circuit) return "Loading the circuit";
  if (n.circuitYear !== null && n.sessionYear !== null && n.circuitYear !== n.sessionYear) return "Circuit drawn from " + n.circuitYear;
  return null;
}

export const SPEEDS = [1, 2, 5, 10, 20] as const;

// The next speed up (wrapping 20 → 1) or down (staying at 1).
export function stepSpeed(speed: number, down: boolean): number {
  const i = SPEEDS.indexOf(speed as (typeof SPEEDS)[number]);
  if (i < 0) return 1;
  if (down) return SPEEDS[Math.max(0, i - 1)];
  return SPEEDS[(i + 1) % SPEEDS.length];
}

export const TOWER_KEY = "trelvane.tower.v2";
export const TOWER_MIN = 180;
export const TOWER_MAX = 380;
export const TOWER_DEFAULT = 290;

// The tower grows with the window: its type and width (the stored width is the one at 1440 × 900
// and below) scale with the window's smaller ratio to that, up to 1.5 (2560 × 1440 and beyond).
export function towerScale(width: number, height: number): number {
  const s = Math.min(width / 1440, height / 900);
  return Number.isFinite(s) ? Math.min(1.5, Math.max(1, Math.round(s * 100) / 100)) : 1;
}

// A stored width outside 180–380 px, or not a number, reads as the default.
export function towerWidth(text: string | null): number {
  if (text === null || !/^\s*\d+(\.\d+)?\s*$/.test(text)) return TOWER_DEFAULT;
  const n = Number(text);
  return n >= TOWER_MIN && n <= TOWER_MAX ? Math.round(n) : TOWER_DEFAULT;
}

export function tabOf(text: string | null): "board" | "telemetry" {
  return text === "telemetry" || text === "compare" ? "telemetry" : "board";
}

// The first squeeze level the header bar tries, by the window's width.
export function squeezeStart(width: number): number {
  if (width <= 1040) return 3;
  if (width <= 1180) return 2;
  if (width <= 1400) return 1;
  return 0;
}

// The first level from `start` at which everything fits (0.5 px tolerance), else the last.
export function squeezeLevel(start: number, fits: (level: number) => { need: number; have: number }): number {
  for (let l = start; l <= 5; l++) {
    const f = fits(l);
    if (f.need <= f.have + 0.5) return l;
  }
  return 5;
}

// Laps labelled on a race's bar: lap 1 and every 5th (every 10th over 40 laps).
export function lapLabels(total: number): number[] {
  const every = total > 40 ? 10 : 5;
  const out = total >= 1 ? [1] : [];
  for (let n = every; n <= total; n += every) out.push(n);
  return out;
}

// Minutes labelled on a timed bar: every 10 minutes, less those within 4 minutes of a part
// start, plus the part starts themselves.
export function minuteLabels(total: number, partStarts: readonly number[]): number[] {
  const out = new Set<number>(partStarts.filter((m) => m >= 0 && m <= total).map(Math.round));
  for (let m = 0; m <= total; m += 10) if (!partStarts.some((p) => Math.abs(p - m) < 4)) out.add(m);
  return [...out].sort((a, b) => a - b);
}

// The remaining session time: h:mm:ss from an hour, else m:ss.
export function clockText(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + ss : m + ":" + ss;
}

// The time left on a screen's session clock at feed time `now`: {remaining: "h:mm:ss", utc,
// running}; a running clock counts down from its stamp.
export function clockLeft(clock: unknown, now: number): number | null {
  const c = obj(clock);
  const m = /^(\d+):(\d\d):(\d\d)$/.exec(str(c.remaining));
  if (!m) return null;
  const left = (Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3])) * 1000;
  const stamp = Date.parse(str(c.utc));
  if (c.running !== true || !Number.isFinite(stamp) || !Number.isFinite(now)) return left;
  return Math.max(0, left - Math.max(0, now - stamp));
}

// The race head: the leader's lap + 1 at most the total; a stopped replay shows its start lap.
export function lapHead(leaderLap: number, total: number | null, stoppedAt: number | null): { lap: number; total: string } {
  const lap = stoppedAt !== null ? stoppedAt : Math.max(1, total !== null ? Math.min(leaderLap + 1, total) : leaderLap + 1);
  return { lap, total: total !== null ? String(total) : "–" };
}

// The followed car until the user picks: the favourite when in the session (not on displays),
// else the first of the order.
export function defaultFollow(order: readonly string[], favourite: string | null, display: boolean): string | null {
  if (!display && favourite !== null && order.includes(favourite)) return favourite;
  return order[0] ?? null;
}

// A click on a tower row: follow that car, or stop when it is the followed one.
export const clickFollow = (followed: string | null, car: string) => (followed === car ? null : car);

export type KeyAction = "play" | "slower" | "faster" | "part1" | "part2" | "part3" | "board" | "telemetry" | null;

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  repeat: boolean;
  target: EventTarget | null;
}

const IGNORED = "input, select, textarea, [contenteditable=''], [contenteditable=true], [role=slider], [role=separator], [role=tablist], [role=tab], [role=menu], [role=menuitem], [role=dialog]";

export function keyAction(e: KeyLike, route: "live" | "replay" | "telemetry"): KeyAction {
  if (route === "telemetry" || e.metaKey || e.ctrlKey || e.altKey || e.repeat) return null;
  const t = e.target as Element | null;
  if (t && typeof (t as Element).closest === "function" && (t as Element).closest(IGNORED)) return null;
  switch (e.key) {
    case " ":
      return t && typeof (t as Element).closest === "function" && (t as Element).closest("button") ? null : "play";
    case ",":
    case "<":
      return route === "replay" ? "slower" : null;
    case ".":
    case ">":
      return route === "replay" ? "faster" : null;
    case "1":
    case "2":
    case "3":
      return ("part" + e.key) as KeyAction;
    case "b":
      return "board";
    case "t":
      return "telemetry";
  }
  return null;
}

export function liveSwitchTitle(on: boolean, growing: { meeting: string; name: string } | null, live: boolean): string {
  if (on) return "Back to the replay";
  if (!growing && !live) return "Nothing is live right now: the switch turns on when a session is";
  return "Follow " + (growing && (growing.meeting || growing.name) ? (meetingShort(growing.meeting) + " " + growing.name).trim() : "the live session");
}

export type Camera = "2D" | "3D";

// "2D" looks straight down; "3D" from the side when the circuit climbs enough to show it, else
// from above at an angle.
export function viewOf(camera: Camera, track: unknown): ViewName {
  if (camera === "2D") return "top";
  return isHilly(track as TrackViewLike) ? "elevation" : "diagonal";
}

export function recentreTitle(followed: string | null, tla: string): string {
  return followed ? "Back behind " + tla : "Back to the whole circuit";
}

// Each session part's start in session ms, from the circuit's `parts` ([part, ms] pairs); the
// malformed ones are left out.
export function partStarts(track: unknown): Map<number, number> {
  const out = new Map<number, number>();
  const list = obj(track).parts;
  if (!Array.isArray(list)) return out;
  for (const p of list)
    if (Array.isArray(p) && Number.isInteger(p[0]) && p[0] > 0 && finite(p[1]) && p[1] >= 0 && !out.has(p[0])) out.set(p[0], p[1]);
  return out;
}

export interface TimedBar {
  // session ms of minute 0: the first lap's start
  first: number;
  // the last minute: the last lap's end + 3 minutes
  total: number;
  // minutes at which a part starts
  parts: number[];
}

// A timed session's bar from the circuit's lap table ([lap, session ms of its start]) and
// reference lap time (s): none without laps.
export function timedBar(track: unknown, starts: Map<number, number>): TimedBar | null {
  const t = obj(track);
  const laps = Array.isArray(t.laps) ? t.laps.filter((l): l is [number, number] => Array.isArray(l) && finite(l[1]) && l[1] >= 0).map((l) => l[1]) : [];
  if (laps.length === 0) return null;
  const first = Math.min(...laps);
  const lapMs = finite(t.lap_time) && t.lap_time > 0 ? t.lap_time * 1000 : 0;
  const end = Math.max(...laps) + lapMs;
  const total = Math.ceil((end - first) / 60_000) + 3;
  // a part starting just before the first lap is minute 0 (not −0)
  const parts = [...starts.values()].map((ms) => Math.round((ms - first) / 60_000) || 0).filter((m) => m >= 0 && m <= total).sort((a, b) => a - b);
  return { first, total, parts };
}

// The minute of the bar that session time `ms` falls in, within the bar.
export function minuteAt(bar: TimedBar, ms: number): number {
  if (!finite(ms)) return 0;
  return Math.min(bar.total, Math.max(0, Math.floor((ms - bar.first) / 60_000)));
}

// The bar's text: the state of the replay, then where it is.
export function barText(o: { finished: boolean; going: number | null; paused: boolean; at: number; total: number; unit: "lap" | "minute" }): string {
  if (o.finished) return "Finished";
  if (o.unit === "lap") return o.going !== null ? "Going to lap " + o.going : o.paused ? "Paused · lap " + o.at : "Lap " + o.at + " of " + o.total;
  return o.going !== null ? "Going to " + o.going + "′" : o.paused ? "Paused · " + o.at + "′" : o.at + "′ of " + o.total + "′";
}

// A setup's saved view of the screen: the followed car (empty when not following by choice), the
// map layers as JSON text, and the tower's three switches.
export interface ScreenView {
  follow: string;
  layers: string;
  gap: "leader" | "interval";
  time: "best" | "last";
  tower: "on" | "off";
}

// The car an applied view follows: one the session has, or any while no drivers are known;
// else none. Undefined: the view says nothing about following.
export function viewFollow(follow: string | undefined, drivers: { has(d: string): boolean; size: number }): string | null | undefined {
  if (follow === undefined) return undefined;
  return follow !== "" && (drivers.size === 0 || drivers.has(follow)) ? follow : null;
}

// --- the progress bar's spells, the followed driver's marks and the live bars ---

export type SpellKind = "yellow" | "sc" | "vsc" | "red";
export const SPELL_NAMES: Record<SpellKind, string> = { yellow: "Yellow", sc: "Safety car", vsc: "Virtual safety car", red: "Red flag" };
const SPELL_KINDS = new Set<string>(["yellow", "sc", "vsc", "red"]);

// A track-status period: the screen's race-control periods (safety car, VSC, red flag) and the
// yellows this screen saw, in session ms and laps; an open one has no end yet.
export interface Period {
  kind: SpellKind;
  from_t: number | null;
  to_t: number | null;
  from_lap: number | null;
  to_lap: number | null;
}

export function periodsOf(control: unknown): Period[] {
  const list = obj(control).periods;
  if (!Array.isArray(list)) return [];
  const out: Period[] = [];
  for (const p of list) {
    const o = obj(p);
    const kind = str(o.kind);
    if (!SPELL_KINDS.has(kind) || kind === "yellow") continue;
    out.push({ kind: kind as SpellKind, from_t: finite(o.from_t) ? o.from_t : null, to_t: finite(o.to_t) ? o.to_t : null, from_lap: finite(o.from_lap) ? o.from_lap : null, to_lap: finite(o.to_lap) ? o.to_lap : null });
  }
  return out;
}

// The yellows (track status "2") as the screen sees them go by: the feed keeps no list of them.
// A jump back in time (a replay started again earlier) ends the open one where it was.
export class YellowLog {
  spells: Period[] = [];
  private lastT = -Infinity;
  // True when the list changed.
  see(yellow: boolean, t: number, lap: number | null): boolean {
    if (!finite(t)) return false;
    const open = this.spells.at(-1);
    const isOpen = open !== undefined && open.to_t === null;
    let changed = false;
    if (isOpen && t < this.lastT) {
      open.to_t = this.lastT;
      changed = true;
    } else if (isOpen && !yellow) {
      open.to_t = t;
      open.to_lap = lap;
      changed = true;
    }
    if (yellow && (!isOpen || changed)) {
      this.spells.push({ kind: "yellow", from_t: t, to_t: null, from_lap: lap, to_lap: null });
      changed = true;
    }
    this.lastT = t;
    return changed;
  }
}

export interface BarSpell {
  kind: SpellKind;
  // the first and last cell it covers
  from: number;
  to: number;
}

// The periods as runs of cells: by lap (cells 1 to total) or by minute from `first` (cells 0 to
// total); an open one reaches the current lap or minute. Those outside the bar are left out.
export function barSpells(periods: readonly Period[], unit: "lap" | "minute", o: { first: number; total: number; nowLap: number; nowMs: number | null }): BarSpell[] {
  const out: BarSpell[] = [];
  const lo = unit === "lap" ? 1 : 0;
  for (const p of periods) {
    let from: number, to: number;
    if (unit === "lap") {
      if (p.from_lap === null) continue;
      from = p.from_lap;
      to = p.to_lap ?? Math.max(p.from_lap, o.nowLap);
    } else {
      if (p.from_t === null) continue;
      const end = p.to_t ?? o.nowMs;
      if (end === null) continue;
      from = Math.floor((p.from_t - o.first) / 60_000);
      to = Math.floor((end - o.first) / 60_000);
    }
    if (to < lo || from > o.total || to < from) continue;
    out.push({ kind: p.kind, from: Math.max(lo, from), to: Math.min(o.total, to) });
  }
  return out;
}

export interface CellMark {
  pit: boolean;
  pb: boolean;
  fastest: boolean;
}

export interface LapLike {
  lap: number;
  t_end: number | null;
  lap_time: number | null;
  pit_in: boolean;
  pit_out: boolean;
  deleted: boolean;
}

// The followed driver's marks by cell: the laps it pitted on, its personal best so far, and the
// laps on which it set the session's fastest lap; a lap's minute is the one it ended in.
export function driverMarks(history: readonly LapLike[], fastest: readonly LapLike[], unit: "lap" | "minute", first: number): Map<number, CellMark> {
  const out = new Map<number, CellMark>();
  const cell = (l: LapLike) => (unit === "lap" ? l.lap : l.t_end !== null ? Math.floor((l.t_end - first) / 60_000) : null);
  const mark = (l: LapLike, k: keyof CellMark) => {
    const c = cell(l);
    if (c === null || !Number.isFinite(c)) return;
    let m = out.get(c);
    if (!m) out.set(c, (m = { pit: false, pb: false, fastest: false }));
    m[k] = true;
  };
  let pb: LapLike | null = null;
  for (const l of history) {
    if (l.pit_in) mark(l, "pit");
    if (l.lap_time === null || l.pit_in || l.pit_out || l.deleted) continue;
    if (pb === null || l.lap_time < pb.lap_time!) pb = l;
  }
  if (pb) mark(pb, "pb");
  for (const l of fastest) mark(l, "fastest");
  return out;
}

// The hover bubble of a cell.
export function cellBubble(n: number, unit: "lap" | "minute", mark: CellMark | undefined, spell: SpellKind | null): string {
  let s = unit === "lap" ? "Lap " + n : n + "′";
  if (mark?.fastest) s += " · Fastest lap";
  if (mark?.pb) s += " · Personal best";
  if (mark?.pit) s += " · Pit";
  if (spell) s += " · " + SPELL_NAMES[spell];
  return s;
}

export interface LiveBar {
  unit: "lap" | "minute";
  min: number;
  max: number;
  at: number;
  text: string;
}

// The live session's bar: a race by its total laps, up to the current lap; a timed session by
// minutes from its first lap up to now plus the time left (an hour at least while that is not
// known). None while a race's total or the session's time is not known.
export function liveBar(o: { race: boolean; total: number | null; leaderLap: number; first: number | null; nowMs: number; leftMs: number | null }): LiveBar | null {
  if (o.race) {
    if (o.total === null || o.total < 1) return null;
    const lap = lapHead(o.leaderLap, o.total, null).lap;
    return { unit: "lap", min: 1, max: o.total, at: lap, text: "Lap " + lap + " of " + o.total };
  }
  if (!finite(o.nowMs)) return null;
  const first = o.first ?? o.nowMs;
  const at = Math.max(0, Math.floor((o.nowMs - first) / 60_000));
  const max = o.leftMs !== null ? at + Math.ceil(Math.max(0, o.leftMs) / 60_000) : Math.max(60, at);
  return { unit: "minute", min: 0, max: Math.max(at, max), at, text: "Minute " + at };
}

// A replay's run that ended other than by running out: "Stopped", with the engine's error when
// it gave one. Null while it runs, before it starts, or when it reached its end.
export function stoppedRun(status: unknown): { error: string | null } | null {
  const s = obj(status);
  if (!finite(s.run) || s.running !== false || s.ended === "end") return null;
  return { error: str(s.error) || null };
}
