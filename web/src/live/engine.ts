// The store's ties to the engine and the page: the events a run sends, one chain of engine calls
// per client, a run already gone taken as done, errors reported, and the page's clock and frames.
import { ServiceError } from "../service/client";

export const EVENTS = ["drivers", "lap_completed", "positions", "car_data", "live_ended", "timing", "metrics_updated"];
const NO_RUN = -32004;

export interface StoreEnv {
  now(): number;
  frame(cb: () => void): void;
  every(ms: number, cb: () => void): () => void;
}

export function defaultEnv(): StoreEnv {
  return {
    now: () => performance.now(),
    frame: (cb) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16)),
    every: (ms, cb) => {
      const id = setInterval(cb, ms);
      return () => clearInterval(id);
    },
  };
}

// One chain of engine sequences per client, so two stores never interleave stop → subscribe →
// start; a failed step does not block the next sequence.
const chains = new WeakMap<object, Promise<unknown>>();
export function queued<T>(client: object, fn: () => Promise<T>): Promise<T> {
  const prev = chains.get(client) ?? Promise.resolve();
  const next = prev.then(fn, fn);
  chains.set(client, next.catch(() => undefined));
  return next;
}

// A call's failure passed on unless it only says the run has ended meanwhile.
export function unlessNoRun(e: unknown): void {
  if (!(e instanceof ServiceError && e.code === NO_RUN)) throw e;
}

export function report(e: unknown): void {
  if (typeof globalThis.reportError === "function") globalThis.reportError(e);
  else console.error(e);
}
