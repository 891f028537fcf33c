// The device board's client across connections: calls to the open socket, listeners kept over a
// switch, the old socket's events and end no longer heard, and a call while down refused.
import { describe, expect, it } from "vitest";
import { DOWN_TEXT, RelayClient, type RelaySocket } from "../../../src/display/relay";

function socket(name: string) {
  const on = new Map<string, Set<(p: unknown) => void>>();
  const closers = new Set<() => void>();
  const calls: string[] = [];
  const s: RelaySocket & { push(ev: string, p: unknown): void; end(): void; calls: string[]; hooked(): number } = {
    calls,
    call: async (m) => (calls.push(m), name + ":" + m),
    on: (ev, cb) => {
      if (!on.has(ev)) on.set(ev, new Set());
      on.get(ev)!.add(cb);
      return () => on.get(ev)!.delete(cb);
    },
    onClose: (cb) => (closers.add(cb), () => closers.delete(cb)),
    serviceNow: () => (name === "a" ? 1000 : 2000),
    push: (ev, p) => on.get(ev)?.forEach((cb) => cb(p)),
    end: () => closers.forEach((cb) => cb()),
    hooked: () => [...on.values()].reduce((n, set) => n + set.size, 0) + closers.size,
  };
  return s;
}

describe("the relay", () => {
  it("passes calls and events of the open socket, keeps its listeners over a switch, and tells one end", async () => {
    const r = new RelayClient();
    const heard: unknown[] = [];
    let ends = 0;
    r.on("positions", (p) => heard.push(p));
    r.onClose(() => ends++);
    await expect(r.call("live.laps")).rejects.toThrow(DOWN_TEXT);
    expect(r.serviceNow()).toBeNull();
    const a = socket("a");
    r.use(a);
    expect(await r.call("live.laps")).toBe("a:live.laps");
    expect(r.serviceNow()).toBe(1000);
    a.push("positions", 1);
    a.end();
    expect(ends).toBe(1);
    const b = socket("b");
    r.use(b);
    // the old socket is let go: its listeners are removed, what it says is not heard
    expect(a.hooked()).toBe(0);
    a.push("positions", "stale");
    a.end();
    expect(ends).toBe(1);
    b.push("positions", 2);
    expect(heard).toEqual([1, 2]);
    expect(await r.call("subscribe")).toBe("b:subscribe");
    // a listener added later hears the open socket
    const late: unknown[] = [];
    r.on("timing", (p) => late.push(p));
    b.push("timing", "t");
    expect(late).toEqual(["t"]);
    r.use(null);
    await expect(r.call("x")).rejects.toThrow(DOWN_TEXT);
  });
});
