// The plain pieces the pill's lines and facts are made of (text, badges, tyre marks, arrows,
// mini-sector marks), which each of the pill's forms draws its own way.
export type Tone = "p" | "g" | "y" | null;
export type Piece =
  | { t: "text"; text: string; tone?: Tone; struck?: boolean }
  | { t: "badge"; car: string }
  | { t: "tyre"; compound: string | null; title?: string }
  | { t: "arrow"; dir: "up" | "down" | "right"; tone?: Tone }
  // a place that moves up or down when it changes
  | { t: "place"; car: string; place: number | null }
  // two badges swapping places: the first passes the second
  | { t: "swap"; car: string; passed: string }
  // the mini-sector marks of a lap under way, by status ("p", "g", "y", "pit", "" not reached)
  | { t: "marks"; marks: string[] };

export const MINUS = "\u2212";
export const txt = (text: string, tone: Tone = null): Piece => (tone ? { t: "text", text, tone } : { t: "text", text });
export const badge = (car: string): Piece => ({ t: "badge", car });
export const signedFixed = (v: number, d: number) => (v < 0 ? MINUS : "+") + Math.abs(v).toFixed(d);

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});

// The mini-sector statuses of one timing-screen sector, whatever its segments hold.
export function segmentStatuses(sector: unknown): string[] {
  const segs = obj(sector).segments;
  if (!Array.isArray(segs)) return [];
  return segs.map((g) => {
    const s = typeof g === "string" ? g : obj(g).status;
    return typeof s === "string" ? s : "";
  });
}
