// Team liveries as vector drawings (our own shapes) and the palette row every car is painted
// from: material regions, finishes, the fixed colours and the driver's helmet.
import { CARBON_DARK, CARBON_LIGHT, CROWN_OTHER, HELMETS, LID_OTHER, NO_TEAM_COLOUR } from "./look";

// Material regions, in this order; a vertex of the assembled car carries one.
export const REGIONS = [
  "carbon", "rubber", "rim", "band", "wheel", "lid", "lidTop", "visor", "light", "inlet", "mirror", "halo",
  "fwEnd", "fwFlap", "rwEnd", "rwFlap", "body", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8",
] as const;
export type Region = (typeof REGIONS)[number];
export const REGION: Readonly<Record<Region, number>> = Object.fromEntries(REGIONS.map((r, k) => [r, k])) as never;

export type Finish = "gloss" | "satin" | "matte" | "metal";
// roughness, metalness, clear coat
export const FINISHES: Readonly<Record<Finish, readonly [number, number, number]>> = {
  gloss: [0.38, 0.03, 1],
  satin: [0.5, 0.03, 0.3],
  matte: [0.72, 0, 0],
  metal: [0.3, 0.55, 1],
};

export type Part = "wheel" | "mirror" | "halo" | "fwEnd" | "fwFlap" | "rwEnd" | "rwFlap";

export interface Livery {
  colours: (string | [string, Finish])[];
  finish: Finish;
  // [colour number, path]: side paths in (z, height), z −2.5…3 m, height 0…1.15 m; top paths in
  // (z, |x|), |x| 0…0.92 m
  side: [number, string][];
  top: [number, string][];
  parts?: Partial<Record<Part, number>>;
}

const ALL_SIDE = "M-2.5 0 H3 V1.15 H-2.5 Z";
const ALL_TOP = "M-2.5 0 H3 V0.92 H-2.5 Z";

// Teams in atlas order; the plain layer comes after them.
export const LIVERIES: readonly (readonly [string, Livery])[] = [
  ["McLaren", {
    colours: ["#ff8000", "#26272e", "#0f9fb4", "#f2f2f2", "#141416"], finish: "satin",
    side: [[1, ALL_SIDE], [2, "M-2.5 0 H3 V0.34 Q1.2 0.3 0.2 0.46 L-1.4 0.5 Q-2 0.52 -2.5 0.6 Z"], [3, "M0.3 0.46 L1.4 0.34 L1.5 0.38 L0.4 0.5 Z"], [4, "M-1.2 0.55 H-0.4 V0.62 H-1.2 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0.5 H3 V0.92 H-2.5 Z"], [3, "M-1.6 0 H2.8 V0.05 H-1.6 Z"]],
    parts: { fwEnd: 1, rwEnd: 1, rwFlap: 1, mirror: 1 },
  }],
  ["Ferrari", {
    colours: ["#dc0000", "#f2f2f2", "#141416", "#ffd400"], finish: "gloss",
    side: [[1, ALL_SIDE], [3, "M-2.5 0 H3 V0.22 Q0 0.3 -2.5 0.36 Z"], [2, "M0.2 0.62 L1.6 0.5 L1.6 0.54 L0.2 0.66 Z"], [4, "M-0.9 0.5 H-0.6 V0.62 H-0.9 Z"]],
    top: [[1, ALL_TOP], [2, "M0.3 0 H2.4 V0.04 H0.3 Z"], [3, "M-2.5 0.55 H3 V0.92 H-2.5 Z"]],
    parts: { rwFlap: 1, fwFlap: 1, mirror: 1, halo: 1 },
  }],
  ["Mercedes", {
    colours: [["#c0c4c8", "metal"], "#0b0b0d", "#00d2be", "#f2f2f2"], finish: "satin",
    side: [[1, ALL_SIDE], [2, "M-2.5 0 H3 V0.38 C1.5 0.36 0.5 0.7 -2.5 0.8 Z"], [3, "M-2.5 0.8 C0.5 0.7 1.5 0.36 3 0.38 V0.42 C1.5 0.4 0.5 0.75 -2.5 0.85 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0.3 C0 0.25 1.5 0.4 3 0.5 V0.92 H-2.5 Z"], [3, "M-2.5 0 H2.8 V0.03 H-2.5 Z"]],
    parts: { rwEnd: 2, fwEnd: 2, mirror: 2 },
  }],
  ["Red Bull Racing", {
    colours: ["#1b2a57", "#e8002d", "#ffc906", "#f2f2f2"], finish: "matte",
    side: [[1, ALL_SIDE], [2, "M-0.6 0.42 Q0 0.62 0.6 0.42 Q0 0.3 -0.6 0.42 Z"], [3, "M1.6 0.28 H2.6 V0.36 H1.6 Z"], [2, "M-2.5 0.9 H-1.6 V1 H-2.5 Z"]],
    top: [[1, ALL_TOP], [3, "M-0.4 0 Q0.2 0.3 0.6 0 Z"], [2, "M1.8 0 H2.8 V0.06 H1.8 Z"]],
    parts: { rwEnd: 1, mirror: 1 },
  }],
  ["Racing Bulls", {
    colours: ["#f2f2f2", "#1b3ccf", "#e8002d", "#141416"], finish: "gloss",
    side: [[1, ALL_SIDE], [2, "M-2.5 0 H3 V0.3 L1 0.3 Q-0.5 0.34 -2.5 0.5 Z"], [3, "M-0.8 0.48 L0.4 0.4 L0.4 0.44 L-0.8 0.52 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0.45 H3 V0.92 H-2.5 Z"]],
    parts: { rwEnd: 2, fwEnd: 2 },
  }],
  ["Alpine", {
    colours: ["#0a67c9", "#ff87bc", "#141416", "#f2f2f2"], finish: "gloss",
    side: [[1, ALL_SIDE], [2, "M-2.5 0.55 L0 0.4 L2 0.25 L3 0.25 V0.32 L2 0.32 L0 0.48 L-2.5 0.65 Z"], [3, "M-2.5 0 H3 V0.2 H-2.5 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0.2 L3 0.05 V0.12 L-2.5 0.3 Z"]],
    parts: { rwEnd: 2, fwEnd: 2 },
  }],
  ["Haas F1 Team", {
    colours: ["#f2f2f2", "#141416", "#e10600", "#8e8e93"], finish: "satin",
    side: [[1, ALL_SIDE], [2, "M-2.5 0 H3 V0.28 L0.5 0.32 L-2.5 0.55 Z"], [3, "M-1.5 0.55 L0.3 0.36 L0.6 0.36 L-1.2 0.58 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0.5 H3 V0.92 H-2.5 Z"], [3, "M0 0 H2.5 V0.04 H0 Z"]],
    parts: { rwEnd: 3, fwEnd: 3 },
  }],
  ["Audi", {
    colours: ["#9b9ea3", "#141416", "#b10f2e", "#f2f2f2"], finish: "matte",
    side: [[1, ALL_SIDE], [2, "M-2.5 0 H3 V0.36 L-2.5 0.36 Z"], [3, "M-2.5 0.36 H3 V0.42 L-2.5 0.42 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0.55 H3 V0.92 H-2.5 Z"], [3, "M-2.5 0.5 H3 V0.55 H-2.5 Z"]],
    parts: { rwEnd: 3, mirror: 3 },
  }],
  ["Williams", {
    colours: ["#041e42", "#00a3e0", "#f2f2f2", "#e4002b"], finish: "gloss",
    side: [[1, ALL_SIDE], [2, "M-2.5 0.2 Q0 0.6 3 0.3 V0.38 Q0 0.7 -2.5 0.3 Z"], [3, "M0.6 0.5 H1.4 V0.56 H0.6 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0 H3 V0.08 H-2.5 Z"]],
    parts: { rwEnd: 2, fwEnd: 2, mirror: 2 },
  }],
  ["Aston Martin", {
    colours: ["#00594f", "#cedc00", "#141416", "#f2f2f2"], finish: "gloss",
    side: [[1, ALL_SIDE], [3, "M-2.5 0 H3 V0.24 H-2.5 Z"], [2, "M-2.5 0.24 H3 V0.28 H-2.5 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0 H3 V0.03 H-2.5 Z"]],
    parts: { rwFlap: 2, fwFlap: 2 },
  }],
  ["Cadillac", {
    colours: ["#141416", "#f2f2f2", "#c9a227", "#3a3a3e"], finish: "satin",
    side: [[1, ALL_SIDE], [2, "M-2.5 0.62 L3 0.34 V0.38 L-2.5 0.68 Z"], [3, "M-1 0.7 L0 0.6 V0.64 L-1 0.74 Z"]],
    top: [[1, ALL_TOP], [2, "M-2.5 0 H3 V0.05 H-2.5 Z"], [4, "M-2.5 0.6 H3 V0.92 H-2.5 Z"]],
    parts: { rwEnd: 2, fwEnd: 2, mirror: 2 },
  }],
];
// the plain layer: colour 1 everywhere
export const PLAIN_LAYER = LIVERIES.length;
export const PLAIN: Livery = { colours: [NO_TEAM_COLOUR], finish: "gloss", side: [[1, ALL_SIDE]], top: [[1, ALL_TOP]] };

export interface CarLook {
  layer: number;
  livery: Livery;
  lid: string;
  crown: string;
}

const hex6 = (c: string | null | undefined): string | null => {
  const v = (c ?? "").trim();
  const h = v.startsWith("#") ? v : "#" + v;
  return /^#[0-9a-f]{6}$/i.test(h) ? h.toLowerCase() : null;
};

// The look of a car: its team's livery (or the plain layer painted in the team colour, #8e8e93
// without one) and the driver's helmet colours (white with a grey crown when unknown).
export function liveryFor(team: string | null | undefined, code: string | null | undefined, teamColour: string | null | undefined): CarLook {
  const k = LIVERIES.findIndex(([name]) => name === team);
  const helmet = code && Object.prototype.hasOwnProperty.call(HELMETS, code) ? HELMETS[code] : null;
  const livery = k >= 0 ? LIVERIES[k][1] : { ...PLAIN, colours: [hex6(teamColour) ?? NO_TEAM_COLOUR] };
  return { layer: k >= 0 ? k : PLAIN_LAYER, livery, lid: helmet ? helmet[0] : LID_OTHER, crown: helmet ? helmet[1] : CROWN_OTHER };
}

export const TEXELS_PER_CAR = REGIONS.length * 2;

const rgb = (h: string): [number, number, number] => {
  const v = hex6(h) ?? "#888888";
  return [1, 3, 5].map((k) => parseInt(v.slice(k, k + 2), 16) / 255) as [number, number, number];
};
// the palette is read as linear light
const lin = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);

// One car's palette row (two RGBA texels per region): (red, green, blue, roughness) and
// (metalness, clear coat, livery layer for the body region, 1 when carbon). Colours faded
// `fade` of the way toward `page`.
export function paletteRow(look: CarLook, tyre: string, dark: boolean, fade = 0, page = "#000000", out: Float32Array<ArrayBufferLike> = new Float32Array(TEXELS_PER_CAR * 4)): Float32Array<ArrayBufferLike> {
  const pg = rgb(page).map(lin);
  const put = (r: Region, colour: string, rough: number, metal: number, coat: number, carbon = 0, layer = 0) => {
    const o = REGION[r] * 8;
    const c = rgb(colour).map(lin);
    for (let k = 0; k < 3; k++) out[o + k] = c[k] + (pg[k] - c[k]) * fade;
    out[o + 3] = rough;
    out[o + 4] = metal;
    out[o + 5] = coat;
    out[o + 6] = layer;
    out[o + 7] = carbon;
  };
  const carbonColour = dark ? CARBON_DARK : CARBON_LIGHT;
  const carbon = (r: Region) => put(r, carbonColour, 0.42, 0.2, 0.6, 1);
  const lv = look.livery;
  const colour = (n: number): [string, Finish] => {
    const e = lv.colours[n - 1] ?? lv.colours[0];
    return typeof e === "string" ? [e, lv.finish] : e;
  };
  const paint = (r: Region, n: number, layer = 0) => {
    const [c, f] = colour(n);
    const [ro, me, cc] = FINISHES[f];
    put(r, c, ro, me, cc, 0, layer);
  };
  carbon("carbon");
  put("rubber", "#161617", 0.9, 0, 0);
  put("rim", "#3a3a3e", 0.3, 0.9, 0);
  put("band", tyre, 0.6, 0, 0);
  put("visor", "#141418", 0.08, 0.7, 0);
  put("light", "#ff2a2a", 0.4, 0, 0);
  put("inlet", "#070708", 0.85, 0, 0);
  const [gr, gm, gc] = FINISHES.gloss;
  put("lid", look.lid, gr, gm, gc);
  put("lidTop", look.crown, gr, gm, gc);
  paint("body", 1, look.layer);
  for (let n = 1; n <= 8; n++) paint(`s${n}` as Region, n);
  for (const p of ["wheel", "mirror", "halo", "fwEnd", "fwFlap", "rwEnd", "rwFlap"] as const) {
    const n = lv.parts?.[p];
    if (n) paint(p, n);
    else carbon(p);
  }
  return out;
}
