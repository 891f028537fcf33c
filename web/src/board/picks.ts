// Which drivers a card shows: its own pick, the followed car, the session's fastest or its leader.
import type { LiveSessionStore } from "../live/store";
import type { CardDef } from "./registry";

// The drivers a card shows, by its own pick, the follow and the session.
export function pickedFor(card: CardDef, opts: Record<string, string> | undefined, store: LiveSessionStore, followed: string | null, followNewer: boolean): string[] {
  if (!card.picks) return [];
  if (card.follows && followNewer && followed) return [followed];
  const stored = opts?.drivers;
  if (stored === "-") return [];
  if (stored !== undefined && stored !== "") {
    const ds = stored.split(",").filter((d) => store.drivers.has(d));
    if (ds.length > 0) return card.one ? ds.slice(0, 1) : ds.slice(0, 10);
  }
  if (followed) return [followed];
  const fast = fastestDriver(store);
  if (fast) return [fast];
  const order = store.rows();
  return order.length > 0 ? [order[0].driver] : [];
}
// The driver of the session's fastest lap (deleted and pit laps aside).
function fastestDriver(store: LiveSessionStore): string | null {
  let best: { d: string; t: number } | null = null;
  for (const [d, laps] of store.book.history)
    for (const l of laps) if (l.lap_time !== null && !l.pit_in && !l.pit_out && !store.book.isDeleted(l) && (!best || l.lap_time < best.t)) best = { d, t: l.lap_time };
  return best?.d ?? null;
}
