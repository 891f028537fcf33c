// The followed car's speedometer with pedals: smoothed per animation frame from the store's car
// data, written straight into its elements (text only when it changes).
import { useEffect, useRef } from "react";
import type { LiveSessionStore } from "../live/store";
import { LIGHTS, Speedo, lightColour } from "./speedo";

// The gear drum's cells, top to bottom; "–" while the gear is unknown.
const DRUM = ["N", "1", "2", "3", "4", "5", "6", "7", "8", "–"];

export function Speedometer({ store, car, tla }: { store: LiveSessionStore; car: string; tla: string }) {
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const sp = new Speedo();
    const q = (s: string) => el.querySelector(s) as HTMLElement;
    const kmh = q(".map-speedo-kmh"), rpm = q(".map-speedo-rpm"), gear = q(".map-speedo-gear");
    const drum = q(".map-speedo-drum");
    const thr = q(".map-speedo-throttle b"), brk = q(".map-speedo-brake b");
    const lights = Array.from(el.querySelectorAll(".map-speedo-lights i")) as HTMLElement[];
    const set = (e: HTMLElement, t: string) => {
      if (e.textContent !== t) e.textContent = t;
    };
    let raf = 0;
    const tick = () => {
      const v = sp.frame(store.drive(car, store.timeNow), performance.now());
      set(kmh, v.kmh);
      set(rpm, v.rpm);
      if (gear.dataset.gear !== v.gear) {
        gear.dataset.gear = v.gear;
        drum.style.transform = `translateY(${-Math.max(0, DRUM.indexOf(v.gear))}em)`;
      }
      el.dataset.stale = String(v.stale);
      el.dataset.limiter = String(v.limiter);
      thr.style.transform = `scaleX(${v.throttle})`;
      brk.style.transform = `scaleX(${v.brake ? 1 : 0})`;
      lights.forEach((l, i) => {
        const on = i < v.lit ? lightColour(i) : "";
        if (l.dataset.on !== on) l.dataset.on = on;
      });
      raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(raf);
  }, [store, car]);
  return (
    <div className="map-speedo" ref={root} role="group" aria-label={tla + "'s gear, speed, revs, throttle and brake"}>
      <div className="map-speedo-lights">
        {Array.from({ length: LIGHTS }, (_, i) => (
          <i key={i} />
        ))}
      </div>
      <div className="map-speedo-row">
        <span>
          <span className="map-speedo-kmh">–</span> km/h
        </span>
        <span className="map-speedo-gear" data-gear="–">
          <span className="map-speedo-drum" style={{ transform: "translateY(-9em)" }}>
            {DRUM.map((g) => (
              <i key={g}>{g}</i>
            ))}
          </span>
        </span>
      </div>
      <div className="map-speedo-rpm">–</div>
      <div className="map-speedo-bar map-speedo-throttle">
        <b />
      </div>
      <div className="map-speedo-bar map-speedo-brake">
        <b />
      </div>
    </div>
  );
}
