// The pill's desktop window: attempts and their waits, the document it prepares, the hit area
// and size reports, and closing through the shell.
import { describe, expect, it } from "vitest";
import { PillWindow, unionRect, type PillWindowEnv } from "../../../src/pill/pillWindow";

function el(tag: string): any {
  const classes = new Set<string>();
  return {
    tag, attrs: {} as Record<string, string>, children: [] as any[], classList: { add: (c: string) => classes.add(c), has: (c: string) => classes.has(c) },
    setAttribute(n: string, v: string) { this.attrs[n] = v; }, appendChild(c: any) { this.children.push(c); }, remove() {}, cloneNode() { return el(tag); },
    querySelector(sel: string) { return this.children.find((c: any) => c.tag === sel) ?? null; }, querySelectorAll: () => [],
  };
}
function doc(attrs: { name: string; value: string }[] = []): any {
  const root = { ...el("html"), attributes: attrs };
  return { title: "", baseURI: "trelvane://localhost/live", documentElement: root, head: el("head"), body: el("body"), createElement: el };
}

function env(o: { failOpen?: number; fail?: Set<string> } = {}) {
  const calls: [string, unknown][] = [];
  const sleeps: number[] = [];
  const opened: { url: string; name: string; features: string }[] = [];
  let left = o.failOpen ?? 0;
  const win = { closed: false, document: doc(), close() { this.closed = true; } };
  const e: PillWindowEnv = {
    invoke: async (name, body) => {
      calls.push([name, body]);
      if (o.fail?.has(name)) throw new Error("refused");
      return null;
    },
    open: (url, name, features) => {
      opened.push({ url, name, features });
      return left-- > 0 ? null : (win as unknown as Window);
    },
    sleep: async (ms) => void sleeps.push(ms),
    document: doc([{ name: "class", value: "dark" }, { name: "lang", value: "en" }]),
  };
  return { e, calls, sleeps, opened, win };
}

describe("the pill window", () => {
  it("tries up to four times, 250 ms × attempt apart, each after pill_next; opens 688 × (size + 28)", async () => {
    const { e, calls, sleeps, opened } = env({ failOpen: 3 });
    const body = await new PillWindow(e).show(32);
    expect(body).not.toBeNull();
    expect(sleeps).toEqual([250, 500, 750]);
    expect(calls.map((c) => c[0])).toEqual(["pill_next", "pill_next", "pill_next", "pill_next"]);
    expect(opened[3]).toEqual({ url: "about:blank#pill", name: "trelvane-pill", features: "popup,width=688,height=60" });
  });

  it("with no window after four attempts the page docks the strip", async () => {
    const { e, opened } = env({ failOpen: 9, fail: new Set(["pill_next"]) });
    expect(await new PillWindow(e).show(40)).toBeNull();
    expect(opened.map((o) => o.features)).toEqual(Array(4).fill("popup,width=688,height=68"));
  });

  it("a close while it tries stops the attempts, and a later show takes over from an earlier one", async () => {
    const a = env({ failOpen: 9 });
    const w = new PillWindow(a.e);
    const trying = w.show(32);
    await w.close();
    expect(await trying).toBeNull();
    expect(a.opened).toHaveLength(0);
    // shown again while the first is still asking: one run of attempts, the later one's
    const b = env({ failOpen: 1 });
    const v = new PillWindow(b.e);
    const first = v.show(32);
    const second = v.show(40);
    expect(await first).toBeNull();
    expect(await second).not.toBeNull();
    expect(b.opened.map((o) => o.features)).toEqual(["popup,width=688,height=68", "popup,width=688,height=68"]);
  });

  it("the document is titled, based on the page, styled like it and marked", async () => {
    const { e, win } = env();
    const body = await new PillWindow(e).show(26);
    const d = win.document;
    expect(d.title).toBe("Trelvane pill");
    expect(d.head.querySelector("base").attrs.href).toBe("trelvane://localhost/live");
    expect(d.documentElement.attrs).toEqual({ class: "dark", lang: "en" });
    expect(d.documentElement.classList.has("pill-window-root")).toBe(true);
    expect((body as any).classList.has("pill-window-body")).toBe(true);
  });

  it("reports the hit area only when its rounded box changes, again after a failure; the size as length + 28", async () => {
    const fail = new Set<string>();
    const { e, calls } = env({ fail });
    const w = new PillWindow(e);
    await w.show(32);
    calls.length = 0;
    await w.rect({ x: 10, y: 14, w: 300, h: 32 });
    await w.rect({ x: 10, y: 14, w: 300, h: 32 });
    fail.add("pill_rect");
    await w.rect({ x: 11, y: 14, w: 300, h: 32 });
    fail.clear();
    await w.rect({ x: 11, y: 14, w: 300, h: 32 });
    await w.size(400, 32);
    await w.size(400, 32);
    await w.size(400, 40);
    expect(calls).toEqual([
      ["pill_rect", { x: 10, y: 14, w: 300, h: 32 }], ["pill_rect", { x: 11, y: 14, w: 300, h: 32 }], ["pill_rect", { x: 11, y: 14, w: 300, h: 32 }],
      ["pill_size", { w: 428, h: 60 }], ["pill_size", { w: 428, h: 68 }],
    ]);
  });

  it("closes through the shell, and itself when the shell fails", async () => {
    const a = env();
    const w = new PillWindow(a.e);
    await w.show(32);
    await w.close();
    expect(a.calls.at(-1)![0]).toBe("pill_close");
    expect(a.win.closed).toBe(false);
    const b = env({ fail: new Set(["pill_close"]) });
    const v = new PillWindow(b.e);
    await v.show(32);
    await v.close();
    expect(b.win.closed).toBe(true);
  });

  it.each([
    [[], null],
    [[{ left: 10.4, top: 14.6, right: 210.4, bottom: 46.6, width: 200, height: 32 }, { left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0 }], { x: 10, y: 15, w: 200, h: 32 }],
    [[{ left: 10, top: 14, right: 110, bottom: 46, width: 100, height: 32 }, { left: 90, top: 50, right: 300, bottom: 200, width: 210, height: 150 }], { x: 10, y: 14, w: 290, h: 186 }],
  ])("the union of the visible boxes %#", (boxes, r) => expect(unionRect(boxes)).toEqual(r));
});
