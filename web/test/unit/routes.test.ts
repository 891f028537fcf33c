// Routes: every row of the path table both ways, the pieces that do not decode, non-ASCII paths,
// the history the router keeps and the last session it remembers.
import { describe, expect, it } from "vitest";
import { LAST_SESSION_KEY, Router, parseRoute, routeUrl, samePath, sameRoute, sessionRoute, type Route } from "../../src/app/routes";
import { listed } from "../../src/app/values";

const MEX = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const SAO = "2026/2026-11-08_São_Paulo_Grand_Prix/2026-11-08_Race";
const LONG = "x".repeat(10_000);

describe("parseRoute and routeUrl", () => {
  // path → route, and the URL the route builds
  const rows: [string, Route, string][] = [
    ["/", { kind: "home", path: null }, "/"],
    ["/nowhere", { kind: "home", path: null }, "/"],
    ["/live", { kind: "live", path: null }, "/live"],
    ["//live//", { kind: "live", path: null }, "/live"],
    ["/live/extra", { kind: "home", path: null }, "/"],
    ["/sessions", { kind: "sessions", path: null }, "/sessions"],
    ["/sessions/2025", { kind: "home", path: null }, "/"],
    ["/replay", { kind: "home", path: null }, "/"],
    ["/replay/" + MEX, { kind: "replay", path: MEX }, "/replay/" + MEX],
    ["/recap", { kind: "home", path: null }, "/"],
    ["/recap/", { kind: "home", path: null }, "/"],
    ["/recap/" + MEX + "/", { kind: "recap", path: MEX }, "/recap/" + MEX],
    ["/telemetry", { kind: "telemetry", path: null }, "/telemetry"],
    ["/telemetry/" + MEX, { kind: "telemetry", path: MEX }, "/telemetry/" + MEX],
    ["/Live", { kind: "home", path: null }, "/"],
    // a lone "%" and broken escapes stay in their encoded form
    ["/recap/2024/%/x", { kind: "recap", path: "2024/%/x" }, "/recap/2024/%25/x"],
    ["/recap/2024/%zz/%E0%A4%A", { kind: "recap", path: "2024/%zz/%E0%A4%A" }, "/recap/2024/%25zz/%25E0%25A4%25A"],
    ["/recap/a%2Fb", { kind: "recap", path: "a/b" }, "/recap/a/b"],
    ["/replay/" + encodeURIComponent("São"), { kind: "replay", path: "São" }, "/replay/S%C3%A3o"],
    ["/replay/" + LONG, { kind: "replay", path: LONG }, "/replay/" + LONG],
    ["/" + "%".repeat(10_000), { kind: "home", path: null }, "/"],
  ];
  it.each(rows)("%s", (path, route, url) => {
    expect(parseRoute(path)).toEqual(route);
    expect(routeUrl(route)).toBe(url);
  });

  it("opening a session: live follows the live one, others open their recap or replay", () => {
    expect(sessionRoute("live")).toEqual({ kind: "live", path: null });
    expect(sessionRoute("live", true)).toEqual({ kind: "live", path: null });
    expect(sessionRoute(MEX)).toEqual({ kind: "recap", path: MEX });
    expect(sessionRoute(MEX, true)).toEqual({ kind: "replay", path: MEX });
  });

  it("non-ASCII session paths round-trip through the URL", () => {
    for (const kind of ["replay", "recap", "telemetry"] as const) {
      for (const path of [SAO, SAO.normalize("NFD"), "2026/Zürich/東京_Race", "2026/a b/c#d?e"]) {
        const url = routeUrl({ kind, path });
        expect(url).toMatch(/^[\x21-\x7e]+$/);
        expect(parseRoute(url)).toEqual({ kind, path });
      }
    }
  });

  it("the NFC and NFD forms of a São Paulo path are the same session", () => {
    const nfd = SAO.normalize("NFD");
    expect(nfd).not.toBe(SAO);
    expect(samePath(SAO, nfd)).toBe(true);
    expect(listed([{ path: nfd }], SAO)).toBe(true);
    expect(listed([{ path: SAO }], nfd)).toBe(true);
    expect(samePath(SAO, MEX)).toBe(false);
    // routes compare by URL, so the two forms are two addresses
    expect(sameRoute({ kind: "recap", path: SAO }, { kind: "recap", path: nfd })).toBe(false);
  });
});

function host(start: string) {
  const url = new URL(start, "http://app.test");
  const pops = new Set<() => void>();
  const entries = [url.pathname + url.search + url.hash];
  const h = {
    location: { pathname: url.pathname, search: url.search, hash: url.hash },
    entries,
    replaced: [] as string[],
    set(u: string) {
      const n = new URL(u, "http://app.test");
      h.location = { pathname: n.pathname, search: n.search, hash: n.hash };
    },
    history: {
      pushState: (_d: unknown, _u: string, u: string) => {
        entries.push(u);
        h.set(u);
      },
      replaceState: (_d: unknown, _u: string, u: string) => {
        entries[entries.length - 1] = u;
        h.replaced.push(u);
        h.set(u);
      },
    },
    addEventListener: (_t: "popstate", cb: () => void) => pops.add(cb),
    removeEventListener: (_t: "popstate", cb: () => void) => pops.delete(cb),
    back(u: string) {
      entries.pop();
      h.set(u);
      for (const cb of pops) cb();
    },
  };
  return h;
}

function memory(fail = false) {
  const m = new Map<string, string>();
  return {
    m,
    getItem: (k: string) => (fail ? (() => { throw new Error("off"); })() : m.get(k) ?? null),
    setItem: (k: string, v: string) => {
      if (fail) throw new Error("off");
      m.set(k, v);
    },
    removeItem: (k: string) => void m.delete(k),
  };
}

describe("Router", () => {
  it.each([
    ["/replay?x=1#h", "/?x=1#h"],
    ["/recap?x=1", "/?x=1"],
    ["/nowhere/at/all#top", "/#top"],
  ])("at start %s shows home under %s", (start, url) => {
    const h = host(start);
    const r = new Router(h, memory());
    expect(r.route).toEqual({ kind: "home", path: null });
    expect(h.replaced).toEqual([url]);
  });

  it.each(["/", "/display", "/display/board", "/live"])("leaves %s as it is", (start) => {
    const h = host(start);
    new Router(h, memory());
    expect(h.replaced).toEqual([]);
  });

  it("pushes one entry per new route, none for the current one, and keeps the query", () => {
    const h = host("/sessions?debug=1");
    const r = new Router(h, memory());
    let told = 0;
    r.subscribe(() => told++);
    r.navigate({ kind: "sessions", path: null });
    expect(h.entries).toHaveLength(1);
    r.navigate({ kind: "recap", path: MEX });
    expect(h.entries).toEqual(["/sessions?debug=1", "/recap/" + MEX + "?debug=1"]);
    expect(r.route).toEqual({ kind: "recap", path: MEX });
    r.navigate({ kind: "recap", path: MEX });
    expect(h.entries).toHaveLength(2);
    r.navigate({ kind: "telemetry", path: null }, true);
    expect(h.entries).toEqual(["/sessions?debug=1", "/telemetry?debug=1"]);
    expect(told).toBe(2);
  });

  it("popstate re-reads the address; the route object changes only with the route", () => {
    const h = host("/live");
    const r = new Router(h, memory());
    r.navigate({ kind: "sessions", path: null });
    const before = r.route;
    h.back("/sessions?x=2");
    expect(r.route).toBe(before);
    h.back("/live");
    expect(r.route).toEqual({ kind: "live", path: null });
    r.dispose();
    h.back("/sessions");
    expect(r.route).toEqual({ kind: "live", path: null });
  });

  it("remembers the last session of recap, replay and telemetry routes", () => {
    const s = memory();
    const h = host("/recap/" + encodeURIComponent("2026") + "/S%C3%A3o/Race");
    const r = new Router(h, s);
    expect(s.m.get(LAST_SESSION_KEY)).toBe("2026/São/Race");
    r.navigate({ kind: "sessions", path: null });
    expect(r.lastSession()).toBe("2026/São/Race");
    r.navigate({ kind: "telemetry", path: MEX });
    expect(r.lastSession()).toBe(MEX);
    r.navigate({ kind: "telemetry", path: null });
    expect(r.lastSession()).toBe(MEX);
    h.back("/replay/2025/a/b");
    expect(r.lastSession()).toBe("2025/a/b");
    // a recording replayed is no session to come back to
    r.navigate({ kind: "replay", path: "/data/recordings/live-2026.jsonl" });
    expect([r.route.path, r.lastSession()]).toEqual(["/data/recordings/live-2026.jsonl", "2025/a/b"]);
  });

  it("a recording's file, an absolute path, travels whole and comes back", () => {
    const file = "/home/ana/Trelvane/recordings/2026 Race é.jsonl";
    const url = routeUrl({ kind: "replay", path: file });
    expect(url).toBe("/replay/" + encodeURIComponent(file));
    expect(parseRoute(url)).toEqual({ kind: "replay", path: file });
  });

  it("at start only recap and replay are remembered; storage that fails is no fault", () => {
    const s = memory();
    new Router(host("/telemetry/" + MEX), s);
    expect(s.m.has(LAST_SESSION_KEY)).toBe(false);
    new Router(host("/replay/" + MEX), s);
    expect(s.m.get(LAST_SESSION_KEY)).toBe(MEX);
    const r = new Router(host("/replay/" + MEX), memory(true));
    expect(r.lastSession()).toBeNull();
    expect(() => r.navigate({ kind: "recap", path: MEX + "x" })).not.toThrow();
  });
});
