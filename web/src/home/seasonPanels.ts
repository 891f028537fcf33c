// The strip's wins by team, the last race's best-scoring team, and the teammates' head to head
// by the chosen measure (stored under "trelvane.h2h").
import type { StorageLike } from "../widgets/favourite";
import { duel, teamPair, type Season } from "./season";

export const H2H_KEY = "trelvane.h2h";
export type Measure = "quali" | "race" | "points" | "podiums";
const MEASURES: readonly Measure[] = ["quali", "race", "points", "podiums"];

export function readMeasure(storage: StorageLike | null): Measure {
  try {
    const v = storage?.getItem(H2H_KEY);
    return MEASURES.includes(v as Measure) ? (v as Measure) : "quali";
  } catch {
    return "quali";
  }
}

// Teams with wins, most first; a round's winner counts for the team he drove for then.
export function winsByTeam(s: Season): { team: string; wins: number }[] {
  const wins = new Map<string, number>();
  for (const r of s.calendar) {
    if (!r.winner) continue;
    const team = s.sheets.find((sh) => sh.round === r.round)?.entries.find((e) => e.code === r.winner)?.team ?? s.drivers.find((d) => d.code === r.winner)?.team;
    if (team) wins.set(team, (wins.get(team) ?? 0) + 1);
  }
  return [...wins].map(([team, n]) => ({ team, wins: n })).sort((a, b) => b.wins - a.wins || (a.team < b.team ? -1 : 1));
}

// The team whose cars scored most in the last race.
export function mostPoints(last: unknown): { team: string; points: number } | null {
  const results = (last as { results?: unknown } | null)?.results;
  const by = new Map<string, number>();
  for (const r of Array.isArray(results) ? results : []) {
    const o = r as { team?: unknown; points?: unknown } | null;
    if (typeof o?.team === "string" && typeof o.points === "number" && Number.isFinite(o.points)) by.set(o.team, (by.get(o.team) ?? 0) + o.points);
  }
  let best: { team: string; points: number } | null = null;
  for (const [team, points] of by) if (!best || points > best.points) best = { team, points };
  return best;
}

export interface H2HRow { team: string; a: string; b: string; score: [number, number]; leader: 0 | 1 | null }

// One row per constructor with its two drivers' scores for the measure.
export function headToHead(s: Season, measure: Measure): H2HRow[] {
  const rows: H2HRow[] = [];
  for (const c of s.constructors) {
    const pair = teamPair(s, c.team);
    if (!pair) continue;
    const [a, b] = pair;
    const d = duel(s, c.team, a, b);
    const pts = (code: string) => s.drivers.find((x) => x.code === code)?.points ?? 0;
    const score: [number, number] =
      measure === "quali" ? d.quali : measure === "race" ? d.race : measure === "podiums" ? d.podiums : [pts(a), pts(b)];
    rows.push({ team: c.team, a, b, score, leader: score[0] === score[1] ? null : score[0] > score[1] ? 0 : 1 });
  }
  return rows;
}

// The driver dialog's cells: the lead over the second for the leader, else the gap to the lead,
// and the share of top-three results among the recent form.
export function driverCells(s: Season, code: string): { lead: string | null; toLead: string | null; recentPodiums: string } | null {
  const i = s.drivers.findIndex((d) => d.code === code);
  if (i < 0) return null;
  const d = s.drivers[i]!;
  const first = s.drivers[0]!;
  const second = s.drivers[1];
  const podiums = d.form.filter((f) => typeof f === "number" && f >= 1 && f <= 3).length;
  return {
    lead: i === 0 ? `+${d.points - (second?.points ?? 0)}` : null,
    toLead: i === 0 ? null : `−${first.points - d.points}`,
    recentPodiums: `${podiums}/${d.form.length}`,
  };
}

// The header's "Live" button while a recording grows: its text and its aria.
export function liveButton(rec: { growing: boolean; meeting: string | null; session: string | null } | null): { text: string; aria: string } | null {
  if (!rec?.growing) return null;
  const name = [rec.meeting?.replace(/ Grand Prix$/, ""), rec.session].filter((x): x is string => !!x).join(" ");
  return { text: name, aria: `Follow ${name || "the live session"}` };
}

// The duel's "Gap" cell title.
export const gapTitle = (a: string, b: string): string =>
  `${a}'s qualifying time less ${b}'s: the median of the rounds both set one, in the last part both reached`;
