// A ranked horizontal bar chart: one row per car, bars to the 0.9-quantile gap, the best row a
// marker, extra columns dropped from the right as the card narrows. Pace, top speeds and other
// cards draw with it.
import { useState, type ReactNode } from "react";
import type { LiveSessionStore } from "../live/store";
import { useTouch, Tip, driverHead, type TipRow } from "../widgets/Tip";
import { axisTicks, barFraction, barScale, barsLayout, columnsThatFit } from "./bars";
import { codeOf, colourOf } from "./common";
import "./cards.css";

export interface BarRow {
  car: string;
  gap: number;
  tone: "p" | "g" | "y";
  value: string;
  cells: { text: string; quiet?: boolean }[];
  tip: TipRow[];
  sub?: string;
}
export interface RankedBarsProps {
  store: LiveSessionStore;
  rows: BarRow[];
  heads: string[];
  widths: number[];
  width: number;
  height: number;
  valueHead?: string;
  valueWidth?: number;
  dense?: boolean;
  median?: number | null;
  axis?: { unit: string; text(v: number): string } | null;
  track?: number;
  followed: string | null;
  setFollowed(d: string | null): void;
  setFocused(d: string | null): void;
  label?: string;
}

const CODE_W = 34;
const HEAD_H = 16;
const AXIS_H = 16;
const MIN_BAR = 60;

export function RankedBars(p: RankedBarsProps) {
  const touch = useTouch();
  const [tip, setTip] = useState<{ i: number; x: number; y: number } | null>(null);
  const valueW = p.valueWidth ?? 64;
  const fixed = CODE_W + valueW + MIN_BAR + 18;
  const k = columnsThatFit(p.widths, p.width, fixed);
  const heads = p.heads.slice(0, k);
  const widths = p.widths.slice(0, k);
  const followedAt = p.followed ? p.rows.findIndex((r) => r.car === p.followed) : -1;
  const lay = barsLayout(p.rows.length, p.height - HEAD_H - (p.axis ? AXIS_H : 0), { dense: p.dense, touch, followed: followedAt });
  const scale = barScale(p.rows.map((r) => r.gap));
  const trackW = p.track ?? Math.max(MIN_BAR, p.width - CODE_W - valueW - widths.reduce((a, b) => a + b, 0) - 18 - 6 * (k + 2));
  const font = lay.big ? (12 * 7) / 6 : 12;
  const ax = p.axis ? axisTicks(scale, trackW) : null;
  const bar = (r: BarRow): ReactNode =>
    r === p.rows[0] ? <b title="best" /> : <i style={{ width: barFraction(r.gap, scale) * trackW, background: "var(--" + r.tone + ")" }} />;
  return (
    <div className="card-bars" aria-label={p.label} style={{ position: "relative", fontSize: font }}>
      <div className="card-bars-head" style={{ height: HEAD_H }}>
        <span style={{ width: CODE_W }} />
        <span style={{ width: trackW }} />
        <span className="card-bars-cell" style={{ width: valueW }}>{p.valueHead ?? ""}</span>
        {heads.map((h, i) => (
          <span key={h} className="card-bars-cell" style={{ width: widths[i] }}>{h}</span>
        ))}
      </div>
      {lay.shown.map((i) => {
        const r = p.rows[i];
        return (
          <div
            key={r.car} className={"card-bars-row" + (r.car === p.followed ? " card-bars-followed" : "")} data-car={r.car} style={{ height: lay.rowH }}
            onPointerEnter={(e) => {
              p.setFocused(r.car);
              setTip({ i, x: e.nativeEvent.offsetX + CODE_W, y: (e.currentTarget as HTMLElement).offsetTop });
            }}
            onPointerLeave={() => {
              p.setFocused(null);
              setTip(null);
            }}
            onClick={() => p.setFollowed(p.followed === r.car ? null : r.car)}
          >
            <span className="card-code" style={{ borderLeft: "3px solid " + colourOf(p.store, r.car), paddingLeft: 3 }}>{codeOf(p.store, r.car)}</span>
            <span className="card-track" style={{ width: trackW, flex: "none" }}>
              {bar(r)}
              {p.median !== null && p.median !== undefined && <span className="median" style={{ position: "absolute", left: barFraction(p.median, scale) * trackW, top: -3, bottom: -3, borderLeft: "1px dashed var(--t3, #777)" }} />}
            </span>
            <span className={"card-bars-cell card-tone-text-" + r.tone} style={{ width: valueW }}>{r.value}</span>
            {r.cells.slice(0, k).map((c, j) => (
              <span key={j} className={"card-bars-cell" + (c.quiet ? " card-quiet" : "")} style={{ width: widths[j] }}>{c.text}</span>
            ))}
          </div>
        );
      })}
      {ax && (
        <svg className="card-svg card-axis" width={CODE_W + trackW + 8} height={AXIS_H}>
          {ax.ticks.map((v, i) => (
            <text key={v} x={CODE_W + 6 + (v / scale) * trackW} y={11} textAnchor="middle">
              {p.axis!.text(v) + (i === ax.ticks.length - 1 ? " " + p.axis!.unit : "")}
            </text>
          ))}
        </svg>
      )}
      {tip && p.rows[tip.i] && (
        <Tip x={tip.x} y={tip.y} head={driverHead(p.store.drivers.get(p.rows[tip.i].car) ?? { tla: p.rows[tip.i].car }, ["P" + (tip.i + 1), p.rows[tip.i].sub].filter(Boolean).join(" · "))} rows={p.rows[tip.i].tip} />
      )}
    </div>
  );
}
