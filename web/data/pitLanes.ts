// Traced pit-lane centrelines in the feed's position frame (metres, one decimal), entry to
// exit, about 4 m apart. Written by web/scripts/data/trace-pit-lane.mjs.
import lanes from "./pitLanes.json";

export interface PitLane {
  points: [number, number, number][];
  passes: number;
}
export interface PitLanes {
  events: Record<string, PitLane>;
  meetings: Record<string, PitLane>;
}

export const pitLanes = lanes as unknown as PitLanes;
