// Fetching a recap and waiting for it: one `recap` call, then the "recap" events for the path.
// "ready" asks again; any other state replaces what is shown unless a ready recap is already
// there. Engine answers are outside input: anything that is not a recap or a state is a failure.
import { isObj, str, type Obj } from "./doc";

export interface RecapClient {
  call(method: string, params?: object): Promise<unknown>;
  on(event: string, cb: (params: any) => void): () => void;
}

export type Shown =
  | { kind: "loading" }
  | { kind: "ready"; doc: Obj }
  | { kind: "waiting" }
  | { kind: "queued" }
  | { kind: "working" }
  | { kind: "failed"; message: string };

export const isReady = (v: unknown): v is Obj => isObj(v) && "v" in v;

export function readAnswer(v: unknown): Shown {
  if (isReady(v)) return { kind: "ready", doc: v };
  if (isObj(v)) return stateShown(v.state, str(v.error));
  return { kind: "failed", message: "the service's recap answer is not a recap" };
}

function stateShown(state: unknown, error: string | null = null): Shown {
  if (state === "waiting") return { kind: "waiting" };
  if (state === "queued") return { kind: "queued" };
  if (state === "failed" || state === "error") return { kind: "failed", message: error ?? "the recap failed" };
  return { kind: "working" };
}

export const samePath = (a: unknown, b: string) => typeof a === "string" && a.replace(/^\/+|\/+$/g, "").normalize("NFC") === b.replace(/^\/+|\/+$/g, "").normalize("NFC");

export class RecapSource {
  private shown: Shown = { kind: "loading" };
  private readonly listeners = new Set<() => void>();
  private stop: (() => void) | null = null;
  private asked = 0;
  private disposed = false;

  constructor(
    private readonly client: RecapClient,
    readonly path: string,
  ) {}

  start(): void {
    this.stop = this.client.on("recap", (p) => this.event(p));
    void this.client.call("subscribe", { events: ["recap"] }).catch(() => null);
    void this.ask();
  }

  dispose(): void {
    this.disposed = true;
    this.stop?.();
    this.listeners.clear();
  }

  get = (): Shown => this.shown;
  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  // Also the failure state's "Try again".
  ask = async (): Promise<void> => {
    const id = ++this.asked;
    let next: Shown;
    try {
      next = readAnswer(await this.client.call("recap", { path: this.path }));
    } catch (e) {
      next = { kind: "failed", message: e instanceof Error ? e.message : String(e) };
    }
    // an older answer never replaces a newer one
    if (this.disposed || id !== this.asked) return;
    if (next.kind !== "ready" && this.shown.kind === "ready") return;
    this.set(next);
  };

  private event(p: unknown): void {
    if (!isObj(p) || !samePath(p.path, this.path)) return;
    if (p.state === "ready") {
      void this.ask();
      return;
    }
    if (this.shown.kind === "ready") return;
    this.set(stateShown(p.state, str(p.error)));
  }

  private set(s: Shown): void {
    this.shown = s;
    for (const cb of [...this.listeners]) cb();
  }
}

// The status line of a recap that is not ready (none while the first answer loads).
export function statusText(s: Shown): string | null {
  switch (s.kind) {
    case "waiting":
      return "F1 hasn't finished writing this session's archive: the recap comes once it has";
    case "failed":
      return "Couldn't make this recap";
    case "queued":
      return "Waiting to work out the recap";
    case "working":
      return "Working out the recap";
    default:
      return null;
  }
}
