// The circuit's marks on the map, as lap fractions: turn labels from the track view's corners and
// the catalogue's turn markers, the sector labels, the overtake pins and the straight-mode zones'
// chevrons with their thinning by zoom.
export interface ZoneSpan {
  from: number;
  to: number;
}

export interface MarkLabel {
  id: string;
  text: string;
  frac: number;
  kind: "turn" | "sector" | "overtake";
}

const CHEVRON_M = 10;
const CHEVRON_PX = 10;
const MAX_LEVEL = 10;

const wrap = (f: number) => (f >= 0 && f < 1 ? f : ((f % 1) + 1) % 1);

// The sector (0, 1, 2) of lap fraction f, sectors 2 and 3 beginning at the two fractions.
export function sectorOf(f: number, sectors: readonly [number, number]): 0 | 1 | 2 {
  const x = wrap(f);
  return x < sectors[0] ? 0 : x < sectors[1] ? 1 : 2;
}

const trailingZeros = (i: number) => {
  if (i === 0) return MAX_LEVEL;
  let k = 0;
  while (i % 2 === 0 && k < MAX_LEVEL) (i /= 2), k++;
  return k;
};

// Chevrons every 10 m along each zone (a zone ending before it starts runs across the line):
// each with its lap fraction and its level, the number of halvings of the chevrons that it
// survives (the zone's first survives them all).
export function chevronSpots(zones: readonly ZoneSpan[], lapM: number): { frac: number; level: number }[] {
  const out: { frac: number; level: number }[] = [];
  if (!(lapM > 0)) return out;
  for (const z of zones) {
    if (!Number.isFinite(z.from) || !Number.isFinite(z.to)) continue;
    const len = wrap(z.to - z.from) * lapM;
    for (let i = 0; i * CHEVRON_M <= len; i++) out.push({ frac: wrap(z.from + (i * CHEVRON_M) / lapM), level: trailingZeros(i) });
  }
  return out;
}

// The lowest level of chevrons drawn when one pixel covers `mPerPx` metres: every 2^level-th
// one, so that they stay at least 10 px apart.
export function chevronLevel(mPerPx: number): number {
  if (!Number.isFinite(mPerPx) || mPerPx <= 0) return 0;
  const need = (CHEVRON_PX * mPerPx) / CHEVRON_M;
  return Math.min(MAX_LEVEL, Math.max(0, Math.ceil(Math.log2(need) - 1e-9)));
}

type Obj = Record<string, unknown>;

// The turn numbers a corner's "turns" text names: "4" or a run "4-6".
export function turnNumbers(turns: unknown): string[] {
  if (typeof turns === "number" && Number.isFinite(turns)) return [String(turns)];
  if (typeof turns !== "string") return [];
  const t = turns.trim();
  const run = /^(\d+)\s*[-–]\s*(\d+)$/.exec(t);
  if (run) {
    const a = Number(run[1]), b = Number(run[2]);
    if (b >= a && b - a < 50) return Array.from({ length: b - a + 1 }, (_, k) => String(a + k));
  }
  return t === "" ? [] : [t];
}

// Turn labels at the apexes of the track view's corners (their numbers, with the turn's name
// when it differs from the previous turn's name), then at the catalogue's turn markers whose
// number no corner names; in lap order.
export function turnLabels(corners: unknown, markers: readonly { n: string; at: number }[] | null | undefined): MarkLabel[] {
  const out: MarkLabel[] = [];
  const named = new Set<string>();
  const list = (Array.isArray(corners) ? corners : [])
    .map((c) => (c && typeof c === "object" ? (c as Obj) : {}))
    .filter((c) => typeof c.apex_frac === "number" && Number.isFinite(c.apex_frac))
    .sort((a, b) => (a.apex_frac as number) - (b.apex_frac as number));
  let previous: string | null = null;
  for (const c of list) {
    const nums = turnNumbers(c.turns);
    if (nums.length === 0) continue;
    for (const n of nums) named.add(n);
    const name = typeof c.name === "string" && c.name.trim() !== "" ? c.name.trim() : null;
    const number = nums.length > 1 ? nums[0] + "–" + nums[nums.length - 1] : nums[0];
    out.push({ id: "turn:" + number, text: name && name !== previous ? number + " " + name : number, frac: wrap(c.apex_frac as number), kind: "turn" });
    previous = name;
  }
  for (const m of markers ?? []) {
    const n = String(m?.n ?? "");
    if (n === "" || named.has(n) || !Number.isFinite(m.at)) continue;
    named.add(n);
    out.push({ id: "turn:" + n, text: n, frac: wrap(m.at), kind: "turn" });
  }
  return out.sort((a, b) => a.frac - b.frac);
}

// "S2" and "S3" where those sectors begin.
export function sectorLabels(sectors: readonly [number, number] | null | undefined): MarkLabel[] {
  if (!sectors) return [];
  return sectors.filter(Number.isFinite).map((f, k) => ({ id: "sector:" + (k + 2), text: "S" + (k + 2), frac: wrap(f), kind: "sector" as const }));
}

// The overtake detection and activation points.
export function overtakeLabels(o: { detect: number; activate: number } | null | undefined): MarkLabel[] {
  if (!o) return [];
  const out: MarkLabel[] = [];
  if (Number.isFinite(o.detect)) out.push({ id: "overtake:detect", text: "Overtake detection", frac: wrap(o.detect), kind: "overtake" });
  if (Number.isFinite(o.activate)) out.push({ id: "overtake:activate", text: "Overtake activation", frac: wrap(o.activate), kind: "overtake" });
  return out;
}
