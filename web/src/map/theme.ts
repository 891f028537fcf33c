// The map's colours: what the scene paints with, read from the page's theme.
import { hexRgb } from "./roadColour";

export interface MapColours {
  road: string;
  edge: string;
  ink: string;
  bg: string;
  yellow: string;
  critical: string;
  green: string;
  purple: string;
  text: string;
  // the three sectors' colours and the straight-mode zones' chevrons
  sectors?: [string, string, string];
  zone?: string;
  // tyre compound colours by theme name ("--soft", …)
  tyres?: Record<string, string>;
}

// Whether a theme's background is dark (its carbon and shadows differ).
export function isDark(bg: string): boolean {
  const [r, g, b] = hexRgb(bg);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 0.5;
}

// The map's colours from the page's theme.
export function themeColours(el: Element = document.documentElement): MapColours {
  const cs = getComputedStyle(el);
  const v = (name: string, fallback: string) => cs.getPropertyValue(name).trim() || fallback;
  return {
    road: v("--map-road", "#232325"),
    edge: v("--map-edge", "#98989d"),
    ink: v("--map-ink", "#ffffff"),
    bg: v("--bg", "#000000"),
    yellow: v("--y", "#f0c030"),
    critical: v("--crit", "#e5484d"),
    green: v("--g", "#1e9e55"),
    purple: v("--p", "#a259ff"),
    text: v("--t1", "#f5f5f7"),
    sectors: [v("--sector-1", "#e8456b"), v("--sector-2", "#f0c030"), v("--sector-3", "#4a8fe7")],
    zone: v("--good", "#30d158"),
    tyres: Object.fromEntries(["--soft", "--medium", "--hard", "--inter", "--wet"].map((k, i) => [k, v(k, ["#e5402c", "#f0c030", "#f5f5f7", "#2fb36b", "#3d6ee8"][i])])),
  };
}
