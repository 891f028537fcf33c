// The track status as a flag mark and its text.
export type FlagKind = "red" | "sc" | "vsc" | "yellow";

export interface Control {
  status?: unknown;
  ending?: unknown;
  yellow?: unknown;
}

export interface Flag {
  kind: FlagKind;
  text: string;
  double: boolean;
  plate: boolean;
}

export function flagOf(control: Control | null | undefined): Flag | null {
  if (!control || typeof control !== "object") return null;
  const ending = control.ending === true;
  switch (control.status) {
    case "red":
      return { kind: "red", text: "Red flag", double: false, plate: false };
    case "sc":
      return { kind: "sc", text: ending ? "Safety car in this lap" : "Safety car", double: false, plate: true };
    case "vsc":
      return { kind: "vsc", text: ending ? "VSC ending" : "Virtual safety car", double: false, plate: true };
    case "yellow": {
      const ys = Array.isArray(control.yellow) ? control.yellow : [];
      const double = ys.some((y) => y && typeof y === "object" && (y as { double?: unknown }).double === true);
      return { kind: "yellow", text: double ? "Double yellow" : "Yellow flag", double, plate: false };
    }
    default:
      return null;
  }
}

export const FLAG_SHORT: Record<Exclude<FlagKind, "yellow">, string> = { sc: "Safety car", vsc: "VSC", red: "Red flag" };

export const pitText = (tla: string) => tla + " in the pits";

// The GPS warning's texts for a car the placement model doubts.
export function gpsWarning(tla: string): { line: string; small: string; title: string } {
  return {
    line: tla + "'s GPS is unreliable",
    small: "The map may place the car wrong; the timing has the order",
    title:
      tla +
      "'s GPS is unreliable just now: the feed's position fixes have stalled or fallen behind, so the map can show the car out of place, even behind cars it's ahead of. The timing, and the order, are right.",
  };
}

// A set that keeps its identity while its members are unchanged, so memoised views hold.
export function sameSet<T>(prev: ReadonlySet<T>, next: ReadonlySet<T>): ReadonlySet<T> {
  if (prev.size !== next.size) return next;
  for (const v of next) if (!prev.has(v)) return next;
  return prev;
}
