// Timing rows for the tower and the board cards: from the timing screen when there is one,
// else from the store's own laps.
import type { LapBook, Tone } from "./laps";
import { knockedOutPart, lapSeconds, lapText, type Profile } from "./profile";

export interface Row {
  driver: string;
  gap: { text: string; quiet: boolean };
  time: { text: string; best: boolean; tone: Tone | null };
  sectors: [Tone | null, Tone | null, Tone | null];
  bestLap: { text: string; tone: Tone | null };
  interval: string;
  leader: boolean;
  sectorTimes: [string, string, string];
  compound: string | null;
  tyreLaps: number | null;
  laps: number | null;
  out: boolean;
  outIn: boolean;
  drop: boolean;
}

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function sectorTone(s: Obj): Tone | null {
  if (s.ob === true) return "p";
  if (s.pb === true) return "g";
  return str(s.value) !== "" ? "y" : null;
}

// Rows in the screen's own line order.
export function screenRows(screen: unknown, profile: Profile, byLeader: boolean): Row[] {
  const lines = list(obj(screen).lines).filter((l) => l && typeof l === "object") as Obj[];
  const sorted = lines
    .map((l, i) => ({ l, k: num(l.line) ?? i + 1, i }))
    .sort((a, b) => a.k - b.k || a.i - b.i)
    .map((x) => x.l);
  const race = profile.family === "race";
  let bestS = Infinity;
  let bestText = "";
  for (const l of sorted) {
    const s = num(obj(l.best).s);
    if (s !== null && s < bestS) {
      bestS = s;
      bestText = str(obj(l.best).value);
    }
  }
  const inPart = profile.part !== null && profile.entries.length >= profile.part ? profile.entries[profile.part - 1] : null;
  return sorted.map((l, i) => {
    const position = Number(l.position ?? l.line);
    const ko = l.knocked_out === true ? knockedOutPart(position, profile.entries) : null;
    const best = obj(l.best);
    const bestValue = str(best.value);
    const first = i === 0;
    let gap: Row["gap"];
    if (ko !== null && profile.parts[ko - 1]) gap = { text: profile.parts[ko - 1], quiet: true };
    else if (l.retired === true) gap = { text: "Out", quiet: false };
    else if (l.stopped === true) gap = { text: "Stop", quiet: false };
    else if (l.in_pit === true) gap = { text: "Pit", quiet: false };
    else if (l.pit_out === true) gap = { text: "Out lap", quiet: false };
    else if (first) gap = { text: race ? "Leader" : bestValue !== "" ? "Fastest" : "", quiet: true };
    else gap = { text: race && !byLeader ? str(l.interval) : str(l.gap), quiet: false };
    let time: Row["time"];
    if (race) {
      const last = str(obj(l.last).value);
      time = { text: last, best: false, tone: last === "" ? null : last === bestText ? "p" : last === bestValue ? "g" : "y" };
    } else if (ko !== null) {
      time = { text: lapText(num(list(l.part_bests)[ko - 1])), best: false, tone: null };
    } else time = { text: bestValue, best: first && bestValue !== "", tone: first && bestValue !== "" ? "p" : null };
    const sectors = [0, 1, 2].map((k) => sectorTone(obj(list(l.sectors)[k]))) as Row["sectors"];
    const sectorTimes = [0, 1, 2].map((k) => str(obj(list(l.sectors)[k]).value)) as Row["sectorTimes"];
    const bs = num(best.s);
    const out = l.retired === true || l.stopped === true || l.knocked_out === true;
    const drop = !out && profile.cut !== null && inPart !== null && Number.isFinite(position) && position > profile.cut && position <= inPart;
    const tyre = obj(l.tyre);
    return {
      driver: str(l.driver),
      gap,
      time,
      sectors,
      bestLap: { text: bestValue, tone: bs !== null && bs === bestS ? "p" : null },
      interval: str(l.interval),
      leader: first,
      sectorTimes,
      compound: str(tyre.compound) || null,
      tyreLaps: num(tyre.laps),
      laps: num(l.laps),
      out,
      outIn: l.in_pit === true || l.pit_out === true,
      drop,
    };
  });
}

export interface CarState {
  isOut(driver: string): boolean;
  stopped(driver: string): boolean;
  inPit(driver: string): boolean;
}

const toneOf = (v: number | null, best: number, own: number): Tone | null =>
  v === null ? null : v <= best ? "p" : v <= own ? "g" : "y";

// Rows without a timing screen, in the store's order, from its own laps and bests.
export function ownRows(order: readonly string[], book: LapBook, cars: CarState, byLeader: boolean): Row[] {
  return order.map((driver, i) => {
    const l = book.laps.get(driver) ?? null;
    const pb = book.pb.get(driver);
    const own = pb ?? { lap: Infinity, s: [Infinity, Infinity, Infinity] };
    const first = i === 0;
    let gap: Row["gap"];
    if (cars.isOut(driver)) gap = { text: "Out", quiet: false };
    else if (cars.stopped(driver)) gap = { text: "Stop", quiet: false };
    else if (cars.inPit(driver)) gap = { text: "Pit", quiet: false };
    else if (l?.pit_in) gap = { text: "Out lap", quiet: false };
    else if (first) gap = { text: "Leader", quiet: true };
    else {
      const laps = byLeader ? l?.gap_leader_laps : l?.interval_laps;
      const s = byLeader ? l?.gap_leader_s : l?.interval_s;
      gap = { text: laps != null && laps > 0 ? "+" + laps + " L" : s != null ? "+" + s.toFixed(3) : "", quiet: false };
    }
    const sound = l !== null && !l.deleted;
    const clean = sound && !l.pit_in && !l.pit_out;
    const tyre = book.tyre(driver);
    const pbLap = pb && Number.isFinite(pb.lap) ? pb.lap : null;
    return {
      driver,
      gap,
      time: { text: lapText(l?.lap_time), best: false, tone: clean ? toneOf(l.lap_time, book.best.lap, own.lap) : null },
      sectors: [l?.s1, l?.s2, l?.s3].map((v, k) => (sound ? toneOf(v ?? null, book.best.s[k], own.s[k]) : null)) as Row["sectors"],
      bestLap: { text: lapText(pbLap), tone: pbLap !== null && pbLap === book.best.lap ? "p" : null },
      interval: l?.interval_s != null ? "+" + l.interval_s.toFixed(3) : "",
      leader: first,
      sectorTimes: [lapText(l?.s1), lapText(l?.s2), lapText(l?.s3)],
      compound: tyre?.compound ?? null,
      tyreLaps: tyre?.laps ?? null,
      laps: l?.lap ?? null,
      out: cars.isOut(driver),
      outIn: l?.pit_in === true || l?.pit_out === true,
      drop: false,
    };
  });
}

// The lower of the store's sector bests and the screen's best-sector texts.
export function lowerSector(store: number, screenText: unknown): number | null {
  const s = lapSeconds(screenText);
  const v = Math.min(Number.isFinite(store) ? store : Infinity, s ?? Infinity);
  return Number.isFinite(v) ? v : null;
}
