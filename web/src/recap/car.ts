// The car analysis: the leader rule of measured values and the mini-sector counts.
import { arr, key, num, obj, objs, type Ctx, type Obj } from "./doc";

// A leader only when the best exceeds the second by more than 2 combined standard errors.
export function leader(rows: readonly { n: string; v: number; se: number | null }[], higherBetter = true): { n: string; v: number; by: number } | null {
  const s = [...rows].filter((r) => Number.isFinite(r.v)).sort((a, b) => (higherBetter ? b.v - a.v : a.v - b.v));
  if (s.length < 2) return null;
  const [a, b] = s;
  const se = Math.sqrt((a.se ?? 0) ** 2 + (b.se ?? 0) ** 2);
  const margin = Math.abs(a.v - b.v);
  if (!(se > 0) || !(margin > 2 * se)) return null;
  return { n: a.n, v: a.v, by: margin / se };
}

// The cars the car panels count: all, except in qualifying only those that reached its last part.
export function counted(doc: Obj, ctx: Ctx): Set<string> {
  const rows = objs(obj(doc.car).drivers);
  const all = rows.map((r) => key(r.n)).filter((n): n is string => n !== null);
  if (ctx.kind !== "qualifying") return new Set(all);
  const reach = rows.map((r) => num(r.reach) ?? ctx.drivers.get(key(r.n) ?? "")?.reach ?? 0);
  const top = Math.max(0, ...reach);
  return new Set(all.filter((_, i) => reach[i] === top));
}

// Mini-sectors won per car (the car with the lowest value of each mini-sector).
type Wins = { total: number; rows: { n: string; won: number }[]; owner: (string | null)[] } | null;
const wins = new WeakMap<Obj, Wins>();
export function msWins(doc: Obj, ctx: Ctx): Wins {
  if (!wins.has(doc)) wins.set(doc, readWins(doc, ctx));
  return wins.get(doc)!;
}
function readWins(doc: Obj, ctx: Ctx): Wins {
  const car = obj(doc.car);
  const total = num(car.minisectors);
  if (total === null || total < 1) return null;
  const cars = counted(doc, ctx);
  const by = obj(car.by_ms);
  const owner: (string | null)[] = [];
  const won = new Map<string, number>();
  for (let i = 0; i < total; i++) {
    let best: string | null = null;
    let bv = Infinity;
    for (const n of cars) {
      const v = num(arr(by[n])[i]);
      if (v !== null && v < bv) {
        bv = v;
        best = n;
      }
    }
    owner.push(best);
    if (best) won.set(best, (won.get(best) ?? 0) + 1);
  }
  const rows = [...won].map(([n, w]) => ({ n, won: w })).sort((a, b) => b.won - a.won);
  return rows.length ? { total, rows, owner } : null;
}

export type Tone = "p" | "g" | "y";

// One driver against the mini-sectors: purple where he owns it, green where he beat the field
// median (the values are against it), yellow elsewhere; null where he has no time.
export function msTones(doc: Obj, ctx: Ctx, n: string): { tones: (Tone | null)[]; fastest: number; faster: number; total: number } | null {
  const w = msWins(doc, ctx);
  if (!w) return null;
  const mine = arr(obj(obj(doc.car).by_ms)[n]);
  const tones: (Tone | null)[] = [];
  for (let i = 0; i < w.total; i++) {
    const v = num(mine[i]);
    tones.push(v === null ? null : w.owner[i] === n ? "p" : v < 0 ? "g" : "y");
  }
  return { tones, fastest: tones.filter((t) => t === "p").length, faster: tones.filter((t) => t === "p" || t === "g").length, total: w.total };
}

// A mini-sector's card: the counted cars by their value, the best first.
export function msTop(doc: Obj, ctx: Ctx, i: number, count = 4): { n: string; v: number }[] {
  const by = obj(obj(doc.car).by_ms);
  const rows: { n: string; v: number }[] = [];
  for (const n of counted(doc, ctx)) {
    const v = num(arr(by[n])[i]);
    if (v !== null) rows.push({ n, v });
  }
  return rows.sort((a, b) => a.v - b.v).slice(0, count);
}

// The mini-sector under a lap fraction: mini-sector i spans (i − 0.5) ÷ n to (i + 0.5) ÷ n, wrapping.
export const msAt = (frac: number, total: number) => ((Math.round(frac * total) % total) + total) % total;

// One driver at each corner: his speed against the field (km/h, above 0 is quicker), purple
// where he is the quickest of the counted cars, green above the field, yellow below.
export function cornerMine(doc: Obj, ctx: Ctx, n: string): ({ v: number; tone: Tone | null } | null)[] {
  const car = obj(doc.car);
  const by = obj(car.by_corner);
  const cars = [...counted(doc, ctx)];
  return objs(car.corners).map((_, i) => {
    const v = num(arr(by[n])[i]);
    if (v === null) return null;
    const best = cars.reduce<{ n: string; v: number } | null>((a, c) => {
      const x = num(arr(by[c])[i]);
      return x !== null && (!a || x > a.v) ? { n: c, v: x } : a;
    }, null);
    return { v, tone: best?.n === n ? "p" : v > 0 ? "g" : v < 0 ? "y" : null };
  });
}
