// Plain marks of our own, one per team key, not the teams' logos: simple shapes in a 96 × 96
// box, drawn in the current colour so a badge can tint them.
const mark = (body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96" fill="currentColor">${body}</svg>`;

export const teamLogos: Record<string, string> = {
  alpine: mark(`<path d="M48 10 L86 82 H10 Z M48 34 L30 70 H66 Z" fill-rule="evenodd"/>`),
  aston_martin: mark(`<path d="M6 44 H90 L80 54 H16 Z M30 58 H66 L60 66 H36 Z"/>`),
  audi: mark(`<path d="M48 8 A40 40 0 1 0 48.1 8 Z M48 22 A26 26 0 1 1 47.9 22 Z" fill-rule="evenodd"/><rect x="42" y="30" width="12" height="36"/>`),
  cadillac: mark(`<path d="M48 6 L86 24 V58 L48 90 L10 58 V24 Z M48 22 L70 32 V54 L48 72 L26 54 V32 Z" fill-rule="evenodd"/>`),
  ferrari: mark(`<path d="M20 8 H76 V60 L48 90 L20 60 Z"/><path d="M40 24 H56 V64 H40 Z" fill="none" stroke="currentColor"/>`),
  haas: mark(`<rect x="12" y="12" width="20" height="72"/><rect x="64" y="12" width="20" height="72"/><rect x="32" y="40" width="32" height="16"/>`),
  mclaren: mark(`<path d="M8 70 C30 20 70 14 90 26 C66 24 40 36 24 72 Z"/>`),
  mercedes: mark(`<path d="M48 6 A42 42 0 1 0 48.1 6 Z M48 14 L54 50 L78 68 L48 56 L18 68 L42 50 Z" fill-rule="evenodd"/>`),
  rb: mark(`<path d="M10 30 H86 V42 H10 Z M10 54 H86 V66 H10 Z"/><circle cx="48" cy="48" r="8"/>`),
  red_bull: mark(`<circle cx="48" cy="40" r="18"/><path d="M8 80 L30 56 L48 70 L66 56 L88 80 Z"/>`),
  williams: mark(`<path d="M6 18 H22 L34 66 L48 30 L62 66 L74 18 H90 L70 82 H56 L48 60 L40 82 H26 Z"/>`),
};
