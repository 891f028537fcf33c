// A socket the test drives by hand: it records what the client sends and delivers what the
// test says the engine sent.
import type { ClientEnv, SocketLike } from "../../src/service/client";

export class FakeSocket implements SocketLike {
  static made: FakeSocket[] = [];
  readyState = 0;
  sent: string[] = [];
  closedByClient = 0;
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(text: string) {
    if (this.readyState !== 1) throw new Error("not open");
    this.sent.push(text);
  }
  close() {
    this.closedByClient++;
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  fail() {
    this.onerror?.({});
    this.readyState = 3;
    this.onclose?.({});
  }
  deliver(msg: unknown) {
    this.onmessage?.({ data: typeof msg === "string" ? msg : JSON.stringify(msg) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  sentJson(): any[] {
    return this.sent.map((t) => JSON.parse(t));
  }
}

export function env(over: Partial<ClientEnv> = {}): Partial<ClientEnv> {
  return {
    WebSocket: FakeSocket as unknown as ClientEnv["WebSocket"],
    now: () => 1_700_000_000_000,
    inShell: () => false,
    invoke: async () => {
      throw new Error("not in the shell");
    },
    fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(RECORD) }),
    location: { protocol: "http:", host: "127.0.0.1:5173" },
    ...over,
  };
}

export const RECORD = {
  event: "ready",
  url: "ws://127.0.0.1:40123",
  token: "a+b/c=d&e",
  protocol: 1,
  schema_version: "2.5",
  pid: 4242,
};

// The socket the last connect made, opened.
export async function openLast(): Promise<FakeSocket> {
  for (let i = 0; i < 10 && FakeSocket.made.length === 0; i++) await Promise.resolve();
  const s = FakeSocket.made[FakeSocket.made.length - 1];
  s.open();
  return s;
}

export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}
