// A driver's lap picker: a button with the compound, the lap time and the lap number; its
// pop-over plots the driver's timed laps, rings the fastest and the chosen one, offers the quick
// picks, and moves through the laps with the keys.
import { useEffect, useRef, useState } from "react";
import { compoundColour, compoundName } from "../widgets/compounds";
import { signed } from "../widgets/numbers";
import { lapText } from "../live/profile";

export interface PickerLap {
  lap: number;
  lap_time: number | null;
  compound: string | null;
  part: number | null;
  clean: boolean;
}

export interface LapPickerProps {
  code: string;
  laps: readonly PickerLap[];
  lap: number;
  parts: readonly string[];
  onPick(lap: number): void;
}

// The y range of the plot: from 0.15 s or 8 % of the spread below the best to 104 % of the best.
export function plotRange(times: readonly number[]): [number, number] {
  const best = Math.min(...times);
  const worst = Math.max(...times);
  const top = best * 1.04;
  const below = Math.max(0.15, 0.08 * (Math.min(worst, top) - best));
  return [best - below, top];
}

// The lap the keys move to from `at` through the timed laps.
export function stepLap(laps: readonly number[], at: number, key: string): number {
  const i = Math.max(0, laps.indexOf(at));
  const to = (k: number) => laps[Math.max(0, Math.min(laps.length - 1, k))];
  switch (key) {
    case "ArrowLeft":
    case "ArrowDown":
      return to(i - 1);
    case "ArrowRight":
    case "ArrowUp":
      return to(i + 1);
    case "PageDown":
      return to(i - 5);
    case "PageUp":
      return to(i + 5);
    case "Home":
      return to(0);
    case "End":
      return to(laps.length - 1);
    default:
      return at;
  }
}

export function LapPicker(p: LapPickerProps) {
  const [open, setOpen] = useState(false);
  const timed = p.laps.filter((l) => typeof l.lap_time === "number");
  const chosen = p.laps.find((l) => l.lap === p.lap);
  const [at, setAt] = useState(p.lap);
  // the plot's lap window, zoomed with the wheel down to 4 laps
  const [view, setView] = useState<[number, number] | null>(null);
  const pop = useRef<HTMLDivElement>(null);
  useEffect(() => setAt(p.lap), [p.lap, open]);
  useEffect(() => {
    if (open) pop.current?.focus();
  }, [open]);
  const clean = timed.filter((l) => l.clean);
  const fastest = clean.reduce<PickerLap | null>((a, b) => (a === null || b.lap_time! < a.lap_time! ? b : a), null);
  const latest = clean.reduce<PickerLap | null>((a, b) => (a === null || b.lap > a.lap ? b : a), null);
  const quick: { label: string; lap: number }[] = [];
  if (p.parts.length > 0) {
    p.parts.forEach((name, i) => {
      const inPart = clean.filter((l) => l.part === i + 1);
      const best = inPart.reduce<PickerLap | null>((a, b) => (a === null || b.lap_time! < a.lap_time! ? b : a), null);
      if (best) quick.push({ label: "Best in " + name, lap: best.lap });
    });
  }
  if (quick.length === 0 && fastest) quick.push({ label: "Fastest", lap: fastest.lap });
  if (latest) quick.push({ label: "Latest", lap: latest.lap });
  const pick = (lap: number) => {
    p.onPick(lap);
    setOpen(false);
  };
  const W = 280;
  const H = 120;
  const times = clean.map((l) => l.lap_time!);
  const [y0, y1] = times.length > 0 ? plotRange(times) : [0, 1];
  const numbers = timed.map((l) => l.lap);
  const first = numbers[0] ?? 0;
  const last = numbers[numbers.length - 1] ?? 1;
  const span = view ?? [first, Math.max(last, first + 4)];
  const lx = (lap: number) => 10 + ((lap - span[0]) / Math.max(4, span[1] - span[0])) * (W - 20);
  // the first lap of each qualifying part, marked and named
  const partStarts = p.parts.map((name, i) => ({ name, lap: timed.find((l) => l.part === i + 1)?.lap ?? null })).filter((x) => x.lap !== null) as { name: string; lap: number }[];
  const ly = (t: number) => (t > y1 ? 6 : 10 + ((y1 - t) / (y1 - y0 || 1)) * (H - 20));
  const atLap = p.laps.find((l) => l.lap === at);
  const readout = atLap
    ? ["L" + atLap.lap, lapText(atLap.lap_time), fastest && atLap.lap_time !== null ? (atLap.lap === fastest.lap ? "fastest" : signed(atLap.lap_time - fastest.lap_time!) + " to fastest") : "", compoundName(atLap.compound)].filter(Boolean).join(" · ")
    : "";
  return (
    <span className="telemetry-lap-picker">
      <button type="button" className="telemetry-lap-picker-button" aria-haspopup="dialog" aria-expanded={open} onClick={() => setOpen(!open)} title={"Pick " + p.code + "'s lap"}>
        <i className="telemetry-lap-picker-dot" style={{ background: compoundColour(chosen?.compound) ?? "var(--t3)" }} />
        <span className="time">{lapText(chosen?.lap_time ?? null)}</span>
        <span className="telemetry-lapno">{"L" + p.lap}</span>
      </button>
      {open && (
        <div
          ref={pop}
          className="telemetry-lap-picker-pop"
          role="dialog"
          aria-label={p.code + "'s laps"}
          tabIndex={0}
          onKeyDown={(e) => {
            if (e.key === "Enter") return pick(at);
            if (e.key === "Escape") return setOpen(false);
            const next = stepLap(numbers, at, e.key);
            if (next !== at || ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End"].includes(e.key)) {
              e.preventDefault();
              setAt(next);
            }
          }}
        >
          <svg
            width={W}
            height={H}
            className="telemetry-lap-plot"
            onWheel={(e) => {
              const [a, b] = span;
              const mid = a + ((e.nativeEvent.offsetX - 10) / (W - 20)) * (b - a);
              const next = Math.max(4, Math.min(last - first || 4, (b - a) * (e.deltaY > 0 ? 1.25 : 0.8)));
              const u = (mid - a) / (b - a || 1);
              const a2 = Math.max(first, Math.min(Math.max(first, last - next), mid - u * next));
              setView(next >= last - first ? null : [a2, a2 + next]);
            }}
          >
            {partStarts.map((ps) => (
              <g key={ps.name} className="telemetry-part-mark">
                <line x1={lx(ps.lap) - 4} x2={lx(ps.lap) - 4} y1={0} y2={H} />
                <text x={lx(ps.lap) - 2} y={H - 2}>{ps.name}</text>
              </g>
            ))}
            {timed.filter((l) => l.lap >= span[0] && l.lap <= span[1]).map((l) => (
              <g key={l.lap} data-lap={l.lap} onClick={() => pick(l.lap)} className={l.clean ? "clean" : "telemetry-unclean"}>
                {l.lap_time! > y1 ? <line x1={lx(l.lap)} x2={lx(l.lap)} y1={2} y2={8} /> : <circle cx={lx(l.lap)} cy={ly(l.lap_time!)} r={3} />}
                {fastest?.lap === l.lap && <circle className="telemetry-ring-fastest" cx={lx(l.lap)} cy={ly(l.lap_time!)} r={6} />}
                {p.lap === l.lap && <circle className="telemetry-ring-chosen" cx={lx(l.lap)} cy={ly(l.lap_time!)} r={8} />}
                {at === l.lap && <circle className="telemetry-ring-at" cx={lx(l.lap)} cy={ly(Math.min(l.lap_time!, y1))} r={10} />}
              </g>
            ))}
          </svg>
          <div className="telemetry-lap-picker-readout">{readout}</div>
          <div className="telemetry-lap-picker-quick">
            {quick.map((q) => (
              <button key={q.label} type="button" onClick={() => pick(q.lap)}>{q.label}</button>
            ))}
          </div>
        </div>
      )}
    </span>
  );
}
