// One client for the device's board across its connections to the computer: calls go to the
// socket open now, listeners stay and hear whichever socket is open, and the end of the open
// socket is told once. The board, its store and its map so live through a reconnection.

export interface RelaySocket {
  call(method: string, params?: object): Promise<any>;
  on(event: string, cb: (p: any) => void): () => void;
  onClose(cb: () => void): () => void;
  serviceNow?(): number | null;
}

export const DOWN_TEXT = "the connection to the computer is down";

export class RelayClient {
  private socket: RelaySocket | null = null;
  private readonly listeners = new Map<string, Set<(p: unknown) => void>>();
  private readonly closers = new Set<() => void>();
  private offs: (() => void)[] = [];

  get current(): RelaySocket | null {
    return this.socket;
  }

  use(socket: RelaySocket | null): void {
    if (socket === this.socket) return;
    for (const off of this.offs.splice(0)) off();
    this.socket = socket;
    if (!socket) return;
    for (const ev of this.listeners.keys()) this.hook(socket, ev);
    this.offs.push(
      socket.onClose(() => {
        if (this.socket !== socket) return;
        for (const cb of [...this.closers]) cb();
      }),
    );
  }

  private hook(socket: RelaySocket, ev: string): void {
    this.offs.push(
      socket.on(ev, (p) => {
        for (const cb of [...(this.listeners.get(ev) ?? [])]) cb(p);
      }),
    );
  }

  on(event: string, cb: (p: any) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
      if (this.socket) this.hook(this.socket, event);
    }
    set.add(cb);
    return () => void set.delete(cb);
  }

  onClose(cb: () => void): () => void {
    this.closers.add(cb);
    return () => void this.closers.delete(cb);
  }

  call(method: string, params?: object): Promise<any> {
    return this.socket ? this.socket.call(method, params) : Promise.reject(new Error(DOWN_TEXT));
  }

  serviceNow(): number | null {
    return this.socket?.serviceNow?.() ?? null;
  }
}
