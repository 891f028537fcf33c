// Views read the store through React's external-store hook: a re-render per change of the
// version, at most once per frame since the store notifies per frame. Under a shut gate (./gate)
// they hear nothing.
import { useSyncExternalStore } from "react";
import { useGated } from "./gate";
import { sameList, useSlice } from "./slice";
import type { LiveSessionStore } from "./store";

export function useLiveVersion(store: LiveSessionStore): number {
  return useSyncExternalStore(useGated(store.subscribe), store.getVersion, store.getVersion);
}

// For cards that redraw only when their content changes.
export function useLivePanels(store: LiveSessionStore): number {
  const get = () => store.panelsVersion;
  return useSyncExternalStore(useGated(store.subscribe), get, get);
}

// For views that draw only what `key` lists: a re-render when one of its values changes, not on
// each frame of a playing replay's clock. The key is returned, a new array only when it changed,
// so it serves as a memo's dependency.
export function useLiveSlice(store: LiveSessionStore, key: () => readonly unknown[]): readonly unknown[] {
  return useSlice(store, (s) => [s, ...key()], NONE, sameList);
}

// For views that draw the session's content (laps, drivers, the timing screen, gaps) but not the
// clock.
export function useLiveContent(store: LiveSessionStore): readonly unknown[] {
  return useLiveSlice(store, () => [store.panelsVersion, store.screen, store.drivers, store.gapLines.size, store.hasReference, store.leaderLap(), store.hasPositions, store.live, store.lost]);
}

const NONE: readonly unknown[] = [];

// What cards drawn from the lap book read: the book (a lap in, a deletion, a reset), the drivers
// and the run.
export const lapBook = (store: LiveSessionStore): unknown[] => [store.panelsVersion, store.resets, store.runId, store.drivers, store.screen?.path];
