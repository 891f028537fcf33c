// The desktop shell's bridge as the page sees it. The shell injects `window.__TRELVANE__` into
// its own pages: `invoke(name, body, headers)` POSTs to "trelvane://localhost/__ipc/<name>" (a
// JSON body, or raw bytes) and resolves with the command's success value or rejects with its
// failure value (the shell's own failures are JSON strings); `listen(event, handler)`
// registers for an app event, the handler getting {event, payload}, and resolves with a stopper.
// Built-in commands are named "plugin:<area>|<command>".

export const SCHEME = "trelvane:";
export const IPC_BASE = "trelvane://localhost/__ipc/";

interface Bridge {
  invoke(name: string, body?: unknown, headers?: Record<string, string>): Promise<unknown>;
  listen?(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<() => Promise<void>>;
}

function bridge(): Bridge | null {
  const w = typeof window !== "undefined" ? (window as unknown as { __TRELVANE__?: Bridge }) : null;
  return w?.__TRELVANE__ && typeof w.__TRELVANE__.invoke === "function" ? w.__TRELVANE__ : null;
}

export function inShell(): boolean {
  return bridge() !== null || (typeof location !== "undefined" && location.protocol === SCHEME);
}

// A failed command: `value` is the failure as the shell answered it, `message` its text.
export class ShellError extends Error {
  readonly value: unknown;
  constructor(value: unknown) {
    super(typeof value === "string" ? value : (JSON.stringify(value) ?? "the shell refused the command"));
    this.name = "ShellError";
    this.value = value;
  }
}

// The same request as the injected bridge makes, for a page of the scheme without it.
async function post(name: string, body: unknown, headers: Record<string, string>): Promise<unknown> {
  const raw = body instanceof Blob || body instanceof ArrayBuffer || ArrayBuffer.isView(body);
  const res = await fetch(IPC_BASE + encodeURIComponent(name), {
    method: "POST",
    headers: { ...headers, "Content-Type": raw ? "application/octet-stream" : "application/json" },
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
  if (!res.ok) throw value;
  return value;
}

export async function invoke(name: string, body?: unknown, headers: Record<string, string> = {}): Promise<unknown> {
  const b = bridge();
  try {
    return b ? await b.invoke(name, body ?? {}, headers) : await post(name, body, headers);
  } catch (e) {
    throw e instanceof Error ? e : new ShellError(e);
  }
}

// Listens to an app event; the stopper may be called at once, before the shell has answered.
export function listenAppEvent(event: string, handler: (payload: unknown) => void): () => void {
  const b = bridge();
  if (!b?.listen) return () => {};
  let stopped = false;
  const stopper = b
    .listen(event, (e) => {
      if (!stopped) handler(e?.payload ?? null);
    })
    .catch(() => null);
  return () => {
    if (stopped) return;
    stopped = true;
    void stopper.then((stop) => stop?.().catch(() => {}));
  };
}
