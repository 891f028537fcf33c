// The gate on the store's change notices: shut, the views under it hear nothing; opened, they
// hear once of what they missed and nothing when nothing was missed; one subscribe function per
// source, so a view is not subscribed again at every render.
import { describe, expect, it } from "vitest";
import { StoreGate } from "../../src/live/gate";

function source() {
  const cbs = new Set<() => void>();
  return {
    subscribe: (cb: () => void) => (cbs.add(cb), () => void cbs.delete(cb)),
    change: () => [...cbs].forEach((cb) => cb()),
    count: () => cbs.size,
  };
}

describe("the store gate", () => {
  it("passes notices while open, holds them while shut and tells of them once on opening", () => {
    const src = source();
    const gate = new StoreGate();
    const heard: string[] = [];
    const off = gate.through(src.subscribe)(() => heard.push("a"));
    gate.through(src.subscribe)(() => heard.push("b"));
    src.change();
    expect(heard).toEqual(["a", "b"]);
    gate.setOpen(false);
    src.change();
    src.change();
    expect(heard).toEqual(["a", "b"]);
    gate.setOpen(true);
    expect(heard).toEqual(["a", "b", "a", "b"]);
    // opened again with nothing missed: nothing told
    gate.setOpen(false);
    gate.setOpen(true);
    expect(heard).toHaveLength(4);
    off();
    expect(src.count()).toBe(1);
    src.change();
    expect(heard).toEqual(["a", "b", "a", "b", "b"]);
  });

  it("gives one subscribe function per source, and a listener gone while shut is not told", () => {
    const a = source();
    const b = source();
    const gate = new StoreGate();
    expect(gate.through(a.subscribe)).toBe(gate.through(a.subscribe));
    expect(gate.through(a.subscribe)).not.toBe(gate.through(b.subscribe));
    const heard: number[] = [];
    const off = gate.through(a.subscribe)(() => heard.push(1));
    gate.setOpen(false);
    a.change();
    off();
    gate.setOpen(true);
    expect(heard).toEqual([]);
    expect(a.count()).toBe(0);
  });
});
