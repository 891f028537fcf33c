// The shell wrappers inside the shell: each calls the shell's bridge with its command's name and
// arguments (the injected one, or a POST to the scheme without it), and app events come through
// the bridge's listen. The page's globals stand in.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IPC_BASE, ShellError, invoke } from "../../src/shell/bridge";
import { appVersion, focusApp, onAppEvent, openExternal, revealFile } from "../../src/shell/shell";
import { setAlwaysOnTop, toggleMaximize } from "../../src/shell/window";

type Handler = (e: { event: string; payload: unknown }) => void;
let calls: [string, unknown][];
let failures: Record<string, unknown>;
let handlers: Map<number, { event: string; handler: Handler }>;
let unlistened: string[];

function injected() {
  let next = 1;
  return {
    invoke: vi.fn(async (name: string, body: unknown) => {
      calls.push([name, body]);
      if (name in failures) throw failures[name];
      return name === "plugin:app|version" ? "1.4.0" : null;
    }),
    listen: vi.fn(async (event: string, handler: Handler) => {
      const id = next++;
      handlers.set(id, { event, handler });
      return async () => {
        handlers.delete(id);
        unlistened.push(event);
      };
    }),
  };
}
function emit(event: string, payload: unknown) {
  for (const h of handlers.values()) if (h.event === event) h.handler({ event, payload });
}
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  calls = [];
  failures = {};
  handlers = new Map();
  unlistened = [];
  vi.stubGlobal("location", { protocol: "trelvane:", host: "localhost" });
  vi.stubGlobal("window", { __TRELVANE__: injected(), focus: vi.fn(), open: vi.fn() });
});
afterEach(() => vi.unstubAllGlobals());

describe("inside the shell", () => {
  it("calls the commands and built-in commands with their arguments", async () => {
    await focusApp();
    await openExternal("https://example.invalid/a?b=1");
    await revealFile("/home/u/lap.png");
    expect(await appVersion()).toBe("1.4.0");
    await setAlwaysOnTop(true);
    await toggleMaximize();
    expect(calls).toEqual([
      ["focus", {}],
      ["plugin:opener|open_url", { url: "https://example.invalid/a?b=1" }],
      ["plugin:opener|reveal_item_in_dir", { path: "/home/u/lap.png" }],
      ["plugin:app|version", {}],
      ["plugin:window|set_always_on_top", { value: true }],
      ["plugin:window|toggle_maximize", {}],
    ]);
    expect((window as any).open).not.toHaveBeenCalled();
  });

  it("a failed command rejects with the shell's text; focusApp swallows its failure", async () => {
    failures = { service_ready: "the service stopped", focus: "no window" };
    const e = (await invoke("service_ready").catch((x) => x)) as ShellError;
    expect(e).toBeInstanceOf(ShellError);
    expect([e.message, e.value]).toEqual(["the service stopped", "the service stopped"]);
    await expect(focusApp()).resolves.toBeUndefined();
  });

  it("onAppEvent hears its own event until stopped, even when stopped before the shell answered", async () => {
    const heard: unknown[] = [];
    const stop = onAppEvent("pill-size", (p) => heard.push(p));
    await settle();
    emit("pill-size", "large");
    emit("settings", null);
    stop();
    emit("pill-size", "small");
    await settle();
    expect(heard).toEqual(["large"]);
    expect(unlistened).toEqual(["pill-size"]);
    const early = onAppEvent("updates", (p) => heard.push(p));
    early();
    await settle();
    emit("updates", null);
    expect(heard).toEqual(["large"]);
  });

  it("without the injected bridge, a page of the scheme POSTs to it itself", async () => {
    vi.stubGlobal("window", {});
    const posted: [string, unknown, string | null][] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        posted.push([url, JSON.parse(String(init.body)), new Headers(init.headers).get("content-type")]);
        return url.endsWith("service_ready") ? new Response('"the service didn\'t start"', { status: 500 }) : new Response('"1.4.0"');
      }),
    );
    expect(await appVersion()).toBe("1.4.0");
    await expect(invoke("service_ready")).rejects.toThrow("the service didn't start");
    expect(posted).toEqual([
      [IPC_BASE + encodeURIComponent("plugin:app|version"), {}, "application/json"],
      [IPC_BASE + "service_ready", {}, "application/json"],
    ]);
  });
});
