// The window calls the shell grants to the main and map windows: pin above others, focus, show
// on every desktop, drag from the page, toggle maximise, and the read-only queries. Loaded on
// first use (the pop-out map).
import { inShell, invoke } from "./bridge";

export const WINDOW = {
  setAlwaysOnTop: "window.set_always_on_top",
  setFocus: "window.set_focus",
  setVisibleOnAllWorkspaces: "window.set_visible_on_all_workspaces",
  startDragging: "window.start_dragging",
  toggleMaximize: "window.toggle_maximize",
  query: "window.query",
} as const;

async function call(name: string, body?: unknown): Promise<unknown> {
  if (!inShell()) return null;
  return invoke(name, body);
}

export const setAlwaysOnTop = (on: boolean) => call(WINDOW.setAlwaysOnTop, { on });
export const setFocus = () => call(WINDOW.setFocus);
export const setVisibleOnAllWorkspaces = (on: boolean) => call(WINDOW.setVisibleOnAllWorkspaces, { on });
export const startDragging = () => call(WINDOW.startDragging);
export const toggleMaximize = () => call(WINDOW.toggleMaximize);
// A read-only query by name ("isMaximized", "scaleFactor", "innerSize", ...).
export const query = (what: string) => call(WINDOW.query, { what });
