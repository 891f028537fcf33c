// "Top speeds": every car's best speed at the chosen point, with the other points' tops as
// columns when the card is at least 420 px wide.
import type { CardProps } from "../board/cardProps";
import { lapBook, useLiveSlice } from "../live/useLive";
import { allLaps, codeOf } from "./common";
import { RankedBars, type BarRow } from "./RankedBars";
import { asPoint, POINTS, pointLabel, topSpeeds } from "./speeds";

export const EXTRA_FROM_PX = 420;
const MINUS = "\u2212";
const sgn0 = (v: number) => (v < 0 ? MINUS : "+") + Math.abs(Math.round(v));

export function trapsView(p: Pick<CardProps, "store" | "opts" | "fit">) {
  const point = asPoint(p.opts.point);
  const laps = allLaps(p.store);
  const { rows, median } = topSpeeds(laps, point);
  const others = p.fit.width >= EXTRA_FROM_PX ? POINTS.filter(([k]) => k !== point) : [];
  const tops = new Map(others.map(([k]) => [k, new Map(topSpeeds(laps, k).rows.map((r) => [r.car, r.value]))]));
  return { point, rows, median, others, tops };
}

export function TrapsCard(p: CardProps) {
  const { store } = p;
  useLiveSlice(store, () => lapBook(store));
  const v = trapsView(p);
  if (v.rows.length === 0) return <p className="card-empty">No speeds yet</p>;
  const top = v.rows[0];
  const label = pointLabel(v.point);
  const bars: BarRow[] = v.rows.map((r) => ({
    car: r.car,
    gap: top.value - r.value,
    tone: r.tone,
    value: String(r.value),
    sub: label,
    cells: v.others.map(([k]) => ({ text: v.tops.get(k)!.has(r.car) ? String(v.tops.get(k)!.get(r.car)) : "\u2013" })),
    tip: [
      { label: "Top speed", value: r.value + " km/h", tone: r === top ? "p" : null },
      { label: "To the fastest", value: sgn0(r.value - top.value) + " km/h \u00b7 " + codeOf(store, top.car) },
      { label: "To the middle", value: sgn0(r.value - (v.median ?? r.value)) + " km/h" },
      { label: "Set on", value: "Lap " + r.lap },
    ],
  }));
  const dense = p.fit.height < 24 * v.rows.length + 20;
  return (
    <RankedBars
      store={store} rows={bars} heads={v.others.map(([, l]) => l)} widths={v.others.map(() => 44)} valueHead={label} valueWidth={44}
      width={p.fit.width} height={p.fit.height} dense={dense} median={v.median !== null ? top.value - v.median : null}
      track={Math.max(120, Math.min(280, Math.round(0.3 * p.fit.width)))}
      followed={p.followed} setFollowed={p.setFollowed} setFocused={p.setFocused} label="Top speeds"
    />
  );
}
