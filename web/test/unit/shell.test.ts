// The shell wrappers inside the shell: each is a POST to the bridge with its arguments, and app
// events come from the shell's window event. The page's location and fetch stand in.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IPC_BASE, ShellError, invoke } from "../../src/shell/bridge";
import { appVersion, focusApp, onAppEvent, openExternal, revealFile } from "../../src/shell/shell";

type Answer = { status: number; body: string };
let answers: Record<string, Answer>;
let posted: { url: string; body: unknown; type: string | null }[];

beforeEach(() => {
  answers = {};
  posted = [];
  vi.stubGlobal("location", { protocol: "trelvane:", host: "localhost" });
  vi.stubGlobal("window", new EventTarget());
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      posted.push({ url, body: JSON.parse(String(init.body)), type: new Headers(init.headers).get("content-type") });
      const a = answers[url.slice(IPC_BASE.length)] ?? { status: 200, body: "null" };
      return new Response(a.body, { status: a.status });
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

describe("inside the shell", () => {
  it("calls the commands with their arguments", async () => {
    answers["app.version"] = { status: 200, body: '"1.4.0"' };
    await focusApp();
    await openExternal("https://example.invalid/a?b=1");
    await revealFile("/home/u/lap.png");
    expect(await appVersion()).toBe("1.4.0");
    expect(posted.map((p) => [p.url, p.body])).toEqual([
      [IPC_BASE + "focus", {}],
      [IPC_BASE + "opener.open_url", { url: "https://example.invalid/a?b=1" }],
      [IPC_BASE + "opener.reveal_item", { path: "/home/u/lap.png" }],
      [IPC_BASE + "app.version", {}],
    ]);
    expect(posted.every((p) => p.type === "application/json")).toBe(true);
  });

  it("a failed command rejects with the shell's text; focusApp swallows its failure", async () => {
    answers["service_ready"] = { status: 500, body: '"the service stopped"' };
    answers["focus"] = { status: 500, body: '"no window"' };
    const e = (await invoke("service_ready").catch((x) => x)) as ShellError;
    expect(e).toBeInstanceOf(ShellError);
    expect([e.message, e.value]).toEqual(["the service stopped", "the service stopped"]);
    await expect(focusApp()).resolves.toBeUndefined();
  });

  it("onAppEvent hears its own event until stopped", () => {
    const heard: unknown[] = [];
    const stop = onAppEvent("pill-size", (p) => heard.push(p));
    const fire = (event: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent("trelvane:app-event", { detail: { event, payload } }));
    fire("pill-size", "large");
    fire("settings", null);
    stop();
    fire("pill-size", "small");
    expect(heard).toEqual(["large"]);
  });
});
