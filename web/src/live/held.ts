// Updates held until the display clock reaches them, in the order they are to show: by feed time,
// and among those with a session time by that time whatever offset each was filed under.
import { lowerBound } from "./bisect";
import { report } from "./engine";

export interface Held {
  at: number;
  session: number | null;
  apply: () => void;
}

// Files an update due at `at` (store clock), or at `session` of session time when it has one.
export function fileHeld(held: Held[], at: number, session: number | null, apply: () => void): void {
  let i = lowerBound(held, at, (h) => h.at);
  if (session !== null) {
    while (i > 0 && held[i - 1].session !== null && held[i - 1].session! > session) i--;
    while (i < held.length && held[i].session !== null && held[i].session! <= session) i++;
  }
  held.splice(i, 0, { at, session, apply });
}

// How many updates at the head are due: by session time where they have one, else by clock.
export function dueCount(held: readonly Held[], upTo: number, upToSession: number): number {
  let n = 0;
  for (; n < held.length; n++) {
    const h = held[n];
    if (!(h.session !== null ? h.session <= upToSession : h.at <= upTo)) break;
  }
  return n;
}

// Applies updates in order; one that throws is reported and the rest still go.
export function applyAll(due: readonly Held[]): void {
  for (const h of due) {
    try {
      h.apply();
    } catch (e) {
      report(e);
    }
  }
}
