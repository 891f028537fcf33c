// Tyre compounds: colours, letters and names.
export const COMPOUNDS = ["SOFT", "MEDIUM", "HARD", "INTERMEDIATE", "WET"] as const;
export type Compound = (typeof COMPOUNDS)[number];

const INFO: Record<Compound, { colour: string; letter: string; plural: string }> = {
  SOFT: { colour: "--soft", letter: "S", plural: "Softs" },
  MEDIUM: { colour: "--medium", letter: "M", plural: "Mediums" },
  HARD: { colour: "--hard", letter: "H", plural: "Hards" },
  INTERMEDIATE: { colour: "--inter", letter: "I", plural: "Inters" },
  WET: { colour: "--wet", letter: "W", plural: "Wets" },
};

const known = (c: unknown): c is Compound => typeof c === "string" && Object.prototype.hasOwnProperty.call(INFO, c);
export const compoundColour = (c: unknown) => (known(c) ? INFO[c].colour : null);
export const compoundLetter = (c: unknown) => (known(c) ? INFO[c].letter : "?");
export const compoundPlural = (c: unknown) => (known(c) ? INFO[c].plural : "");
export const compoundName = (c: unknown) => (typeof c === "string" && c !== "" ? c[0].toUpperCase() + c.slice(1).toLowerCase() : "");
