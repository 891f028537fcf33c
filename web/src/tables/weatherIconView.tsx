// One weather icon. A page shows many, so each drawing gives the SVG's ids an instance part,
// and the url( ) references follow; the SVG text itself is built in, never the engine's.
import { useId, useLayoutEffect, useRef } from "react";
import { weatherIcon } from "./lookups";

export function uniqueIds(svg: string, instance: string): string {
  const part = instance.replace(/[^A-Za-z0-9]/g, "");
  return svg
    .replace(/\bid="([^"]+)"/g, (_, id) => `id="${id}-${part}"`)
    .replace(/url\(\s*#([^)\s]+)\s*\)/g, (_, id) => `url(#${id}-${part})`);
}

// The SVG document's animation controls; still frames sit at 0.6 s.
export interface Animated {
  pauseAnimations(): void;
  unpauseAnimations(): void;
  setCurrentTime(s: number): void;
}

export function settleAnimation(svg: Animated | null, live: boolean, reduced: boolean): void {
  if (!svg) return;
  if (live && !reduced) {
    svg.unpauseAnimations();
  } else {
    svg.pauseAnimations();
    svg.setCurrentTime(0.6);
  }
}

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export interface WeatherIconProps {
  code: number;
  day?: boolean;
  size: number;
  live?: boolean;
  label?: string;
  // The weather code's icon name, from the conditions card.
  nameOf: (code: number, day: boolean) => string;
}

export function WeatherIconView({ code, day = true, size, live = true, label, nameOf }: WeatherIconProps) {
  const id = useId();
  const ref = useRef<HTMLSpanElement>(null);
  const svg = weatherIcon(nameOf(code, day));
  const html = svg === "" ? "" : uniqueIds(svg, id);
  useLayoutEffect(() => {
    settleAnimation(ref.current?.querySelector("svg") as unknown as Animated | null, live, prefersReducedMotion());
  });
  const a11y = label ? { role: "img", "aria-label": label } : { "aria-hidden": true };
  return (
    <span ref={ref} className="h-meteo" style={{ display: "inline-block", width: size, height: size }} {...a11y}
      dangerouslySetInnerHTML={{ __html: html }} />
  );
}
