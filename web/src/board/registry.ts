// The board's cards: what each is called, where it may appear, how big it starts, when the
// session has the data it needs, and the summary rows it shows when its tile is too small.
// `has` and `glance` read the live session store and nothing else of the page.
import type { LiveSessionStore } from "../live/store";
import type { Lap } from "../live/laps";
import { lapText } from "../live/profile";
import { compoundColour, compoundName } from "../widgets/compounds";
import { signed } from "../widgets/numbers";
import { flagOf } from "../widgets/flags";
import type { Kind } from "./setups";
import { controlCounts, controlLog, hasLog } from "../cards/control";
import { rejoinOf, ringOf } from "../cards/ring";

export type Group = "Timing" | "Widgets" | "Session";
export type Size = [number, number];
export interface Control {
  key: string;
  label: string;
  choices: [string, string][];
  kinds?: Kind[];
  head?: boolean;
}
// One summary row: `tone` colours the value ("p" purple, "g" green, "y" yellow); `dot` is a
// team or compound colour; `short` is the value's shorter form for a narrow glance.
export interface GlanceRow {
  label: string;
  value: string;
  tone?: "p" | "g" | "y";
  dot?: string;
  short?: string;
}
export interface CardContext {
  store: LiveSessionStore;
  kind: Kind;
  followed: string | null;
  // the drivers the card shows (its picker's choice, resolved)
  picked: string[];
  opts: Record<string, string>;
  // figures of other cards' models, when they are drawn: the live delta and the circle
  delta?: { toBest: number | null; toOwn: number | null } | null;
  circle?: { ready: boolean; place: number | null; ahead: string | null } | null;
}
export interface CardDef {
  id: string;
  title: string;
  group: Group;
  sizes: [Size, Size, Size];
  start: "s" | "m";
  kinds?: Kind[];
  fills?: string;
  notLive?: string;
  narrowest?: number;
  lowest?: number;
  widest?: number;
  most?: (drivers: number) => number;
  picks?: boolean;
  one?: boolean;
  filters?: boolean;
  follows?: boolean;
  clears?: boolean;
  controls: Control[];
  widget?: boolean;
  // only on display screens
  screen?: boolean;
  has(store: LiveSessionStore): boolean;
  glance?(c: CardContext): GlanceRow[];
}

type Obj = Record<string, any>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const DASH = "–";

function allLaps(store: LiveSessionStore): Lap[] {
  const out: Lap[] = [];
  for (const h of store.book.history.values()) out.push(...h);
  return out;
}
const timed = (l: Lap) => l.lap_time !== null;

export function tla(store: LiveSessionStore, driver: string | null | undefined): string {
  if (!driver) return DASH;
  return store.drivers.get(driver)?.tla || driver;
}
const colour = (store: LiveSessionStore, driver: string | null | undefined) => (driver ? store.drivers.get(driver)?.colour || undefined : undefined);

// Five consecutive laps with a time and neither pit-in nor pit-out; a pit lap or a missing
// time restarts the count.
export function hasLongRun(laps: readonly Lap[]): boolean {
  let run = 0;
  for (const l of [...laps].sort((a, b) => a.lap - b.lap)) {
    run = l.lap_time !== null && !l.pit_in && !l.pit_out ? run + 1 : 0;
    if (run >= 5) return true;
  }
  return false;
}

// The session's fastest lap and its driver (deleted laps and pit laps aside).
function fastest(store: LiveSessionStore): { driver: string; time: number } | null {
  let best: { driver: string; time: number } | null = null;
  for (const l of allLaps(store)) {
    if (l.lap_time === null || l.pit_in || l.pit_out || store.book.isDeleted(l)) continue;
    if (!best || l.lap_time < best.time) best = { driver: l.driver, time: l.lap_time };
  }
  return best;
}

function leader(store: LiveSessionStore): string | null {
  const rows = store.rows();
  return rows.length > 0 ? rows[0].driver : null;
}

function weather(store: LiveSessionStore): Obj | null {
  const w = obj(store.screen?.session).weather;
  return w && typeof w === "object" && (finite(w.air) || finite(w.track)) ? w : null;
}

const POINTS: [string, string, string][] = [
  ["speed_st", "Trap", "st"],
  ["speed_fl", "Finish", "fl"],
  ["speed_i1", "I1", "i1"],
  ["speed_i2", "I2", "i2"],
];

// Each driver's top speed at a speed point: the screen's best speeds, else the laps' trap.
function topSpeeds(store: LiveSessionStore, point: string): Map<string, number> {
  const key = POINTS.find((p) => p[0] === point)?.[2] ?? "st";
  const out = new Map<string, number>();
  for (const l of list(store.screen?.lines)) {
    const line = obj(l);
    const v = Number(obj(obj(line.best_speeds)[key]).value);
    if (typeof line.driver === "string" && Number.isFinite(v) && v > 0) out.set(line.driver, v);
  }
  if (out.size === 0 && key === "st")
    for (const l of allLaps(store)) if (finite(l.speed_st) && l.speed_st > (out.get(l.driver) ?? 0)) out.set(l.driver, l.speed_st);
  return out;
}

function radioClips(store: LiveSessionStore): Obj[] {
  return list(obj(store.screen?.session).radio).map(obj);
}

const oneDecimal = (v: number) => v.toFixed(1);

// The glance of a lap figure against the fastest: purple for the session's best.
function lapsGlance(c: CardContext): GlanceRow[] {
  const f = fastest(c.store);
  if (!f) return [];
  const rows: GlanceRow[] = [{ label: "Fastest · " + tla(c.store, f.driver), value: lapText(f.time), tone: "p", dot: colour(c.store, f.driver) }];
  const mine = c.followed ? c.store.bestLap(c.followed) : null;
  if (c.followed && c.followed !== f.driver && mine !== null)
    rows.push({ label: tla(c.store, c.followed), value: signed(mine - f.time), dot: colour(c.store, c.followed) });
  return rows;
}

export const CARDS: readonly CardDef[] = [
  {
    id: "map", title: "Track map", group: "Session", sizes: [[2, 2], [2, 3], [3, 4]], start: "m", controls: [],
    has: () => true,
  },
  {
    id: "laps", title: "Lap times", group: "Timing", sizes: [[1, 2], [2, 2], [2, 3]], start: "m",
    fills: "Fills after the first full lap", narrowest: 110, lowest: 72, picks: true, filters: true,
    controls: [
      { key: "laps", label: "Laps", kinds: ["practice", "race"], choices: [["all", "All"], ["push", "Push laps"]] },
      { key: "tyre", label: "Tyre", choices: [["all", "All"], ["SOFT", "Soft"], ["MEDIUM", "Medium"], ["HARD", "Hard"], ["wet", "Wet"]] },
    ],
    has: (s) => allLaps(s).some(timed),
    glance: lapsGlance,
  },
  {
    id: "laplist", title: "Lap by lap", group: "Timing", sizes: [[1, 2], [2, 2], [2, 3]], start: "m",
    fills: "Fills after the driver's first lap", narrowest: 150, lowest: 72, picks: true, one: true, controls: [],
    has: (s) => allLaps(s).length > 0,
    glance: (c) => {
      const d = c.picked[0] ?? null;
      const mine = d ? (c.store.book.history.get(d) ?? []).filter(timed) : [];
      const last = mine[mine.length - 1];
      const rows: GlanceRow[] = [];
      if (d) {
        const best = c.store.bestLap();
        const pb = c.store.bestLap(d);
        const tone = last && best !== null && last.lap_time === best ? "p" : last && pb !== null && last.lap_time === pb ? "g" : undefined;
        rows.push({ label: tla(c.store, d) + " · last lap", value: last ? lapText(last.lap_time) : DASH, tone, dot: colour(c.store, d) });
      }
      const f = fastest(c.store);
      rows.push({ label: "Best", value: f ? lapText(f.time) : DASH, tone: f ? "p" : undefined });
      return rows;
    },
  },
  {
    id: "pace", title: "Pace · s", group: "Timing", sizes: [[1, 2], [1, 3], [1, 4]], start: "m", kinds: ["practice", "race"],
    fills: "Fills after a long run, five clean laps on one set", narrowest: 180, widest: 560, most: (n) => 20 + 24 * n + 4, controls: [],
    has: (s) => [...s.book.history.values()].some(hasLongRun),
    glance: (c) => {
      const n = [...c.store.book.history.values()].filter(hasLongRun).length;
      return [{ label: "Long runs", value: n + " drivers" }];
    },
  },
  {
    id: "sectors", title: "Best sectors", group: "Timing", sizes: [[1, 2], [2, 2], [2, 3]], start: "m",
    fills: "Fills with the first sector time", narrowest: 136, widest: 520, most: (n) => 23 + 25 * n + 4, picks: true, filters: true,
    controls: [
      { key: "part", label: "Part", kinds: ["qualifying"], head: true, choices: [["part", "This part"], ["all", "Whole session"]] },
      { key: "order", label: "Order by", choices: [["lap", "Best lap"], ["s1", "Sector 1"], ["s2", "Sector 2"], ["s3", "Sector 3"]] },
    ],
    has: (s) => s.book.best.s.some((v) => Number.isFinite(v)) || allLaps(s).some((l) => l.s1 !== null || l.s2 !== null || l.s3 !== null),
    glance: (c) => {
      const part = c.kind === "qualifying" && (c.opts.part ?? "part") === "part" ? c.store.profile().part : null;
      const rows: GlanceRow[] = [];
      for (const n of [1, 2, 3] as const) {
        let best: { d: string; v: number } | null = null;
        for (const l of allLaps(c.store)) {
          const v = l[("s" + n) as "s1" | "s2" | "s3"];
          if (v === null || (part !== null && l.part !== part) || c.store.book.isDeleted(l)) continue;
          if (!best || v < best.v) best = { d: l.driver, v };
        }
        if (best) rows.push({ label: "S" + n + " · " + tla(c.store, best.d), value: lapText(best.v), tone: "p", dot: colour(c.store, best.d) });
      }
      return rows;
    },
  },
  {
    id: "delta", title: "Live delta", group: "Widgets", sizes: [[1, 1], [2, 1], [2, 2]], start: "s",
    fills: "Fills after the driver's first full lap", widest: 188, most: () => 94, picks: true, one: true, widget: true, controls: [],
    has: (s) => s.hasReference,
    glance: (c) => {
      const d = c.picked[0] ?? null;
      const toBest = c.delta?.toBest ?? null;
      const toOwn = c.delta?.toOwn ?? null;
      return [
        { label: tla(c.store, d) + " · to fastest", value: toBest === null ? DASH : signed(toBest), tone: toBest === null ? undefined : toBest < 0 ? "p" : "y", dot: colour(c.store, d) },
        { label: "To own best", value: toOwn === null ? DASH : signed(toOwn), tone: toOwn === null ? undefined : toOwn < 0 ? "g" : "y" },
      ];
    },
  },
  {
    id: "gaps", title: "Gap to the leader", group: "Timing", sizes: [[1, 2], [2, 2], [2, 3]], start: "m", kinds: ["race"],
    fills: "Fills when the leader completes lap 1", narrowest: 110, lowest: 72, picks: true, filters: true,
    controls: [{ key: "span", label: "Laps", choices: [["all", "Whole race"], ["10", "Last 10"], ["5", "Last 5"]] }],
    has: (s) => s.leaderLap() >= 1 && allLaps(s).some((l) => l.gap_leader_s !== null || l.gap_leader_laps !== null),
    glance: (c) => {
      const order = c.store.rows();
      const lead = order[0]?.driver ?? null;
      const rows: GlanceRow[] = [{ label: "Leads", value: tla(c.store, lead), dot: colour(c.store, lead) }];
      const other = c.followed && c.followed !== lead ? c.followed : order[1]?.driver ?? null;
      if (other) {
        const l = c.store.laps.get(other);
        const value = l?.gap_leader_laps ? "+" + l.gap_leader_laps + " L" : l?.gap_leader_s != null ? "+" + oneDecimal(l.gap_leader_s) + " s" : DASH;
        rows.push({ label: tla(c.store, other), value, dot: colour(c.store, other) });
      }
      return rows;
    },
  },
  {
    id: "circle", title: "Circle of doom", group: "Timing", sizes: [[1, 2], [2, 3], [3, 4]], start: "m", kinds: ["race"],
    fills: "Fills when the leader completes lap 1", narrowest: 140, lowest: 140, picks: true, one: true, follows: true, controls: [],
    // the circle draws from the sampled gaps to the leader; without positions, from the laps' gaps
    has: (s) => s.leaderLap() >= 1 && (s.gapLines.size > 0 || (s.blind && allLaps(s).some((l) => l.gap_leader_s !== null || l.gap_leader_laps !== null))),
    glance: (c) => {
      const d = c.picked[0] ?? null;
      if (!d) {
        const lead = leader(c.store);
        return [{ label: "Leads", value: tla(c.store, lead), dot: colour(c.store, lead) }];
      }
      // the circle's own projection unless the drawn card handed its figures over
      const r = c.circle ?? (() => {
        const j = rejoinOf(ringOf(c.store), d);
        return j ? { ready: true, place: j.place, ahead: j.ahead } : null;
      })();
      const place = r?.place ?? null;
      const ahead = r?.ahead ?? null;
      return [
        { label: tla(c.store, d) + " rejoins", value: place === null ? DASH : "P" + place, dot: colour(c.store, d) },
        { label: "Behind", value: tla(c.store, ahead), dot: colour(c.store, ahead) },
      ];
    },
  },
  {
    id: "tyres", title: "Runs and tyres", group: "Timing", sizes: [[1, 2], [2, 2], [2, 3]], start: "m",
    fills: "Fills when the first car completes a lap", narrowest: 110, most: (n) => 22 + 22 * n, picks: true, filters: true, controls: [],
    has: (s) => [...s.book.history.values()].some((h) => h.length > 0),
    glance: (c) => {
      const counts = new Map<string, number>();
      for (const d of c.store.drivers.keys()) {
        if (c.store.isOut(d)) continue;
        const compound = c.store.tyre(d)?.compound;
        if (compound) counts.set(compound, (counts.get(compound) ?? 0) + 1);
      }
      return [...counts]
        .sort((a, b) => b[1] - a[1])
        .slice(0, 3)
        .map(([k, n]) => ({ label: compoundName(k), value: String(n), dot: compoundColour(k) ?? undefined }));
    },
  },
  {
    id: "traps", title: "Top speeds", group: "Timing", sizes: [[1, 2], [1, 3], [2, 3]], start: "m",
    fills: "Fills with the first speed-trap reading", narrowest: 150, widest: 300, most: (n) => 18 * n + 4,
    controls: [{ key: "point", label: "Speed point", head: true, choices: POINTS.map(([v, l]) => [v, l] as [string, string]) }],
    has: (s) => POINTS.some(([p]) => topSpeeds(s, p).size > 0),
    glance: (c) => {
      const point = c.opts.point ?? "speed_st";
      const label = POINTS.find((p) => p[0] === point)?.[1] ?? "Trap";
      const speeds = [...topSpeeds(c.store, point)].sort((a, b) => b[1] - a[1]);
      if (speeds.length === 0) return [];
      const [top, v] = speeds[0];
      const rows: GlanceRow[] = [{ label: label + " · " + tla(c.store, top), value: v + " km/h", short: String(v), dot: colour(c.store, top) }];
      const mine = c.followed ? speeds.find((x) => x[0] === c.followed) : undefined;
      if (mine && mine[0] !== top) rows.push({ label: tla(c.store, mine[0]), value: mine[1] + " km/h", short: String(mine[1]), dot: colour(c.store, mine[0]) });
      return rows;
    },
  },
  {
    id: "radio", title: "Team radio", group: "Session", sizes: [[1, 2], [2, 2], [2, 3]], start: "m",
    fills: "Fills with the first team radio clip", notLive: "Team radio plays in live sessions only", narrowest: 150, lowest: 45,
    picks: true, one: true, follows: true, controls: [],
    has: (s) => s.live && radioClips(s).length > 0,
    glance: (c) => {
      const d = c.picked[0] ?? null;
      const clips = radioClips(c.store).filter((r) => String(r.driver) === d);
      const last = clips[clips.length - 1];
      let value = DASH;
      if (last && finite(last.lap)) value = "Lap " + last.lap;
      else if (last && typeof last.utc === "string" && !Number.isNaN(Date.parse(last.utc)))
        value = new Date(Date.parse(last.utc)).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
      return [{ label: tla(c.store, d) + " · last radio", value, dot: colour(c.store, d) }];
    },
  },
  {
    id: "conditions", title: "Track and weather", group: "Session", sizes: [[1, 1], [2, 1], [2, 2]], start: "s",
    fills: "Fills with the first weather reading", narrowest: 150, widest: 340, most: () => 150, widget: true, controls: [],
    has: (s) => weather(s) !== null,
    glance: (c) => {
      const w = weather(c.store) ?? {};
      const flag = flagOf(c.store.control() as never);
      const rows: GlanceRow[] = [{ label: "Flag", value: flag?.text ?? "Green" }];
      if (finite(w.track)) rows.push({ label: "Track", value: oneDecimal(w.track) + "°C", short: Math.round(w.track) + "°" });
      if (finite(w.air)) rows.push({ label: "Air", value: oneDecimal(w.air) + "°C", short: Math.round(w.air) + "°" });
      return rows;
    },
  },
  {
    id: "control", title: "Race control", group: "Session", sizes: [[1, 2], [2, 2], [2, 3]], start: "m",
    fills: "Fills with race control's first message", narrowest: 150, lowest: 44,
    controls: [{ key: "show", label: "Show", head: true, choices: [["all", "All"], ["flags", "Flags"], ["incidents", "Incidents"], ["limits", "Track limits"]] }],
    // the log once a card keeps one, else the summary's count or messages
    has: (s) => (hasLog(s) ? controlLog(s).list.length > 0 : (finite(s.control()?.count) && s.control()!.count > 0) || list(s.control()?.messages).length > 0),
    glance: (c) => {
      const log = controlLog(c.store);
      log.sync();
      const n = controlCounts(log.shown());
      return [
        { label: "Penalties", value: String(n.penalties) },
        { label: "Deleted", value: String(n.deleted) },
        { label: "Noted", value: String(n.noted) },
      ];
    },
  },
  {
    id: "tower", title: "Timing tower", group: "Timing", sizes: [[1, 3], [2, 4], [3, 4]], start: "m", screen: true, controls: [],
    has: (s) => s.drivers.size > 0,
  },
  {
    id: "pill", title: "The pill", group: "Widgets", sizes: [[1, 1], [2, 1], [2, 2]], start: "s", screen: true, widget: true, controls: [],
    has: (s) => s.drivers.size > 0,
  },
];

export const CARD = new Map(CARDS.map((c) => [c.id, c]));

export function exists(id: string, kind: Kind): boolean {
  const c = CARD.get(id);
  return !!c && (!c.kinds || c.kinds.includes(kind));
}
export const kindsOf = (id: string): Kind[] | null => {
  const c = CARD.get(id);
  return c ? c.kinds ?? ["practice", "qualifying", "race"] : null;
};
export const startSize = (c: CardDef): Size => (c.start === "s" ? c.sizes[0] : c.sizes[1]);
export const controlsFor = (c: CardDef, kind: Kind) => c.controls.filter((k) => !k.kinds || k.kinds.includes(kind));
// A control's value: the stored one when it is among the choices, else the first choice.
export function controlValue(ctl: Control, opts: Record<string, string> | undefined): string {
  const v = opts?.[ctl.key];
  return v !== undefined && ctl.choices.some((c) => c[0] === v) ? v : ctl.choices[0][0];
}
// The text a card shows until it has data.
export function waitingText(c: CardDef, live: boolean): string | null {
  if (!live && c.notLive) return c.notLive;
  return c.fills ?? null;
}
