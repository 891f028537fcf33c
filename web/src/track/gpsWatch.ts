// The board's watch on GPS trust: every 250 ms each driver is asked about at the store's time;
// the set of doubted drivers keeps its identity while it does not change, so views that hold it
// re-render only when a warning comes or goes.
import { useEffect, useState } from "react";

export const POLL_MS = 250;

export interface TrustLike {
  doubt(driver: string, t: number): unknown;
}
export interface WatchedStore {
  trust: unknown;
  clock: number;
  drivers: ReadonlyMap<string, unknown>;
}
type Every = (ms: number, cb: () => void) => () => void;

const isTrust = (v: unknown): v is TrustLike => !!v && typeof (v as TrustLike).doubt === "function";

// The doubted drivers now, or `prev` itself when they are the same.
export function doubted(store: WatchedStore, prev: ReadonlySet<string>): ReadonlySet<string> {
  const trust = store.trust;
  const next = new Set<string>();
  if (isTrust(trust) && Number.isFinite(store.clock)) for (const d of store.drivers.keys()) if (trust.doubt(d, store.clock)) next.add(d);
  if (next.size === prev.size && [...next].every((d) => prev.has(d))) return prev;
  return next;
}

const NONE: ReadonlySet<string> = new Set();
const defaultEvery: Every = (ms, cb) => {
  const id = setInterval(cb, ms);
  return () => clearInterval(id);
};

export class GpsWatch {
  doubts: ReadonlySet<string> = NONE;
  private readonly listeners = new Set<() => void>();
  private readonly stop: () => void;

  constructor(
    private readonly store: WatchedStore,
    every: Every = defaultEvery,
  ) {
    this.stop = every(POLL_MS, () => this.poll());
  }

  poll(): void {
    const next = doubted(this.store, this.doubts);
    if (next === this.doubts) return;
    this.doubts = next;
    for (const l of this.listeners) l();
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  dispose(): void {
    this.stop();
    this.listeners.clear();
  }
}

// The doubted drivers of a store, polled while mounted.
export function useGpsDoubts(store: WatchedStore | null, every?: Every): ReadonlySet<string> {
  const [doubts, setDoubts] = useState<ReadonlySet<string>>(NONE);
  useEffect(() => {
    if (!store) return;
    const w = new GpsWatch(store, every);
    const off = w.subscribe(() => setDoubts(w.doubts));
    return () => {
      off();
      w.dispose();
    };
  }, [store, every]);
  return doubts;
}
