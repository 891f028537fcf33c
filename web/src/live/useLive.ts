// Views read the store through React's external-store hook: a re-render per change of the
// version, at most once per frame since the store notifies per frame. Under a shut gate (./gate)
// they hear nothing.
import { useRef, useSyncExternalStore } from "react";
import { useGated } from "./gate";
import type { LiveSessionStore } from "./store";

export function useLiveVersion(store: LiveSessionStore): number {
  return useSyncExternalStore(useGated(store.subscribe), store.getVersion, store.getVersion);
}

// For cards that redraw only when their content changes.
export function useLivePanels(store: LiveSessionStore): number {
  const get = () => store.panelsVersion;
  return useSyncExternalStore(useGated(store.subscribe), get, get);
}

// For views that draw the session's content (laps, drivers, the timing screen, gaps) but not the
// clock: a re-render when one of those changes, not every frame of a playing replay.
export function useLiveContent(store: LiveSessionStore): number {
  const last = useRef<{ key: unknown[]; n: number }>({ key: [], n: 0 });
  const get = () => {
    const key = [store, store.panelsVersion, store.screen, store.drivers, store.gapLines.size, store.hasReference, store.leaderLap(), store.hasPositions, store.live, store.lost];
    const l = last.current;
    if (key.length !== l.key.length || key.some((v, i) => !Object.is(v, l.key[i]))) last.current = { key, n: l.n + 1 };
    return last.current.n;
  };
  return useSyncExternalStore(useGated(store.subscribe), get, get);
}

// For views that read only what `key` lists: a re-render when one of its values changes, not on
// each frame of a playing replay's clock.
export function useLiveSlice(store: LiveSessionStore, key: () => readonly unknown[]): number {
  const last = useRef<{ key: readonly unknown[]; n: number }>({ key: [], n: 0 });
  const get = () => {
    const k = [store, ...key()];
    const l = last.current;
    if (k.length !== l.key.length || k.some((v, i) => !Object.is(v, l.key[i]))) last.current = { key: k, n: l.n + 1 };
    return last.current.n;
  };
  return useSyncExternalStore(store.subscribe, get, get);
}

// What cards drawn from the lap book read: the book (a lap in, a deletion, a reset), the drivers
// and the run.
export const lapBook = (store: LiveSessionStore): unknown[] => [store.panelsVersion, store.resets, store.runId, store.drivers, store.screen?.path];
