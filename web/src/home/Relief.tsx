// The next round's circuit as a turning relief: the centred points seen from 16° above, the
// heights exaggerated by the relief's scale, one revolution in 64 s (held still while dragged or
// with reduced motion), with its rise, elevation, scale and heading ruler drawn over it.
import { useEffect, useRef, useState } from "react";
import type { ViewPoint } from "../track/model";
import { headingAt, overlayTexts, rulerTicks, VIEW_ELEVATION_DEG } from "./relief";
import { reliefScale } from "./season";

export interface ReliefShape {
  xy: Float64Array; // centred ground coordinates, x then y
  z: Float64Array; // height above the lowest point, metres
  radius: number;
  rise: number;
  scale: number;
}

export function reliefShape(points: readonly ViewPoint[]): ReliefShape {
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity, z0 = Infinity, z1 = -Infinity;
  for (const p of points) {
    x0 = Math.min(x0, p[0]!), x1 = Math.max(x1, p[0]!);
    y0 = Math.min(y0, p[1]!), y1 = Math.max(y1, p[1]!);
    z0 = Math.min(z0, p[2]!), z1 = Math.max(z1, p[2]!);
  }
  const cx = (x0 + x1) / 2;
  const cy = (y0 + y1) / 2;
  const xy = new Float64Array(points.length * 2);
  const z = new Float64Array(points.length);
  let radius = 0;
  points.forEach((p, i) => {
    const x = p[0]! - cx;
    const y = p[1]! - cy;
    xy[2 * i] = x;
    xy[2 * i + 1] = y;
    z[i] = p[2]! - z0;
    radius = Math.max(radius, Math.hypot(x, y));
  });
  const rise = points.length ? z1 - z0 : 0;
  return { xy, z, radius, rise, scale: reliefScale(radius, rise) };
}

// The screen points of the relief turned to `headingDeg`, fitted into w × h: the ground turned
// about the vertical, then tilted by the viewing elevation; heights rise up the screen.
export function projectRelief(s: ReliefShape, headingDeg: number, w: number, h: number, out = new Float64Array(s.z.length * 2)): Float64Array {
  const a = (headingDeg * Math.PI) / 180;
  const e = (VIEW_ELEVATION_DEG * Math.PI) / 180;
  const cos = Math.cos(a), sin = Math.sin(a), se = Math.sin(e), ce = Math.cos(e);
  const fit = s.radius > 0 ? (0.46 * Math.min(w, h / (se + 0.35))) / s.radius : 1;
  const cx = w / 2, cy = h / 2;
  const n = s.z.length;
  for (let i = 0; i < n; i++) {
    const x = s.xy[2 * i]!, y = s.xy[2 * i + 1]!;
    const rx = x * cos - y * sin;
    const ry = x * sin + y * cos;
    out[2 * i] = cx + rx * fit;
    out[2 * i + 1] = cy - (ry * se + s.z[i]! * s.scale * ce) * fit;
  }
  return out;
}

export function drawRelief(ctx: CanvasRenderingContext2D, pts: Float64Array, w: number, h: number, colour: string): void {
  ctx.clearRect(0, 0, w, h);
  ctx.beginPath();
  for (let i = 0; i < pts.length; i += 2) {
    if (i === 0) ctx.moveTo(pts[0]!, pts[1]!);
    else ctx.lineTo(pts[i]!, pts[i + 1]!);
  }
  ctx.closePath();
  ctx.lineWidth = 3;
  ctx.lineJoin = "round";
  ctx.strokeStyle = colour;
  ctx.stroke();
}

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

export function Relief({ points, label, width = 420, height = 240 }: { points: readonly ViewPoint[]; label: string; width?: number; height?: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [heading, setHeading] = useState(0);
  const drag = useRef<{ x: number; from: number } | null>(null);
  const offset = useRef(0);
  const shape = useRef<ReliefShape | null>(null);
  shape.current = shape.current && shape.current.z.length === points.length ? shape.current : reliefShape(points);

  useEffect(() => {
    shape.current = reliefShape(points);
  }, [points]);

  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx) return;
    const buf = new Float64Array(points.length * 2);
    let raf = 0;
    let shownHeading = -1;
    const still = reducedMotion();
    const t0 = performance.now();
    const frame = (t: number) => {
      const hd = drag.current || still ? offset.current : headingAt(t - t0, offset.current);
      if (hd !== shownHeading) {
        drawRelief(ctx, projectRelief(shape.current!, hd, width, height, buf), width, height, "#e8e8ea");
        shownHeading = hd;
        // the overlay's texts change with the whole degree
        setHeading((h) => (Math.round(h) === Math.round(hd) ? h : hd));
      }
      if (!still || drag.current) raf = requestAnimationFrame(frame);
    };
    raf = requestAnimationFrame(frame);
    const restart = () => {
      cancelAnimationFrame(raf);
      raf = requestAnimationFrame(frame);
    };
    c.addEventListener("pointerdown", restart);
    return () => {
      cancelAnimationFrame(raf);
      c.removeEventListener("pointerdown", restart);
    };
  }, [points, width, height]);

  const s = shape.current!;
  const o = overlayTexts(s.rise, s.scale, heading);
  const ticks = rulerTicks(heading);
  return (
    <figure className="home-relief" aria-label={label}>
      <canvas
        ref={canvas}
        width={width}
        height={height}
        role="img"
        aria-label={label}
        data-relief-scale={s.scale}
        onPointerDown={(e) => {
          drag.current = { x: e.clientX, from: offset.current };
          (e.target as Element).setPointerCapture?.(e.pointerId);
        }}
        onPointerMove={(e) => {
          if (!drag.current) return;
          offset.current = (((drag.current.from + (e.clientX - drag.current.x) * 0.5) % 360) + 360) % 360;
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      />
      <figcaption className="home-relief-overlay" aria-hidden="true">
        <span>{o.rise}</span>
        <span>{o.el}</span>
        {o.z && <span>{o.z}</span>}
        <span className="home-ruler">
          {ticks.map((t) => (
            <i key={t.offset} style={{ left: `${50 + (t.offset / 120) * 100}%` }} data-label={t.label ?? undefined}>
              {t.label}
            </i>
          ))}
          <b>{o.heading}</b>
        </span>
      </figcaption>
    </figure>
  );
}
