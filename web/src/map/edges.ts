// How the road's edge lines and start line are drawn at the current zoom: the edges grow and
// brighten as the road narrows on screen, and the chequered start line gives way to a plain
// line once its squares would be finer than the pixels.
const WIDE_PX = 8;
const NARROW_PX = 3;
const CHEQUER_M_PER_PX = 0.5;

// Edge line width in pixels and how far its colour moves from the edge colour toward the ink
// colour, for a road `roadPx` pixels wide: 1 px and none at 8 px or more, 1.6 px and 55 % at
// 3 px or less, linear between.
export function edgeStyle(roadPx: number): { width: number; ink: number } {
  const t = Number.isFinite(roadPx) ? Math.min(1, Math.max(0, (WIDE_PX - roadPx) / (WIDE_PX - NARROW_PX))) : 0;
  return { width: 1 + 0.6 * t, ink: 0.55 * t };
}

// Whether the start line is drawn chequered when one pixel covers `metresPerPx` metres.
export const chequered = (metresPerPx: number) => !(metresPerPx > CHEQUER_M_PER_PX);

const REVEAL_MS = 1400;

// How much of the road, its edges and its centre line is drawn `ms` after the view first showed:
// an ease-out quartic over 1400 ms, all of it at once with reduced motion.
export function revealed(ms: number, reducedMotion: boolean): number {
  if (reducedMotion || !(ms < REVEAL_MS)) return 1;
  const t = Math.max(0, ms) / REVEAL_MS;
  return 1 - (1 - t) ** 4;
}
