// Key-fact texts: "Label: {4}, 1:23.456, SOFT, 0.2 s ahead of {81}". An optional label ending in
// ": ", then pieces split at ", ": the first may be a car in braces (a driver chip) or a team in
// brackets (a team chip) followed by the value; the rest form the note, each piece with its mark.
import { COMPOUNDS } from "../widgets/compounds";

export type Mark = "compound" | "up" | "down" | "arrow" | null;

export interface NotePiece {
  text: string;
  mark: Mark;
  // the compound's name or the car the mark points at
  ref: string | null;
}

export interface Fact {
  label: string | null;
  car: string | null;
  team: string | null;
  value: string;
  note: NotePiece[];
}

const CAR = /^\{(\d{1,3})\}$/;
const TEAM = /^\[([^\]]+)\]$/;

function piece(text: string): NotePiece {
  const t = text.trim();
  if ((COMPOUNDS as readonly string[]).includes(t.toUpperCase())) return { text: t, mark: "compound", ref: t.toUpperCase() };
  let m = /^(.*?)\s?ahead of \{(\d{1,3})\}$/.exec(t);
  if (m) return { text: m[1], mark: "up", ref: m[2] };
  m = /^(.*?)\s?behind \{(\d{1,3})\}$/.exec(t);
  if (m) return { text: m[1], mark: "down", ref: m[2] };
  m = /^(.*?)\s?(?:→|->|to) (P\d+)$/.exec(t);
  if (m && m[1] !== "") return { text: m[1] + " → " + m[2], mark: "arrow", ref: null };
  return { text: t, mark: null, ref: null };
}

export function parseFact(text: unknown): Fact {
  const s = typeof text === "string" ? text : "";
  const colon = s.indexOf(": ");
  const label = colon > 0 && !s.slice(0, colon).includes("{") ? s.slice(0, colon) : null;
  const body = label !== null ? s.slice(colon + 2) : s;
  const parts = body.split(", ");
  let car: string | null = null;
  let team: string | null = null;
  const first = parts[0]?.trim() ?? "";
  let m = CAR.exec(first);
  if (m) car = m[1];
  else if ((m = TEAM.exec(first))) team = m[1];
  if (car !== null || team !== null) parts.shift();
  const value = car !== null || team !== null ? (parts.shift() ?? "") : (parts.shift() ?? "");
  return { label, car, team, value, note: parts.filter((p) => p.trim() !== "").map(piece) };
}

// A text split at the cars in braces, for drawing chips in place of them.
export function withCars(text: string): (string | { car: string })[] {
  const out: (string | { car: string })[] = [];
  let last = 0;
  for (const m of text.matchAll(/\{(\d{1,3})\}/g)) {
    if (m.index! > last) out.push(text.slice(last, m.index));
    out.push({ car: m[1] });
    last = m.index! + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}
