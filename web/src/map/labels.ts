// A car label's second line on the map, when it is shown, and where the label goes.
export interface LabelCar {
  car: string;
  place: number | null;
  // the quiet status: the qualifying part the car went out in, or the gap cell's quiet text
  quiet: string | null;
  // race: seconds behind the leader and laps down; outside races the car's best lap
  gap: number | null;
  lapsDown: number;
  gapText: string | null;
  hasLap: boolean;
  best: number | null;
  bestText: string | null;
}

export interface LabelContext {
  race: boolean;
  followed: string | null;
  focused: string | null;
  sessionBest: number | null;
}

export interface SecondLine {
  text: string;
  tone: "quiet" | "p" | null;
}

const LOUD = new Set(["Leader", "Fastest"]);
const quietOf = (c: LabelCar) => (c.quiet && !LOUD.has(c.quiet) ? c.quiet : null);

// The signed difference of `a` to the followed car `f`: whole laps with " L" when their laps
// down differ, else seconds (1 decimal from 10 s, else 3).
export function diffText(a: LabelCar, f: LabelCar): string | null {
  if (a.lapsDown !== f.lapsDown) {
    const l = a.lapsDown - f.lapsDown;
    return (l > 0 ? "+" : "−") + Math.abs(l) + " L";
  }
  if (a.gap === null || f.gap === null) return null;
  const d = a.gap - f.gap;
  const abs = Math.abs(d);
  return (d >= 0 ? "+" : "−") + abs.toFixed(abs >= 10 ? 1 : 3);
}

export function secondLine(c: LabelCar, all: ReadonlyMap<string, LabelCar>, ctx: LabelContext): SecondLine | null {
  const q = quietOf(c);
  if (q) return { text: q, tone: "quiet" };
  if (ctx.race) {
    const f = ctx.followed ? all.get(ctx.followed) : undefined;
    if (f && f.car !== c.car) {
      const t = diffText(c, f);
      if (t) return { text: t, tone: null };
    }
    if (c.place === 1 && c.hasLap) return { text: "Leader", tone: "quiet" };
    return c.gapText ? { text: c.gapText, tone: null } : null;
  }
  if (c.best !== null && ctx.sessionBest !== null && c.best === ctx.sessionBest && c.bestText) return { text: c.bestText, tone: "p" };
  if (c.place !== null && c.place >= 2 && c.gapText) return { text: c.gapText, tone: null };
  return null;
}

// Whether the second line shows: for the focused car and cars drawn at least 7 px long; in a
// race with a followed car only for it, the car directly ahead, the car directly behind when
// its gap is smaller than the gap to the car ahead, and cars with a quiet gap text.
export function showsSecond(c: LabelCar, all: ReadonlyMap<string, LabelCar>, ctx: LabelContext, px: number): boolean {
  if (ctx.race && ctx.followed) {
    const f = all.get(ctx.followed);
    if (c.car === ctx.followed || quietOf(c)) return true;
    if (!f || f.place === null || c.place === null) return false;
    if (c.place === f.place - 1) return true;
    if (c.place === f.place + 1) {
      const ahead = [...all.values()].find((x) => x.place === f.place! - 1);
      const behindGap = c.gap !== null && f.gap !== null ? c.gap - f.gap : Number.NaN;
      const aheadGap = ahead && ahead.gap !== null && f.gap !== null ? f.gap - ahead.gap : Number.NaN;
      return c.lapsDown === f.lapsDown && Number.isFinite(behindGap) && (!Number.isFinite(aheadGap) || behindGap < aheadGap);
    }
    return false;
  }
  return c.car === ctx.focused || px >= 7;
}

// Gap cells that say where a car is rather than how far behind: quiet statuses on the map.
const QUIET_CELLS = new Set(["Pit", "Out lap", "Out", "Stop"]);

// A timing row as a label's car: the quiet gap text as its status; in a race the gap's seconds
// ("+12.345") or laps down ("1 L"); its best lap in seconds.
export function labelCarOf(row: { driver: string; gap: { text: string; quiet: boolean }; bestLap: { text: string }; laps: number | null }, place: number | null): LabelCar {
  const g = row.gap.text.trim();
  const laps = /^\+?(\d+)\s*L(?:AP|aps?)?S?$/i.exec(g);
  const secs = /^\+?(\d+(?:\.\d+)?)$/.exec(g);
  const best = /^\s*(?:(\d+):)?(\d+(?:\.\d+)?)\s*$/.exec(row.bestLap.text);
  return {
    car: row.driver,
    place,
    quiet: (row.gap.quiet || QUIET_CELLS.has(g)) && g ? g : null,
    gap: place === 1 ? 0 : secs ? Number(secs[1]) : null,
    lapsDown: laps ? Number(laps[1]) : 0,
    gapText: g || null,
    hasLap: (row.laps ?? 0) > 0,
    best: best ? (best[1] ? Number(best[1]) * 60 : 0) + Number(best[2]) : null,
    bestText: row.bestLap.text || null,
  };
}

// A rectangle on screen: x, y, width, height in pixels.
export type Rect = [number, number, number, number];

// Whether r overlaps any of the first n rectangles taken.
export function hits(taken: readonly Rect[], n: number, r: Rect): boolean {
  for (let i = 0; i < n; i++) {
    const t = taken[i];
    if (r[0] < t[0] + t[2] && t[0] < r[0] + r[2] && r[1] < t[1] + t[3] && t[1] < r[1] + r[3]) return true;
  }
  return false;
}

// A car label's place beside its dot at (sx, sy), `gap` px clear of it, written into taken[n]
// clear of the first n rectangles: east, else west; with the second line (w2 wide, 28 px high)
// when wanted, else without it (w1 wide, 14 px). 2: with the second line, 1: without, 0: no
// room either side. Kept free of allocations: it runs for every car every frame.
export function placeLabel(taken: Rect[], n: number, sx: number, sy: number, gap: number, w1: number, w2: number, second: boolean): 0 | 1 | 2 {
  const r = taken[n] ?? (taken[n] = [0, 0, 0, 0]);
  for (let t = second ? 0 : 2; t < 4; t++) {
    const east = t % 2 === 0, two = t < 2;
    const lw = two ? w2 : w1;
    (r[0] = east ? sx + gap : sx - gap - lw), (r[1] = sy - 7), (r[2] = lw), (r[3] = two ? 28 : 14);
    if (!hits(taken, n, r)) return two ? 2 : 1;
  }
  return 0;
}
