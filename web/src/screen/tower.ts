// The timing tower's texts: heads, tyre read-outs and the hover card's lines.
import type { Row } from "../live/rows";
import type { Profile } from "../live/profile";
import { compoundLetter, compoundName, knownCompound } from "../widgets/compounds";

export function tyreAria(compound: string | null, laps: number | null): string {
  const name = knownCompound(compound) ? compoundName(compound) : "Unknown tyre";
  return laps !== null ? name + ", " + laps + " " + (laps === 1 ? "lap" : "laps") + " old" : name;
}
export const tyreLetter = (c: string | null) => compoundLetter(c);

export interface Heads {
  gap: { text: string; title: string | null };
  time: { text: string; title: string | null };
}

export function heads(profile: Profile, byLeader: boolean, best: boolean): Heads {
  if (profile.family !== "race") return { gap: { text: "Gap", title: null }, time: { text: "Best", title: null } };
  return {
    gap: byLeader ? { text: "Gap", title: "Show the interval to the car ahead" } : { text: "Int", title: "Show the gap to the leader" },
    time: best ? { text: "Best", title: "Show each driver's last lap" } : { text: "Last", title: "Show each driver's best lap" },
  };
}

export const EMPTY_TOWER = "The running order shows once the feed names the drivers";
export const DOUBT_TITLE = "GPS unreliable: this car's spot on the map may be off";

// The part a knocked-out qualifier went out in, from its quiet gap text.
export function outPart(row: Row, profile: Profile): string | null {
  return row.out && row.gap.quiet && profile.parts.includes(row.gap.text) ? row.gap.text : null;
}

export interface HoverLine {
  label: string;
  value: string;
  tone?: string | null;
}

export function hoverLines(row: Row, place: number, profile: Profile): { head: string; lines: HoverLine[] } {
  const head = "P" + place + " · Lap " + (row.laps ?? "–");
  const lines: HoverLine[] = [];
  const race = profile.family === "race";
  const out = outPart(row, profile);
  const running = profile.part !== null ? profile.parts[profile.part - 1] ?? null : null;
  if (out !== null) lines.push({ label: "Out in", value: out });
  else if (row.drop) {
    const next = profile.part !== null ? profile.parts[profile.part] : undefined;
    lines.push({ label: "Now", value: "Under the cut to " + (next ?? "the next part") });
  } else if (row.gap.quiet && row.gap.text !== "" && row.gap.text !== "Leader" && row.gap.text !== "Fastest") lines.push({ label: "Now", value: row.gap.text });
  if (row.interval !== "") lines.push({ label: "Interval", value: row.interval });
  if (race && row.time.text !== "") lines.push({ label: "Last lap", value: row.time.text, tone: row.time.tone });
  if (out !== null) lines.push({ label: "Best in " + out, value: row.time.text });
  else if (row.bestLap.text !== "" && (!race || row.bestLap.text !== row.time.text))
    lines.push({ label: running !== null ? "Best in " + running : "Best lap", value: row.bestLap.text, tone: row.bestLap.tone });
  lines.push({ label: "Sectors", value: row.sectorTimes.map((s) => s || "–").join(" ") });
  if (row.compound !== null) lines.push({ label: "Tyre", value: (knownCompound(row.compound) ? compoundName(row.compound) : row.compound) + (row.tyreLaps !== null ? " · " + row.tyreLaps + (row.tyreLaps === 1 ? " lap" : " laps") : "") });
  return { head, lines };
}
