// The application root against a scripted client: the states Load picks, what is re-read and
// when, the account's expiry, answers and events of the wrong shape, and reconnection outside the
// desktop shell. Fake timers throughout.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot, type Client } from "../../src/app/root";
import { Router } from "../../src/app/routes";
import { ServiceError } from "../../src/service/client";

type Handler = (params: any) => unknown;

class FakeClient {
  calls: [string, any][] = [];
  handlers: Record<string, Handler> = {};
  listeners = new Map<string, Set<(p: any) => void>>();
  closers = new Set<() => void>();
  closed = 0;
  constructor(h: Record<string, Handler>) {
    this.handlers = h;
  }
  call = async (method: string, params?: object) => {
    this.calls.push([method, params]);
    const h = this.handlers[method];
    if (!h) throw new ServiceError(-32601, "no method " + method);
    return h(params ?? {});
  };
  on = (event: string, cb: (p: any) => void) => {
    let s = this.listeners.get(event);
    if (!s) this.listeners.set(event, (s = new Set()));
    s.add(cb);
    return () => s!.delete(cb);
  };
  onClose = (cb: () => void) => {
    this.closers.add(cb);
    return () => this.closers.delete(cb);
  };
  close = () => {
    this.closed++;
  };
  emit(event: string, params: unknown) {
    for (const cb of this.listeners.get(event) ?? []) cb(params);
  }
  lose() {
    for (const cb of this.closers) cb();
  }
  count(method: string) {
    return this.calls.filter(([m]) => m === method).length;
  }
}

const notThere = () => {
  throw new ServiceError(-32004, "the season document isn't built yet");
};
const QUEUE = { year: null, total: 0, done: 0, queued: 0, paused: false, queue: [], first: null, error: null, failed: [], waiting: [], active: null };
const S1 = { path: "2026/2026-03-15_Chinese_Grand_Prix/2026-03-15_Race", year: 2026, date: "2026-03-15", meeting: "Chinese Grand Prix", session: "Race", metrics: true };

function engine(over: Record<string, Handler> = {}) {
  return new FakeClient({
    subscribe: () => ({ events: [] }),
    "auth.status": () => ({ signed_in: true, signing_in: false, chrome: true }),
    sessions: () => [],
    recordings: () => [],
    "cache.status": () => QUEUE,
    "cache.calendar": (p) => ({ year: p.year, sessions: [] }),
    season: notThere,
    ...over,
  });
}

function host(path: string) {
  const loc = { pathname: path, search: "", hash: "" };
  return {
    location: loc,
    history: {
      pushState: (_d: unknown, _u: string, u: string) => void (loc.pathname = u),
      replaceState: (_d: unknown, _u: string, u: string) => void (loc.pathname = u),
    },
    addEventListener: () => {},
    removeEventListener: () => {},
  };
}

let roots: AppRoot[] = [];
function make(client: FakeClient | (() => Promise<Client>), opts: { path?: string; shell?: boolean } = {}) {
  const reload = vi.fn();
  const router = new Router(host(opts.path ?? "/"), null);
  const connect = typeof client === "function" ? client : async () => client as Client;
  const root = new AppRoot({ connect: vi.fn(connect), inShell: opts.shell ?? false, router, reload });
  roots.push(root);
  return { root, reload, router, connect: root["deps"].connect as ReturnType<typeof vi.fn> };
}
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const r of roots) r.dispose();
  roots = [];
  vi.useRealTimers();
});

describe("connecting and Load", () => {
  it("a connection failure shows its text and nothing else runs", async () => {
    const { root } = make(async () => {
      throw new Error("can't reach ws://127.0.0.1:9");
    });
    await root.start();
    expect(root.get()).toMatchObject({ phase: "failed", error: "can't reach ws://127.0.0.1:9" });
  });

  it("subscribes to the shell's events, then onboard when not signed in", async () => {
    const c = engine({ "auth.status": () => ({ signed_in: false, chrome: true, signing_in: false }) });
    const { root } = make(c);
    await root.start();
    expect(c.calls[0]).toEqual(["subscribe", { events: ["auth", "download", "season", "anywhere"] }]);
    expect(root.get().phase).toBe("onboard");
    expect(c.count("sessions")).toBe(0);
  });

  it("a failed subscribe is no failure", async () => {
    const c = engine({ subscribe: () => Promise.reject(new ServiceError(-32602, "no")) });
    const { root } = make(c);
    await root.start();
    expect(root.get().phase).toBe("first");
  });

  it.each([
    ["no session at home", "/", {}, "first"],
    ["no session, /live", "/live", {}, "in"],
    ["a growing recording", "/", { recordings: () => [{ file: "live.jsonl", growing: true, name: "Race" }] }, "in"],
    ["a listed session", "/", { sessions: () => [S1] }, "in"],
    // the first download offers the season's meeting: a session of 2025 doesn't stand in for it
    ["a session of 2025 only", "/", { sessions: () => [{ ...S1, year: 2025 }] }, "first"],
  ])("%s: %s", async (_n, path, over, phase) => {
    const c = engine(over as Record<string, Handler>);
    const { root } = make(c, { path });
    await root.start();
    await settle();
    expect(root.get().phase).toBe(phase);
    expect(c.count("cache.status")).toBe(phase === "in" ? 1 : 0);
  });

  it("the first download finished goes in forced, to the session's recap", async () => {
    const c = engine();
    const { root, router } = make(c);
    await root.start();
    expect(root.get().phase).toBe("first");
    root.firstDone(S1.path);
    await settle();
    expect(root.get().phase).toBe("in");
    expect(router.route).toEqual({ kind: "recap", path: S1.path });
    root.signedOut();
    expect(root.get()).toMatchObject({ phase: "onboard", status: { signed_in: false } });
  });

  it("the season's year is the season document's, 2026 while there is none", async () => {
    const years: unknown[] = [];
    for (const season of [() => ({ year: 2027, calendar: [{ round: 1 }] }), notThere, () => ({ year: 2019 })]) {
      const c = engine({ season, sessions: () => [S1, { ...S1, path: "2027/a/b", year: 2027 }] });
      const { root } = make(c);
      await root.start();
      await settle();
      years.push([root.get().year, root.get().sessions.map((s) => s.year), c.calls.find(([m]) => m === "cache.calendar")?.[1], c.calls[2]]);
    }
    expect(years).toEqual([
      [2027, [2027, 2026], { year: 2027 }, ["season", undefined]],
      [2026, [2027, 2026], { year: 2026 }, ["season", undefined]],
      [2026, [2027, 2026], { year: 2026 }, ["season", undefined]],
    ]);
  });
});

describe("while in", () => {
  async function inside(over: Record<string, Handler> = {}) {
    const c = engine({ sessions: () => [S1], ...over });
    const m = make(c);
    await m.root.start();
    await settle();
    expect(m.root.get().phase).toBe("in");
    return { c, ...m };
  }

  it("re-reads the calendar and the list when done + failed + waiting changes, only then", async () => {
    const { c, root } = await inside();
    expect(c.count("cache.calendar")).toBe(1);
    const q = (o: object) => ({ ...QUEUE, ...o });
    c.emit("download", q({ queued: 1, queue: ["a"], total: 1 }));
    await settle();
    expect(c.count("cache.calendar")).toBe(1);
    c.emit("download", q({ done: 1, total: 1 }));
    await settle();
    expect(c.count("cache.calendar")).toBe(2);
    c.emit("download", q({ failed: [{ path: "x", error: "e" }], done: 1, total: 2 }));
    await settle();
    c.emit("download", q({ waiting: ["y"], failed: [{ path: "x", error: "e" }], done: 1, total: 3 }));
    await settle();
    expect(c.count("cache.calendar")).toBe(4);
    expect(root.get().download).toMatchObject({ total: 3, waiting: ["y"] });
  });

  it("every 10 s re-reads recordings and the list, replacing only what changed", async () => {
    let recs: unknown[] = [{ file: "a.jsonl", growing: false, name: "Race", over: true }];
    let list = [S1];
    const { c, root } = await inside({ recordings: () => recs, sessions: () => list });
    const before = root.get();
    let told = 0;
    root.subscribe(() => told++);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(c.count("recordings")).toBe(2);
    expect(told).toBe(0);
    expect(root.get()).toBe(before);
    recs = [{ file: "a.jsonl", growing: true, name: "Race" }];
    list = [S1, { ...S1, path: "2026/b/Race" }];
    await vi.advanceTimersByTimeAsync(10_000);
    expect(root.get().recording?.growing).toBe(true);
    expect(root.get().sessions.map((s) => s.path)).toEqual(["2026/b/Race", S1.path]);
  });

  it("keeps its values when answers and events have the wrong shape", async () => {
    let answer: unknown = [S1];
    const { c, root } = await inside({ sessions: () => answer, recordings: () => ({ not: "a list" }), "cache.calendar": () => ({ sessions: "x" }) });
    c.emit("download", { ...QUEUE, total: 1, done: 1 });
    const kept = root.get();
    answer = { sessions: [] };
    for (const bad of [null, 7, "x", [], { ...QUEUE, done: "2" }, { ...QUEUE, active: { stage: "pull" } }, { ...QUEUE, failed: [null] }])
      expect(() => c.emit("download", bad)).not.toThrow();
    for (const bad of [null, {}, { state: "expired" }, { state: 3, status: { signed_in: false } }, { state: "expired", status: { signed_in: "no" } }])
      expect(() => c.emit("auth", bad)).not.toThrow();
    for (const bad of [null, { year: "2026", calendar: [] }, { year: 2026, calendar: "x" }]) expect(() => c.emit("season", bad)).not.toThrow();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(root.get()).toBe(kept);
    expect(root.get().sessions.map((s) => s.path)).toEqual([S1.path]);
    expect(root.get().download).toMatchObject({ done: 1 });
  });

  it("failed calls leave the previous values", async () => {
    let fail = false;
    const { c, root } = await inside({
      recordings: () => (fail ? Promise.reject(new ServiceError(-32000, "x")) : [{ file: "r", growing: false, name: "n" }]),
      sessions: () => (fail ? Promise.reject(new ServiceError(-32000, "x")) : [S1]),
    });
    fail = true;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(root.get().recording?.file).toBe("r");
    expect(root.get().sessions).toHaveLength(1);
    expect(c.count("recordings")).toBe(2);
  });

  it("the expiry notice goes up with expired and signed-out, down with signed-in and renewed", async () => {
    const { c, root } = await inside();
    const seen: boolean[] = [];
    for (const [state, signed_in] of [
      ["expired", true],
      ["renewed", true],
      ["signed_out", true],
      ["signed_out", false],
      ["waiting", false],
      ["signed_in", true],
    ] as const) {
      c.emit("auth", { state, status: { signed_in } });
      seen.push(root.get().expired);
    }
    expect(seen).toEqual([true, false, false, true, true, false]);
    c.emit("auth", { state: "expired", status: { signed_in: false } });
    root.flag("reconnect", true);
    root.reconnected({ signed_in: true, signing_in: false, chrome: true, product: "F1 TV Pro", subscription: "active", expires: 1, session_expires: 1 });
    expect(root.get()).toMatchObject({ expired: false, reconnect: false, status: { product: "F1 TV Pro" } });
  });

  it("takes the season calendar on entering and from season events of its year", async () => {
    const { c, root } = await inside({ season: (p) => (p.year ? { year: 2026, calendar: [{ round: 1 }] } : notThere()) });
    await settle();
    expect(root.get().season).toEqual([{ round: 1 }]);
    c.emit("season", { year: 2025, calendar: [{ round: 9 }] });
    expect(root.get().season).toEqual([{ round: 1 }]);
    c.emit("season", { year: 2026, calendar: [{ round: 2 }] });
    expect(root.get().season).toEqual([{ round: 2 }]);
  });

  it("a pull's answer replaces the download state", async () => {
    const { c, root } = await inside({ "cache.pull": (p) => ({ ...QUEUE, queue: [p.path], queued: 1, total: 1 }) });
    await root.pull(S1.path);
    expect(c.calls.find(([m]) => m === "cache.pull")?.[1]).toEqual({ path: S1.path });
    expect(root.get().download).toMatchObject({ queued: 1, queue: [S1.path] });
  });
});

describe("a lost connection", () => {
  it("outside the shell: tries after 500 ms doubling to 8 s, then reloads", async () => {
    const c = engine();
    let up = false;
    let first = true;
    const { root, reload, connect } = make(async () => {
      if (first) {
        first = false;
        return c;
      }
      if (!up) throw new Error("can't reach");
      return engine();
    });
    await root.start();
    c.lose();
    const at: number[] = [];
    const t0 = Date.now();
    connect.mockImplementation(async () => {
      at.push(Date.now() - t0);
      if (at.length < 7) throw new Error("can't reach");
      return engine();
    });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(at).toEqual([500, 1500, 3500, 7500, 15500, 23500, 31500]);
    expect(reload).toHaveBeenCalledTimes(1);
    up = true;
  });

  it("inside the shell: nothing", async () => {
    const c = engine();
    const { root, reload, connect } = make(c, { shell: true });
    await root.start();
    c.lose();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(connect).toHaveBeenCalledTimes(1);
    expect(reload).not.toHaveBeenCalled();
  });
});
