// The favourite driver: a three-letter code under "trelvane.favourite", shared between windows
// through storage events, kept in memory when storage fails.
import { useSyncExternalStore } from "react";

export const FAVOURITE_KEY = "trelvane.favourite";
const CODE = /^[A-Z]{3}$/;

export interface StorageLike {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
  removeItem(k: string): void;
}
export interface EventHost {
  addEventListener(type: "storage", cb: (e: { key: string | null; newValue: string | null }) => void): void;
}

const valid = (v: unknown): string | null => (typeof v === "string" && CODE.test(v) ? v : null);

export class Favourite {
  private value: string | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly storage: StorageLike | null;

  constructor(storage: StorageLike | null, host: EventHost | null) {
    this.storage = storage;
    try {
      this.value = valid(storage?.getItem(FAVOURITE_KEY));
    } catch {
      this.value = null;
    }
    host?.addEventListener("storage", (e) => {
      if (e.key !== FAVOURITE_KEY && e.key !== null) return;
      const next = e.key === null ? null : valid(e.newValue);
      if (next !== this.value) {
        this.value = next;
        this.notify();
      }
    });
  }

  get(): string | null {
    return this.value;
  }

  set(code: string | null): void {
    const next = code ? valid(code.trim().toUpperCase()) : null;
    this.value = next;
    try {
      if (next === null) this.storage?.removeItem(FAVOURITE_KEY);
      else this.storage?.setItem(FAVOURITE_KEY, next);
    } catch {
      // kept in memory for this window
    }
    this.notify();
  }

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private notify(): void {
    for (const cb of [...this.listeners]) cb();
  }
}

// The code's racing number through the driver list.
export function favouriteNumber(code: string | null, drivers: Iterable<{ driver: string; tla?: string | null }>): string | null {
  if (!code) return null;
  for (const d of drivers) if (d.tla === code) return d.driver;
  return null;
}

let shared: Favourite | null = null;
function page(): Favourite {
  if (!shared) {
    let storage: StorageLike | null = null;
    try {
      storage = globalThis.localStorage ?? null;
    } catch {
      storage = null;
    }
    shared = new Favourite(storage, typeof window === "undefined" ? null : (window as unknown as EventHost));
  }
  return shared;
}

export function useFavourite(): [string | null, (code: string | null) => void] {
  const f = page();
  const v = useSyncExternalStore(f.subscribe, () => f.get());
  return [v, (c) => f.set(c)];
}
