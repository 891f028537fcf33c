// The sample race, loaded on first use: later callers share that one load, its failure too.
import type { SampleRace } from "../../data/sampleRace";

export function sharedLoad<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null;
  return () => (pending ??= load());
}

export const loadSampleRace: () => Promise<SampleRace> = sharedLoad(() => import("../../data/sampleRace").then((m) => m.sampleRace));
