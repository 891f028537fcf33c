// The pill's settings in browser storage, shared between windows through storage events and set
// by the shell's menu through app events; kept in memory when storage cannot be written.
import { useSyncExternalStore } from "react";
import type { EventHost, StorageLike } from "../widgets/favourite";

export const ON_KEY = "trelvane.pill.on";
export const SIZE_KEY = "trelvane.pill.size";
export const REST_KEY = "trelvane.pill.rest";
export const OPEN_KEY = "trelvane.pill.open";

export type PillSize = "s" | "m" | "l";
export type Rest = "hide" | "facts";
export interface PillPrefs {
  on: boolean;
  size: PillSize;
  rest: Rest;
}
export const SIZE_PX: Record<PillSize, number> = { s: 26, m: 32, l: 40 };
export const SIZE_NAME: Record<PillSize, string> = { s: "Small", m: "Medium", l: "Large" };

const KEYS = [ON_KEY, SIZE_KEY, REST_KEY, OPEN_KEY];
export const asSize = (v: unknown): PillSize => (v === "s" || v === "l" ? v : "m");
export const asRest = (v: unknown): Rest | null => (v === "facts" || v === "chip" ? "facts" : v === "hide" ? "hide" : null);

// A key's stored value; undefined when it is not known at all (read failed and nothing in memory).
type Values = Map<string, string | null>;

export class PillSettings {
  private values: Values = new Map();
  private prefs: PillPrefs;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly storage: StorageLike | null, host: EventHost | null) {
    for (const k of KEYS) {
      let v: string | null = null;
      try {
        v = storage?.getItem(k) ?? null;
      } catch {
        v = null;
      }
      this.values.set(k, v);
    }
    this.prefs = this.read();
    host?.addEventListener("storage", (e) => {
      if (e.key !== null && !KEYS.includes(e.key)) return;
      if (e.key === null) for (const k of KEYS) this.values.set(k, null);
      else this.values.set(e.key, e.newValue);
      this.update();
    });
  }

  private read(): PillPrefs {
    const v = (k: string) => this.values.get(k) ?? null;
    const rest = asRest(v(REST_KEY)) ?? (v(OPEN_KEY) === "1" ? "facts" : "hide");
    return { on: v(ON_KEY) !== "0", size: asSize(v(SIZE_KEY)), rest };
  }

  get(): PillPrefs {
    return this.prefs;
  }

  setOn(on: boolean): void {
    this.write(ON_KEY, on ? null : "0");
    this.update();
  }
  setSize(size: PillSize): void {
    this.write(SIZE_KEY, size === "m" ? null : size);
    this.update();
  }
  setRest(rest: Rest): void {
    this.write(REST_KEY, rest === "facts" ? "facts" : "hide");
    this.write(OPEN_KEY, null);
    this.update();
  }

  private write(k: string, v: string | null): void {
    this.values.set(k, v);
    try {
      if (v === null) this.storage?.removeItem(k);
      else this.storage?.setItem(k, v);
    } catch {
      // kept in memory for this page
    }
  }

  private update(): void {
    const next = this.read();
    const p = this.prefs;
    if (next.on === p.on && next.size === p.size && next.rest === p.rest) return;
    this.prefs = next;
    for (const cb of [...this.listeners]) cb();
  }

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
}

let shared: PillSettings | null = null;
export function pillSettings(): PillSettings {
  if (!shared) {
    let storage: StorageLike | null = null;
    try {
      storage = globalThis.localStorage ?? null;
    } catch {
      storage = null;
    }
    shared = new PillSettings(storage, typeof window === "undefined" ? null : (window as unknown as EventHost));
  }
  return shared;
}

export function usePillSettings(s: PillSettings = pillSettings()): PillPrefs {
  return useSyncExternalStore(s.subscribe, () => s.get(), () => s.get());
}
