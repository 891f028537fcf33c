// The desktop shell's bridge as the page sees it. Inside the shell the page is served from the
// application's own scheme; a command is a POST to "trelvane://localhost/__ipc/<name>" with a
// JSON body (or raw bytes), answered with the command's JSON value: a success status for its
// success value, any other status for its failure value (the shell's own failures are JSON
// strings). App events arrive as the window event "trelvane:app-event" with detail
// {event, payload}, dispatched by the shell's injected script into every view.

export const SCHEME = "trelvane:";
export const IPC_BASE = "trelvane://localhost/__ipc/";
export const APP_EVENT = "trelvane:app-event";

export function inShell(): boolean {
  return typeof location !== "undefined" && location.protocol === SCHEME;
}

// A failed command: `value` is the failure as the shell answered it, `message` its text.
export class ShellError extends Error {
  readonly value: unknown;
  constructor(value: unknown) {
    super(typeof value === "string" ? value : JSON.stringify(value) ?? "the shell refused the command");
    this.name = "ShellError";
    this.value = value;
  }
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export async function invoke(name: string, body?: unknown, opts: InvokeOptions = {}): Promise<unknown> {
  const raw = body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body);
  const headers: Record<string, string> = {
    "content-type": raw ? "application/octet-stream" : "application/json",
    ...opts.headers,
  };
  const res = await fetch(IPC_BASE + encodeURIComponent(name), {
    method: "POST",
    headers,
    body: raw ? (body as BodyInit) : JSON.stringify(body ?? {}),
  });
  const text = await res.text();
  let value: unknown = null;
  if (text !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (!res.ok) throw new ShellError(value);
  return value;
}

export function listenAppEvent(event: string, handler: (payload: unknown) => void): () => void {
  const fn = (ev: Event) => {
    const detail = (ev as CustomEvent).detail as { event?: unknown; payload?: unknown } | null;
    if (!detail || detail.event !== event) return;
    handler(detail.payload ?? null);
  };
  window.addEventListener(APP_EVENT, fn);
  return () => window.removeEventListener(APP_EVENT, fn);
}
