// Small SVG chart pieces: linear scales, axes with the shared ticks, and the line styles.
import { strokeDash } from "../widgets/lines";
import { useCallback, useRef, useState, type ReactNode } from "react";
import { Tip, type TipHead, type TipRow } from "../widgets/Tip";
import { ticks } from "./format";
import type { Ctx } from "./doc";

export const scale = (d0: number, d1: number, r0: number, r1: number) => (v: number) => (d1 === d0 ? (r0 + r1) / 2 : r0 + ((v - d0) / (d1 - d0)) * (r1 - r0));

export function Svg({ w, h, label, children, onMove, onLeave }: { w: number; h: number; label: string; children: ReactNode; onMove?: (e: React.MouseEvent<SVGSVGElement>) => void; onLeave?: () => void }) {
  return (
    <svg className="recap-svg" viewBox={`0 0 ${w} ${h}`} width="100%" style={{ maxWidth: w }} role="img" aria-label={label} onMouseMove={onMove} onMouseLeave={onLeave}>
      {children}
    </svg>
  );
}

export function YAxis({ lo, hi, y, x0, x1, fmt, count = 5 }: { lo: number; hi: number; y: (v: number) => number; x0: number; x1: number; fmt: (v: number) => string; count?: number }) {
  return (
    <g className="recap-axis">
      {ticks(lo, hi, count).map((t) => (
        <g key={t}>
          <line x1={x0} x2={x1} y1={y(t)} y2={y(t)} stroke="var(--grid)" />
          <text x={x0 - 4} y={y(t) + 3} textAnchor="end">
            {fmt(t)}
          </text>
        </g>
      ))}
    </g>
  );
}

export function XAxis({ lo, hi, x, y0, fmt, count = 8 }: { lo: number; hi: number; x: (v: number) => number; y0: number; fmt: (v: number) => string; count?: number }) {
  return (
    <g className="recap-axis">
      {ticks(lo, hi, count).map((t) => (
        <text key={t} x={x(t)} y={y0 + 12} textAnchor="middle">
          {fmt(t)}
        </text>
      ))}
    </g>
  );
}

export const carColour = (ctx: Ctx, n: string) => ctx.drivers.get(n)?.colour ?? "#888";
export const dash = (ctx: Ctx, n: string) => strokeDash(ctx.lines.get(n));

// Many dots of one colour as one path: a chart with a thousand laps keeps a few elements.
export function dotsPath(pts: readonly { x: number; y: number }[], r: number): string {
  let d = "";
  for (const p of pts) d += `M${(p.x - r).toFixed(1)} ${p.y.toFixed(1)}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;
  return d;
}

export function Dots({ pts, r, fill, opacity }: { pts: readonly { x: number; y: number; key: string }[]; r: number; fill?: (key: string) => string; opacity?: number }) {
  const groups = new Map<string, { x: number; y: number }[]>();
  for (const p of pts) (groups.get(p.key) ?? groups.set(p.key, []).get(p.key)!).push(p);
  return (
    <>
      {[...groups].map(([k, g]) => (
        <path key={k} d={dotsPath(g, r)} fill={fill ? fill(k) : k} opacity={opacity} />
      ))}
    </>
  );
}

// A hover card over a chart or table: `show` places it at the pointer inside the holder `ref`
// (which must be positioned), `tip` is the card to render inside it.
export type Card = { head?: TipHead | null; rows: TipRow[]; heads?: string[] };
export function useCard() {
  const ref = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ x: number; y: number; card: Card } | null>(null);
  const show = useCallback((e: React.MouseEvent, card: Card | null) => {
    const box = ref.current?.getBoundingClientRect();
    if (!box || !card) return setAt(null);
    setAt({ x: e.clientX - box.left, y: e.clientY - box.top, card });
  }, []);
  const hide = useCallback(() => setAt(null), []);
  const tip = at ? <Tip x={at.x} y={at.y} head={at.card.head ?? null} heads={at.card.heads} rows={at.card.rows} /> : null;
  return { ref, show, hide, tip };
}

// The same for charts drawn inside a panel's builder: the children get `show` and `hide`.
export function Hover({ children }: { children: (show: (e: React.MouseEvent, card: Card | null) => void, hide: () => void) => ReactNode }) {
  const c = useCard();
  return (
    <div ref={c.ref} style={{ position: "relative" }}>
      {children(c.show, c.hide)}
      {c.tip}
    </div>
  );
}

// A lap's tyre: the compound and the set's age.
export const tyreText = (c: string | null, a: number | null) => (c ? c.toLowerCase() + (a !== null ? ", " + a + " laps old" : "") : "–");
