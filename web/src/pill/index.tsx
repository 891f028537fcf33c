// The pill: the moments feed, its content model, and its forms (the docked strip, the desktop
// window and the board card).
export { PillCard, PillStrip, usePill, type PillStripProps } from "./Pill";
export { PillHost } from "./PillHost";
export { pillContent, type Fact, type Piece, type PillContentValue } from "./content";
export { MomentsFeed, DisplayQueue } from "./moments";
export { pillSettings, usePillSettings } from "./settings";
