// The window calls the shell grants to the main and map windows: pin above others, focus, show
// on every desktop, drag from the page, toggle maximise, and the read-only queries. Loaded on
// first use (the pop-out map).
import { inShell, invoke } from "./bridge";

const W = "plugin:window|";
export const WINDOW = {
  setAlwaysOnTop: W + "set_always_on_top",
  setFocus: W + "set_focus",
  setVisibleOnAllWorkspaces: W + "set_visible_on_all_workspaces",
  startDragging: W + "start_dragging",
  toggleMaximize: W + "toggle_maximize",
} as const;

async function call(name: string, body?: unknown): Promise<unknown> {
  if (!inShell()) return null;
  return invoke(name, body);
}

export const setAlwaysOnTop = (on: boolean) => call(WINDOW.setAlwaysOnTop, { value: on });
export const setFocus = () => call(WINDOW.setFocus);
export const setVisibleOnAllWorkspaces = (on: boolean) => call(WINDOW.setVisibleOnAllWorkspaces, { value: on });
export const startDragging = () => call(WINDOW.startDragging);
export const toggleMaximize = () => call(WINDOW.toggleMaximize);
// A read-only query by its command name ("is_maximized", "scale_factor", "inner_size", ...).
export const query = (what: string) => call(W + what);
