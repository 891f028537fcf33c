// What the pill has to say, recomputed on every change of the store: the moments fed so far, the
// facts about the followed car or the field, and whether the pill must stay open. Facts are plain
// pieces (text, badges, tyre marks, arrows) that each of the pill's forms draws its own way.
import type { Lap } from "../live/laps";
import { lapSeconds, lapText } from "../live/profile";
import type { LiveSessionStore } from "../live/store";
import { projectable, pitLossOf, rejoinAt, lossUnder, type Condition } from "../cards/circle";
import { conditionOf, ringNow } from "../cards/ring";
import { comparePace, isQuickest, quicker, quickestOf, type CarLaps } from "../cards/pace";
import { compoundPlural } from "../widgets/compounds";
import { flagOf, type Control } from "../widgets/flags";
import { MomentsFeed, messagesOf, periodsOf, type Family, type FeedItem, type Period } from "./moments";

import { badge, MINUS, segmentStatuses, txt, type Piece } from "./pieces";
export type { Piece, Tone } from "./pieces";
export interface Fact {
  key: string;
  kick: string;
  node: Piece[];
  aside?: Piece[];
  cols?: { head: string; value: Piece[] }[];
  plain?: boolean;
  pin?: boolean;
}
export interface Rest {
  lead: Piece[];
  over: Piece[];
  facts: Fact[];
  extra: Fact[];
  live: boolean;
  still: boolean;
  urgent: boolean;
}
export interface PillContentValue {
  feed: FeedItem[];
  kind: Family;
  drivers: Map<string, { tla: string; colour: string }>;
  rest: Rest;
  // a car's interval to the car ahead on the timing screen; with `ahead`, only while that car is
  // directly ahead
  gapOf: (car: string, ahead?: string) => number | null;
  started: boolean;
}
export interface ContentInput {
  followed: string | null;
  // session ms now, for the time since a pit-in
  now: number;
  pace: Map<string, CarLaps> | null;
  undercut: { p: number; target: string | null } | null;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
type Obj = Record<string, any>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const s1 = (v: number) => v.toFixed(1);
const s3 = (v: number) => v.toFixed(3);
const signed = (v: number, d: number) => (v < 0 ? MINUS : "+") + Math.abs(v).toFixed(d);
export const IN_PIT_OPEN_MS = 45_000;
export const STILL_MS = 120_000;
const TREND_S = 0.3;

// The feed of each store, kept across recomputations.
const feeds = new WeakMap<LiveSessionStore, MomentsFeed>();
export function feedOf(store: LiveSessionStore): MomentsFeed {
  let f = feeds.get(store);
  if (!f) feeds.set(store, (f = new MomentsFeed()));
  return f;
}

interface Running {
  car: string;
  pos: number;
  interval: number | null;
}
// The timing screen's lines with a position that are not retired, by position; without a screen
// the store's rows.
export function runningOrder(store: LiveSessionStore): Running[] {
  const lines = store.screen?.lines;
  const out: Running[] = [];
  if (Array.isArray(lines)) {
    for (const l of lines) {
      const o = obj(l);
      const pos = Number(o.position);
      if (typeof o.driver !== "string" || !Number.isFinite(pos) || pos <= 0 || o.retired === true) continue;
      out.push({ car: o.driver, pos, interval: finite(o.interval_s) ? o.interval_s : null });
    }
  } else
    for (const [car, l] of store.book.laps) if (finite(l.position)) out.push({ car, pos: l.position, interval: finite(l.interval_s) ? l.interval_s : null });
  return out.sort((a, b) => a.pos - b.pos);
}

const clean = (l: Lap) => finite(l.lap_time) && l.lap_time > 0 && !l.pit_in && !l.pit_out && !l.deleted;

// The track's state while it is not green: a red flag while the session stands stopped (the
// feed's track status may read clear meanwhile), else the control block's flag.
export function trackFlag(store: LiveSessionStore): { kind: string; text: string } | null {
  const session = obj(store.screen?.session);
  if (session.status === "Aborted" || obj(session.track).status === "5") return { kind: "red", text: "Red flag" };
  const f = flagOf(store.control() as Control | null);
  return f ? { kind: f.kind, text: f.text } : null;
}

// A red flag's period closed by the track status while the session still stands stopped is
// still running: its end would be told as a green flag.
function stillRed(periods: Period[], store: LiveSessionStore): Period[] {
  if (obj(store.screen?.session).status !== "Aborted") return periods;
  let i = periods.length - 1;
  while (i >= 0 && periods[i].kind !== "red") i--;
  if (i < 0 || periods[i].to_t === null) return periods;
  const out = periods.slice(0, i);
  out.push({ ...periods[i], to_t: null, to_lap: null });
  return out;
}

// A flag stays on the pill for as long as it lasts: pinned first among the facts, the pill open.
function flagged(v: PillContentValue, store: LiveSessionStore): PillContentValue {
  const flag = trackFlag(store);
  if (!flag) return v;
  v.rest.facts.unshift({ key: "flag", kick: "Track", node: [txt(flag.text, flag.kind === "red" ? null : "y")], pin: true });
  v.rest.live = true;
  return v;
}

export function pillContent(store: LiveSessionStore, x: ContentInput): PillContentValue {
  const profile = store.profile();
  const kind = profile.family;
  const race = kind === "race";
  const control = store.control();
  const periods = stillRed(periodsOf(control), store);
  const path = store.screen?.path ?? store.livePath ?? store.status?.path;
  const all: Lap[] = [];
  for (const h of store.book.history.values()) all.push(...h);
  const started = all.some((l) => race || finite(l.lap_time));
  const drivers = new Map<string, { tla: string; colour: string }>();
  for (const d of store.drivers.values()) drivers.set(d.driver, { tla: d.tla || d.driver, colour: d.colour });
  const feed = feedOf(store).update({
    laps: all, family: kind, total: store.totalLaps(), entries: profile.entries, periods, messages: messagesOf(control),
    pitLoss: pitLossOf(path), followed: x.followed,
  });
  const order = runningOrder(store);
  const place = new Map(order.map((r) => [r.car, r]));
  const gapOf = (car: string, ahead?: string) => {
    const r = place.get(car);
    if (!r) return null;
    if (ahead !== undefined && place.get(ahead)?.pos !== r.pos - 1) return null;
    return r.interval;
  };
  const rest: Rest = { lead: [], over: [], facts: [], extra: [], live: false, still: false, urgent: false };
  if (all.length === 0 || !started) {
    rest.lead = [txt("No laps yet")];
    return { feed, kind, drivers, rest, gapOf, started };
  }
  const field = race ? raceField(store, order, x.pace) : otherField(store, all, profile.part);
  field.push(...weather(store));
  const me = x.followed !== null && drivers.has(x.followed) ? x.followed : null;
  if (me === null) {
    rest.lead = field.lead;
    rest.over = field.over;
    rest.facts = field.facts;
    return flagged({ feed, kind, drivers, rest, gapOf, started }, store);
  }
  // the followed car
  const mine = store.book.history.get(me) ?? [];
  const last = store.book.laps.get(me) ?? null;
  const inPit = store.inPit(me) || (last?.pit_in === true && !store.line(me));
  const facts: Fact[] = [];
  const pitLap = [...mine].reverse().find((l) => l.pit_in) ?? null;
  if (inPit) {
    const since = pitLap && finite(pitLap.t_end) ? Math.max(0, x.now - pitLap.t_end) : null;
    const node: Piece[] = [txt(since === null ? "–" : clock(since))];
    if (race) {
      const r = rejoinNow(store, me);
      if (r !== null) node.push({ t: "arrow", dir: "right" }, txt("P" + r));
    }
    facts.push({ key: "pits", kick: "Pits", node });
    if (!race) {
      const run = lastRun(mine);
      if (run) facts.push({ key: "run", kick: "Run", node: [txt(run.laps + (run.laps === 1 ? " lap" : " laps"))], aside: run.best !== null && run.best !== store.bestLap(me) ? [txt(lapText(run.best))] : undefined });
    }
    rest.live = race || (since !== null && since < IN_PIT_OPEN_MS);
    rest.still = true;
  }
  const mineRun = place.get(me);
  if (race) {
    const ahead = mineRun ? order.find((r) => r.pos === mineRun.pos - 1) : undefined;
    const behind = mineRun ? order.find((r) => r.pos === mineRun.pos + 1) : undefined;
    if (ahead && mineRun) facts.push(gapFact("ahead", "Ahead", ahead.car, mineRun.interval, x.pace, me, true, !inPit));
    if (behind) facts.push(gapFact("behind", "Behind", behind.car, behind.interval, x.pace, me, false, !inPit));
    if (!inPit) {
      const ring = ringNow(store);
      const recent = [...store.book.laps].filter(([, l]) => store.leaderLap() - l.lap <= 4).map(([d]) => d);
      if (projectable(ring.entries, recent)) {
        const r = rejoinAt(ring.entries, me, ring.loss);
        if (r && mineRun) {
          const node: Piece[] = [{ t: "arrow", dir: "right" }, txt("P" + r.place, r.place <= mineRun.pos ? "g" : null)];
          if (ring.condition !== "green") node.push(txt(ring.condition === "sc" ? "SC" : "VSC", "y"));
          facts.push({ key: "pitnow", kick: "Pit now", node });
        }
      }
    }
    if (x.undercut && finite(x.undercut.p) && x.undercut.p >= 0.25 && x.undercut.target) {
      const pct = Math.round(x.undercut.p * 100);
      facts.push({ key: "undercut", kick: "Undercut", node: [badge(x.undercut.target), txt(pct + "%", x.undercut.p >= 0.6 ? "g" : null)] });
    }
    if (last && finite(last.lap_time)) facts.push({ key: "last", kick: "Last", node: [txt(lapText(last.lap_time))] });
    if (x.pace) {
      if (isQuickest(x.pace, me)) {
        let margin = Infinity;
        for (const o of x.pace.keys()) if (o !== me) {
          const c = comparePace(x.pace.get(o), x.pace.get(me));
          if (c !== null) margin = Math.min(margin, c);
        }
        facts.push({ key: "pace", kick: "Pace", node: [txt("Quickest"), txt(MINUS + s1(margin) + "/lap", "g")] });
      } else {
        const q = quicker(x.pace, me);
        if (q.length > 0) facts.push({ key: "pace", kick: "Quicker", node: [...q.slice(0, 3).map(badge), ...(q.length > 3 ? [txt("+" + (q.length - 3))] : [])] });
      }
    }
    if (mineRun && mineRun.pos >= 3) {
      const p1 = field.facts.find((f) => f.key === "p1");
      if (p1) facts.push(p1);
    }
    const stops = mine.filter((l) => l.pit_in).length;
    facts.push({ key: "stops", kick: "Stops", node: [txt(String(stops))] });
  } else {
    const pb = store.bestLap(me);
    const best = store.bestLap();
    const ranked = bestsOf(all, profile.part);
    const rank = ranked.findIndex(([d]) => d === me);
    if (pb !== null && best !== null) {
      const top = pb <= best;
      const node: Piece[] = [txt(lapText(pb), top ? "p" : "g")];
      if (rank >= 0) node.push(txt("P" + (rank + 1)));
      if (!top) node.push(txt(signed(pb - best, 3)));
      facts.push({ key: "best", kick: "Best", node });
    }
    const cut = profile.cut;
    if (cut !== null && rank >= 0 && ranked.length > cut) {
      const into = rank + 1 > cut;
      const other = into ? ranked[cut - 1] : ranked[cut];
      if (other) facts.push({ key: "cut", kick: "Cut", node: [txt(signed(ranked[rank][1] - other[1], 3), into ? "y" : null)] });
    }
    const sectors = sectorCols(store, me, last);
    if (sectors) facts.push({ key: "sectors", kick: "Sectors", node: [], cols: sectors });
    if (last && finite(last.lap_time) && last.lap_time !== pb) facts.push({ key: "last", kick: "Last", node: [txt(lapText(last.lap_time))] });
    const ps = store.book.pb.get(me);
    if (ps && pb !== null && ps.s.every(finite)) {
      const ideal = ps.s[0] + ps.s[1] + ps.s[2];
      if (pb - ideal >= 0.05) facts.push({ key: "ideal", kick: "Ideal", node: [txt(ideal >= 60 ? lapText(ideal) : s3(ideal) + " s")], aside: [txt(signed(ideal - pb, 3))] });
    }
    const end = last?.t_end;
    if (finite(end) && x.now - end >= STILL_MS) rest.still = true;
  }
  rest.facts = facts;
  const tyre = store.tyre(me);
  if (tyre) rest.over = [{ t: "tyre", compound: tyre.compound, title: tyre.laps + (tyre.laps === 1 ? " lap" : " laps") + (tyre.compound ? " on " + compoundPlural(tyre.compound).toLowerCase() : "") }, txt(String(tyre.laps ?? ""))];
  rest.lead = [badge(me), { t: "place", car: me, place: mineRun ? mineRun.pos : null }];
  const skip = new Set(["p1", "quickest", "sectors", "ideal", "weather"]);
  if (!race && mineRun?.pos === 2) skip.add("p2");
  rest.extra = field.facts.filter((f) => !skip.has(f.key));
  const leaderFact = field.leadFact;
  if (leaderFact && leaderFact.car !== me) rest.extra.unshift(leaderFact.fact);
  return flagged({ feed, kind, drivers, rest, gapOf, started }, store);
}

// The followed car's sectors: the current lap's from the timing screen with their mini-sector
// marks, the previous lap's (marked so) where the current lap has not reached them yet.
function sectorCols(store: LiveSessionStore, car: string, last: Lap | null): Fact["cols"] | null {
  const line = store.line(car);
  const screen: Obj[] = Array.isArray(line?.sectors) ? line!.sectors.map(obj) : [];
  const prev = last ? [last.s1, last.s2, last.s3] : [null, null, null];
  const cols: NonNullable<Fact["cols"]> = [];
  let any = false;
  for (let i = 0; i < 3; i++) {
    const sc = screen[i] ?? {};
    const now = typeof sc.value === "string" && sc.value !== "" ? lapSeconds(sc.value) : null;
    const marks = segmentStatuses(sc);
    const value: Piece[] = [];
    if (marks.some((g) => g !== "")) value.push({ t: "marks", marks });
    if (now !== null) value.push(txt(lapText(now), sc.ob === true ? "p" : sc.pb === true ? "g" : null));
    else if (finite(prev[i])) value.push({ t: "text", text: lapText(prev[i]), tone: null, struck: false }, txt("prev"));
    if (value.length > 0) any = true;
    cols.push({ head: "S" + (i + 1), value });
  }
  return any ? cols : null;
}

// "1:05" from a minute, else "42s".
function clock(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (s < 60) return s + "s";
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function rejoinNow(store: LiveSessionStore, car: string): number | null {
  const ring = ringNow(store);
  const r = rejoinAt(ring.entries, car, lossUnder(ring.f, conditionOf(store) as Condition));
  return r ? r.place : null;
}

function lastRun(laps: readonly Lap[]): { laps: number; best: number | null } | null {
  let n = 0;
  let best: number | null = null;
  for (let i = laps.length - 1; i >= 0; i--) {
    const l = laps[i];
    if (l.pit_out) break;
    if (l.pit_in && n > 0) break;
    if (!l.pit_in) n++;
    if (clean(l)) best = best === null ? l.lap_time : Math.min(best, l.lap_time!);
  }
  return n > 0 ? { laps: n, best } : null;
}

function gapFact(key: string, kick: string, car: string, gap: number | null, pace: Map<string, CarLaps> | null, me: string, ahead: boolean, pin: boolean): Fact {
  const f: Fact = { key, kick, node: [badge(car), txt(gap !== null ? s1(gap) : "–")], pin };
  if (pace && gap !== null && gap < 10) {
    // how much quicker the car behind is, s a lap
    const c = ahead ? comparePace(pace.get(car), pace.get(me)) : comparePace(pace.get(me), pace.get(car));
    if (c !== null && Math.abs(c) >= TREND_S) {
      const closing = c > 0;
      f.aside = [{ t: "arrow", dir: closing ? "down" : "up", tone: closing ? (ahead ? "g" : "y") : null }, txt(s1(Math.abs(c)), closing ? (ahead ? "g" : "y") : null)];
    }
  }
  return f;
}

interface Field {
  lead: Piece[];
  over: Piece[];
  facts: Fact[];
  leadFact: { car: string; fact: Fact } | null;
  push(...f: Fact[]): void;
}
const fieldOf = (): Field => {
  const f: Field = { lead: [], over: [], facts: [], leadFact: null, push: (...x) => void f.facts.push(...x) };
  return f;
};

function raceField(store: LiveSessionStore, order: readonly Running[], pace: Map<string, CarLaps> | null): Field {
  const f = fieldOf();
  const leader = order[0];
  const total = store.totalLaps();
  if (leader) {
    const l = store.book.laps.get(leader.car);
    f.lead = [badge(leader.car), txt("L" + (l?.lap ?? 0) + (total !== null ? "/" + total : ""))];
    f.over = [txt("Leader")];
    f.leadFact = { car: leader.car, fact: { key: "leader", kick: "Leader", node: [badge(leader.car)] } };
  }
  const second = order[1];
  if (leader && second && second.interval !== null && second.interval <= 10) {
    const fact: Fact = { key: "p1", kick: "For P1", node: [badge(second.car), txt(s1(second.interval))] };
    const c = pace ? comparePace(pace.get(leader.car), pace.get(second.car)) : null;
    if (c !== null && Math.abs(c) >= TREND_S) fact.aside = [txt(c > 0 ? "Closing" : "Growing", c > 0 ? "g" : null), txt(s1(Math.abs(c)) + " s a lap")];
    f.push(fact);
  }
  let best: Lap | null = null;
  for (const h of store.book.history.values()) for (const l of h) if (l.lap > 1 && clean(l) && (!best || l.lap_time! < best.lap_time!)) best = l;
  if (best) f.push({ key: "fastest", kick: "Fastest", node: [badge(best.driver), txt(lapText(best.lap_time), "p")] });
  if (pace) {
    const q = quickestOf(pace, order.map((r) => r.car));
    if (q) {
      let margin = Infinity;
      for (const o of pace.keys()) if (o !== q) {
        const c = comparePace(pace.get(o), pace.get(q));
        if (c !== null) margin = Math.min(margin, c);
      }
      f.push({ key: "quickest", kick: "Quickest", node: [badge(q), txt(MINUS + s1(margin) + "/lap", "g")] });
    }
  }
  return f;
}

// Best clean lap per driver (in the qualifying part shown), fastest first.
function bestsOf(all: readonly Lap[], part: number | null): [string, number][] {
  const b = new Map<string, number>();
  for (const l of all) {
    if (!clean(l) || (part !== null && l.part !== null && l.part !== part)) continue;
    b.set(l.driver, Math.min(b.get(l.driver) ?? Infinity, l.lap_time!));
  }
  return [...b].sort((a, c) => a[1] - c[1] || a[0].localeCompare(c[0]));
}

function otherField(store: LiveSessionStore, all: readonly Lap[], part: number | null): Field {
  const f = fieldOf();
  const ranked = bestsOf(all, part);
  if (ranked.length > 0) {
    f.lead = [badge(ranked[0][0]), txt(lapText(ranked[0][1]), "p")];
    f.over = [txt("Fastest")];
    f.leadFact = { car: ranked[0][0], fact: { key: "fastest", kick: "Fastest", node: [badge(ranked[0][0]), txt(lapText(ranked[0][1]), "p")] } };
  }
  if (ranked.length > 1) f.push({ key: "p2", kick: "P2", node: [badge(ranked[1][0]), txt(signed(ranked[1][1] - ranked[0][1], 3))] });
  const cut = store.profile().cut;
  if (cut !== null && ranked.length >= cut) f.push({ key: "cut", kick: "P" + cut, node: [badge(ranked[cut - 1][0]), txt(lapText(ranked[cut - 1][1]))] });
  // the holders of the sector bests
  const holder: (Lap | null)[] = [null, null, null];
  for (const l of all) {
    if (l.deleted || l.pit_out) continue;
    [l.s1, l.s2, l.s3].forEach((v, i) => {
      if (finite(v) && v > 0 && (!holder[i] || v < [holder[i]!.s1, holder[i]!.s2, holder[i]!.s3][i]!)) holder[i] = l;
    });
  }
  if (holder.every((h) => h !== null)) {
    f.push({ key: "sectors", kick: "Fastest sectors", node: [], cols: holder.map((h, i) => ({ head: "S" + (i + 1), value: [badge(h!.driver)] })) });
    const ideal = holder[0]!.s1! + holder[1]!.s2! + holder[2]!.s3!;
    if (ranked.length > 0 && ranked[0][1] - ideal >= 0.05) f.push({ key: "ideal", kick: "Ideal", node: [txt(lapText(ideal))], aside: [txt(signed(ideal - ranked[0][1], 3))] });
  }
  return f;
}

function weather(store: LiveSessionStore): Fact[] {
  const w = obj(obj(store.screen?.session).weather);
  const cols: { head: string; value: Piece[] }[] = [];
  if (finite(w.track)) cols.push({ head: "Track", value: [txt(Math.round(w.track) + "°")] });
  if (finite(w.air)) cols.push({ head: "Air", value: [txt(Math.round(w.air) + "°")] });
  if (w.rain === true) cols.push({ head: "Rain", value: [txt("Yes")] });
  return cols.length > 0 ? [{ key: "weather", kick: "Weather", node: [], cols }] : [];
}
