// Views read the store through slices: each re-renders only when what it draws changes, not on
// every change of the store (which, while a replay plays, is every frame). Under a shut gate
// (./gate) they hear nothing.
import { useEffect, useReducer, useRef, useSyncExternalStore } from "react";
import { useGated } from "./gate";
import type { LiveSessionStore } from "./store";

const noSubscribe = () => () => {};

// `select` picks what a part draws; the part re-renders when `same` says it changed. `select`
// runs at every notification, so it must be cheap; `select` may change between renders (it reads
// the part's props), and a render always reads it afresh.
export function useSlice<T>(store: LiveSessionStore | null, select: (s: LiveSessionStore) => T, fallback: T, same: (a: T, b: T) => boolean = Object.is): T {
  const sel = useRef(select);
  sel.current = select;
  const last = useRef<{ v: T } | null>(null);
  const get = (): T => {
    const v = store ? sel.current(store) : fallback;
    if (last.current && same(last.current.v, v)) return last.current.v;
    last.current = { v };
    return v;
  };
  return useSyncExternalStore(useGated(store ? store.subscribe : noSubscribe), get, get);
}

// A value computed only when its cheap key changes: the key is read at every notification, the
// value (rows, cells) only when the key moved.
export function useKeyed<K, T>(store: LiveSessionStore | null, key: (s: LiveSessionStore) => K, compute: (s: LiveSessionStore) => T, fallback: T, sameKey: (a: K, b: K) => boolean = sameList): T {
  const made = useRef<{ store: LiveSessionStore | null; key: K; v: T } | null>(null);
  const comp = useRef(compute);
  comp.current = compute;
  const k = useSlice(store, key, undefined as K, sameKey);
  if (!store) return fallback;
  if (!made.current || made.current.store !== store || !sameKey(made.current.key, k)) made.current = { store, key: k, v: comp.current(store) };
  return made.current.v;
}

// Keys made of a few values, compared one by one.
export function sameList<K>(a: K, b: K): boolean {
  if (Object.is(a, b)) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!Object.is(a[i], b[i])) return false;
  return true;
}

// A render every `ms` while `on`: for what moves with the wall clock rather than the store (the
// silence notice, the session clock).
export function useEvery(ms: number, on = true): void {
  const [, tick] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(tick, ms);
    return () => clearInterval(t);
  }, [ms, on]);
}
