// How a session's comparison is dressed: each driver's colour and line, the bands hidden and the
// lap map's settings, under "trelvane.dress.v1|" + the session path. Reads tolerate anything.
import { lineStyles } from "../widgets/lines";

export const DRESS_PREFIX = "trelvane.dress.v1|";
export const SAFE_PALETTE = ["#0072b2", "#e69f00", "#56b4e9", "#cc79a7"];
export const INK = "#f5f5f7";
const COLOUR = /^#[0-9a-fA-F]{6}$/;

export type MapMode = "dominance" | "speed" | "gear";
export interface MapDress {
  mode: MapMode;
  car: string | null;
  turns: boolean;
  sectors: boolean;
  notes: boolean;
}
export interface Dress {
  colours: Record<string, string>;
  dash: Record<string, boolean>;
  hidden: string[];
  map: MapDress;
}

export const plainDress = (): Dress => ({ colours: {}, dash: {}, hidden: [], map: { mode: "dominance", car: null, turns: true, sectors: false, notes: true } });

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export function asDress(v: unknown): Dress {
  const o = obj(v);
  const d = plainDress();
  for (const [k, c] of Object.entries(obj(o.colours))) if (typeof c === "string" && COLOUR.test(c)) d.colours[k] = c;
  for (const [k, b] of Object.entries(obj(o.dash))) if (typeof b === "boolean") d.dash[k] = b;
  if (Array.isArray(o.hidden)) d.hidden = o.hidden.filter((b): b is string => typeof b === "string");
  const m = obj(o.map);
  if (m.mode === "dominance" || m.mode === "speed" || m.mode === "gear") d.map.mode = m.mode;
  if (typeof m.car === "string") d.map.car = m.car;
  for (const k of ["turns", "sectors", "notes"] as const) if (typeof m[k] === "boolean") d.map[k] = m[k] as boolean;
  return d;
}

export function readDress(storage: Pick<Storage, "getItem"> | null, path: string): Dress {
  try {
    const text = storage?.getItem(DRESS_PREFIX + path);
    return text ? asDress(JSON.parse(text)) : plainDress();
  } catch {
    return plainDress();
  }
}
export function writeDress(storage: Pick<Storage, "setItem"> | null, path: string, d: Dress): void {
  try {
    storage?.setItem(DRESS_PREFIX + path, JSON.stringify(d));
  } catch {
    // kept for this page only
  }
}

export interface Look {
  colour: string;
  // the line's style (see widgets/lines): 0 solid, else dashed, dotted or dash-dot
  line: number;
  dashed: boolean;
}

// Each driver's colour and line: the dress's choice, else the team colour; a driver whose colour
// is an earlier one's or close to it (teammates; McLaren's orange beside Ferrari's red) takes
// another line style, unless the dress says dashed or not.
export function looks(drivers: readonly { driver: string; colour: string }[], d: Dress): Map<string, Look> {
  const colours = drivers.map((x) => ({ driver: x.driver, colour: d.colours[x.driver] ?? (COLOUR.test(x.colour) ? x.colour.toLowerCase() : "#77777c") }));
  const styles = lineStyles(colours);
  const out = new Map<string, Look>();
  for (const x of colours) {
    const auto = styles.get(x.driver) ?? 0;
    const asked = d.dash[x.driver];
    const line = asked === undefined ? auto : asked ? auto || 1 : 0;
    out.set(x.driver, { colour: x.colour, line, dashed: line > 0 });
  }
  return out;
}

// "Colour-blind safe": the four colours in order (repeating) and every dash off.
export function colourBlind(d: Dress, drivers: readonly string[]): Dress {
  const colours: Record<string, string> = {};
  const dash: Record<string, boolean> = {};
  drivers.forEach((k, i) => {
    colours[k] = SAFE_PALETTE[i % SAFE_PALETTE.length];
    dash[k] = false;
  });
  return { ...d, colours, dash };
}
export const teamColours = (d: Dress): Dress => ({ ...d, colours: {}, dash: {} });
