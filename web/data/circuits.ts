// The circuit catalogue: sectors, Straight Mode zones, Overtake points, marshal sectors and
// turns as lap fractions from the control line, in the direction of travel. Only values taken
// from a source are held; a circuit without data has no record, and the lookups treat it as
// absent.
export interface Zone {
  zone: string;
  from: number;
  to: number;
  low: number | null;
  fia: [string, string | null, string];
}
export interface Turn {
  n: string;
  at: number;
}
export interface RaceMarks {
  meeting: string;
  fia: string;
  multiviewer: string | null;
  sectors: [number, number];
  overtake: { detect: number; activate: number; fia: [string, string] };
  zones: Zone[];
  marshal: number[];
  turns: Turn[];
}
export interface CircuitMarkers {
  multiviewer: string | null;
  outline: string;
  marshal: number[];
  turns: Turn[];
}
export interface CircuitCatalogue {
  about: string;
  events: Record<string, RaceMarks>;
  markers: Record<string, CircuitMarkers>;
}

export const circuitCatalogue: CircuitCatalogue = {
  about:
    "Zones, Overtake points and sector lines from the FIA circuit map of each race; turn markers and " +
    "marshal sectors from the MultiViewer application's circuit data; lap fractions measured from the " +
    "control line. The marshal list of Australia 2026 is held empty until the whole list is at hand " +
    "(with its first start alone, sector 1 would span the lap); links not recorded are left empty.",
  events: {
    "2026-03-08_Australian_Grand_Prix": {
      meeting: "Australian Grand Prix",
      fia: "",
      multiviewer: null,
      sectors: [0.33213, 0.59985],
      overtake: { detect: 0.8813, activate: 0.89246, fia: ["15m after T13", "Entry T14"] },
      zones: [
        { zone: "A1", from: 0.91143, to: 0.03172, low: 0.92091, fia: ["", "", ""] },
        { zone: "A2", from: 0.0917, to: 0.16825, low: 0.09644, fia: ["", "", ""] },
        { zone: "A3", from: 0.2889, to: 0.32842, low: 0.29648, fia: ["", "", ""] },
        { zone: "A4", from: 0.40821, to: 0.50457, low: null, fia: ["", null, ""] },
        { zone: "A5", from: 0.65783, to: 0.74973, low: null, fia: ["", null, ""] },
      ],
      marshal: [],
      turns: [
        { n: "1", at: 0.06597 },
        { n: "14", at: 0.90789 },
      ],
    },
  },
  markers: {},
};
