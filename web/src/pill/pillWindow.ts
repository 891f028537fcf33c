// The pill in a window of its own inside the desktop shell: the shell is told the next pop-up is
// the pill, the page opens "about:blank#pill" named "trelvane-pill" and draws into it, reports
// the pill's hit area and size, and closes it through the shell.
import { copyPageStyle } from "../map/mapWindow";

export const PILL_WINDOW_NAME = "trelvane-pill";
export const PILL_WINDOW_TITLE = "Trelvane pill";
export const PILL_WINDOW_URL = "about:blank#pill";
export const PILL_WINDOW_WIDTH = 688;
export const FRAME_PX = 28;
export const ATTEMPTS = 4;
export const RETRY_MS = 250;
export const RECT_MS = 150;

export interface PillWindowEnv {
  invoke(name: string, body?: unknown): Promise<unknown>;
  open(url: string, name: string, features: string): Window | null;
  sleep(ms: number): Promise<void>;
  document: Document;
}
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The union of the visible parts' boxes, rounded; null when nothing shows.
export function unionRect(boxes: readonly { left: number; top: number; right: number; bottom: number; width: number; height: number }[]): Rect | null {
  let l = Infinity, t = Infinity, r = -Infinity, b = -Infinity;
  for (const x of boxes) {
    if (!(x.width > 0 && x.height > 0)) continue;
    l = Math.min(l, x.left);
    t = Math.min(t, x.top);
    r = Math.max(r, x.right);
    b = Math.max(b, x.bottom);
  }
  if (!Number.isFinite(l)) return null;
  const x = Math.round(l);
  const y = Math.round(t);
  return { x, y, w: Math.round(r) - x, h: Math.round(b) - y };
}

export class PillWindow {
  private win: Window | null = null;
  private observer: MutationObserver | null = null;
  private lastRect: string | null = null;
  private lastSize: string | null = null;
  // bumped by each show and close: attempts of an older one stop
  private turn = 0;

  constructor(private readonly env: PillWindowEnv) {}

  get open(): Window | null {
    return this.win && !this.win.closed ? this.win : null;
  }

  // The window's body to draw into, or null when no window opened (the page docks the strip) or
  // a later show or close took over before one did.
  async show(sizePx: number): Promise<HTMLElement | null> {
    if (this.open) return this.open.document.body;
    const turn = ++this.turn;
    for (let n = 1; n <= ATTEMPTS; n++) {
      if (n > 1) await this.env.sleep(RETRY_MS * (n - 1));
      if (turn !== this.turn) return null;
      try {
        await this.env.invoke("pill_next");
      } catch {
        // the shell also knows the pill by its address
      }
      if (turn !== this.turn) return null;
      let w: Window | null = null;
      try {
        w = this.env.open(PILL_WINDOW_URL, PILL_WINDOW_NAME, `popup,width=${PILL_WINDOW_WIDTH},height=${sizePx + FRAME_PX}`);
      } catch {
        w = null;
      }
      if (w) {
        this.win = w;
        this.lastRect = null;
        this.lastSize = null;
        return this.prepare(w.document);
      }
    }
    return null;
  }

  private prepare(doc: Document): HTMLElement {
    const page = this.env.document;
    doc.title = PILL_WINDOW_TITLE;
    let base = doc.head.querySelector("base");
    if (!base) {
      base = doc.createElement("base");
      doc.head.appendChild(base);
    }
    base.setAttribute("href", page.baseURI);
    const sync = () => {
      copyPageStyle(page, doc);
      doc.documentElement.classList.add("pill-window-root");
    };
    sync();
    doc.body.classList.add("pill-window-body");
    if (typeof MutationObserver !== "undefined") {
      this.observer = new MutationObserver(sync);
      this.observer.observe(page.documentElement, { attributes: true });
      this.observer.observe(page.head, { childList: true, subtree: true });
    }
    return doc.body;
  }

  // The hit area when its rounded box changed; a failed report is sent again next time.
  async rect(r: Rect | null): Promise<void> {
    if (!r || !this.open) return;
    const k = `${r.x},${r.y},${r.w},${r.h}`;
    if (k === this.lastRect) return;
    this.lastRect = k;
    try {
      await this.env.invoke("pill_rect", r);
    } catch {
      this.lastRect = null;
    }
  }

  async size(length: number, sizePx: number): Promise<void> {
    if (!this.open) return;
    const body = { w: length + FRAME_PX, h: sizePx + FRAME_PX };
    const k = body.w + "x" + body.h;
    if (k === this.lastSize) return;
    this.lastSize = k;
    try {
      await this.env.invoke("pill_size", body);
    } catch {
      this.lastSize = null;
    }
  }

  async close(): Promise<void> {
    this.turn++;
    const w = this.win;
    this.observer?.disconnect();
    this.observer = null;
    this.win = null;
    if (!w) return;
    try {
      await this.env.invoke("pill_close");
    } catch {
      try {
        w.close();
      } catch {
        // already gone
      }
    }
  }
}
