// The stacked traces along the lap: the gap to the fastest, speed, throttle, brake and gear, the
// stretches tinted by who was quickest, corner lines with the fastest lap's apex speed, distance
// labels and the hover read-out. Drawn as SVG in the visible window of the lap.
import { strokeDash } from "../widgets/lines";
import { Fragment, memo, type ReactNode } from "react";
import {
  bandHeight, bandTitle, distanceText, HOVER_NAMES, niceTicks, range, valueAt, valueText,
  type Band, type Comparison, type ComparedLap,
} from "./compare";
import type { Look } from "./dress";

export interface Corner {
  // lap fraction of the line, and the turn's name ("4" or "4–6")
  at: number;
  name: string;
}

export interface TracesProps {
  cmp: Comparison;
  bands: Band[];
  looks: Map<string, Look>;
  win: [number, number];
  width: number;
  narrow: boolean;
  grow: number;
  corners: readonly Corner[];
  hover: number | null;
  onHover(u: number | null): void;
  // notes drawn over the bands, by the caller
  overlay?(geom: TraceGeometry): ReactNode;
  selection?: [number, number] | null;
}

export interface TraceGeometry {
  left: number;
  plotW: number;
  top: number;
  height: number;
  x(u: number): number;
  u(x: number): number;
  bands: { band: Band; y: number; h: number; lo: number; hi: number }[];
}

export const PLOT_LEFT = 44;
const PLOT_RIGHT = 10;
const GAP = 18;
const AXIS = 18;

function pointsOf(values: ArrayLike<number | null>, n: number, win: [number, number], x: (u: number) => number, y: (v: number) => number): string[] {
  // only the visible stretch and one point either side; a missing value breaks the line
  const i0 = Math.max(0, Math.floor(win[0] * (n - 1)) - 1);
  const i1 = Math.min(n - 1, Math.ceil(win[1] * (n - 1)) + 1);
  const runs: string[] = [];
  let cur: string[] = [];
  for (let k = i0; k <= i1; k++) {
    const v = values[k];
    if (v === null || !Number.isFinite(v)) {
      if (cur.length > 1) runs.push(cur.join(" "));
      cur = [];
      continue;
    }
    // tenths of a pixel, without toFixed's cost on thousands of points
    cur.push(Math.round(x(k / (n - 1)) * 10) / 10 + "," + Math.round(y(v) * 10) / 10);
  }
  if (cur.length > 1) runs.push(cur.join(" "));
  return runs;
}

export function geometry(p: Pick<TracesProps, "cmp" | "bands" | "win" | "width" | "narrow" | "grow">): TraceGeometry {
  const plotW = Math.max(40, p.width - PLOT_LEFT - PLOT_RIGHT);
  const span = p.win[1] - p.win[0] || 1;
  const n = p.cmp.n;
  const i0 = Math.max(0, Math.floor(p.win[0] * (n - 1)));
  const i1 = Math.min(n - 1, Math.ceil(p.win[1] * (n - 1)));
  let y = 8;
  const bands = p.bands.map((band) => {
    const grows = band !== "brake";
    const h = bandHeight(band, p.cmp.laps.length, p.narrow) * (grows ? p.grow : 1);
    const [lo, hi] = range(band, p.cmp.laps, i0, i1);
    const b = { band, y: y + GAP, h, lo, hi };
    y += GAP + h;
    return b;
  });
  return {
    left: PLOT_LEFT, plotW, top: 8, height: y + AXIS,
    x: (u) => PLOT_LEFT + ((u - p.win[0]) / span) * plotW,
    u: (x) => p.win[0] + ((x - PLOT_LEFT) / plotW) * span,
    bands,
  };
}

function trace(l: ComparedLap, b: Band): ArrayLike<number | null> {
  if (b === "delta") return l.delta;
  if (b === "speed") return l.speed;
  if (b === "throttle") return l.throttle;
  return l.gear;
}

export function Traces(p: TracesProps) {
  const g = geometry(p);
  const { cmp, looks, win } = p;
  const n = cmp.n;
  const length = cmp.laps[0]?.length ?? 0;
  const top = g.bands[0]?.y ?? 0;
  const bottom = g.height - AXIS;
  const inView = (u: number) => u >= win[0] && u <= win[1];
  const distTicks = niceTicks(win[0] * length, win[1] * length, Math.max(2, Math.floor(g.plotW / 90)));
  const colour = (d: string) => looks.get(d)?.colour ?? "#a1a1a6";
  const move = (e: React.PointerEvent<SVGSVGElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const u = g.u(e.clientX - box.left);
    p.onHover(u >= win[0] && u <= win[1] ? u : null);
  };
  const speedBand = g.bands.find((b) => b.band === "speed");
  return (
    <svg className="telemetry-traces-svg" width={p.width} height={g.height} role="img" aria-label="The laps' traces along the lap" onPointerMove={move} onPointerLeave={() => p.onHover(null)}>
      {/* who was quickest through each stretch */}
      <g className="traces-tint">
        {cmp.laps.length > 1 &&
          cmp.dominance.map((d, s) => {
            const a = Math.max(win[0], s / cmp.dominance.length);
            const b = Math.min(win[1], (s + 1) / cmp.dominance.length);
            if (b <= a) return null;
            return <rect key={s} x={g.x(a)} y={top} width={g.x(b) - g.x(a)} height={bottom - top} fill={colour(d)} opacity={0.07} data-stretch={s} data-driver={d} />;
          })}
      </g>
      <BandLines cmp={cmp} bands={p.bands} looks={looks} win={win} width={p.width} narrow={p.narrow} grow={p.grow} />
      {/* corner lines, with the fastest lap's apex speed under the speed trace */}
      <g className="corners">
        {p.corners.filter((c) => inView(c.at)).map((c) => {
          const mins = cmp.laps.map((l) => {
            // each driver's slowest point within 3 % of the lap around the line
            let m = Infinity;
            const k0 = Math.max(0, Math.round((c.at - 0.03) * (n - 1)));
            const k1 = Math.min(n - 1, Math.round((c.at + 0.03) * (n - 1)));
            for (let k = k0; k <= k1; k++) if (l.speed[k] !== null && l.speed[k]! < m) m = l.speed[k]!;
            return { tla: l.tla, m };
          });
          const title = "Turn " + c.name + ", slowest: " + mins.filter((x) => Number.isFinite(x.m)).map((x) => x.tla + " " + Math.round(x.m) + " km/h").join(", ");
          const apex = mins[0] && Number.isFinite(mins[0].m) ? Math.round(mins[0].m) : null;
          return (
            <g key={c.name + c.at} className="telemetry-corner" data-turn={c.name}>
              <title>{title}</title>
              <line x1={g.x(c.at)} x2={g.x(c.at)} y1={top} y2={bottom} />
              <text x={g.x(c.at)} y={top - 2} textAnchor="middle">{c.name}</text>
              {speedBand && apex !== null && <text className="telemetry-apex" x={g.x(c.at)} y={speedBand.y + speedBand.h - 4} textAnchor="middle">{apex}</text>}
            </g>
          );
        })}
      </g>
      <g className="telemetry-axis distance">
        {distTicks.map((m) => (
          <text key={m} x={g.x(m / (length || 1))} y={g.height - 4} textAnchor="middle">{distanceText(m)}</text>
        ))}
      </g>
      {p.selection && (
        <rect className="telemetry-zoom-select" x={g.x(Math.min(...p.selection))} y={top} width={Math.abs(g.x(p.selection[1]) - g.x(p.selection[0]))} height={bottom - top} />
      )}
      {p.overlay?.(g)}
      {p.hover !== null && (
        <g className="telemetry-hover" pointerEvents="none">
          <line x1={g.x(p.hover)} x2={g.x(p.hover)} y1={top} y2={bottom} />
          {g.bands.map((b) => (
            <Fragment key={b.band}>
              {cmp.laps.map((l, i) => (
                <text key={l.driver} className="telemetry-hover-value" x={g.x(p.hover!) + 6} y={b.y + 12 + i * 12} fill={colour(l.driver)} data-band={b.band} data-driver={l.driver}>
                  {HOVER_NAMES[b.band]} {l.tla} {valueText(b.band, valueAt(l, b.band, p.hover!))}
                </text>
              ))}
            </Fragment>
          ))}
        </g>
      )}
    </svg>
  );
}

interface BandLinesProps {
  cmp: Comparison;
  bands: Band[];
  looks: Map<string, Look>;
  win: [number, number];
  width: number;
  narrow: boolean;
  grow: number;
}

// The bands with their lines: redrawn only when the laps, the window or the size change, not on
// every hover step.
const BandLines = memo(
  function BandLines(p: BandLinesProps) {
    const g = geometry(p);
    const { cmp, looks, win } = p;
    const n = cmp.n;
    const fastest = cmp.laps[0];
    const colour = (d: string) => looks.get(d)?.colour ?? "#a1a1a6";
    const dash = (d: string) => strokeDash(looks.get(d)?.line);
    return (
      <>
        {g.bands.map((b) => {
          const y = (v: number) => b.y + b.h - ((v - b.lo) / (b.hi - b.lo || 1)) * b.h;
          const ticks = b.band === "brake" ? [] : b.band === "gear" ? [2, 4, 6, 8] : niceTicks(b.lo, b.hi, Math.max(2, Math.floor(b.h / 30)));
          return (
            <g key={b.band} className={"telemetry-band band-" + b.band} data-band={b.band} data-lo={b.lo} data-hi={b.hi}>
              <text className="telemetry-band-title" x={PLOT_LEFT} y={b.y - 5}>{bandTitle(b.band, fastest?.tla ?? "")}</text>
              <rect className="telemetry-band-frame" x={PLOT_LEFT} y={b.y} width={g.plotW} height={b.h} />
              {ticks.map((v) => (
                <g key={v} className="telemetry-axis">
                  <line className="telemetry-traces-grid" x1={PLOT_LEFT} x2={PLOT_LEFT + g.plotW} y1={y(v)} y2={y(v)} />
                  <text x={PLOT_LEFT - 4} y={y(v) + 3} textAnchor="end">{b.band === "delta" ? v.toFixed(Math.max(0, -Math.floor(Math.log10(Math.abs(ticks[1] - ticks[0]) || 1)))) : v}</text>
                </g>
              ))}
              {b.band === "brake"
                ? cmp.laps.map((l, i) => {
                    // a bar per driver, 8 px tall, lit where the brake is on
                    const yy = b.y + 2 + i * 8;
                    const out: ReactNode[] = [];
                    let from = -1;
                    for (let k = 0; k <= n; k++) {
                      const on = k < n && l.brake[k] === true;
                      if (on && from < 0) from = k;
                      if (!on && from >= 0) {
                        const a = from / (n - 1);
                        const z = Math.min(1, k / (n - 1));
                        if (z >= win[0] && a <= win[1]) out.push(<rect key={from} x={g.x(Math.max(a, win[0]))} y={yy} width={Math.max(1, g.x(Math.min(z, win[1])) - g.x(Math.max(a, win[0])))} height={6} fill={colour(l.driver)} />);
                        from = -1;
                      }
                    }
                    return <g key={l.driver} data-driver={l.driver}>{out}</g>;
                  })
                : cmp.laps.map((l) => (
                    <g key={l.driver} data-driver={l.driver} clipPath={undefined}>
                      {pointsOf(trace(l, b.band), n, win, g.x, y).map((pts, k) => (
                        <polyline key={k} points={pts} fill="none" stroke={colour(l.driver)} strokeWidth={1.5} strokeDasharray={dash(l.driver)} />
                      ))}
                    </g>
                  ))}
            </g>
          );
        })}
      </>
    );
  },
  (a, b) => a.cmp === b.cmp && a.bands.join() === b.bands.join() && a.looks === b.looks && a.win[0] === b.win[0] && a.win[1] === b.win[1] && a.width === b.width && a.narrow === b.narrow && a.grow === b.grow,
);
