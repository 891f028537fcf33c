// The delta card (board card "delta"): the followed car's live delta to the session best and
// to its own best, the delta along the lap, and the mini-sector band; as a compact widget at most
// 94 px high. It reads the lap traces the track view attaches to the store.
import { useEffect, useRef, useState } from "react";
import { lapText } from "../live/profile";
import type { LiveSessionStore } from "../live/store";
import "./delta.css";
import { signed } from "../widgets/numbers";
import { useSize } from "../widgets/size";
import { prefersReducedMotion } from "../tables/weatherIconView";
import { COMPACT_MAX_PX, RANGE_EASE_MS, deltaView, ease, hoverAt, type DeltaView } from "./delta";
import type { DeltaTimes, LapTraces } from "./traces";

const TONE_VAR = { p: "var(--p)", g: "var(--g)", y: "var(--y)" } as const;
const MINI_VAR: Record<string, string> = { p: "var(--p)", g: "var(--g)", y: "var(--y)", pit: "var(--pit)" };

export function tracesOf(store: LiveSessionStore): LapTraces | null {
  const s = store.lapTiming?.splits as LapTraces | undefined;
  return s && typeof s.trace === "function" ? s : null;
}

// The store's bests as the traces' references take them.
export function deltaTimesOf(store: LiveSessionStore, car: string, traces: LapTraces | null): DeltaTimes {
  return {
    best: store.bestLap(),
    own: store.bestLap(car),
    split: { best: store.bestSplit(), own: store.bestSplit(car) },
    cuts: traces?.cuts ?? null,
  };
}

// The holder of the session's best lap.
function bestHolder(store: LiveSessionStore): string | null {
  const best = store.bestLap();
  if (best === null) return null;
  for (const d of store.drivers.keys()) if (store.bestLap(d) === best) return d;
  return null;
}

export function viewOf(store: LiveSessionStore, car: string | null): DeltaView {
  const traces = tracesOf(store);
  const last = car !== null ? store.book.laps.get(car) ?? null : null;
  const tones = car !== null ? store.book.timing.get(car) : undefined;
  const line = car !== null ? store.line(car) : null;
  return deltaView({
    traces,
    car,
    now: store.clock,
    times: car !== null ? deltaTimesOf(store, car, traces) : {},
    last: last ? { lap: last.lap, lap_time: last.lap_time, s: [last.s1, last.s2, last.s3], tones: tones ? [...tones.s] : [null, null, null] } : null,
    sectors: Array.isArray(line?.sectors) ? line!.sectors : null,
    cuts: traces?.cuts ?? null,
  });
}

function Chart({ v, range, width, height }: { v: DeltaView; range: number; width: number; height: number }) {
  const pts = v.trace?.pts ?? [];
  const [hover, setHover] = useState<number | null>(null);
  const read = hover !== null ? hoverAt(pts, hover) : null;
  const x = (f: number) => f * width;
  const y = (d: number) => height / 2 - (Math.max(-range, Math.min(range, d)) / range) * (height / 2 - 2);
  const segs: { d: string; tone: keyof typeof TONE_VAR }[] = [];
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1], b = pts[i];
    if (a[1] === null || b[1] === null) continue;
    const tone = b[1] < 0 ? "p" : b[2] !== null && b[2] < 0 ? "g" : "y";
    segs.push({ d: `M${x(a[0]).toFixed(1)},${y(a[1]).toFixed(1)}L${x(b[0]).toFixed(1)},${y(b[1]).toFixed(1)}`, tone });
  }
  const head = pts.length > 0 ? pts[pts.length - 1] : null;
  return (
    <svg
      className="delta-chart"
      width={width}
      height={height}
      viewBox={`0 0 ${width} ${height}`}
      role="img"
      aria-label="Delta to the fastest lap along the lap"
      onPointerMove={(e) => {
        const r = e.currentTarget.getBoundingClientRect();
        setHover(r.width > 0 ? (e.clientX - r.left) / r.width : null);
      }}
      onPointerLeave={() => setHover(null)}
    >
      <line x1={0} x2={width} y1={height / 2} y2={height / 2} stroke="var(--hair-strong)" />
      {v.cuts.map((c) => (
        <line key={c} x1={x(c)} x2={x(c)} y1={0} y2={height} stroke="var(--hair)" />
      ))}
      {segs.map((s, i) => (
        <path key={i} d={s.d} stroke={TONE_VAR[s.tone]} strokeWidth={2} fill="none" style={{ filter: `drop-shadow(0 0 3px ${TONE_VAR[s.tone]})` }} />
      ))}
      {head && head[1] !== null && v.state === "live" ? <circle cx={x(head[0])} cy={y(head[1])} r={3} fill="var(--t1)" /> : null}
      {read && hover !== null ? (
        <g className="delta-hover">
          <line x1={x(hover)} x2={x(hover)} y1={0} y2={height} stroke="var(--t3)" />
          <text x={Math.min(width - 120, x(hover) + 6)} y={12} fill="var(--t2)" fontSize={11}>
            <tspan>{read.label}</tspan>
            <tspan x={Math.min(width - 120, x(hover) + 6)} dy={13}>{"Fastest " + (read.best === null ? "" : signed(read.best, 3))}</tspan>
            <tspan x={Math.min(width - 120, x(hover) + 6)} dy={13}>{"Own best " + (read.own === null ? "" : signed(read.own, 3))}</tspan>
          </text>
        </g>
      ) : null}
    </svg>
  );
}

function Band({ v }: { v: DeltaView }) {
  return (
    <div className="delta-band">
      {v.band.map((s) => (
        <div key={s.label} className="delta-sector">
          {s.time !== null ? (
            <span className="delta-sector-time" style={{ color: s.tone ? TONE_VAR[s.tone] : undefined }}>
              {s.label} {s.time}
            </span>
          ) : (
            s.minis.map((m, i) => (
              <span
                key={i}
                className="delta-mini"
                title={m.title + "\n" + m.text}
                style={{ background: m.filled && m.status ? MINI_VAR[m.status] ?? "var(--grid)" : "var(--grid)" }}
              />
            ))
          )}
        </div>
      ))}
    </div>
  );
}

export interface DeltaCardProps {
  store: LiveSessionStore;
  car: string | null;
  compact?: boolean;
  reduced?: boolean;
}

export function DeltaCard({ store, car, compact = false, reduced = prefersReducedMotion() }: DeltaCardProps) {
  const [, setFrame] = useState(0);
  const eased = useRef<{ best: number | null; own: number | null; range: number; at: number }>({ best: null, own: null, range: 0.3, at: Number.NaN });
  const [ref, size] = useSize<HTMLDivElement>();
  useEffect(() => {
    if (typeof requestAnimationFrame !== "function") return;
    let id = requestAnimationFrame(function step() {
      setFrame((f) => f + 1);
      id = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(id);
  }, []);
  const v = viewOf(store, car);
  const now = typeof performance !== "undefined" ? performance.now() : 0;
  const e = eased.current;
  const dt = Number.isFinite(e.at) ? now - e.at : 0;
  e.best = v.state === "live" ? ease(e.best, v.best, dt, reduced) : null;
  e.own = v.state === "live" ? ease(e.own, v.own, dt, reduced) : null;
  e.range = ease(e.range, v.range, dt, reduced, RANGE_EASE_MS) ?? v.range;
  e.at = now;
  const holder = bestHolder(store);
  const code = holder !== null ? store.drivers.get(holder)?.tla || holder : "";
  const tone = v.tone ? TONE_VAR[v.tone] : undefined;
  const text = (d: number | null) => (d === null ? "" : signed(d, 3));
  const driver = car !== null ? store.drivers.get(car)?.tla || car : "";
  const lapTime = v.state === "held" ? v.label.split(" · ")[1] ?? "" : "";
  const tip = [driver, v.tip, "Fastest  " + [code, lapText(store.bestLap())].filter(Boolean).join(" "), "Own best  " + lapText(car !== null ? store.bestLap(car) : null), lapTime]
    .filter((l) => l.trim() !== "")
    .join("\n");
  if (compact)
    return (
      <div className="delta-card delta-compact" style={{ maxHeight: COMPACT_MAX_PX, overflow: "hidden" }} title={tip}>
        <div className="delta-row">
          <span className="delta-big" style={{ color: tone }}>
            {text(e.best)}
          </span>
          <span className="delta-small">
            PB <span style={{ color: tone }}>{text(e.own)}</span>
          </span>
        </div>
        <div className="delta-lap">{v.label}</div>
        <Band v={v} />
      </div>
    );
  return (
    <div className="delta-card" ref={ref}>
      <div className="delta-row" title={tip}>
        <div>
          <div className="delta-head">{"Fastest · " + code}</div>
          <div className="delta-big" style={{ color: tone }}>
            {text(e.best)}
          </div>
        </div>
        <div>
          <div className="delta-head">Own best</div>
          <div className="delta-small" style={{ color: tone }}>
            {text(e.own)}
          </div>
        </div>
        <div className="delta-lap">{v.label}</div>
      </div>
      <Chart v={v} range={e.range} width={Math.max(100, size.width)} height={Math.max(60, Math.min(200, size.height - 90))} />
      <Band v={v} />
    </div>
  );
}
