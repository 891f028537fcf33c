// The Displays dialog's state outside React: the gateway's status as the engine reports it (read
// on opening, followed through "displays", read again every 3 s), a pairing code asked for
// whenever the gateway listens without one, the remote-access state, the chosen screen and one
// alert line for the last failed call. Clock and timers are injected.
import type { Client } from "../app/root";
import type { StorageLike } from "../widgets/favourite";
import { UNKNOWN_SCREEN } from "./pages";

export const REREAD_MS = 3000;
export const WHERE_KEY = "dx-where";

export interface Device {
  id: string;
  name: string;
  online: boolean;
  seen_ms: number | null;
  screen: { w: number; h: number };
  sized: boolean;
  shows: "mirror" | "own";
  own: { name: string; board: unknown; opts: unknown } | null;
  per: number;
}

export interface Status {
  listening: boolean;
  page: boolean;
  lan: boolean;
  address: string | null;
  local: string | null;
  anywhere: string | null;
  pairing: { code: string; left_s: number } | null;
  desk: { board: unknown; tower: boolean } | null;
  devices: Device[];
}

export interface Remote {
  available: boolean;
  ready: boolean;
  address: string | null;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function readDevice(v: unknown): Device | null {
  if (!isObj(v) || typeof v.id !== "string" || typeof v.name !== "string") return null;
  const sc = isObj(v.screen) ? v.screen : null;
  const w = num(sc?.w);
  const h = num(sc?.h);
  const sized = w !== null && h !== null && w > 0 && h > 0;
  const own = isObj(v.own) && isObj(v.own.board) ? { name: typeof v.own.name === "string" ? v.own.name : "", board: v.own.board, opts: v.own.opts ?? {} } : null;
  const per = num(v.per);
  return {
    id: v.id,
    name: v.name,
    online: v.online === true,
    seen_ms: num(v.seen_ms),
    screen: sized ? { w: w as number, h: h as number } : { ...UNKNOWN_SCREEN },
    sized,
    shows: v.shows === "own" ? "own" : "mirror",
    own,
    per: per !== null && Number.isInteger(per) && per >= 0 && per <= 4 ? per : 0,
  };
}

// The status as the dialog uses it; null when the answer is not an object.
export function readStatus(v: unknown): Status | null {
  if (!isObj(v)) return null;
  const p = isObj(v.pairing) ? v.pairing : null;
  const code = text(p?.code);
  const deskRaw = isObj(v.desk) ? v.desk : isObj(v.desktop) ? v.desktop : null;
  return {
    listening: v.listening === true,
    page: v.page === true,
    lan: v.lan !== false,
    address: text(v.address),
    local: text(v.local),
    anywhere: text(v.anywhere),
    pairing: code ? { code, left_s: num(p?.left_s) ?? 0 } : null,
    desk: deskRaw ? { board: deskRaw.board ?? null, tower: deskRaw.tower === true } : null,
    devices: Array.isArray(v.devices) ? (v.devices.map(readDevice).filter(Boolean) as Device[]) : [],
  };
}

export function readRemote(v: unknown): Remote {
  if (!isObj(v)) return { available: false, ready: false, address: null };
  const st = isObj(v.status) ? v.status : v;
  const host = text(st.host);
  return {
    available: st.available === true,
    ready: st.state === "ready",
    address: text(st.address) ?? (st.state === "ready" && host ? "https://" + host + "/display" : null),
  };
}

export type Where = "wifi" | "anywhere";

// Where pairing goes and the address the link starts with (null: none yet).
export function pairingPlace(st: Status, remote: Remote, where: Where): { remote: boolean; choice: boolean; address: string | null } {
  const choice = remote.available && st.lan;
  const isRemote = remote.available && (where === "anywhere" || !st.lan);
  if (isRemote) return { remote: true, choice, address: remote.ready ? (st.anywhere ?? remote.address) : null };
  return { remote: false, choice, address: st.address ?? st.local };
}

export const pairLink = (address: string, code: string) => address + "#pair=" + code;

export function readWhere(storage: StorageLike | null): Where {
  try {
    return storage?.getItem(WHERE_KEY) === "wifi" ? "wifi" : "anywhere";
  } catch {
    return "anywhere";
  }
}

export interface DialogState {
  status: Status | null;
  // when `status` was read, for the countdown
  readAt: number;
  remote: Remote;
  where: Where;
  alert: string | null;
  selected: string | null;
  busy: boolean;
}

export interface DialogEnv {
  now: () => number;
  every: (ms: number, fn: () => void) => () => void;
  storage: StorageLike | null;
}

const defaultEnv = (): DialogEnv => ({
  now: () => Date.now(),
  every: (ms, fn) => {
    const t = setInterval(fn, ms);
    return () => clearInterval(t);
  },
  storage: null,
});

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class DisplaysModel {
  private s: DialogState;
  private readonly listeners = new Set<() => void>();
  private readonly offs: (() => void)[] = [];
  private readonly env: DialogEnv;
  private pairing = false;
  private known: Set<string> | null = null;
  private closed = false;

  constructor(
    private readonly client: Pick<Client, "call" | "on">,
    env: Partial<DialogEnv> = {},
  ) {
    this.env = { ...defaultEnv(), ...env };
    this.s = { status: null, readAt: this.env.now(), remote: { available: false, ready: false, address: null }, where: readWhere(this.env.storage), alert: null, selected: null, busy: false };
  }

  get = (): DialogState => this.s;
  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private set(p: Partial<DialogState>): void {
    if (this.closed) return;
    this.s = { ...this.s, ...p };
    for (const cb of [...this.listeners]) cb();
  }

  open(): void {
    this.offs.push(this.client.on("displays", (p) => this.take(p)));
    this.offs.push(this.client.on("anywhere", (p) => this.set({ remote: readRemote(p) })));
    this.offs.push(this.env.every(REREAD_MS, () => void this.read()));
    void this.read();
    this.client.call("anywhere.status").then(
      (r) => this.set({ remote: readRemote(r) }),
      () => undefined,
    );
  }

  close(): void {
    for (const off of this.offs.splice(0)) off();
    this.closed = true;
  }

  private async read(): Promise<void> {
    try {
      this.take(await this.client.call("displays.status"));
    } catch (e) {
      this.set({ alert: messageOf(e) });
    }
  }

  // A status from any answer or push; a newly paired screen is selected.
  private take(v: unknown): void {
    const st = readStatus(v);
    if (!st || this.closed) return;
    let selected = this.s.selected;
    const ids = new Set(st.devices.map((d) => d.id));
    if (this.known) for (const id of ids) if (!this.known.has(id)) selected = id;
    this.known = ids;
    if (selected !== null && selected !== "add" && !ids.has(selected)) selected = null;
    if (selected === null) selected = st.devices[0]?.id ?? "add";
    this.set({ status: st, readAt: this.env.now(), selected });
    if (st.listening && !st.pairing && !this.pairing) {
      this.pairing = true;
      this.call("displays.pair").finally(() => (this.pairing = false));
    }
  }

  // A desktop call whose answer is the status; its failure is the alert line, a success clears it.
  async call(method: string, params?: object): Promise<boolean> {
    try {
      const r = await this.client.call(method, params);
      this.set({ alert: null });
      this.take(r);
      return true;
    } catch (e) {
      this.set({ alert: messageOf(e) });
      return false;
    }
  }

  enable(on: boolean): Promise<boolean> {
    return this.call("displays.enable", { on });
  }

  edit(id: string, fields: Record<string, unknown>): Promise<boolean> {
    return this.call("displays.edit", { id, ...fields });
  }

  identify(id: string): void {
    this.client.call("displays.identify", { id }).catch(() => undefined);
  }

  forget(id: string): Promise<boolean> {
    return this.call("displays.forget", { id });
  }

  select(id: string | null): void {
    this.set({ selected: id });
  }

  setWhere(where: Where): void {
    try {
      this.env.storage?.setItem(WHERE_KEY, where);
    } catch {
      // kept for this opening only
    }
    this.set({ where });
  }
}
