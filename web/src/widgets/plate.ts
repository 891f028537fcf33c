// Plates ("SC", "VSC", "PIT") as vector text 9 px on a 14 px plate; widths from a table of
// the capitals they use, so the plate needs no measuring.
const FONT_PX = 9;
const EM: Record<string, number> = { S: 0.6, C: 0.64, V: 0.62, P: 0.6, I: 0.26, T: 0.56 };
const DEFAULT_EM = 0.62;
const TRACKING_EM = 0.04;
const KERN_VS_EM = -0.05;
export const PLATE_HEIGHT = 14;

export function plateInk(text: string): number {
  let em = 0;
  for (let i = 0; i < text.length; i++) {
    em += EM[text[i]] ?? DEFAULT_EM;
    if (i > 0) em += TRACKING_EM;
    if (i > 0 && text[i - 1] === "V" && text[i] === "S") em += KERN_VS_EM;
  }
  return em * FONT_PX;
}

export function plateWidth(text: string): number {
  const w = Math.ceil(plateInk(text) + 8);
  return w % 2 === 0 ? w : w + 1;
}
