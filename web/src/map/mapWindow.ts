// The map in a window of its own, named "trelvane-map", 760 × 540, titled "Track map": the
// page's style sheets and root attributes copied and kept in step, closed with the page, and
// the map docked again once the window is closed (checked every second). Its settings are kept
// under "trelvane.map-window".
export const MAP_WINDOW_KEY = "trelvane.map-window";
export const MAP_WINDOW_NAME = "trelvane-map";
export const MAP_WINDOW_TITLE = "Track map";

export interface MapWindowSettings {
  top: boolean;
  spaces: boolean;
}

export function readMapWindow(storage: Pick<Storage, "getItem"> | null): MapWindowSettings {
  try {
    const v = JSON.parse(storage?.getItem(MAP_WINDOW_KEY) ?? "null");
    return { top: v?.top === true, spaces: v?.spaces === true };
  } catch {
    return { top: false, spaces: false };
  }
}

export function writeMapWindow(storage: Pick<Storage, "setItem"> | null, s: MapWindowSettings): void {
  try {
    storage?.setItem(MAP_WINDOW_KEY, JSON.stringify({ top: s.top, spaces: s.spaces }));
  } catch {
    // storage may be off; the window still opens
  }
}

// A pop-up's document takes the page's root attributes and copies of its style sheets, again on
// every change of either.
export function copyPageStyle(page: Document, doc: Document): void {
  for (const a of Array.from(page.documentElement.attributes)) doc.documentElement.setAttribute(a.name, a.value);
  for (const old of Array.from(doc.head.querySelectorAll("[data-copied]"))) old.remove();
  for (const n of Array.from(page.head.querySelectorAll('style, link[rel="stylesheet"]'))) {
    const c = n.cloneNode(true) as HTMLElement;
    c.setAttribute("data-copied", "");
    doc.head.appendChild(c);
  }
}

const IPC = "trelvane://localhost/__ipc/";

// A shell command sent from window `w`'s own context; a failure is left unreported (outside the
// shell, or a call the window may not make).
async function callFrom(w: Window, name: string, body: unknown): Promise<void> {
  try {
    const b = (w as unknown as { __TRELVANE__?: { invoke(n: string, b: unknown): Promise<unknown> } }).__TRELVANE__;
    if (b && typeof b.invoke === "function") await b.invoke(name, body);
    else await w.fetch(IPC + encodeURIComponent(name), { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  } catch {
    // nothing to do: the window simply keeps its place
  }
}

export interface WindowEnv {
  open(url: string, name: string, features: string): Window | null;
  every(ms: number, fn: () => void): () => void;
  document: Document;
  onUnload(fn: () => void): () => void;
}

export class MapWindow {
  private win: Window | null = null;
  private stop: (() => void) | null = null;
  private unhook: (() => void) | null = null;
  private observer: MutationObserver | null = null;

  constructor(
    private readonly env: WindowEnv,
    private readonly docked: () => void,
  ) {}

  get open(): Window | null {
    return this.win && !this.win.closed ? this.win : null;
  }

  // The window's body to mount the map into; a second call while it is open returns the same.
  show(): HTMLElement | null {
    const w = this.open;
    if (w) {
      w.focus?.();
      return w.document.getElementById("map-root");
    }
    const win = this.env.open("", MAP_WINDOW_NAME, "popup,width=760,height=540");
    if (!win) return null;
    return this.adopt(win);
  }

  // A window opened elsewhere (a picture-in-picture window) made the map's: its title, the
  // page's style, the body to mount into, and the same watch for its end.
  adopt(win: Window): HTMLElement | null {
    if (this.open && this.open !== win) this.close();
    this.win = win;
    const doc = win.document;
    doc.title = MAP_WINDOW_TITLE;
    this.copyStyle(doc);
    let root = doc.getElementById("map-root");
    if (!root) {
      root = doc.createElement("div");
      root.id = "map-root";
      root.style.cssText = "position:fixed;inset:0";
      doc.body.appendChild(root);
    }
    const page = this.env.document;
    if (typeof MutationObserver !== "undefined") {
      this.observer = new MutationObserver(() => this.copyStyle(doc));
      this.observer.observe(page.documentElement, { attributes: true });
      this.observer.observe(page.head, { childList: true, subtree: true });
    }
    this.stop = this.env.every(1000, () => {
      if (this.win && this.win.closed) this.dock();
    });
    this.unhook = this.env.onUnload(() => this.close());
    return root;
  }

  // The window's place on top and on every desktop, through the desktop shell's window calls
  // made from the map's own window (they act on the window that calls them).
  async apply(s: MapWindowSettings): Promise<void> {
    const w = this.open;
    if (!w) return;
    await Promise.all([
      callFrom(w, "plugin:window|set_always_on_top", { value: s.top }),
      callFrom(w, "plugin:window|set_visible_on_all_workspaces", { value: s.spaces }),
    ]);
  }

  private copyStyle(doc: Document): void {
    copyPageStyle(this.env.document, doc);
  }

  private dock(): void {
    this.release();
    this.docked();
  }

  private release(): void {
    this.stop?.();
    this.unhook?.();
    this.observer?.disconnect();
    this.stop = this.unhook = null;
    this.observer = null;
    this.win = null;
  }

  close(): void {
    const w = this.win;
    this.release();
    try {
      w?.close();
    } catch {
      // already gone
    }
  }
}
