// The desktop-shell wrappers every screen uses, with their plain-browser fall-backs.
import { inShell, invoke, listenAppEvent } from "./bridge";

// Names of the shell's built-in commands that the page calls through the bridge.
export const BUILTIN = {
  version: "plugin:app|version",
  openUrl: "plugin:opener|open_url",
  revealItem: "plugin:opener|reveal_item_in_dir",
} as const;

export async function focusApp(): Promise<void> {
  if (!inShell()) {
    window.focus();
    return;
  }
  try {
    await invoke("focus");
  } catch {
    // The window comes back or it doesn't; nothing to tell the user.
  }
}

export async function openExternal(url: string): Promise<void> {
  if (inShell()) {
    await invoke(BUILTIN.openUrl, { url });
    return;
  }
  const w = window.open(url, "_blank", "noopener,noreferrer");
  if (w) w.opener = null;
}

export async function revealFile(path: string): Promise<void> {
  if (!inShell()) return;
  await invoke(BUILTIN.revealItem, { path });
}

export async function appVersion(): Promise<string> {
  if (!inShell()) return "dev";
  const v = await invoke(BUILTIN.version);
  return typeof v === "string" ? v : String(v);
}

export function onAppEvent(event: string, handler: (payload: unknown) => void): () => void {
  if (!inShell()) return () => {};
  return listenAppEvent(event, handler);
}

// The shell's window interface, split off by the build and fetched on first use only.
export function loadWindowApi(): Promise<typeof import("./window")> {
  return import("./window");
}
