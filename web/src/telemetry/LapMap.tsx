// The flat lap map: the track view's outline turned to fill its box, the road coloured by who was
// quickest through each stretch, or by one driver's speed or gear; the start line, the sector
// lines when known, turn numbers, the notes pinned on it, and every driver's place at the moment
// the fastest driver passed the hovered point.
import { strokeDash } from "../widgets/lines";
import { useMemo, type ReactNode } from "react";
import { timeAt, type Comparison } from "./compare";
import type { Look, MapDress } from "./dress";
import { bestTurn, place, pointAt, ramp, spacedLabels, type Xy } from "./mapfit";
import type { Corner } from "./Traces";

export interface LapMapProps {
  cmp: Comparison;
  outline: readonly (readonly number[])[];
  looks: Map<string, Look>;
  dress: MapDress;
  win: [number, number];
  corners: readonly Corner[];
  sectors: [number, number] | null;
  hover: number | null;
  width: number;
  height: number;
  pins?(at: (u: number) => Xy | null): ReactNode;
}

export const MAP_PIECES = 240;

export function mapLabel(cmp: Comparison, dress: MapDress): string {
  if (dress.mode === "dominance") return "The lap, each stretch in the colour of the quickest driver through it: " + cmp.laps.map((l) => l.tla).join(", ");
  const car = cmp.laps.find((l) => l.driver === dress.car) ?? cmp.laps[0];
  return (car?.tla ?? "") + "'s " + dress.mode + " along the lap";
}

// Where each lap was (as a lap fraction) when the fastest lap reached u.
export function placesAt(cmp: Comparison, u: number): { driver: string; at: number }[] {
  const ref = cmp.laps[0];
  if (!ref) return [];
  const when = timeAt(ref, u);
  return cmp.laps.map((l) => {
    // the fraction at which this lap's time reaches `when` (bisection over its points)
    const n = l.t.length;
    let lo = 0;
    let hi = n - 1;
    if (when >= l.t[hi]) return { driver: l.driver, at: 1 };
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (l.t[mid] <= when) lo = mid;
      else hi = mid;
    }
    const f = l.t[hi] > l.t[lo] ? (when - l.t[lo]) / (l.t[hi] - l.t[lo]) : 0;
    return { driver: l.driver, at: (lo + f) / (n - 1) };
  });
}

export function LapMap(p: LapMapProps) {
  const pts = useMemo(() => p.outline.filter((q) => Number.isFinite(q[0]) && Number.isFinite(q[1]) && Number.isFinite(q[4])), [p.outline]);
  const placed = useMemo(() => {
    const xy = pts.map((q) => [q[0], q[1]] as Xy);
    return place(xy, bestTurn(xy, p.width, p.height), p.width, p.height, 18);
  }, [pts, p.width, p.height]);
  const fracs = useMemo(() => pts.map((q) => q[4]), [pts]);
  if (placed.length < 4) return <div className="lapmap-empty card-empty">No outline of the circuit yet</div>;
  const at = (u: number) => pointAt(placed, fracs, u);
  const path = (a: number, b: number, steps = 8): string => {
    const out: string[] = [];
    for (let k = 0; k <= steps; k++) {
      const q = at(a + ((b - a) * k) / steps);
      if (q) out.push(q[0].toFixed(1) + "," + q[1].toFixed(1));
    }
    return out.join(" ");
  };
  const colour = (d: string) => p.looks.get(d)?.colour ?? "#a1a1a6";
  const cmp = p.cmp;
  const pieces: ReactNode[] = [];
  if (p.dress.mode === "dominance") {
    cmp.dominance.forEach((d, s) => {
      const a = s / cmp.dominance.length;
      const b = (s + 1) / cmp.dominance.length;
      const inside = b > p.win[0] && a < p.win[1];
      // a car drawn in a line style of its own (a teammate, a close colour) keeps it here
      const dash = strokeDash(p.looks.get(d)?.line);
      pieces.push(<polyline key={s} points={path(a, b)} stroke={colour(d)} strokeWidth={5} fill="none" strokeLinecap={dash ? "butt" : "round"} strokeDasharray={dash} opacity={inside ? 1 : 0.3} data-stretch={s} data-driver={d} />);
    });
  } else {
    const car = cmp.laps.find((l) => l.driver === p.dress.car) ?? cmp.laps[0];
    const vals = p.dress.mode === "speed" ? car.speed : car.gear;
    let lo = Infinity;
    let hi = -Infinity;
    for (const v of vals) if (v !== null) (lo = Math.min(lo, v)), (hi = Math.max(hi, v));
    if (p.dress.mode === "gear") (lo = 1), (hi = 8);
    for (let s = 0; s < MAP_PIECES; s++) {
      const a = s / MAP_PIECES;
      const b = (s + 1) / MAP_PIECES;
      const v = vals[Math.min(vals.length - 1, Math.round(((a + b) / 2) * (vals.length - 1)))];
      pieces.push(<polyline key={s} points={path(a, b, 2)} stroke={v === null ? "#232325" : ramp((v - lo) / (hi - lo || 1))} strokeWidth={5} fill="none" strokeLinecap="round" />);
    }
  }
  const start = at(0);
  const turnLabels = spacedLabels(
    p.corners.map((c) => {
      const q = at(c.at) ?? [0, 0];
      return { x: q[0], y: q[1], name: c.name };
    }),
    18,
  );
  const hovered = p.hover !== null ? placesAt(cmp, p.hover) : [];
  return (
    <svg className="telemetry-lapmap-svg" width={p.width} height={p.height} role="img" aria-label={mapLabel(cmp, p.dress)} data-mode={p.dress.mode}>
      <polyline className="telemetry-lapmap-base" points={path(0, 1, 400)} fill="none" />
      {pieces}
      {start && <circle className="telemetry-lapmap-start" cx={start[0]} cy={start[1]} r={4} />}
      {p.dress.sectors && p.sectors
        ? p.sectors.map((f, i) => {
            const q = at(f);
            return q ? <text key={i} className="telemetry-lapmap-sector" x={q[0] + 6} y={q[1] - 6}>{"S" + (i + 2)}</text> : null;
          })
        : null}
      {p.dress.turns && turnLabels.map((l) => <text key={l.name} className="telemetry-lapmap-turn" x={l.x} y={l.y - 8} textAnchor="middle">{l.name}</text>)}
      {p.dress.notes && p.pins?.(at)}
      {hovered.map((h) => {
        const q = at(h.at);
        return q ? <circle key={h.driver} className="telemetry-lapmap-car" cx={q[0]} cy={q[1]} r={5} fill={colour(h.driver)} data-driver={h.driver} /> : null;
      })}
    </svg>
  );
}
