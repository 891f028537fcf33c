// A display device's tie to the computer on an injected clock: where a page load starts, codes
// and names, the waits after failures, clock samples on the ping schedule, the silence limit, a
// drop and its retry, waking up, the removal answer with and without a link, the move to the
// local name, and the token kept out of everything but display.auth.
import { describe, expect, it } from "vitest";
import { ServiceError } from "../../../src/service/client";
import {
  DisplayLink, WakeHolder, IDENTITY_KEY, MANIFEST, REMOVED_TEXT, cleanCode, defaultName, readIdentity, retryDelay, seasonYear, startOf,
  type DisplaySvc, type LinkEnv,
} from "../../../src/display/link";

describe("start", () => {
  const id = { id: "d1", token: "t" };
  it.each([
    ["#pair=abc", "", null, { page: "join", code: "", fromHash: false }],
    ["#pair=abcdefgh", "", null, { page: "join", code: "ABCDEFGH", fromHash: true }],
    ["#pair=abcdefgh", "", id, { page: "join", code: "ABCDEFGH", fromHash: true }],
    ["#pair=ab-cdefg", "", null, { page: "join", code: "", fromHash: false }],
    ["", "?link=" + "a".repeat(15), null, { page: "join", code: "", fromHash: false }],
    ["", "?link=" + "a_-".repeat(6), null, { page: "connecting", link: "a_-".repeat(6) }],
    ["", "?link=" + "a".repeat(65), null, { page: "join", code: "", fromHash: false }],
    ["", "", id, { page: "connecting", link: null }],
  ])("hash %j, query %j, identity %j", (hash, search, ident, want) => expect(startOf(hash, search, ident)).toEqual(want));
  it.each([
    ['{"id":"a","token":"b","name":"n","link":"l"}', { id: "a", token: "b", name: "n", link: "l" }],
    ['{"id":"a"}', null], ['{"id":1,"token":"b"}', null], ["nope", null], [null, null], ['{"id":"a","token":"b","name":3}', { id: "a", token: "b" }],
  ])("stored %j", (text, want) => expect(readIdentity(text)).toEqual(want));
  it.each([["ab-c d!e1234567", "ABCDE123"], ["é", ""], ["k7qx2mpa", "K7QX2MPA"]])("code %j → %j", (t, want) => expect(cleanCode(t)).toBe(want));
  it.each([
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", 5, "iPad"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 5, "iPad"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", 0, "Display"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", 5, "iPhone"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile Safari/537.36", 5, "Android phone"],
    ["Mozilla/5.0 (Linux; Android 14; SM-X710) Safari/537.36", 5, "Android tablet"],
    ["Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0)", 0, "TV"],
    ["Mozilla/5.0 (Linux; x86_64) CrKey/1.56", 0, "TV"],
    ["Mozilla/5.0 (X11; Linux x86_64) Chrome/120", 0, "Display"],
  ])("%s with %d touch points: %s", (ua, tp, name) => expect(defaultName(ua, tp)).toBe(name));
  it("waits 800, 1,600, 2,000 … ms after failures and 5,000 ms after 41", () => {
    expect([1, 2, 3, 4, 10, 40, 41, 100].map(retryDelay)).toEqual([800, 1600, 2000, 2000, 2000, 2000, 5000, 5000]);
  });
  it.each([[null, 2026], [2025, 2026], [2026, 2026], [2027, 2027]])("season year of a document of %j: %d", (y, want) => expect(seasonYear(y)).toBe(want));
});

// A clock and timers a test moves by hand.
function rig(o: { store?: Record<string, string>; hash?: string; search?: string; host?: string } = {}) {
  let now = 1000;
  let timers: { at: number; fn: () => void }[] = [];
  const store: Record<string, string> = { ...(o.store ?? {}) };
  const sent: { method: string; params: any; svc: number }[] = [];
  const log: string[] = [];
  const socks: FakeSvc[] = [];
  let address = { hostname: o.host ?? "desk.local", port: "7272", pathname: "/display", search: o.search ?? "", hash: o.hash ?? "" };
  // what the engine answers: a function per method, per connection
  const answers: Record<string, (p: any, s: FakeSvc) => unknown> = {
    "display.auth": (p) => ({ id: p.id, name: "Kitchen" }),
    "display.link": () => ({ id: "d1", token: "fresh", name: "Kitchen", link: "L".repeat(20) }),
    "display.pair": (p) => ({ id: "d1", token: "secret-token", name: p.name, link: "K".repeat(20) }),
    "display.hello": () => ({ t: now + 5000, name: "Kitchen", shows: "mirror", setup: null, per: 0, desktop: true, playhead: { running: false } }),
    "display.ping": () => ({ t: now + 5000 }),
    "display.ticket": () => ({ ticket: "T".repeat(20) }),
  };
  class FakeSvc implements DisplaySvc {
    heardAt = now;
    closed = false;
    samples: number[][] = [];
    handlers = new Map<string, (p: any) => void>();
    closers: (() => void)[] = [];
    n = socks.length;
    async call(method: string, params?: object) {
      sent.push({ method, params, svc: this.n });
      if (this.closed) throw new Error("closed");
      const f = answers[method];
      if (!f) return true;
      const r = f(params, this);
      if (!(r instanceof Promise)) this.heardAt = now;
      return r;
    }
    on(ev: string, cb: (p: any) => void) {
      this.handlers.set(ev, cb);
      return () => {};
    }
    onClose(cb: () => void) {
      this.closers.push(cb);
      return () => {};
    }
    close() {
      if (this.closed) return;
      this.closed = true;
      for (const c of this.closers) c();
    }
    clockSample(a: number, b: number, t: unknown) {
      this.samples.push([a, b, t as number]);
    }
    push(ev: string, p: unknown) {
      this.heardAt = now;
      this.handlers.get(ev)?.(p);
    }
  }
  let failOpen: ((method: string) => unknown) | null = null;
  const env: LinkEnv = {
    async open(method, params) {
      sent.push({ method, params, svc: -1 });
      const why = failOpen?.(method);
      if (why) throw why;
      const s = new FakeSvc();
      socks.push(s);
      const me = answers[method](params, s);
      return { svc: s, me };
    },
    now: () => now,
    later(fn, ms) {
      const t = { at: now + ms, fn };
      timers.push(t);
      return () => (timers = timers.filter((x) => x !== t));
    },
    getItem: (k) => store[k] ?? null,
    setItem: (k, v) => void (store[k] = v),
    removeItem: (k) => void delete store[k],
    address: () => address,
    setAddress: (url) => {
      const u = new URL(url, "http://x");
      address = { ...address, pathname: u.pathname, search: u.search, hash: u.hash };
      log.push("address " + url);
    },
    setManifest: (h) => log.push("manifest " + h),
    installed: () => false,
    size: () => ({ w: 390, h: 844 }),
    fetchJson: async (url) => {
      log.push("fetch " + url);
      if (url.startsWith("/")) return { local: "desk.local" };
      return {};
    },
    replacePage: (url) => log.push("replace " + url),
    ua: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)",
    touchPoints: 5,
  };
  const flush = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const t = timers[0];
      if (!t || t.at > end) break;
      timers.shift();
      now = t.at;
      t.fn();
      await flush();
    }
    now = end;
    await flush();
  };
  return { env, store, sent, log, socks, answers, advance, flush, setNow: (v: number) => (now = v), getNow: () => now, fail: (f: typeof failOpen) => (failOpen = f) };
}

const paired = { [IDENTITY_KEY]: JSON.stringify({ id: "d1", token: "secret-token", name: "Kitchen", link: "L".repeat(20) }) };

describe("the device's connection", () => {
  it("a join stores the identity, connects with display.auth, and the token goes nowhere else", async () => {
    const r = rig();
    const link = new DisplayLink(r.env);
    link.start();
    link.setCode("k7qx-2mpa");
    await link.join("  ");
    await r.flush();
    expect(r.sent[0]).toEqual({ method: "display.pair", params: { code: "K7QX2MPA", name: "iPhone" }, svc: -1 });
    expect(link.get().page).toBe("in");
    expect(JSON.parse(r.store[IDENTITY_KEY])).toEqual({ id: "d1", token: "secret-token", name: "Kitchen", link: "K".repeat(20) });
    const auth = r.sent.filter((s) => JSON.stringify(s.params ?? {}).includes("secret-token"));
    expect(auth.map((s) => s.method)).toEqual(["display.auth"]);
    expect(r.log.join("\n")).not.toContain("secret-token");
    expect(r.log).toContain("manifest " + MANIFEST + "?link=" + "K".repeat(20));
    expect(r.sent.map((s) => s.method)).toEqual(expect.arrayContaining(["display.hello", "season", "display.screen"]));
    // the season asked without a year: the engine answers the current one
    expect(r.sent.find((s) => s.method === "season")!.params).toEqual({});
  });
  it.each([
    ["none answered yet", undefined, 2026],
    ["a 2027 document", { year: 2027, calendar: [] }, 2027],
    ["a 2025 document (the clock of a computer set back)", { year: 2025 }, 2026],
    ["a document without a year", { calendar: [] }, 2026],
    ["a refusal", new ServiceError(-32004, "no season"), 2026],
  ])("the season's year, %s: %d", async (_t, doc, want) => {
    const r = rig({ store: paired });
    if (doc !== undefined) r.answers.season = () => (doc instanceof Error ? Promise.reject(doc) : doc);
    else r.answers.season = () => new Promise(() => {});
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    expect(link.get().page).toBe("in");
    expect(link.get().year).toBe(want);
  });
  it("a failed join keeps the code and shows the engine's message, or can't reach", async () => {
    const r = rig();
    const link = new DisplayLink(r.env);
    link.start();
    link.setCode("ABCDEFGH");
    r.fail(() => new ServiceError(-32000, "can't save /d/displays.json: disk full"));
    await link.join("x");
    expect(link.get()).toMatchObject({ page: "join", code: "ABCDEFGH", error: "can't save /d/displays.json: disk full", busy: false });
    r.fail(() => new Error("can't reach 10.0.0.2"));
    await link.join("x");
    expect(link.get().error).toBe("Can't reach the computer. Is this screen on its Wi-Fi?");
    link.setCode("ABC");
    await link.join("x");
    expect(r.sent.filter((s) => s.method === "display.pair")).toHaveLength(2);
  });
  it("pings at 150, 400, 800, 1,600, 3,000 ms then every 5,000 ms, each a clock sample", async () => {
    const r = rig({ store: paired });
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    const t0 = r.getNow();
    const at: number[] = [];
    r.answers["display.ping"] = () => (at.push(r.getNow() - t0), { t: 1 });
    await r.advance(13_000);
    expect(at).toEqual([150, 400, 800, 1600, 3000, 8000, 13000]);
    expect(r.socks[0].samples).toHaveLength(1 + at.length);
  });
  it("nothing heard for 12,000 ms: dropped, retried after 300 ms; failures wait longer each time", async () => {
    const r = rig({ store: paired });
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    r.answers["display.ping"] = () => new Promise(() => {}); // no answer ever
    r.socks[0].heardAt = r.getNow();
    await r.advance(12_000);
    expect(r.socks[0].closed).toBe(false);
    await r.advance(1000);
    expect(r.socks[0].closed).toBe(true);
    expect(link.get()).toMatchObject({ up: false, page: "in" });
    const opens = () => r.sent.filter((s) => s.svc === -1).map((s) => s.method);
    r.fail(() => new Error("can't reach"));
    await r.advance(300);
    expect(opens()).toEqual(["display.auth", "display.auth"]);
    await r.advance(799);
    expect(opens()).toHaveLength(2);
    await r.advance(1);
    expect(opens()).toHaveLength(3);
    await r.advance(1600);
    expect(opens()).toHaveLength(4);
    r.fail(null);
    await r.advance(2000);
    expect(link.get()).toMatchObject({ up: true, downSince: null });
  });
  it("a connection lost before the hello is answered is opened again, as a failed opening is", async () => {
    const r = rig({ store: paired });
    const hello = r.answers["display.hello"];
    r.answers["display.hello"] = (_p, s) => {
      s.close();
      throw new Error("closed");
    };
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    expect(link.get()).toMatchObject({ up: false, page: "connecting" });
    r.answers["display.hello"] = hello;
    const opens = () => r.sent.filter((s) => s.svc === -1).length;
    await r.advance(799);
    expect(opens()).toBe(1);
    await r.advance(1);
    expect(opens()).toBe(2);
    expect(link.get()).toMatchObject({ up: true, page: "in" });
  });
  it("back from hidden: nothing when heard within 6,000 ms, else a reconnection at once", async () => {
    const r = rig({ store: paired });
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    r.answers["display.ping"] = () => new Promise(() => {});
    await r.advance(6000);
    link.wake();
    expect(r.socks).toHaveLength(1);
    await r.advance(1);
    link.wake();
    await r.flush();
    expect(r.socks).toHaveLength(2);
    expect(r.socks[0].closed).toBe(true);
  });
  it("removal: display.auth -32004 falls back to the link; the link refused too forgets the identity", async () => {
    const r = rig({ store: paired });
    r.answers["display.auth"] = () => {
      throw new ServiceError(-32004, "this display isn't paired (or was forgotten): pair it again");
    };
    r.fail((m) => (m === "display.auth" ? new ServiceError(-32004, "gone") : null));
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    expect(r.sent.filter((s) => s.svc === -1).map((s) => [s.method, s.params])).toEqual([
      ["display.auth", { id: "d1", token: "secret-token" }],
      ["display.link", { link: "L".repeat(20) }],
    ]);
    expect(link.get().page).toBe("in");
    expect(JSON.parse(r.store[IDENTITY_KEY]).token).toBe("fresh");
    // now removed for good
    r.fail(() => new ServiceError(-32004, "gone"));
    link.reconnectNow();
    await r.flush();
    expect(link.get()).toMatchObject({ page: "join", removed: true });
    expect(r.store[IDENTITY_KEY]).toBeUndefined();
    expect(r.log.slice(-2)).toEqual(["manifest " + MANIFEST, "address /display"]);
    expect(REMOVED_TEXT).toBe("This screen was removed on the computer.");
  });
  it("pushes: layout (bad setups ignored), playhead, identify for 4,000 ms; a hello without a playhead", async () => {
    const r = rig({ store: paired });
    r.answers["display.hello"] = () => ({ t: 1, name: "Kitchen", shows: "own", setup: "bad", per: 9 });
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    expect(link.get()).toMatchObject({ page: "in", playhead: null, layout: { name: "Kitchen", shows: "own", setup: null, per: 0 } });
    r.socks[0].push("display.layout", { shows: "mirror", setup: 42, per: 3, name: "Den" });
    expect(link.get().layout).toEqual({ name: "Den", shows: "mirror", setup: null, per: 3 });
    r.socks[0].push("display.playhead", { run: 4, running: true, path: "x" });
    expect(link.get().seenPlaying).toBe(true);
    r.socks[0].push("display.identify", {});
    expect(link.get().identify).toBe("Den");
    await r.advance(3999);
    expect(link.get().identify).toBe("Den");
    await r.advance(1);
    expect(link.get().identify).toBeNull();
  });
  it("opened by a numeric address: moves once to the local name with the code or the link", async () => {
    const r = rig({ host: "192.168.1.20", hash: "#pair=abcdefgh" });
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    expect(r.log).toContain("replace http://desk.local:7272/display#pair=ABCDEFGH");
    const r2 = rig({ host: "192.168.1.20", store: paired });
    const l2 = new DisplayLink(r2.env);
    l2.start();
    await r2.flush();
    expect(r2.log.filter((l) => l.startsWith("replace"))).toEqual(["replace http://desk.local:7272/display?link=" + "L".repeat(20)]);
    l2.reconnectNow();
    await r2.flush();
    expect(r2.log.filter((l) => l.startsWith("fetch /"))).toHaveLength(1);
    const r3 = rig({ host: "desk.local", store: paired });
    new DisplayLink(r3.env).start();
    await r3.flush();
    expect(r3.log.filter((l) => l.startsWith("fetch"))).toEqual([]);
  });
});

describe("what shows", () => {
  it("the board shows while a run plays and 10,000 ms after it stops; a new run keeps it", async () => {
    const r = rig({ store: paired });
    const link = new DisplayLink(r.env);
    link.start();
    await r.flush();
    expect(link.get().board).toBe(false);
    const push = (p: object) => r.socks[0].push("display.playhead", p);
    push({ run: 1, running: true });
    expect(link.get().board).toBe(true);
    push({ running: false });
    await r.advance(9999);
    expect(link.get().board).toBe(true);
    push({ run: 2, running: true });
    await r.advance(5000);
    expect(link.get().board).toBe(true);
    push({ run: 2, running: true, state: "stopped" });
    await r.advance(10_000);
    expect(link.get().board).toBe(false);
    // a stop without a run before it shows nothing
    push({ running: false });
    expect(link.get().board).toBe(false);
  });
  it("the wake lock is held while playing, taken again when shown, and released after", async () => {
    const log: string[] = [];
    let n = 0;
    const wake = {
      request: async () => {
        const k = ++n;
        log.push("take " + k);
        return { release: async () => void log.push("release " + k) };
      },
    };
    const h = new WakeHolder(wake);
    h.shown();
    h.set(true);
    h.set(true);
    await Promise.resolve();
    h.shown();
    await Promise.resolve();
    h.set(false);
    await new Promise((res) => setTimeout(res, 0));
    expect(log).toEqual(["take 1", "take 2", "release 1", "release 2"]);
    new WakeHolder(null).set(true);
  });
});
