// What the cards read of the store the same way: codes, colours, laps and the timing screen's
// blocks, tolerant of whatever shape arrives.
import { lineStyles } from "../widgets/lines";
import type { Lap } from "../live/laps";
import type { LiveSessionStore } from "../live/store";

export type Obj = Record<string, any>;
export const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
export const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
export const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
export const DASH = "\u2013";
export const MINUS = "\u2212";

// Only colours of the shapes the feed sends reach a style.
const SAFE_COLOUR = /^#[0-9a-fA-F]{3,8}$/;
export function codeOf(store: LiveSessionStore, d: string | null | undefined): string {
  if (!d) return DASH;
  return store.drivers.get(d)?.tla || d;
}
export function colourOf(store: LiveSessionStore, d: string | null | undefined): string {
  const c = d ? store.drivers.get(d)?.colour : undefined;
  return c && SAFE_COLOUR.test(c) ? c : "#888";
}
// The line style of each of these drivers, in this order (widgets/lines): a card's chips and its
// chart's lines share it.
export function linesOf(store: LiveSessionStore, ds: readonly string[]): Map<string, number> {
  return lineStyles(ds.map((d) => ({ driver: d, team: store.drivers.get(d)?.team, colour: colourOf(store, d) })));
}
export function lapsOf(store: LiveSessionStore, d: string): Lap[] {
  return [...(store.book.history.get(d) ?? [])].sort((a, b) => a.lap - b.lap);
}
export function allLaps(store: LiveSessionStore): Lap[] {
  const out: Lap[] = [];
  for (const h of store.book.history.values()) out.push(...h);
  return out;
}
export const sessionOf = (store: LiveSessionStore): Obj => obj(store.screen?.session);
// The session's lap total: the store's, else (a replay without a track view, as of a session
// without positions) the timing screen's.
export function lapTotal(store: LiveSessionStore): number | null {
  const t = obj(sessionOf(store).laps).total;
  return store.totalLaps() ?? (finite(t) && t > 0 ? t : null);
}
export const periodsOf = (store: LiveSessionStore): Obj[] => list(obj(sessionOf(store).control).periods).map(obj);
// The seconds signed with a true minus and the given decimals.
export function signedS(v: number, decimals = 1): string {
  if (!finite(v)) return DASH;
  return (v < 0 ? MINUS : "+") + Math.abs(v).toFixed(decimals);
}
export function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}
