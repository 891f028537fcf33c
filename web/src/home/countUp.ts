// The weather numbers' count up to a new value: 520 ms and 4 ms more per unit of change (at
// most 400 ms more), eased out (cubic); with reduced motion the value shows at once.
import { useEffect, useRef, useState } from "react";

export const countDuration = (change: number): number => 520 + Math.min(400, 4 * Math.abs(change));
export const easeOutCubic = (t: number): number => 1 - (1 - Math.max(0, Math.min(1, t))) ** 3;

// The value shown `elapsed` ms into the count from `from` to `to`.
export function countedValue(from: number, to: number, elapsed: number): number {
  const d = countDuration(to - from);
  return elapsed >= d ? to : from + (to - from) * easeOutCubic(elapsed / d);
}

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

// A number that counts from its last shown value (from 0 the first time) to `value`.
export function useCountUp(value: number | null): number | null {
  const [shown, setShown] = useState<number | null>(() => (value === null || reducedMotion() || typeof requestAnimationFrame !== "function" ? value : 0));
  const last = useRef<number>(shown ?? 0);
  useEffect(() => {
    if (value === null || reducedMotion() || typeof requestAnimationFrame !== "function") {
      setShown(value);
      if (value !== null) last.current = value;
      return;
    }
    const from = last.current;
    let raf = 0;
    const t0 = performance.now();
    const step = (t: number) => {
      const v = countedValue(from, value, t - t0);
      last.current = v;
      setShown(v);
      if (v !== value) raf = requestAnimationFrame(step);
    };
    raf = requestAnimationFrame(step);
    return () => cancelAnimationFrame(raf);
  }, [value]);
  return shown;
}
