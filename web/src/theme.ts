// The front end is dark only; colours are read from the theme's named colours on the root.
export const UNSET_COLOUR = "#888";
const THEME_KEY = "trelvane.theme";

export function applyTheme(doc: Document = document): void {
  doc.documentElement.setAttribute("data-theme", "dark");
  try {
    localStorage.removeItem(THEME_KEY);
  } catch {
    // storage may be off; the theme does not depend on it
  }
}

export function themeColour(name: string, el: Element = document.documentElement): string {
  const v = getComputedStyle(el).getPropertyValue(name).trim();
  return v === "" ? UNSET_COLOUR : v;
}
