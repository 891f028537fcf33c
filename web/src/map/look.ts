// A car's look before its livery drawing: the body colour, the wings' paint and the driver's
// helmet colours (lid and crown) from our own table, with the fallbacks for teams and drivers
// the tables do not know.
export const CARBON_DARK = "#2c2c30";
export const CARBON_LIGHT = "#1c1c1e";
export const NO_TEAM_COLOUR = "#8e8e93";
export const LID_OTHER = "#f2f2f2";
export const CROWN_OTHER = "#8e8e93";

// Helmet colours by three-letter code: [lid, crown]. Our own choices, one per driver.
export const HELMETS: Readonly<Record<string, readonly [string, string]>> = {
  VER: ["#1b2a6b", "#e8b21c"], TSU: ["#f4f4f4", "#c8102e"], HAD: ["#0c1f4a", "#f2f2f2"], LAW: ["#111111", "#f07a1a"],
  LEC: ["#f2f2f2", "#d0121b"], HAM: ["#6f2dbd", "#f2d21b"], RUS: ["#1a1a1a", "#00c2b8"], ANT: ["#f2f2f2", "#1e8a3a"],
  NOR: ["#e6ff00", "#1a1a1a"], PIA: ["#0a2a6b", "#f2f2f2"], ALO: ["#16357a", "#f2c500"], STR: ["#f2f2f2", "#0b6b4a"],
  GAS: ["#1c3f94", "#f2f2f2"], COL: ["#79c7ff", "#f2f2f2"], OCO: ["#f2f2f2", "#e0008a"], BEA: ["#1a1a1a", "#d92b2b"],
  ALB: ["#0b4fb3", "#f2f2f2"], SAI: ["#c8102e", "#f2c500"], HUL: ["#f2f2f2", "#1d5c2e"], BOR: ["#0a7b3e", "#f2f2f2"],
  DOO: ["#f2f2f2", "#ff6a13"], BOT: ["#2a6fdb", "#f2f2f2"],
};

export interface Look {
  body: string;
  wings: string;
  lid: string;
  crown: string;
}

const hex = (c: string | null | undefined) => {
  const v = (c ?? "").trim();
  const h = v.startsWith("#") ? v : "#" + v;
  return /^#[0-9a-f]{6}$/i.test(h) ? h.toLowerCase() : null;
};

// The plain look of a car (a team without a livery drawing): the body in the team colour
// (#8e8e93 without one), carbon wings; the helmet from the table, else white with a grey crown.
export function lookOf(teamColour: string | null | undefined, code: string | null | undefined, dark = true): Look {
  const helmet = code && Object.prototype.hasOwnProperty.call(HELMETS, code) ? HELMETS[code] : null;
  return {
    body: hex(teamColour) ?? NO_TEAM_COLOUR,
    wings: dark ? CARBON_DARK : CARBON_LIGHT,
    lid: helmet ? helmet[0] : LID_OTHER,
    crown: helmet ? helmet[1] : CROWN_OTHER,
  };
}
