// Views read the store through React's external-store hook: a re-render per change of the
// version, at most once per frame since the store notifies per frame.
import { useSyncExternalStore } from "react";
import type { LiveSessionStore } from "./store";

export function useLiveVersion(store: LiveSessionStore): number {
  return useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
}

// For cards that redraw only when their content changes.
export function useLivePanels(store: LiveSessionStore): number {
  const get = () => store.panelsVersion;
  return useSyncExternalStore(store.subscribe, get, get);
}
