// "Runs and tyres": each car's runs on each set along the laps, zoomable.
import { useState } from "react";
import type { CardProps } from "../board/cardProps";
import { lapText } from "../live/profile";
import { lapBook, useLiveSlice } from "../live/useLive";
import { compoundColour, compoundName } from "../widgets/compounds";
import { listCut, signed } from "../widgets/numbers";
import { Tip, driverHead, type TipRow } from "../widgets/Tip";
import { median, scale, ticks } from "./chart";
import { useChartZoom, ZoomBar } from "./ChartZoom";
import { codeOf, lapsOf } from "./common";
import { runLayout, runRows, runsOf, type Run } from "./speeds";
import { lapAxisStep } from "./timing";
import "./cards.css";

const LEFT = 48;
const RIGHT = 10;

export function TyresCard(p: CardProps) {
  const { store } = p;
  useLiveSlice(store, () => lapBook(store));
  const [hover, setHover] = useState<{ run: Run; x: number; y: number } | null>(null);
  const cars = runRows(p.order, store.book.history, p.only);
  const runs = new Map(cars.map((c) => [c, runsOf(c, lapsOf(store, c))]));
  let end = 2;
  for (const rs of runs.values()) for (const r of rs) end = Math.max(end, r.to);
  const plot = { left: LEFT, width: Math.max(10, p.fit.width - LEFT - RIGHT) };
  const zoom = useChartZoom([0, end], store.screen?.path ?? store.runId, plot, 2);
  if (cars.length === 0) return <p className="card-empty">No laps yet</p>;
  const lay = runLayout(cars.length, p.fit.height);
  const shown = listCut(cars, lay.fit, p.followed ?? undefined).shown;
  const [a, b] = zoom.win;
  const x = scale(a, b, LEFT, LEFT + plot.width);
  const sessionBest = store.bestLap();
  const tip = (r: Run): TipRow[] => {
    const own = store.bestLap(r.car);
    const rows: TipRow[] = [
      { label: "Tyre", value: compoundName(r.compound) + (r.fresh === false ? ", used" : r.fresh ? ", new" : "") },
      { label: "Laps", value: r.laps.length + " \u00b7 L" + (r.from + 1) + "\u2013L" + r.to },
    ];
    if (r.best !== null) {
      rows.push({ label: "Best", value: lapText(r.best), tone: sessionBest !== null && r.best <= sessionBest ? "p" : own !== null && r.best <= own ? "g" : null });
      if (own !== null && r.best > own) rows.push({ label: "To their best", value: signed(r.best - own) });
    }
    const clean = r.laps.filter((l) => l.lap_time !== null && !l.pit_in && !l.pit_out && !store.book.isDeleted(l)).map((l) => l.lap_time!);
    if (clean.length >= 3) rows.push({ label: "Median lap", value: lapText(median(clean)) });
    return rows;
  };
  const h = shown.length * lay.rowH;
  return (
    <div className="tyres-card" ref={zoom.ref} style={{ position: "relative" }} {...zoom.handlers}>
      <svg className="card-svg" width={p.fit.width} height={h + 18} role="img" aria-label="Each driver's runs and tyres">
        <g className="card-axis">
          {ticks(Math.ceil(a), b, lapAxisStep(b - a)).map((v) => (
            <text key={v} x={x(v)} y={h + 13} textAnchor="middle">{"L" + v}</text>
          ))}
        </g>
        {shown.map((c, i) => {
          const y0 = i * lay.rowH;
          return (
            <g key={c} data-car={c} className={c === p.followed ? "card-followed" : undefined} onClick={() => p.setFollowed(p.followed === c ? null : c)}>
              <text x={4} y={y0 + lay.rowH / 2 + 3}>{codeOf(store, c)}</text>
              {runs.get(c)!.map((r) => {
                const x0 = Math.max(LEFT, x(r.from));
                const x1 = Math.min(LEFT + plot.width, x(r.to));
                if (x1 < LEFT || x0 > LEFT + plot.width) return null;
                const w = Math.max(3, x1 - x0 - 1);
                const colour = "var(" + (compoundColour(r.compound) ?? "--t2") + ")";
                return (
                  <g key={r.n} onPointerEnter={(e) => setHover({ run: r, x: e.nativeEvent.offsetX, y: e.nativeEvent.offsetY })} onPointerLeave={() => setHover(null)}>
                    <rect x={x0} y={y0 + (lay.rowH - lay.bar) / 2} width={w} height={lay.bar} rx={2} fill={r.fresh === false ? "none" : colour} stroke={colour} strokeDasharray={r.fresh === false ? "3 2" : undefined} />
                    {lay.bar === 12 && w >= 22 && <text x={x0 + w / 2} y={y0 + lay.rowH / 2 + 3} textAnchor="middle" style={{ fill: r.fresh === false ? "var(--t1)" : "#000" }}>{r.laps.length}</text>}
                  </g>
                );
              })}
            </g>
          );
        })}
      </svg>
      <ZoomBar win={zoom.win} range={[0, end]} zoomed={zoom.zoomed} width={p.fit.width} />
      {hover && <Tip x={hover.x} y={hover.y} head={driverHead(store.drivers.get(hover.run.car) ?? { tla: hover.run.car }, "Run " + hover.run.n)} rows={tip(hover.run)} />}
    </div>
  );
}
