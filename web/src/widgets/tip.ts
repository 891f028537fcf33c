// Where a tooltip goes: 12 px right of the point (left when it would leave the window), 12 px
// above it (below when there is no room), always inside the window. Touch devices get none.
export const TIP_GAP = 12;

export interface Box {
  width: number;
  height: number;
}

export function tipPlace(x: number, y: number, tip: Box, win: Box): { left: number; top: number } {
  let left = x + TIP_GAP;
  if (left + tip.width > win.width) left = x - TIP_GAP - tip.width;
  let top = y - TIP_GAP - tip.height;
  if (top < 0) top = y + TIP_GAP;
  left = Math.max(0, Math.min(left, win.width - tip.width));
  top = Math.max(0, Math.min(top, win.height - tip.height));
  return { left, top };
}

// The device counts as touch while "(hover: none)" matches, switched by the last pointer used.
export class TouchSense {
  touch: boolean;
  constructor(hoverNone: boolean) {
    this.touch = hoverNone;
  }
  pointer(kind: string): void {
    this.touch = kind === "touch";
  }
}

// The head's name of a driver: first and last joined, else the code.
export function driverTipName(d: { first?: string | null; last?: string | null; tla?: string | null }): string {
  const name = [d.first ?? "", d.last ?? ""].filter((s) => s !== "").join(" ");
  return name !== "" ? name : d.tla ?? "";
}

// Three columns when two or more heads are given or any row has a third value.
export function tipColumns(heads: readonly string[], rows: readonly { third?: string | null }[]): 2 | 3 {
  return heads.length >= 2 || rows.some((r) => r.third != null && r.third !== "") ? 3 : 2;
}
