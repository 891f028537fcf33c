// What a pit stop costs against staying out, in seconds, by short meeting name (the meeting
// folder between the date and "_Grand_Prix"); `n` is how many stops the figure rests on.
export interface PitLoss {
  season_s: number;
  circuits: Record<string, { s: number; n: number }>;
}

export const pitLoss: PitLoss = {
  season_s: 23.99,
  circuits: {
    Australian: { s: 24.82, n: 7 },
    Austrian: { s: 21.46, n: 31 },
    Azerbaijan: { s: 23.68, n: 1 },
    Bahrain: { s: 26.76, n: 16 },
    Barcelona: { s: 24.4, n: 35 },
    Belgian: { s: 23.11, n: 8 },
    British: { s: 21.27, n: 17 },
    Canadian: { s: 24.82, n: 7 },
    Chinese: { s: 29.02, n: 5 },
    Dutch: { s: 20.83, n: 24 },
    Hungarian: { s: 22.71, n: 27 },
    Italian: { s: 26.99, n: 2 },
    Japanese: { s: 22.93, n: 7 },
    Miami: { s: 21.41, n: 17 },
    Monaco: { s: 21.91, n: 11 },
    Singapore: { s: 23.99, n: 20 },
    Spanish: { s: 26.76, n: 11 },
  },
};
