// Reading the engine's timing screen: a car's line, whether its sectors end in the pit lane, the
// car order it gives, the session's lap count, and whether a new screen changes what panels show.
import type { Driver } from "./feed";

type Obj = Record<string, any>;
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});

export function screenLine(screen: Obj | null, driver: string): Obj | null {
  const lines = screen?.lines;
  if (!Array.isArray(lines)) return null;
  for (const l of lines) if (l && typeof l === "object" && l.driver === driver) return l;
  return null;
}

// Whether the last segment status a line's sectors reached is the pit lane's.
export function pitBySegments(l: Obj): boolean {
  let lastStatus: unknown = null;
  const sectors = Array.isArray(l.sectors) ? l.sectors : [];
  outer: for (const s of sectors) {
    const segs = Array.isArray(obj(s).segments) ? obj(s).segments : [];
    for (const g of segs) {
      const st = g && typeof g === "object" ? (g as Obj).status : g;
      if (st === null || st === undefined || st === "" || st === 0) {
        if (lastStatus !== null) break outer;
        continue;
      }
      lastStatus = st;
    }
  }
  return lastStatus === "pit";
}

// The cars on the screen in its line order, then the others by their list's line.
export function screenOrder(screen: Obj | null, drivers: Map<string, Driver>): string[] {
  const screenLine = new Map<string, number>();
  const lines = Array.isArray(screen?.lines) ? screen!.lines : [];
  lines.forEach((l: unknown, i: number) => {
    const o = obj(l);
    if (typeof o.driver === "string") screenLine.set(o.driver, finite(o.line) ? o.line : i + 1);
  });
  const ds = [...drivers.values()];
  const on = ds.filter((d) => screenLine.has(d.driver)).sort((a, b) => screenLine.get(a.driver)! - screenLine.get(b.driver)!);
  const off = ds.filter((d) => !screenLine.has(d.driver)).sort((a, b) => (a.line ?? 99) - (b.line ?? 99));
  return [...on, ...off].map((d) => d.driver);
}

// The session's lap count as the screen gives it (not checked).
export function screenLaps(screen: Obj | null): unknown {
  return obj(obj(screen?.session).laps).total;
}

// Whether the panels read the same from `next` as from `prev` (the session kind, the track
// message, weather, race control, the count of radio messages).
export function samePanels(prev: Obj | null, next: Obj): boolean {
  const a = obj(prev?.session);
  const b = obj(next.session);
  return (
    prev !== null &&
    a.type === b.type &&
    obj(a.track).message === obj(b.track).message &&
    JSON.stringify(a.weather ?? null) === JSON.stringify(b.weather ?? null) &&
    JSON.stringify(a.control ?? null) === JSON.stringify(b.control ?? null) &&
    (Array.isArray(a.radio) ? a.radio.length : 0) === (Array.isArray(b.radio) ? b.radio.length : 0)
  );
}
