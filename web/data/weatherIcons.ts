// Weather icons of our own, one per name of the conditions card: a 128 × 128 box, strokes and
// fills in the current colour, animated declaratively (SMIL), so a page needs no script to run
// them. Each has ids referenced through url( ), which a drawing makes unique per instance.
const svg = (id: string, defs: string, body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128" fill="none" stroke="currentColor" stroke-width="4" stroke-linecap="round" stroke-linejoin="round">` +
  `<defs><clipPath id="${id}-clip"><rect x="0" y="0" width="128" height="128"/></clipPath>${defs}</defs>` +
  `<g clip-path="url(#${id}-clip)">${body}</g></svg>`;

const spin = (cx: number, cy: number, s: number) =>
  `<animateTransform attributeName="transform" type="rotate" from="0 ${cx} ${cy}" to="360 ${cx} ${cy}" dur="${s}s" repeatCount="indefinite"/>`;
const sway = (dx: number, s: number) =>
  `<animateTransform attributeName="transform" type="translate" values="0 0; ${dx} 0; 0 0" dur="${s}s" repeatCount="indefinite"/>`;
const fall = (dy: number, s: number, begin: number) =>
  `<animateTransform attributeName="transform" type="translate" values="0 -${dy}; 0 ${dy}" dur="${s}s" begin="${begin}s" repeatCount="indefinite"/>` +
  `<animate attributeName="opacity" values="0;1;0" dur="${s}s" begin="${begin}s" repeatCount="indefinite"/>`;

function sun(cx: number, cy: number, r: number): string {
  const rays = Array.from({ length: 8 }, (_, i) => {
    const a = (i * Math.PI) / 4;
    const p = (k: number) => `${(cx + Math.cos(a) * r * k).toFixed(1)} ${(cy + Math.sin(a) * r * k).toFixed(1)}`;
    return `M${p(1.45)} L${p(1.9)}`;
  }).join(" ");
  return `<g><circle cx="${cx}" cy="${cy}" r="${r}" fill="currentColor" fill-opacity="0.25"/><path d="${rays}">${spin(cx, cy, 24)}</path></g>`;
}
function moon(cx: number, cy: number, r: number): string {
  return `<path d="M${cx + r * 0.3} ${cy - r} A${r} ${r} 0 1 0 ${cx + r} ${cy + r * 0.35} A${r * 0.8} ${r * 0.8} 0 0 1 ${cx + r * 0.3} ${cy - r} Z" fill="currentColor" fill-opacity="0.25">${sway(0, 6)}<animateTransform attributeName="transform" type="rotate" values="-8 ${cx} ${cy}; 8 ${cx} ${cy}; -8 ${cx} ${cy}" dur="6s" repeatCount="indefinite"/></path>`;
}
const CLOUD = "M40 92 H92 A18 18 0 0 0 90 56 A26 26 0 0 0 42 52 A20 20 0 0 0 40 92 Z";
const cloud = (opacity = 0.2) => `<path d="${CLOUD}" fill="currentColor" fill-opacity="${opacity}">${sway(4, 7)}</path>`;
function drops(n: number, long: number, s: number): string {
  return Array.from({ length: n }, (_, i) => {
    const x = 50 + i * (36 / Math.max(1, n - 1));
    return `<path d="M${x.toFixed(1)} 100 L${(x - 3).toFixed(1)} ${100 + long}">${fall(4, s, i * 0.25)}</path>`;
  }).join("");
}
function flakes(n: number): string {
  return Array.from({ length: n }, (_, i) => `<circle cx="${52 + i * 12}" cy="106" r="3" fill="currentColor">${fall(5, 2.4, i * 0.4)}</circle>`).join("");
}
const fog = `<path d="M30 100 H98 M38 112 H90">${sway(6, 4)}</path>`;
const bolt = `<path d="M66 92 L56 110 H70 L60 126" stroke-width="5"><animate attributeName="opacity" values="1;0;1;1" dur="2s" repeatCount="indefinite"/></path>`;

const BODIES: Record<string, string> = {
  "clear-day": sun(64, 64, 22),
  "clear-night": moon(60, 64, 30),
  drizzle: cloud() + drops(2, 8, 1.6),
  "extreme-rain": cloud(0.45) + drops(5, 16, 0.8),
  "fog-day": `<g transform="translate(-12 -18)">${sun(52, 52, 14)}</g>` + cloud() + fog,
  "fog-night": `<g transform="translate(-12 -18)">${moon(52, 52, 18)}</g>` + cloud() + fog,
  "mostly-clear-day": sun(58, 58, 20) + `<path d="M70 104 H104 A10 10 0 0 0 100 84 A16 16 0 0 0 72 86 A9 9 0 0 0 70 104 Z" fill="currentColor" fill-opacity="0.2">${sway(3, 7)}</path>`,
  "mostly-clear-night": moon(54, 56, 26) + `<path d="M70 104 H104 A10 10 0 0 0 100 84 A16 16 0 0 0 72 86 A9 9 0 0 0 70 104 Z" fill="currentColor" fill-opacity="0.2">${sway(3, 7)}</path>`,
  "overcast-day": `<g transform="translate(-14 -20)">${sun(50, 50, 14)}</g><path d="M30 80 H70 A14 14 0 0 0 68 52 A20 20 0 0 0 32 50 A15 15 0 0 0 30 80 Z" fill="currentColor" fill-opacity="0.35"/>` + cloud(0.3),
  "overcast-night": `<g transform="translate(-14 -20)">${moon(50, 50, 18)}</g><path d="M30 80 H70 A14 14 0 0 0 68 52 A20 20 0 0 0 32 50 A15 15 0 0 0 30 80 Z" fill="currentColor" fill-opacity="0.35"/>` + cloud(0.3),
  "partly-cloudy-day": `<g transform="translate(-14 -18)">${sun(52, 52, 18)}</g>` + cloud(),
  "partly-cloudy-night": `<g transform="translate(-14 -18)">${moon(52, 52, 22)}</g>` + cloud(),
  rain: cloud(0.3) + drops(3, 12, 1.1),
  sleet: cloud(0.3) + drops(2, 10, 1.2) + flakes(2),
  snow: cloud(0.25) + flakes(4),
  "thunderstorms-rain": cloud(0.45) + drops(3, 12, 1) + bolt,
};

export const WEATHER_ICON_NAMES = Object.keys(BODIES);
const PREFIX = "./media/meteocons/";

// Keyed by the path the conditions card names them by.
export const weatherIcons: Record<string, string> = Object.fromEntries(
  Object.entries(BODIES).map(([name, body]) => {
    const id = name.replace(/[^a-z]/g, "");
    return [PREFIX + name + ".svg", svg(id, `<linearGradient id="${id}-shade" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="currentColor" stop-opacity="0.6"/><stop offset="1" stop-color="currentColor" stop-opacity="0"/></linearGradient>`, `<rect x="0" y="124" width="128" height="4" fill="url(#${id}-shade)" stroke="none"/>` + body)];
  }),
);
