// The followed car's label panel and its pit clock: the texts, their tones, and the panel's size
// and fade with the zoom.
export type PanelTone = "p" | "g" | "y" | "quiet" | null;
export interface PanelLine {
  text: string;
  tone: PanelTone;
}

export interface PanelInput {
  race: boolean;
  qualifying: boolean;
  place: number | null;
  // the quiet status: the part the car went out in, or the gap cell's quiet text ("Pit", …)
  quiet: string | null;
  gapText: string | null;
  // P1 with a lap, in a race
  leads: boolean;
  // the last lap in a race, with its tone
  last: { text: string; tone: "p" | "g" | "y" | null } | null;
  tyre: { letter: string; laps: number | null } | null;
  // outside races: the live deltas (ms) to the session's best lap and the car's own
  delta: { best: number | null; own: number | null } | null;
  best: { text: string; session: boolean } | null;
  // the time the car was knocked out with
  knockedOut: string | null;
  // qualifying: its best against the car across the cut (s)
  cutMargin: number | null;
}

const FULL_PX = 60;

export const signed = (v: number, decimals: number) => (v < 0 ? "−" : "+") + Math.abs(v).toFixed(decimals);

// The lines of the panel, head first ("P" and the place, then its status or delta).
export function panelLines(p: PanelInput): PanelLine[] {
  const out: PanelLine[] = [];
  out.push({ text: p.place !== null ? "P" + p.place : "P–", tone: null });
  const tyre = p.tyre ? { text: p.tyre.letter + (p.tyre.laps !== null ? " " + p.tyre.laps : ""), tone: null } : null;
  if (p.race) {
    if (p.quiet) out.push({ text: p.quiet, tone: "quiet" });
    else if (p.leads) out.push({ text: "Leader", tone: "quiet" });
    else if (p.gapText) out.push({ text: p.gapText, tone: null });
    if (p.last && p.last.text) out.push({ text: p.last.text, tone: p.last.tone === "y" ? null : p.last.tone });
    if (tyre) out.push(tyre);
    return out;
  }
  if (p.quiet) out.push({ text: p.quiet, tone: "quiet" });
  else if (p.delta && p.delta.best !== null && Number.isFinite(p.delta.best)) {
    const best = p.delta.best / 1000, own = p.delta.own !== null && Number.isFinite(p.delta.own) ? p.delta.own / 1000 : null;
    out.push({ text: signed(best, 2), tone: best < 0 ? "p" : own !== null && own < 0 ? "g" : "y" });
  }
  if (p.knockedOut) out.push({ text: p.knockedOut, tone: null });
  else if (p.best && p.best.text) out.push({ text: p.best.text, tone: p.best.session ? "p" : null });
  if (!p.qualifying && tyre) out.push(tyre);
  if (p.qualifying && p.cutMargin !== null && Number.isFinite(p.cutMargin)) out.push({ text: signed(p.cutMargin, 3), tone: null });
  return out;
}

// Qualifying's margin to the cut: the car's best minus the best of the first car below the cut
// when it is through, or of the last car through when it is in the drop zone. `bests` by place.
export function cutMargin(place: number | null, best: number | null, cut: number | null, bestAt: (place: number) => number | null): number | null {
  if (place === null || best === null || cut === null || !(cut > 0)) return null;
  const other = bestAt(place <= cut ? cut + 1 : cut);
  return other === null ? null : best - other;
}

// The panel's scale and opacity for the followed car drawn `px` long: full size from 60 px,
// shrinking below, fading out between 0.5 and 0.4 of that.
export function panelLook(px: number): { scale: number; opacity: number } {
  if (!Number.isFinite(px)) return { scale: 1, opacity: 1 };
  const k = Math.max(0, px / FULL_PX);
  return { scale: Math.min(1, k), opacity: Math.min(1, Math.max(0, (k - 0.4) / 0.1)) };
}

// The pit clock during a stop: the time since the car came in, seconds floored to a tenth, or
// minutes, seconds and tenths from a minute.
export function pitClock(ms: number): string {
  const tenths = Math.floor(Math.max(0, ms) / 100);
  if (tenths < 600) return "Pit " + (tenths / 10).toFixed(1) + "s";
  const m = Math.floor(tenths / 600), rest = tenths - m * 600;
  return "Pit " + m + ":" + String(Math.floor(rest / 10)).padStart(2, "0") + "." + (rest % 10);
}

// After the stop, once the timing screen reports it: the stationary and the lane time.
export function stopText(stop: unknown): string | null {
  const s = stop && typeof stop === "object" ? (stop as Record<string, unknown>) : null;
  if (!s || typeof s.stop_s !== "number" || !Number.isFinite(s.stop_s)) return null;
  const lane = typeof s.lane_s === "number" && Number.isFinite(s.lane_s) ? " · Lane " + s.lane_s.toFixed(1) + "s" : "";
  return "Stop " + s.stop_s.toFixed(1) + "s" + lane;
}
