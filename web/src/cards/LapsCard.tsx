// "Lap times": a scatter of clean laps; picked drivers (else the fastest lap's driver) as runs in
// the compound's colour, the fastest lap ringed; zoomable along the laps.
import { useState } from "react";
import type { CardProps } from "../board/cardProps";
import type { Lap } from "../live/laps";
import { lapText } from "../live/profile";
import { lapBook, useLiveSlice } from "../live/useLive";
import { compoundColour } from "../widgets/compounds";
import { signed } from "../widgets/numbers";
import { Tip, type TipRow } from "../widgets/Tip";
import { clockText, scale, ticks } from "./chart";
import { useChartZoom, ZoomBar } from "./ChartZoom";
import { allLaps, codeOf, colourOf, linesOf } from "./common";
import { strokeDash } from "../widgets/lines";
import { dotScale, lapAxisStep, lapDots, lapGrid, lapRange, lapRuns } from "./timing";
import "./cards.css";

const M = { l: 44, r: 8, t: 8, b: 18 };
const cvar = (c: string | null) => "var(" + (compoundColour(c) ?? "--t2") + ")";

export function LapsCard(p: CardProps) {
  const { store } = p;
  useLiveSlice(store, () => lapBook(store));
  const { width, height } = p.fit;
  const all = allLaps(store);
  const del = (l: Lap) => store.book.isDeleted(l);
  const dots = lapDots(all, { only: p.only.length > 0 ? new Set(p.only) : null, compound: p.opts.tyre ?? "all", push: p.opts.laps === "push" }, del);
  let maxLap = 2;
  for (const l of dots) maxLap = Math.max(maxLap, l.lap);
  const range: [number, number] = [0, maxLap + 1];
  const plot = { left: M.l, width: Math.max(10, width - M.l - M.r) };
  const zoom = useChartZoom(range, store.screen?.path ?? store.runId, plot, 2);
  const [hover, setHover] = useState<{ lap: Lap; x: number; y: number } | null>(null);
  if (dots.length === 0) return <p className="card-empty">No timed laps yet</p>;
  const [a, b] = zoom.win;
  const vis = dots.filter((l) => l.lap >= a && l.lap <= b);
  const times = (vis.length > 0 ? vis : dots).map((l) => l.lap_time!);
  const [lo, hi] = lapRange(times);
  const h = Math.max(40, height - M.t - M.b - 6);
  const x = scale(a, b, M.l, M.l + plot.width);
  const y = scale(lo, hi, M.t, M.t + h);
  const pxPerLap = plot.width / Math.max(1e-9, b - a);
  const k = dotScale(pxPerLap);
  const fastest = dots.reduce((m, l) => (l.lap_time! < m.lap_time! ? l : m), dots[0]);
  const runners = p.picked.length > 0 ? p.picked : [fastest.driver];
  const on = new Set(runners);
  const styles = linesOf(store, runners);
  const sessionBest = store.bestLap();
  const onClick = () => hover && p.setFollowed(p.followed === hover.lap.driver ? null : hover.lap.driver);
  const tip = (l: Lap): TipRow[] => {
    const same = dots.filter((d) => d.lap === l.lap).sort((u, v) => Number(on.has(v.driver)) - Number(on.has(u.driver)) || u.lap_time! - v.lap_time!).slice(0, Math.max(8, runners.length));
    return same.map((d) => {
      const pb = store.bestLap(d.driver);
      const tone = sessionBest !== null && d.lap_time! <= sessionBest ? "p" : pb !== null && d.lap_time! <= pb ? "g" : null;
      return { label: <><i className="ui-dot" style={{ background: cvar(d.compound) }} /> {codeOf(store, d.driver)}</>, value: lapText(d.lap_time), tone, third: d === l ? "" : signed(d.lap_time! - l.lap_time!) };
    });
  };
  return (
    <div className="laps-card" ref={zoom.ref} style={{ position: "relative" }} {...zoom.handlers}>
      <svg
        className="card-svg" width={width} height={h + M.t + M.b} role="img" aria-label="Lap times" onClick={onClick}
        onPointerMove={(e) => {
          const px = e.nativeEvent.offsetX;
          const py = e.nativeEvent.offsetY;
          let best: Lap | null = null;
          let bd = 14 * 14;
          for (const l of vis) {
            if (!on.has(l.driver)) continue;
            const d = (x(l.lap) - px) ** 2 + (y(l.lap_time!) - py) ** 2;
            if (d <= bd) (bd = d), (best = l);
          }
          setHover(best ? { lap: best, x: px, y: py } : null);
        }}
        onPointerLeave={() => setHover(null)}
      >
        <g className="card-axis">
          {ticks(lo, hi, lapGrid(hi - lo)).map((v) => (
            <g key={"y" + v}>
              <line className="card-grid" x1={M.l} x2={M.l + plot.width} y1={y(v)} y2={y(v)} />
              <text x={M.l - 4} y={y(v) + 3} textAnchor="end">{clockText(v, lapGrid(hi - lo) < 1 ? 1 : 0)}</text>
            </g>
          ))}
          {ticks(Math.ceil(a), b, lapAxisStep(b - a)).map((v) => (
            <text key={"x" + v} x={x(v)} y={M.t + h + 13} textAnchor="middle">{v}</text>
          ))}
        </g>
        {vis.filter((l) => !on.has(l.driver)).map((l) => (
          <circle key={l.driver + ":" + l.lap} cx={x(l.lap)} cy={y(l.lap_time!)} r={2 * k} fill={colourOf(store, l.driver)} opacity={0.5} />
        ))}
        {runners.flatMap((d) =>
          lapRuns(vis.filter((l) => l.driver === d)).map((run, i) => (
            <g key={d + ":" + i} data-car={d}>
              <path d={run.map((l, j) => (j === 0 ? "M" : "L") + x(l.lap) + " " + y(l.lap_time!)).join("")} fill="none" stroke={colourOf(store, d)} strokeWidth={1.5} strokeDasharray={strokeDash(styles.get(d))} />
              {run.map((l) => <circle key={l.lap} cx={x(l.lap)} cy={y(l.lap_time!)} r={3.5 * k} fill={cvar(l.compound)} stroke={colourOf(store, d)} />)}
            </g>
          )),
        )}
        {fastest.lap >= a && fastest.lap <= b && <circle className="card-fastest" cx={x(fastest.lap)} cy={y(fastest.lap_time!)} r={7 * k} fill="none" stroke="var(--p)" strokeWidth={1.5} />}
      </svg>
      <ZoomBar win={zoom.win} range={range} zoomed={zoom.zoomed} width={width} />
      {hover && <Tip x={hover.x} y={hover.y} head={{ name: "Lap " + hover.lap.lap }} rows={tip(hover.lap)} />}
    </div>
  );
}
