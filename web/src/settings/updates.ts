// Update checks inside the desktop shell: a quiet check at start and every 24 hours, a user check
// from the menu or Settings; a found update downloads in the background and waits for a restart.
// Quiet checks never show errors. Outside the shell nothing happens. Kept outside React: Settings
// and the update notice read it through `subscribe` and `get`.
import { inShell, invoke } from "../shell/bridge";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "downloading"; version: string }
  | { kind: "ready"; version: string }
  | { kind: "installing"; version: string }
  | { kind: "latest" }
  | { kind: "error"; message: string; version?: string };

export const CHECK_PERIOD_MS = 86_400_000;
const MESSAGE_MAX = 120;

// The shell's self-updater and its process restart.
export interface UpdaterApi {
  check(): Promise<{ version: string } | null>;
  download(): Promise<void>;
  install(): Promise<void>;
  restart(): Promise<void>;
}

export const UPDATER = {
  check: "plugin:updater|check",
  download: "plugin:updater|download",
  install: "plugin:updater|install",
  restart: "plugin:process|restart",
} as const;

// The shell's updater, or none outside the shell.
export function shellUpdater(): UpdaterApi | null {
  if (!inShell()) return null;
  return {
    check: async () => {
      const v = await invoke(UPDATER.check);
      if (v === null || v === undefined) return null;
      const version = typeof v === "object" && typeof (v as { version?: unknown }).version === "string" ? (v as { version: string }).version : null;
      if (version === null) throw new Error("the updater answered without a version");
      return { version };
    },
    download: async () => void (await invoke(UPDATER.download)),
    install: async () => void (await invoke(UPDATER.install)),
    restart: async () => void (await invoke(UPDATER.restart)),
  };
}

// An error's text as the notice and Settings show it: without a leading "Error: ", at most 120
// characters.
export function errorText(e: unknown): string {
  let text = e instanceof Error ? e.message : typeof e === "string" ? e : (JSON.stringify(e) ?? String(e));
  if (text.startsWith("Error: ")) text = text.slice("Error: ".length);
  return [...text].slice(0, MESSAGE_MAX).join("");
}

export interface Timers {
  setInterval(cb: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const realTimers: Timers = {
  setInterval: (cb, ms) => globalThis.setInterval(cb, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

export class Updates {
  private s: UpdateState = { kind: "idle" };
  private laterVersion: string | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly api: UpdaterApi | null;
  private readonly openSettings: () => void;
  private readonly timers: Timers;

  constructor(api: UpdaterApi | null, openSettings: () => void, timers: Timers = realTimers) {
    this.api = api;
    this.openSettings = openSettings;
    this.timers = timers;
  }

  get = (): UpdateState => this.s;
  // The version put off with "Later" in this run, if any.
  later = (): string | null => this.laterVersion;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private set(s: UpdateState): void {
    this.s = s;
    for (const cb of [...this.listeners]) cb();
  }

  // The schedule: a quiet check now and every 24 hours; returns its stopper.
  start(): () => void {
    if (!this.api) return () => {};
    void this.check(false);
    const h = this.timers.setInterval(() => void this.check(false), CHECK_PERIOD_MS);
    return () => this.timers.clearInterval(h);
  }

  async check(user: boolean): Promise<void> {
    const api = this.api;
    if (!api) return;
    if (user) this.openSettings();
    const k = this.s.kind;
    if (k !== "idle" && k !== "latest" && k !== "error") return;
    this.set({ kind: "checking" });
    let version: string | null = null;
    try {
      const found = await api.check();
      if (!found) {
        this.set(user ? { kind: "latest" } : { kind: "idle" });
        return;
      }
      version = found.version;
      this.set({ kind: "downloading", version });
      await api.download();
      this.set({ kind: "ready", version });
    } catch (e) {
      this.set(user ? { kind: "error", message: errorText(e) } : { kind: "idle" });
    }
  }

  async install(): Promise<void> {
    const api = this.api;
    if (!api || this.s.kind !== "ready") return;
    const version = this.s.version;
    this.set({ kind: "installing", version });
    try {
      await api.install();
      await api.restart();
    } catch (e) {
      this.set({ kind: "error", message: errorText(e), version });
    }
  }

  // Hides the notice for this version until another one comes.
  putOff(version: string): void {
    this.laterVersion = version;
    for (const cb of [...this.listeners]) cb();
  }
}

export type Notice =
  | { kind: "failed"; version: string; message: string }
  | { kind: "ready"; version: string; installing: boolean };

// The update notice at the bottom of the window, or none: only while Settings is closed, never
// while a live recording grows, and not for a version put off with "Later".
export function noticeOf(s: UpdateState, later: string | null, growing: boolean, settingsOpen: boolean): Notice | null {
  if (settingsOpen || growing) return null;
  if (s.kind === "error") return s.version !== undefined && s.version !== later ? { kind: "failed", version: s.version, message: s.message } : null;
  if (s.kind !== "ready" && s.kind !== "installing") return null;
  if (s.version === later) return null;
  return { kind: "ready", version: s.version, installing: s.kind === "installing" };
}

// What About shows for the update state.
export interface AboutUpdate {
  restart: { version: string; label: string; disabled: boolean } | null;
  check: { label: string; disabled: boolean } | null;
  note: string | null;
}

export function aboutOf(s: UpdateState): AboutUpdate {
  if (s.kind === "ready" || s.kind === "installing")
    return {
      restart: { version: s.version, label: s.kind === "installing" ? "Restarting" : "Restart to update to " + s.version, disabled: s.kind === "installing" },
      check: null,
      note: null,
    };
  const busy = s.kind === "checking" || s.kind === "downloading";
  const label = s.kind === "checking" ? "Checking" : s.kind === "downloading" ? "Downloading the update" : "Check for updates";
  let note: string | null = null;
  if (s.kind === "latest") note = "Up to date";
  else if (s.kind === "error") note = (s.version !== undefined ? "Couldn't install " + s.version : "Couldn't check") + ": " + s.message;
  return { restart: null, check: { label, disabled: busy }, note };
}
