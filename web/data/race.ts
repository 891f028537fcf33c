// The recorded race that card previews are drawn from, in the shapes the engine sends.
// A module of its own: the build splits it off and it is fetched on first use only.
export const sampleRace = {
  kind: "race" as const,
  source: "",
  track: null as unknown,
  drivers: [] as unknown[],
  laps: [] as unknown[],
  timing: null as unknown,
  metrics: {} as Record<string, unknown>,
  positions: [] as unknown[],
};
