// `useChartZoom`: the shared zoom as a hook for a chart's element, with the thin bar that shows
// where the window lies while zoomed.
import { useEffect, useRef, useState } from "react";
import { clampWindow, Drag, isZoomed, minSpanOf, panBy, wheelAct, zoomAt, type Span } from "./zoom";

function pageScrolls(): boolean {
  const el = typeof document !== "undefined" ? document.scrollingElement : null;
  return !!el && el.scrollHeight > el.clientHeight + 1;
}

export interface ChartZoom {
  win: Span;
  zoomed: boolean;
  handlers: {
    onPointerDown(e: React.PointerEvent): void;
    onPointerMove(e: React.PointerEvent): void;
    onPointerUp(e: React.PointerEvent): void;
    onClickCapture(e: React.MouseEvent): void;
    onDoubleClick(): void;
  };
  ref: React.RefObject<HTMLDivElement | null>;
  // a window chosen by the chart's own controls (null: everything), kept inside the range
  set(w: Span | null): void;
}

// `left` and `width`: the plot's x span in px inside the element.
export function useChartZoom(range: Span, resetKey: unknown, plot: { left: number; width: number }, minSpan?: number): ChartZoom {
  const least = minSpanOf(range, minSpan);
  const [win, setWin] = useState<Span | null>(null);
  const drag = useRef(new Drag());
  const swallow = useRef(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => setWin(null), [resetKey]);
  const w = clampWindow(win ?? range, range, least);
  const zoomed = isZoomed(w, range);
  const live = useRef({ w, range, least, plot, zoomed });
  live.current = { w, range, least, plot, zoomed };
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // a non-passive listener: the page must not scroll while the chart zooms
    const on = (e: WheelEvent) => {
      const { w, range, least, plot, zoomed } = live.current;
      const act = wheelAct({ deltaX: e.deltaX, deltaY: e.deltaY, ctrl: e.ctrlKey, meta: e.metaKey, shift: e.shiftKey }, pageScrolls(), zoomed);
      if (!act) return;
      e.preventDefault();
      const box = el.getBoundingClientRect();
      const u = Math.max(0, Math.min(1, (e.clientX - box.left - plot.left) / Math.max(1, plot.width)));
      const at = w[0] + u * (w[1] - w[0]);
      if (act.kind === "zoom") setWin(zoomAt(w, range, act.delta, act.modifier, at, least));
      else setWin(panBy(w, range, (act.delta / Math.max(1, plot.width)) * (w[1] - w[0]), least));
    };
    el.addEventListener("wheel", on, { passive: false });
    return () => el.removeEventListener("wheel", on);
  }, []);
  const perPx = plot.width / Math.max(1e-9, w[1] - w[0]);
  return {
    win: w,
    zoomed,
    ref,
    set: (next) => setWin(next === null ? null : clampWindow(next, range, least)),
    handlers: {
      onPointerDown(e) {
        if (e.button === 0 && zoomed) drag.current.down(e.clientX, w);
      },
      onPointerMove(e) {
        const next = drag.current.move(e.clientX, perPx, range, least);
        if (next) setWin(next);
      },
      onPointerUp() {
        swallow.current = drag.current.up();
      },
      onClickCapture(e) {
        if (swallow.current) {
          e.stopPropagation();
          e.preventDefault();
          swallow.current = false;
        }
      },
      onDoubleClick() {
        setWin(null);
      },
    },
  };
}

export function ZoomBar({ win, range, zoomed, width }: { win: Span; range: Span; zoomed: boolean; width: number }) {
  if (!zoomed) return null;
  const full = range[1] - range[0] || 1;
  return (
    <div className="card-chart-zoom-bar" style={{ width }} aria-hidden="true">
      <i style={{ left: ((win[0] - range[0]) / full) * width, width: ((win[1] - win[0]) / full) * width }} />
    </div>
  );
}
