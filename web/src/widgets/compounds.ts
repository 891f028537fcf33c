// Tyre compounds: colours, letters and names, in one table for every screen (the tower, the
// cards, the map, the recap). The feed names the 2018-era compounds too (HYPERSOFT to
// SUPERHARD); they keep their own names and letters.
export const COMPOUNDS = ["SOFT", "MEDIUM", "HARD", "INTERMEDIATE", "WET"] as const;
export const OLDER_COMPOUNDS = ["HYPERSOFT", "ULTRASOFT", "SUPERSOFT", "SUPERHARD"] as const;
export type Compound = (typeof COMPOUNDS)[number] | (typeof OLDER_COMPOUNDS)[number];

const INFO: Record<Compound, { colour: string; letter: string; name: string; plural: string }> = {
  SOFT: { colour: "--soft", letter: "S", name: "Soft", plural: "Softs" },
  MEDIUM: { colour: "--medium", letter: "M", name: "Medium", plural: "Mediums" },
  HARD: { colour: "--hard", letter: "H", name: "Hard", plural: "Hards" },
  INTERMEDIATE: { colour: "--inter", letter: "I", name: "Intermediate", plural: "Inters" },
  WET: { colour: "--wet", letter: "W", name: "Wet", plural: "Wets" },
  HYPERSOFT: { colour: "--hypersoft", letter: "HS", name: "Hypersoft", plural: "Hypersofts" },
  ULTRASOFT: { colour: "--ultrasoft", letter: "US", name: "Ultrasoft", plural: "Ultrasofts" },
  SUPERSOFT: { colour: "--supersoft", letter: "SS", name: "Supersoft", plural: "Supersofts" },
  SUPERHARD: { colour: "--superhard", letter: "SH", name: "Superhard", plural: "Superhards" },
};

export const knownCompound = (c: unknown): c is Compound => typeof c === "string" && Object.prototype.hasOwnProperty.call(INFO, c);
export const compoundColour = (c: unknown) => (knownCompound(c) ? INFO[c].colour : null);
export const compoundLetter = (c: unknown) => (knownCompound(c) ? INFO[c].letter : "?");
export const compoundPlural = (c: unknown) => (knownCompound(c) ? INFO[c].plural : "");
// A name the table does not know is shown capitalised as the feed gives it.
export const compoundName = (c: unknown) =>
  knownCompound(c) ? INFO[c].name : typeof c === "string" && c !== "" ? c[0].toUpperCase() + c.slice(1).toLowerCase() : "";
