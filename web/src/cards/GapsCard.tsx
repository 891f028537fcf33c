// "Gap to the leader by lap": one line per driver, picked drivers thick with end dots, end
// labels spread 13 px apart, a cross-hair and tooltip on hover; redrawn every second.
import { memo, useEffect, useMemo, useState } from "react";
import type { CardProps } from "../board/cardProps";
import type { LiveSessionStore } from "../live/store";
import { strokeDash } from "../widgets/lines";
import { Tip, type TipRow } from "../widgets/Tip";
import { scale, ticks } from "./chart";
import { useChartZoom, ZoomBar } from "./ChartZoom";
import { codeOf, colourOf, linesOf, periodsOf, signedS } from "./common";
import { endLabels, gapGrid, gapLines, gapRange, lapTickStep, type GapLine } from "./timing";
import "./cards.css";

const M = { l: 34, r: 40, t: 8, b: 18 };
const PERIOD_NAME: Record<string, string> = { sc: "Safety car", vsc: "VSC", red: "Red flag" };

// A count that moves on every second: what the card reads of the store is read again with it.
export function useSecond(): number {
  const [n, set] = useState(0);
  useEffect(() => {
    const id = setInterval(() => set((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, []);
  return n;
}

export function gapsView(store: LiveSessionStore, cars: readonly string[], width: number) {
  const total = Math.max(1, store.leaderLap());
  return gapLines(cars, store.book.history, store.gapLines, total, width);
}
export function gapPath(pts: readonly [number, number][], x: (v: number) => number, y: (v: number) => number): string {
  let d = "";
  for (let i = 0; i < pts.length; i++) d += (i === 0 ? "M" : "L") + x(pts[i][0]).toFixed(1) + " " + y(pts[i][1]).toFixed(1);
  return d;
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((v, i) => v === b[i]);
// The board draws its tiles with every tick of the store; this card redraws every second (and
// when what it is given changes), so those draws pass it by.
export const GapsCard = memo(
  GapsBody,
  (a, b) =>
    a.store === b.store && a.fit.width === b.fit.width && a.fit.height === b.fit.height && a.opts.span === b.opts.span && a.focused === b.focused &&
    sameList(a.only, b.only) && sameList(a.picked, b.picked) && sameList(a.order, b.order),
);

function GapsBody(p: CardProps) {
  const { store } = p;
  const second = useSecond();
  const { width, height } = p.fit;
  const span = p.opts.span === "10" ? 10 : p.opts.span === "5" ? 5 : null;
  const filtering = p.only.length > 0;
  const cars = filtering ? p.only : p.order;
  // the lines once a second (or when the cars or the width change)
  const lines = useMemo(() => gapsView(store, cars, width - M.l - M.r), [store, second, store.runId, cars.join(","), width]);
  let far = 1;
  for (const l of lines) far = Math.max(far, l.pts[l.pts.length - 1][0]);
  const range: [number, number] = [span ? Math.max(1, far - span) : 1, Math.max(far, 2)];
  const plot = { left: M.l, width: Math.max(10, width - M.l - M.r) };
  const zoom = useChartZoom(range, store.screen?.path ?? store.runId, plot, 1);
  const [hover, setHover] = useState<{ lap: number; x: number; y: number } | null>(null);
  const [a, b] = zoom.win;
  const x = scale(a, b, M.l, M.l + plot.width);
  const [lo, hi] = useMemo(() => {
    const visible: number[] = [];
    for (const l of lines) for (const q of l.pts) if (q[0] >= a && q[0] <= b) visible.push(q[1]);
    return gapRange(visible, filtering, height > 480);
  }, [lines, a, b, filtering, height > 480]);
  const h = Math.max(40, height - M.t - M.b - 6);
  // the paths once per change of the lines, the window or the scales
  const paths = useMemo(() => {
    const x = scale(a, b, M.l, M.l + plot.width);
    const y = scale(lo, hi, M.t, M.t + h);
    return new Map(lines.map((l) => [l.car, gapPath(l.pts, x, y)]));
  }, [lines, a, b, lo, hi, plot.width, h]);
  if (lines.length === 0) return <p className="card-empty">The gaps draw from the second lap</p>;
  const y = scale(lo, hi, M.t, M.t + h);
  const picked = new Set(p.picked);
  const styles = linesOf(store, p.picked);
  const step = lapTickStep(b - a, plot.width / Math.max(1e-9, b - a));
  const grid = gapGrid(hi - lo);
  const clip = `gaps-clip-${store.runId ?? "x"}`;
  // end labels: picked drivers and the first five lines (all when filtered) ending on the last lap
  const lastLap = Math.floor(far);
  const ending = lines.filter((l) => l.pts[l.pts.length - 1][0] >= lastLap - 1e-9);
  const labelled = ending.filter((l, i) => picked.has(l.car) || filtering || i < 5);
  const ys = endLabels(labelled.map((l) => y(l.pts[l.pts.length - 1][1])), M.t, M.t + h);
  const tipFor = (lap: number): { title: string; rows: TipRow[] } => {
    const period = periodsOf(store).find((q) => typeof q.from_lap === "number" && lap >= q.from_lap && lap <= (typeof q.to_lap === "number" ? q.to_lap : Infinity));
    const at = (l: GapLine, n: number) => {
      let best: [number, number] | null = null;
      for (const q of l.pts) if (q[0] <= n + 1e-9) best = q;
      return best;
    };
    const who = p.picked.length > 0 ? lines.filter((l) => picked.has(l.car)) : [...lines].sort((u, v) => (at(u, lap)?.[1] ?? Infinity) - (at(v, lap)?.[1] ?? Infinity)).slice(0, 5);
    const rows: TipRow[] = [];
    for (const l of who) {
      const now = at(l, lap);
      if (!now) continue;
      const before = at(l, lap - 1);
      rows.push({ label: codeOf(store, l.car), value: "To leader " + (now[1] === 0 ? "Leads" : "+" + now[1].toFixed(1) + " s"), third: before ? "On the lap " + signedS(now[1] - before[1]) : null });
    }
    return { title: "Lap " + lap + (period ? " \u00b7 " + (PERIOD_NAME[String(period.kind)] ?? "") : ""), rows };
  };
  return (
    <div className="gaps-card" ref={zoom.ref} style={{ position: "relative" }} {...zoom.handlers}>
      <svg
        className="card-svg" width={width} height={h + M.t + M.b} role="img" aria-label="Gap to the leader by lap"
        onPointerMove={(e) => {
          const lap = Math.round(a + ((e.nativeEvent.offsetX - M.l) / plot.width) * (b - a));
          setHover(lap >= Math.ceil(a) && lap <= b ? { lap, x: e.nativeEvent.offsetX, y: e.nativeEvent.offsetY } : null);
        }}
        onPointerLeave={() => setHover(null)}
      >
        <defs>
          <clipPath id={clip}>
            <rect x={M.l} y={M.t} width={plot.width} height={h} />
          </clipPath>
        </defs>
        <g className="card-axis">
          {ticks(lo, hi, grid).map((v) => (
            <g key={"y" + v}>
              <line className="card-grid" x1={M.l} x2={M.l + plot.width} y1={y(v)} y2={y(v)} />
              <text x={M.l - 4} y={y(v) + 3} textAnchor="end">{v === 0 ? "0" : "+" + v + "s"}</text>
            </g>
          ))}
          {ticks(Math.ceil(a), b, step).map((v) => (
            <text key={"x" + v} x={x(v)} y={M.t + h + 13} textAnchor="middle">{"L" + v}</text>
          ))}
        </g>
        <g clipPath={`url(#${clip})`}>
          {lines.map((l) => {
            const on = picked.has(l.car);
            const c = colourOf(store, l.car);
            return (
              <path
                key={l.car} d={paths.get(l.car)} fill="none" stroke={c} data-car={l.car}
                strokeWidth={on ? 2.5 : l.car === p.focused ? 2 : 1} strokeDasharray={on ? strokeDash(styles.get(l.car)) : undefined}
                opacity={on || p.picked.length === 0 || l.car === p.focused ? 1 : 0.45} style={on ? { filter: `drop-shadow(0 0 3px ${c})` } : undefined}
              />
            );
          })}
          {lines.filter((l) => picked.has(l.car)).map((l) => {
            const e = l.pts[l.pts.length - 1];
            return <circle key={l.car} cx={x(e[0])} cy={y(e[1])} r={3} fill={colourOf(store, l.car)} />;
          })}
        </g>
        {labelled.map((l, i) => (
          <text key={l.car} className="card-end-label" x={M.l + plot.width + 4} y={ys[i] + 3} fill={colourOf(store, l.car)}>{codeOf(store, l.car)}</text>
        ))}
        {hover && <line className="card-grid" x1={x(hover.lap)} x2={x(hover.lap)} y1={M.t} y2={M.t + h} />}
      </svg>
      <ZoomBar win={zoom.win} range={range} zoomed={zoom.zoomed} width={width} />
      {hover && (() => {
        const t = tipFor(hover.lap);
        return <Tip x={hover.x} y={hover.y} head={{ name: t.title }} rows={t.rows} />;
      })()}
    </div>
  );
}
