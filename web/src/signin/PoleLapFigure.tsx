// The pole lap beside the sign-in text: the circuit's line, the car running the lap at its own
// pace with a glowing trail, and a caption with the driver, the lap time and the speed. With
// reduced motion the car waits at the start.
import { useEffect, useMemo, useRef, useState } from "react";
import { POLE_LAP, type PoleLap } from "../../data/poleLap";
import { caption, figureLabel, lapClock, pointAt, pointTimes, speedText, trail } from "./poleLap";

const VIEW = 1000;
const PAD = 40;

function fitted(lap: PoleLap): [number, number][] {
  const xs = lap.points.map((p) => p[0]);
  const ys = lap.points.map((p) => p[1]);
  const minX = Math.min(...xs);
  const minY = Math.min(...ys);
  const span = Math.max(Math.max(...xs) - minX, Math.max(...ys) - minY, 1);
  const k = (VIEW - 2 * PAD) / span;
  // y grows upward in the feed, downward in SVG
  return lap.points.map((p) => [PAD + (p[0] - minX) * k, VIEW - PAD - (p[1] - minY) * k]);
}

function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function PoleLapFigure({ lap = POLE_LAP }: { lap?: PoleLap }) {
  const pts = useMemo(() => fitted(lap), [lap]);
  const times = useMemo(() => pointTimes(lap.points, lap.lapTime), [lap]);
  const [at, setAt] = useState(0);
  const started = useRef<number | null>(null);

  useEffect(() => {
    if (reducedMotion() || pts.length === 0) return;
    let frame = 0;
    const step = (now: number) => {
      started.current ??= now;
      setAt(pointAt(times, lap.lapTime, (now - started.current) / 1000));
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [pts, times, lap.lapTime]);

  const line = pts.map((p) => p[0].toFixed(1) + "," + p[1].toFixed(1)).join(" ");
  const tail = trail(pts.length, at).map((i) => pts[i]);
  const car = pts[at];
  return (
    <figure className="app-polelap" role="img" aria-label={figureLabel(lap)} data-point={at}>
      <svg viewBox={`0 0 ${VIEW} ${VIEW}`} aria-hidden="true">
        <polyline className="app-polelap-track" points={line} />
        <polyline className="app-polelap-trail" points={tail.map((p) => p[0].toFixed(1) + "," + p[1].toFixed(1)).join(" ")} />
        {car && <circle className="app-polelap-car" cx={car[0]} cy={car[1]} r={11} />}
      </svg>
      <figcaption>
        <span className="polelap-who">{caption(lap)}</span>
        <span className="polelap-time ui-num">{lapClock(lap.lapTime)}</span>
        <span className="polelap-speed ui-num">{speedText(lap.points[at]?.[3] ?? null)}</span>
      </figcaption>
    </figure>
  );
}
