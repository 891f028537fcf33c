// The circuit relief's turn and its overlay texts: one revolution in 64 s seen from 16° above,
// and the heading ruler of ±60° around the current heading.
export const VIEW_ELEVATION_DEG = 16;
export const TURN_MS = 64_000;

export const headingAt = (ms: number, offsetDeg = 0): number => ((((ms / TURN_MS) * 360 + offsetDeg) % 360) + 360) % 360;

export function overlayTexts(riseM: number, scale: number, headingDeg: number): { rise: string; el: string; z: string | null; heading: string } {
  const h = Math.round(((headingDeg % 360) + 360) % 360) % 360;
  return {
    rise: `RISE ${Number.isFinite(riseM) ? Math.round(riseM) : 0} M`,
    el: `EL ${VIEW_ELEVATION_DEG}°`,
    z: scale > 1 ? `Z ×${scale}` : null,
    heading: `${String(h).padStart(3, "0")}°`,
  };
}

// The ruler's ticks: every 5° within 60° of the heading, numbered on multiples of 30°.
export function rulerTicks(headingDeg: number): { offset: number; label: string | null }[] {
  const out: { offset: number; label: string | null }[] = [];
  const first = Math.ceil((headingDeg - 60) / 5) * 5;
  for (let a = first; a <= headingDeg + 60 + 1e-9; a += 5) {
    const norm = ((a % 360) + 360) % 360;
    out.push({ offset: a - headingDeg, label: norm % 30 === 0 ? String(norm).padStart(3, "0") : null });
  }
  return out;
}
