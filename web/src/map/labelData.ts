// What the map's labels say, from the timing rows: each car's label data and tyre, the session's
// best, the followed car's panel lines and the cars whose GPS the placement doubts; built afresh
// at most every 250 ms by the scene, second lines worked out on first use.
import type { LiveSessionStore } from "../live/store";
import type { TrackTiming } from "../track/timing";
import { deltaTimesOf } from "../track/DeltaCard";
import { compoundLetter } from "../widgets/compounds";
import { labelCarOf, secondLine, showsSecond, type LabelCar } from "./labels";
import { cutMargin, panelLines, type PanelLine } from "./panel";

export interface LabelData {
  at: number;
  cars: Map<string, LabelCar>;
  tyres: Map<string, string>;
  race: boolean;
  best: number | null;
  panel: PanelLine[] | null;
  seconds: Map<string, { line: ReturnType<typeof secondLine>; close: boolean; far: boolean }>;
  // the cars whose GPS the placement model doubts now
  doubted: Set<string>;
  ctxFollowed: string | null;
  ctxFocused: string | null;
}

// The label data at `now` for the cars drawn, with the panel of the followed car (if any).
export function labelDataOf(store: LiveSessionStore, timing: TrackTiming, followed: string | null, drawn: Iterable<string>, now: number): LabelData {
  const profile = store.profile();
  const cars = new Map<string, LabelCar>();
  let best: number | null = null;
  const rows = store.rows(profile);
  const byPlace = new Map<number, LabelCar>();
  const tyres = new Map<string, string>();
  rows.forEach((r, i) => {
    const compound = r.compound ?? store.book.tyre(r.driver)?.compound;
    if (compound) tyres.set(r.driver, compound);
    const pos = Number(store.line(r.driver)?.position);
    const c = labelCarOf(r, Number.isFinite(pos) && pos > 0 ? pos : i + 1);
    cars.set(r.driver, c);
    if (c.place !== null) byPlace.set(c.place, c);
    if (c.best !== null && (best === null || c.best < best)) best = c.best;
  });
  const race = profile.family === "race";
  let panel: PanelLine[] | null = null;
  const f = followed;
  const row = f ? rows.find((r) => r.driver === f) : undefined;
  const lc = f ? cars.get(f) : undefined;
  if (f && row && lc) {
    const quiet = lc.quiet && lc.quiet !== "Leader" && lc.quiet !== "Fastest" ? lc.quiet : null;
    const delta = race ? null : timing.traces.lapDelta(f, timing.placement.where(f), store.clock, deltaTimesOf(store, f, timing.traces));
    panel = panelLines({
      race,
      qualifying: profile.family === "qualifying",
      place: lc.place,
      quiet,
      gapText: lc.gapText,
      leads: lc.place === 1 && lc.hasLap,
      last: race ? { text: row.time.text, tone: row.time.tone } : null,
      tyre: row.compound ? { letter: compoundLetter(row.compound), laps: row.tyreLaps } : null,
      delta,
      best: row.bestLap.text ? { text: row.bestLap.text, session: row.bestLap.tone === "p" } : null,
      knockedOut: store.line(f)?.knocked_out === true && row.time.text ? row.time.text : null,
      cutMargin: cutMargin(lc.place, lc.best, profile.cut, (p) => byPlace.get(p)?.best ?? null),
    });
  }
  const doubted = new Set<string>();
  for (const d of drawn) if (timing.placement.trust.doubt(d, store.clock)) doubted.add(d);
  return { at: now, cars, tyres, race, best, panel, seconds: new Map(), doubted, ctxFollowed: null, ctxFocused: null };
}

// A car's second line and whether it shows close up (from 7 px) and far away, for the label
// data's followed and focused car.
export function secondOf(data: LabelData, d: string, lc: LabelCar, ctx: Parameters<typeof secondLine>[2]) {
  if (data.ctxFollowed !== ctx.followed || data.ctxFocused !== ctx.focused) {
    data.seconds.clear();
    data.ctxFollowed = ctx.followed;
    data.ctxFocused = ctx.focused;
  }
  let v = data.seconds.get(d);
  if (!v) {
    const line = secondLine(lc, data.cars, ctx);
    v = { line, close: showsSecond(lc, data.cars, ctx, Infinity), far: showsSecond(lc, data.cars, ctx, 0) };
    data.seconds.set(d, v);
  }
  return v;
}
