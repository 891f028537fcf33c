// The front end's one way to the engine: JSON-RPC 2.0 over a single WebSocket. No time limits,
// no queue of unsent requests, no reconnection: a closed socket fails what is pending, and the
// owner makes a new client.
import { ClockSkew, type ClockSample } from "./clock";
import { applyPatch, asPatch } from "./patch";
import { invoke, inShell } from "../shell/bridge";

export class ServiceError extends Error {
  readonly code: number;
  constructor(code: number, message: string) {
    super(message);
    this.name = "ServiceError";
    this.code = code;
  }
}

export const CLOSED_TEXT = "the service closed the connection";
const OPEN = 1;
const ACK_DELAY_MS = 50;
const DISPLAY_OPEN_MS = 6000;

// The part of a WebSocket the client uses; the browser's and Node's `ws` both fit.
export interface SocketLike {
  readonly readyState: number;
  send(text: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

// What the client takes from its surroundings; tests and Node callers replace any of it.
export interface ClientEnv {
  WebSocket: new (url: string) => SocketLike;
  now: () => number;
  inShell: () => boolean;
  invoke: (name: string, body?: unknown) => Promise<unknown>;
  fetch: (url: string) => Promise<{ ok: boolean; status: number; text(): Promise<string> }>;
  location: { protocol: string; host: string };
}

function defaults(): ClientEnv {
  return {
    WebSocket: globalThis.WebSocket as unknown as ClientEnv["WebSocket"],
    now: () => Date.now(),
    inShell,
    invoke,
    fetch: (url) => globalThis.fetch(url, { cache: "no-store" }),
    location: globalThis.location,
  };
}

export interface ReadyRecord {
  event: string;
  url: string;
  token: string;
  protocol: number;
  schema_version: string;
  pid: number;
}

type Listener = (params: any) => void;
interface Pending {
  resolve: (v: any) => void;
  reject: (e: Error) => void;
}

function report(e: unknown): void {
  // A listener's fault must not stop the others or the socket's handler.
  if (typeof globalThis.reportError === "function") globalThis.reportError(e);
  else console.error(e);
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function errorOf(e: unknown): ServiceError {
  const err = isObject(e) ? e : {};
  const code = typeof err.code === "number" && Number.isInteger(err.code) ? err.code : Number.NaN;
  const message = typeof err.message === "string" ? err.message : "the service answered an error without a message";
  return new ServiceError(code, message);
}

export class ServiceClient {
  id = 0;
  readonly pending = new Map<number, Pending>();
  readonly listeners = new Map<string, Set<Listener>>();
  readonly closers = new Set<() => void>();
  readonly acks: boolean;
  got = 0;
  ackAt: ReturnType<typeof setTimeout> | 0 = 0;
  timingBase: unknown = null;
  heardAt: number;
  private readonly clock = new ClockSkew();
  private closed = false;
  private readonly socket: SocketLike;
  private readonly now: () => number;

  constructor(socket: SocketLike, opts: { acks?: boolean; now?: () => number } = {}) {
    this.socket = socket;
    this.acks = opts.acks ?? false;
    this.now = opts.now ?? (() => Date.now());
    this.heardAt = this.now();
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onclose = () => this.closedBySocket();
    socket.onerror = null;
  }

  // The desktop window's client: the ready record from the shell, or from the development
  // server's "/__service" outside it.
  static async connect(env: Partial<ClientEnv> = {}): Promise<ServiceClient> {
    const e = { ...defaults(), ...env };
    const record = e.inShell() ? await e.invoke("service_ready") : await fromDevServer(e);
    if (!isObject(record) || typeof record.url !== "string" || typeof record.token !== "string")
      throw new Error("the service's ready record has no url or token");
    const url = record.url;
    const socket = await opened(e, url + "/?token=" + encodeURIComponent(record.token), 0, "can't reach " + url);
    return new ServiceClient(socket, { now: e.now });
  }

  // A display device's client: the gateway's socket on the page's own host, then the first
  // request (pairing, link or sign-in), whose result is `me`.
  static async display(method: string, params: object, env: Partial<ClientEnv> = {}): Promise<{ svc: ServiceClient; me: any }> {
    const e = { ...defaults(), ...env };
    const host = e.location.host;
    const scheme = e.location.protocol === "https:" ? "wss://" : "ws://";
    const socket = await opened(e, scheme + host + "/display/ws", DISPLAY_OPEN_MS, "can't reach " + host);
    const svc = new ServiceClient(socket, { acks: true, now: e.now });
    try {
      const me = await svc.call(method, params);
      return { svc, me };
    } catch (err) {
      svc.close();
      throw err;
    }
  }

  call(method: string, params?: object): Promise<any> {
    return new Promise((resolve, reject) => {
      if (this.closed) {
        // A closed socket drops what is sent; the call would never settle.
        reject(new Error(CLOSED_TEXT));
        return;
      }
      const id = ++this.id;
      let text: string;
      try {
        text = JSON.stringify({ jsonrpc: "2.0", id, method, params: params ?? {} });
      } catch (err) {
        reject(err as Error);
        return;
      }
      this.pending.set(id, { resolve, reject });
      try {
        this.socket.send(text);
      } catch (err) {
        this.pending.delete(id);
        reject(err as Error);
      }
    });
  }

  on(event: string, cb: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return () => {
      const s = this.listeners.get(event);
      if (!s) return;
      s.delete(cb);
      if (s.size === 0) this.listeners.delete(event);
    };
  }

  onClose(cb: () => void): () => void {
    this.closers.add(cb);
    return () => this.closers.delete(cb);
  }

  close(): void {
    try {
      this.socket.close();
    } catch {
      // already closing
    }
  }

  clockSample(send: number, receive: number, engine: unknown): void {
    this.clock.add(send, receive, engine);
  }

  get samples(): readonly ClockSample[] {
    return this.clock.samples;
  }

  get skew(): number | null {
    return this.clock.skew;
  }

  serviceNow(): number | null {
    return this.clock.skew === null ? null : this.now() + this.clock.skew;
  }

  private receive(data: unknown): void {
    this.heardAt = this.now();
    if (typeof data !== "string") return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!isObject(msg)) return;
    if ("id" in msg) {
      const id = msg.id;
      const p = typeof id === "number" ? this.pending.get(id) : undefined;
      if (!p) return;
      this.pending.delete(id as number);
      if ("error" in msg) p.reject(errorOf(msg.error));
      else p.resolve(msg.result);
      return;
    }
    if (typeof msg.method !== "string") return;
    if (this.acks) this.count();
    const method = msg.method;
    const params = msg.params;
    if (method === "timing.patch") {
      if (this.timingBase === null) return;
      const patch = asPatch(params);
      const next = patch && applyPatch(this.timingBase, patch);
      if (!next || !isObject(next.value)) return;
      this.timingBase = next.value;
      this.emit("timing", next.value);
      return;
    }
    if (params === undefined || params === null || typeof params !== "object") return;
    if (method === "timing") {
      if (!isObject(params)) return;
      this.timingBase = params;
    }
    this.emit(method, params);
  }

  private count(): void {
    this.got += 1;
    if (this.ackAt) return;
    this.ackAt = setTimeout(() => {
      this.ackAt = 0;
      if (this.socket.readyState !== OPEN) return;
      try {
        this.socket.send(JSON.stringify({ jsonrpc: "2.0", method: "display.ack", params: { n: this.got } }));
      } catch (err) {
        report(err);
      }
    }, ACK_DELAY_MS);
  }

  private emit(method: string, params: unknown): void {
    const set = this.listeners.get(method);
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb(params);
      } catch (err) {
        report(err);
      }
    }
  }

  private closedBySocket(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.ackAt) clearTimeout(this.ackAt);
    this.ackAt = 0;
    const pending = [...this.pending.values()];
    this.pending.clear();
    for (const p of pending) p.reject(new Error(CLOSED_TEXT));
    for (const cb of [...this.closers]) {
      try {
        cb();
      } catch (err) {
        report(err);
      }
    }
  }
}

async function fromDevServer(e: ClientEnv): Promise<unknown> {
  let res: Awaited<ReturnType<ClientEnv["fetch"]>>;
  try {
    res = await e.fetch("/__service");
  } catch {
    throw new Error("can't reach /__service");
  }
  let body: unknown = null;
  try {
    body = JSON.parse(await res.text());
  } catch {
    body = null;
  }
  if (isObject(body) && "error" in body) throw new Error(String(body.error));
  if (!res.ok || !isObject(body)) throw new Error("no service (" + res.status + ")");
  return body;
}

// A socket once it is open; an error (or the time limit, when given) before that fails with
// `failure`.
function opened(e: ClientEnv, url: string, limitMs: number, failure: string): Promise<SocketLike> {
  return new Promise((resolve, reject) => {
    let socket: SocketLike;
    try {
      socket = new e.WebSocket(url);
    } catch {
      reject(new Error(failure));
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    const done = (ok: boolean) => {
      if (timer !== undefined) clearTimeout(timer);
      socket.onopen = socket.onerror = socket.onclose = null;
      if (ok) resolve(socket);
      else reject(new Error(failure));
    };
    if (limitMs > 0)
      timer = setTimeout(() => {
        try {
          socket.close();
        } catch {
          // closing a socket that never opened
        }
        done(false);
      }, limitMs);
    socket.onopen = () => done(true);
    socket.onerror = () => done(false);
    socket.onclose = () => done(false);
  });
}
