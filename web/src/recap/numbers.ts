// "The session in numbers": up to six cells, shown only when at least three have a value.
import { compoundLetter } from "../widgets/compounds";
import { num, obj, objs, key, type Ctx, type Obj } from "./doc";
import { median } from "./format";
import { classification, calls, limits } from "./race";
import { msWins } from "./car";

export interface Cell {
  label: string;
  value: string;
  car: string | null;
  compare: string;
  title: string | null;
  // the field's values with the cell's own, for the strip (only with more than 2 values)
  field: number[] | null;
  at: number | null;
  lowerBetter: boolean;
}

const strip = (vals: number[]) => (vals.length > 2 ? vals : null);

export function numberCells(doc: Obj, ctx: Ctx): Cell[] {
  const out: Cell[] = [];
  const race = ctx.kind === "race" ? obj(doc.race) : null;
  if (race) {
    const cls = classification(race);
    // lap 1 gains: grid − lap-1 position
    const gains = cls
      .map((c) => {
        const l1 = ctx.laps.get(c.n)?.find((x) => x.l === 1)?.p ?? null;
        return c.grid !== null && c.grid > 0 && l1 !== null ? { n: c.n, g: c.grid - l1 } : null;
      })
      .filter((x): x is { n: string; g: number } => x !== null);
    const bestGain = gains.reduce<{ n: string; g: number } | null>((a, b) => (!a || b.g > a.g ? b : a), null);
    if (bestGain && bestGain.g > 0)
      out.push({
        label: "Lap 1 gain",
        value: "+" + bestGain.g,
        car: bestGain.n,
        compare: gains.filter((x) => x.g > 0).length + " cars gained",
        title: "Positions gained from the grid on lap 1",
        field: strip(gains.map((x) => x.g)),
        at: bestGain.g,
        lowerBetter: false,
      });
    const stints = cls.flatMap((c) => c.stints.map((s) => ({ n: c.n, s })));
    const longest = stints.reduce<(typeof stints)[number] | null>((a, b) => (!a || b.s.laps > a.s.laps ? b : a), null);
    if (longest && longest.s.laps > 0)
      out.push({
        label: "Longest stint",
        value: longest.s.laps + " laps " + compoundLetter(longest.s.compound),
        car: longest.n,
        compare: "field median " + (median(stints.map((x) => x.s.laps)) ?? 0),
        title: null,
        field: strip(stints.map((x) => x.s.laps)),
        at: longest.s.laps,
        lowerBetter: false,
      });
    const stops = cls.flatMap((c) => c.pits.filter((p) => p.stop !== null && p.stop > 0).map((p) => ({ n: c.n, p })));
    const fastest = stops.reduce<(typeof stops)[number] | null>((a, b) => (!a || b.p.stop! < a.p.stop! ? b : a), null);
    if (fastest)
      out.push({
        label: "Fastest pit stop",
        value: fastest.p.stop!.toFixed(1) + " s",
        car: fastest.n,
        compare: "field median " + (median(stops.map((x) => x.p.stop!)) ?? 0).toFixed(1) + " s",
        title: Number.isFinite(fastest.p.lap) ? "Stationary, lap " + fastest.p.lap : "Stationary",
        field: strip(stops.map((x) => x.p.stop!)),
        at: fastest.p.stop,
        lowerBetter: true,
      });
    const car = obj(doc.car);
    const loss = num(car.pit_loss);
    if (loss !== null)
      out.push({
        label: "Pit stop loss",
        value: loss.toFixed(1) + " s",
        car: null,
        compare: "median, " + (num(car.pit_loss_n) ?? 0) + " green-flag stops",
        title: "Pit lane time, stationary time and out-lap loss, against staying out",
        field: null,
        at: null,
        lowerBetter: true,
      });
    const dirty = num(car.dirty_air);
    if (dirty !== null)
      out.push({
        label: "Dirty air loss",
        value: "+" + dirty.toFixed(2) + " s/lap",
        car: null,
        compare: "less than 1 s behind a car",
        title: "Lap time loss when less than 1 s behind another car, against clear air, all cars",
        field: null,
        at: null,
        lowerBetter: true,
      });
  } else {
    const ms = msWins(doc, ctx);
    if (ms && ms.rows.length > 0) {
      const top = ms.rows[0];
      out.push({
        label: "Fastest mini-sectors",
        value: top.won + " of " + ms.total,
        car: top.n,
        compare: ms.rows.filter((r) => r.won > 0).length + " cars won one",
        title: "Mini-sectors where the driver had the lowest median time",
        field: strip(ms.rows.map((r) => r.won)),
        at: top.won,
        lowerBetter: false,
      });
    }
  }
  const traps = objs(doc.traps)
    .map((t) => ({ n: key(t.n), top: num(t.top) }))
    .filter((t): t is { n: string; top: number } => t.n !== null && t.top !== null);
  if (traps.length > 0) {
    const top = traps.reduce((a, b) => (b.top > a.top ? b : a));
    out.push({
      label: "Speed trap",
      value: Math.round(top.top) + " km/h",
      car: top.n,
      compare: "field median " + Math.round(median(traps.map((t) => t.top)) ?? 0) + " km/h",
      title: null,
      field: strip(traps.map((t) => t.top)),
      at: top.top,
      lowerBetter: false,
    });
  }
  const clips = objs(obj(doc.car).drivers)
    .map((d) => ({ n: key(d.n), v: num(d.clip) }))
    .filter((d): d is { n: string; v: number } => d.n !== null && d.v !== null);
  const clip = clips.reduce<{ n: string; v: number } | null>((a, b) => (!a || b.v > a.v ? b : a), null);
  if (clip && clip.v > 0.05)
    out.push({
      label: "Clipping",
      value: clip.v.toFixed(1) + " s/lap",
      car: clip.n,
      compare: "field median " + (median(clips.map((c) => c.v)) ?? 0).toFixed(1) + " s",
      title: "Time per lap at full throttle with speed decreasing (battery depleted)",
      field: strip(clips.map((c) => c.v)),
      at: clip.v,
      lowerBetter: true,
    });
  if (!race && doc.stewards !== undefined && doc.stewards !== null && typeof doc.stewards === "object") {
    const pens = calls(doc.stewards).filter((c) => c.penalty).length;
    if (pens > 0) out.push({ label: "Penalties", value: String(pens), car: null, compare: "", title: null, field: null, at: null, lowerBetter: true });
    const lim = limits(doc.stewards);
    const total = lim.reduce((a, b) => a + b.count, 0);
    out.push({
      label: "Laps deleted",
      value: String(total),
      car: null,
      compare: total > 0 ? lim.length + " " + (lim.length === 1 ? "car" : "cars") + ", most " + lim[0].count : "none",
      title: "Lap times deleted for track limits",
      field: null,
      at: null,
      lowerBetter: true,
    });
  }
  return out.length >= 3 ? out.slice(0, 6) : [];
}
