// The sample race module, loaded once: later callers share the first load, its failure too.
let pending: Promise<typeof import("./race")["sampleRace"]> | null = null;

export function loadSampleRace() {
  if (!pending) pending = import("./race").then((m) => m.sampleRace);
  return pending;
}
