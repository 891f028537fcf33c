// The Displays dialog's state: reading the status (the real engine's keys and the "desk" the
// front end was told of), a pairing code asked whenever the gateway listens without one, the
// 3 s re-read, a newly paired screen selected, the alert line, and where pairing goes.
import { describe, expect, it } from "vitest";
import { DisplaysModel, pairingPlace, readRemote, readStatus, type Status } from "../../../src/display/dialog";

function fakeClient(answers: Record<string, (p: any) => unknown>) {
  const calls: [string, unknown][] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  return {
    calls,
    push: (ev: string, p: unknown) => listeners.get(ev)?.(p),
    call: async (m: string, p?: object) => {
      calls.push([m, p]);
      const f = answers[m];
      if (!f) throw new Error(m + " isn't built yet");
      return f(p);
    },
    on: (ev: string, cb: (p: unknown) => void) => {
      listeners.set(ev, cb);
      return () => listeners.delete(ev);
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const dev = (id: string, o: object = {}) => ({ id, name: "Phone " + id, online: true, seen_ms: 1, screen: { w: 390, h: 844 }, shows: "mirror", own: null, per: 0, ...o });

describe("the status", () => {
  it("reads the engine's keys, tolerating missing and wrong ones", () => {
    const st = readStatus({ listening: true, page: true, address: "http://10.0.0.2:7272/display", pairing: { code: "ABCDEFGH", left_s: 598 }, desktop: { board: { id: "map" }, tower: true }, devices: [dev("a", { screen: null, per: 9 }), { id: 3 }] })!;
    expect(st.lan).toBe(true);
    expect(st.desk).toEqual({ board: { id: "map" }, tower: true });
    expect(st.devices).toHaveLength(1);
    expect(st.devices[0]).toMatchObject({ screen: { w: 390, h: 844 }, sized: false, per: 0 });
    expect(readStatus("nope")).toBeNull();
  });
});

describe("the dialog's model", () => {
  it("asks displays.pair when listening without a pairing, and once while it runs", async () => {
    let pairing: object | null = null;
    const status = () => ({ listening: true, page: true, pairing, devices: [] });
    const c = fakeClient({ "displays.status": status, "displays.pair": () => ((pairing = { code: "K7QX2MPA", left_s: 600 }), status()) });
    let tick = () => {};
    const m = new DisplaysModel(c, { now: () => 0, every: (_ms, fn) => ((tick = fn), () => {}) });
    m.open();
    c.push("displays", status());
    await flush();
    expect(c.calls.filter(([x]) => x === "displays.pair")).toHaveLength(1);
    expect(m.get().status?.pairing?.code).toBe("K7QX2MPA");
    // the code ran out: the re-read finds none and asks again
    pairing = null;
    tick();
    await flush();
    expect(c.calls.filter(([x]) => x === "displays.pair")).toHaveLength(2);
  });
  it("is off: no pairing asked; a newly paired screen is selected; a failure is the alert and a success clears it", async () => {
    let devices = [dev("a")];
    let fail = false;
    const status = () => ({ listening: true, page: true, pairing: { code: "X", left_s: 5 }, devices });
    const c = fakeClient({
      "displays.status": status,
      "displays.edit": () => {
        if (fail) throw new Error("can't save /x/displays.json: disk full");
        return status();
      },
    });
    const m = new DisplaysModel(c, { now: () => 0, every: () => () => {} });
    m.open();
    await flush();
    expect(m.get().selected).toBe("a");
    devices = [dev("a"), dev("b")];
    c.push("displays", status());
    expect(m.get().selected).toBe("b");
    fail = true;
    await m.edit("a", { name: "x" });
    expect(m.get().alert).toBe("can't save /x/displays.json: disk full");
    fail = false;
    await m.edit("a", { name: "y" });
    expect(m.get().alert).toBeNull();
  });
  it("shows the engine's refusal of a call not built yet", async () => {
    const c = fakeClient({});
    const m = new DisplaysModel(c, { now: () => 0, every: () => () => {} });
    m.open();
    await flush();
    expect(m.get().alert).toBe("displays.status isn't built yet");
  });
});

describe("where pairing goes", () => {
  const st = (o: Partial<Status>): Status => ({ listening: true, page: true, lan: true, address: "http://10.0.0.2:7272/display", local: "http://desk.local:7272/display", anywhere: null, pairing: null, desk: null, devices: [], ...o });
  const none = readRemote(null);
  const ready = readRemote({ available: true, state: "ready", host: "desk.tail.ts.net" });
  const waiting = readRemote({ available: true, state: "starting" });
  it.each([
    ["no remote access: the local address", st({}), none, "anywhere", { remote: false, choice: false, address: "http://10.0.0.2:7272/display" }],
    ["no LAN address: the local name", st({ address: null }), none, "anywhere", { remote: false, choice: false, address: "http://desk.local:7272/display" }],
    ["remote ready, Anywhere", st({ anywhere: "https://desk.tail.ts.net/display" }), ready, "anywhere", { remote: true, choice: true, address: "https://desk.tail.ts.net/display" }],
    ["remote ready, This Wi-Fi", st({}), ready, "wifi", { remote: false, choice: true, address: "http://10.0.0.2:7272/display" }],
    ["remote not ready: no address, the panel", st({}), waiting, "anywhere", { remote: true, choice: true, address: null }],
    ["LAN not allowed: remote whatever was chosen", st({ lan: false }), ready, "wifi", { remote: true, choice: false, address: "https://desk.tail.ts.net/display" }],
  ])("%s", (_t, s, r, where, want) => expect(pairingPlace(s as Status, r as never, where as never)).toEqual(want));
});
