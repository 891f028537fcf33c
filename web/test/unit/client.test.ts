import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLOSED_TEXT, ServiceClient, ServiceError } from "../../src/service/client";
import { FakeSocket, RECORD, env, flush, openLast } from "./fake_socket";

async function connected(over = {}) {
  const p = ServiceClient.connect(env(over));
  await flush();
  const sock = await openLast();
  return { svc: await p, sock };
}

async function displayClient() {
  const p = ServiceClient.display("display.auth", { device: "d1", token: "t" }, env());
  const sock = await openLast();
  sock.deliver({ jsonrpc: "2.0", id: 1, result: { name: "Kitchen" } });
  const { svc, me } = await p;
  return { svc, me, sock };
}

beforeEach(() => {
  FakeSocket.made = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe("requests", () => {
  it("answers each promise by id, whatever the order of the answers", async () => {
    const { svc, sock } = await connected();
    const a = svc.call("sessions");
    const b = svc.call("live.status", { x: 1 });
    const [ra, rb] = sock.sentJson();
    expect([ra.id, rb.id]).toEqual([1, 2]);
    expect(ra).toEqual({ jsonrpc: "2.0", id: 1, method: "sessions", params: {} });
    expect(rb.params).toEqual({ x: 1 });
    sock.deliver({ jsonrpc: "2.0", id: 2, result: "second" });
    sock.deliver({ jsonrpc: "2.0", id: 1, result: "first" });
    await expect(a).resolves.toBe("first");
    await expect(b).resolves.toBe("second");
  });

  it("rejects with the engine's code and message, and tolerates an error without either", async () => {
    const { svc, sock } = await connected();
    const a = svc.call("live.speed", { speed: 2 });
    const b = svc.call("x");
    sock.deliver({ jsonrpc: "2.0", id: 1, error: { code: -32004, message: "no live run: live.start first" } });
    sock.deliver({ jsonrpc: "2.0", id: 2, error: {} });
    const ea = await a.catch((e) => e);
    expect(ea).toBeInstanceOf(ServiceError);
    expect([ea.code, ea.message]).toEqual([-32004, "no live run: live.start first"]);
    const eb = await b.catch((e) => e);
    expect(eb).toBeInstanceOf(ServiceError);
    expect(Number.isNaN(eb.code)).toBe(true);
  });

  it("a close rejects every pending call, runs the closers once, and later calls fail at once", async () => {
    const { svc, sock } = await connected();
    const closed = vi.fn();
    svc.onClose(closed);
    const calls = [svc.call("a"), svc.call("b"), svc.call("c")];
    sock.drop();
    sock.drop();
    for (const c of calls) await expect(c).rejects.toThrow(CLOSED_TEXT);
    expect(svc.pending.size).toBe(0);
    expect(closed).toHaveBeenCalledTimes(1);
    await expect(svc.call("d")).rejects.toThrow(CLOSED_TEXT);
  });
});

describe("bad input from the engine is ignored or rejected, never thrown out of the handler", () => {
  const frames: [string, unknown][] = [
    ["a frame that is not JSON", "{not json"],
    ["a JSON value that is not an object", "[1,2,3]"],
    ["a response whose id was never sent", { jsonrpc: "2.0", id: 99, result: 1 }],
    ["a response with a null id", { jsonrpc: "2.0", id: null, error: { code: -32700, message: "parse error" } }],
    ["a notification without params", { jsonrpc: "2.0", method: "drivers" }],
    ["a notification with params that are a number", { jsonrpc: "2.0", method: "drivers", params: 3 }],
    ["a timing without params", { jsonrpc: "2.0", method: "timing" }],
    ["neither id nor method", { jsonrpc: "2.0", result: 1 }],
    ["a binary frame", new Uint8Array([1, 2])],
  ];
  it.each(frames)("%s", async (_name, frame) => {
    const { svc, sock } = await connected();
    const heard = vi.fn();
    svc.on("drivers", heard);
    svc.on("timing", heard);
    const pending = svc.call("hello");
    if (frame instanceof Uint8Array) expect(() => sock.onmessage?.({ data: frame })).not.toThrow();
    else expect(() => sock.deliver(frame)).not.toThrow();
    expect(heard).not.toHaveBeenCalled();
    expect(svc.timingBase).toBeNull();
    // the client still works
    sock.deliver({ jsonrpc: "2.0", id: 1, result: { service: "kvt" } });
    await expect(pending).resolves.toEqual({ service: "kvt" });
  });

  it("a listener that throws does not stop the others", async () => {
    const { svc, sock } = await connected();
    const report =
      typeof globalThis.reportError === "function"
        ? vi.spyOn(globalThis, "reportError").mockImplementation(() => {})
        : vi.spyOn(console, "error").mockImplementation(() => {});
    const second = vi.fn();
    svc.on("drivers", () => {
      throw new Error("listener fault");
    });
    svc.on("drivers", second);
    expect(() => sock.deliver({ jsonrpc: "2.0", method: "drivers", params: { drivers: [] } })).not.toThrow();
    expect(second).toHaveBeenCalledWith({ drivers: [] });
    expect(report).toHaveBeenCalledTimes(1);
    report.mockRestore();
  });

  it("the same callback is held once, and its remover removes it", async () => {
    const { svc, sock } = await connected();
    const cb = vi.fn();
    const off = svc.on("positions", cb);
    svc.on("positions", cb);
    sock.deliver({ jsonrpc: "2.0", method: "positions", params: { t: 1 } });
    off();
    sock.deliver({ jsonrpc: "2.0", method: "positions", params: { t: 2 } });
    expect(cb).toHaveBeenCalledTimes(1);
  });

  it("heardAt moves with every message, even one it ignores", async () => {
    let now = 1000;
    const { svc, sock } = await connected({ now: () => now });
    expect(svc.heardAt).toBe(1000);
    now = 2500;
    sock.deliver("garbage");
    expect(svc.heardAt).toBe(2500);
  });
});

describe("timing patches", () => {
  const record = () => ({
    run: 3,
    t: 1000,
    session: { name: "Qualifying", weather: { air: 21 } },
    lines: [0, 1, 2, 3, 4].map((i) => ({ driver: String(i + 1), gap: "+" + i, pit: i === 3 ? true : false, stop: { lap: i } })),
  });

  async function withBase() {
    const { svc, sock } = await connected();
    const seen: any[] = [];
    svc.on("timing", (p) => seen.push(p));
    const patches = vi.fn();
    svc.on("timing.patch", patches);
    sock.deliver({ jsonrpc: "2.0", method: "timing", params: record() });
    return { svc, sock, seen, patches };
  }

  it("copies only the containers on the changed paths and leaves the old record untouched", async () => {
    const { sock, seen, patches } = await withBase();
    const old = seen[0];
    const before = structuredClone(old);
    sock.deliver({
      jsonrpc: "2.0",
      method: "timing.patch",
      params: { set: [[["lines", 0, "gap"], "+0.123"]], del: [["lines", 3, "pit"]] },
    });
    expect(seen).toHaveLength(2);
    expect(patches).not.toHaveBeenCalled();
    const now = seen[1];
    expect(old).toEqual(before);
    expect(now.lines[0].gap).toBe("+0.123");
    expect("pit" in now.lines[3]).toBe(false);
    const fresh = [now !== old, now.lines !== old.lines, now.lines[0] !== old.lines[0], now.lines[3] !== old.lines[3]];
    expect(fresh).toEqual([true, true, true, true]);
    const shared = [now.session === old.session, now.lines[1] === old.lines[1], now.lines[2] === old.lines[2], now.lines[4] === old.lines[4], now.lines[0].stop === old.lines[0].stop];
    expect(shared).toEqual([true, true, true, true, true]);
    expect(Array.isArray(now.lines)).toBe(true);
  });

  it("an empty path replaces the whole record", async () => {
    const { svc, sock, seen } = await withBase();
    const whole = { run: 4, lines: [] };
    sock.deliver({ jsonrpc: "2.0", method: "timing.patch", params: { set: [[[], whole]], del: [] } });
    expect(seen[1]).toEqual(whole);
    expect(svc.timingBase).toEqual(whole);
  });

  it("a patch before any timing reaches nobody; the next full timing starts patching again", async () => {
    const { svc, sock } = await connected();
    const seen = vi.fn();
    svc.on("timing", seen);
    sock.deliver({ jsonrpc: "2.0", method: "timing.patch", params: { set: [[["t"], 5]], del: [] } });
    expect(seen).not.toHaveBeenCalled();
    sock.deliver({ jsonrpc: "2.0", method: "timing", params: { t: 1 } });
    sock.deliver({ jsonrpc: "2.0", method: "timing.patch", params: { set: [[["t"], 6]], del: [] } });
    expect(seen.mock.calls.map((c) => c[0])).toEqual([{ t: 1 }, { t: 6 }]);
  });

  const malformed: [string, unknown][] = [
    ["params not an object", 7],
    ["set not a list", { set: { a: 1 }, del: [] }],
    ["an entry without a value", { set: [[["t"]]], del: [] }],
    ["a path that is not a list", { set: [["t", 1]], del: [] }],
    ["a negative index", { set: [[["lines", -1, "gap"], "x"]], del: [] }],
    ["a path through a number", { set: [[["t", "x"], 1]], del: [] }],
    ["a key into a list", { set: [[["lines", "0", "gap"], 1]], del: [] }],
    ["an index into an object", { set: [[["session", 0], 1]], del: [] }],
    ["a path through a missing member", { set: [[["nothing", "x"], 1]], del: [] }],
    ["a good set followed by a bad delete", { set: [[["t"], 2]], del: [["lines", "x"]] }],
    ["a patch that makes the record a number", { set: [[[], 5]], del: [] }],
  ];
  it.each(malformed)("a malformed patch (%s) is dropped and the record kept", async (_n, params) => {
    const { svc, sock, seen } = await withBase();
    const base = svc.timingBase;
    sock.deliver({ jsonrpc: "2.0", method: "timing.patch", params });
    expect(seen).toHaveLength(1);
    expect(svc.timingBase).toBe(base);
    expect(base).toEqual(record());
  });

  it("a key named __proto__ becomes a member, never the prototype", async () => {
    const { sock, seen } = await withBase();
    sock.deliver({
      jsonrpc: "2.0",
      method: "timing.patch",
      params: { set: [[["session", "__proto__"], { polluted: true }]], del: [] },
    });
    // walking through an inherited __proto__ would reach Object.prototype: the patch is dropped
    sock.deliver({ jsonrpc: "2.0", method: "timing.patch", params: { set: [[["lines", 0, "__proto__", "x"], 1]], del: [] } });
    expect(({} as any).polluted).toBeUndefined();
    expect(({} as any).x).toBeUndefined();
    expect(seen).toHaveLength(2);
    const now = seen[1];
    expect(Object.getPrototypeOf(now.session)).toBe(Object.prototype);
    expect(Object.getOwnPropertyDescriptor(now.session, "__proto__")?.value).toEqual({ polluted: true });
  });

  it("sets apply in order, then deletes; several entries under one container copy it once", async () => {
    const { sock, seen } = await withBase();
    sock.deliver({
      jsonrpc: "2.0",
      method: "timing.patch",
      params: {
        set: [[["lines", 1, "gap"], "a"], [["lines", 1, "gap"], "b"], [["lines", 1, "new"], { x: 1 }]],
        del: [["lines", 1, "new"], ["lines", 1, "absent"]],
      },
    });
    const now = seen[1];
    expect(now.lines[1]).toEqual({ driver: "2", gap: "b", pit: false, stop: { lap: 1 } });
    expect(seen[0].lines[1].gap).toBe("+1");
  });
});

describe("display acknowledgements", () => {
  it("30 notifications in 50 ms give one ack of 30; one more 200 ms later gives 31, a dropped patch counted", async () => {
    vi.useFakeTimers();
    const { sock } = await displayClient();
    const acks = () => sock.sentJson().filter((m) => m.method === "display.ack");
    // a patch before any timing: dropped, but received
    sock.deliver({ jsonrpc: "2.0", method: "timing.patch", params: { set: [], del: [] } });
    for (let i = 1; i < 30; i++) {
      vi.advanceTimersByTime(1);
      sock.deliver({ jsonrpc: "2.0", method: "car_data", params: { samples: [] } });
    }
    expect(acks()).toEqual([]);
    vi.advanceTimersByTime(50);
    expect(acks()).toEqual([{ jsonrpc: "2.0", method: "display.ack", params: { n: 30 } }]);
    vi.advanceTimersByTime(200);
    sock.deliver({ jsonrpc: "2.0", method: "positions", params: {} });
    vi.advanceTimersByTime(49);
    expect(acks()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(acks().map((m) => m.params.n)).toEqual([30, 31]);
  });

  it("responses are not counted, and nothing is sent once the socket has closed", async () => {
    vi.useFakeTimers();
    const { svc, sock } = await displayClient();
    const p = svc.call("display.ping");
    sock.deliver({ jsonrpc: "2.0", id: 2, result: { t: 5 } });
    await p;
    sock.deliver({ jsonrpc: "2.0", method: "drivers", params: {} });
    sock.drop();
    vi.advanceTimersByTime(100);
    expect(sock.sentJson().filter((m) => m.method === "display.ack")).toEqual([]);
    expect(svc.got).toBe(1);
  });

  it("the desktop client never acknowledges", async () => {
    vi.useFakeTimers();
    const p = ServiceClient.connect(env());
    await flush();
    const sock = await openLast();
    await p;
    sock.deliver({ jsonrpc: "2.0", method: "drivers", params: {} });
    vi.advanceTimersByTime(100);
    expect(sock.sent).toEqual([]);
  });
});

describe("clock skew", () => {
  // [send, receive, engine time] → the expected skew after the sample
  it("takes the offset of the shortest round trip among the last eight", async () => {
    const { svc } = await connected();
    expect(svc.skew).toBeNull();
    expect(svc.serviceNow()).toBeNull();
    const cases: [number, number, unknown, number | null][] = [
      [1000, 1040, 5020, 5020 - 1020], // rtt 40
      [2000, 2012, 7000, 7000 - 2006], // rtt 12: best
      [3000, 3030, 9000, 7000 - 2006], // rtt 30
      [4000, 4012, 1, 7000 - 2006], // rtt 12 again: the older one stays
      [5000, 4999, 0, 7000 - 2006], // received before sent: ignored
      [6000, 6001, undefined, 7000 - 2006], // no engine time: ignored
      [6000, 6001, Number.NaN, 7000 - 2006],
      [6000, 6001, "7000", 7000 - 2006],
    ];
    for (const [s, r, t, want] of cases) {
      svc.clockSample(s, r, t);
      expect(svc.skew).toBe(want);
    }
    expect(svc.samples).toHaveLength(4);
  });

  it("a ninth sample pushes out the oldest", async () => {
    const { svc } = await connected();
    svc.clockSample(0, 1, 100); // rtt 1, the best, and the oldest
    for (let i = 1; i <= 7; i++) svc.clockSample(i * 100, i * 100 + 10, i * 100 + 50);
    expect(svc.samples).toHaveLength(8);
    expect(svc.skew).toBe(99.5);
    svc.clockSample(900, 910, 1000);
    expect(svc.samples).toHaveLength(8);
    expect(svc.samples[0]).toEqual({ rtt: 10, off: 45 });
    expect(svc.skew).toBe(45);
  });

  it("serviceNow is local time plus the skew", async () => {
    let now = 10_000;
    const { svc } = await connected({ now: () => now });
    svc.clockSample(10_000, 10_010, 20_005);
    now = 11_000;
    expect(svc.serviceNow()).toBe(21_000);
  });
});

describe("connect", () => {
  it("asks the development server, then opens the url with the percent-encoded token", async () => {
    const fetch = vi.fn(async () => ({ ok: true, status: 200, text: async () => JSON.stringify(RECORD) }));
    const { sock } = await connected({ fetch });
    expect(fetch).toHaveBeenCalledWith("/__service");
    expect(sock.url).toBe("ws://127.0.0.1:40123/?token=a%2Bb%2Fc%3Dd%26e");
  });

  it("inside the shell takes the record from service_ready", async () => {
    const invoke = vi.fn(async () => RECORD);
    const fetch = vi.fn();
    const { sock } = await connected({ inShell: () => true, invoke, fetch });
    expect(invoke).toHaveBeenCalledWith("service_ready");
    expect(fetch).not.toHaveBeenCalled();
    expect(sock.url.startsWith(RECORD.url + "/?token=")).toBe(true);
  });

  const failures: [string, Record<string, unknown>, string][] = [
    ["the shell's text, unchanged", { inShell: () => true, invoke: async () => Promise.reject(new Error("the service stopped")) }, "the service stopped"],
    ["the endpoint's status", { fetch: async () => ({ ok: false, status: 503, text: async () => "" }) }, "no service (503)"],
    ["the endpoint's status, body not JSON", { fetch: async () => ({ ok: false, status: 404, text: async () => "<html>" }) }, "no service (404)"],
    ["the endpoint's error", { fetch: async () => ({ ok: false, status: 503, text: async () => '{"error":"the service didn\'t start"}' }) }, "the service didn't start"],
    ["an error field with a success status", { fetch: async () => ({ ok: true, status: 200, text: async () => '{"error":"x"}' }) }, "x"],
    ["a record without a url", { fetch: async () => ({ ok: true, status: 200, text: async () => '{"token":"t"}' }) }, "the service's ready record has no url or token"],
  ];
  it.each(failures)("fails with %s", async (_n, over, text) => {
    await expect(ServiceClient.connect(env(over))).rejects.toThrow(text);
    expect(FakeSocket.made).toHaveLength(0);
  });

  it("a socket error before opening fails with can't reach and the url, without the token", async () => {
    const p = ServiceClient.connect(env());
    await flush();
    FakeSocket.made[0].fail();
    const e = await p.catch((x) => x);
    expect(e.message).toBe("can't reach ws://127.0.0.1:40123");
  });
});

describe("display", () => {
  it("opens the gateway on the page's host, ws or wss by the page's scheme", async () => {
    for (const [protocol, want] of [["http:", "ws://tv.local:8443/display/ws"], ["https:", "wss://tv.local:8443/display/ws"]]) {
      FakeSocket.made = [];
      const p = ServiceClient.display("display.pair", { code: "1234" }, env({ location: { protocol, host: "tv.local:8443" } }));
      const sock = await openLast();
      expect(sock.url).toBe(want);
      expect(sock.sentJson()[0]).toEqual({ jsonrpc: "2.0", id: 1, method: "display.pair", params: { code: "1234" } });
      sock.deliver({ jsonrpc: "2.0", id: 1, result: { device: "d" } });
      const { me, svc } = await p;
      expect(me).toEqual({ device: "d" });
      expect(svc.acks).toBe(true);
    }
  });

  it("gives up after 6 s with can't reach and the host, closing the socket", async () => {
    vi.useFakeTimers();
    const p = ServiceClient.display("display.auth", {}, env());
    const settled = vi.fn();
    p.catch(settled);
    vi.advanceTimersByTime(5999);
    await flush();
    expect(settled).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    await expect(p).rejects.toThrow("can't reach 127.0.0.1:5173");
    expect(FakeSocket.made[0].closedByClient).toBe(1);
  });

  it("a socket error fails with can't reach and the host", async () => {
    const p = ServiceClient.display("display.auth", {}, env());
    FakeSocket.made[0].fail();
    await expect(p).rejects.toThrow("can't reach 127.0.0.1:5173");
  });

  it("a failed first request closes the socket and rejects with its ServiceError", async () => {
    const p = ServiceClient.display("display.link", { link: "x" }, env());
    const sock = await openLast();
    sock.deliver({ jsonrpc: "2.0", id: 1, error: { code: -32004, message: "no such device" } });
    const e = await p.catch((x) => x);
    expect(e).toBeInstanceOf(ServiceError);
    expect(e.code).toBe(-32004);
    expect(sock.closedByClient).toBe(1);
  });
});
