// The card registry on the real engine's captured run of the 2025 Mexico City Qualifying,
// replayed into the store through the fake engine up to chosen moments: which cards have data
// there, and the glance rows at the end against the session's known results (Norris's pole of
// 1:15.586 with every Q3 sector best, Sainz's 352 km/h in the trap, 26.1 °C air, 42.4 °C track).
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { CARD, type CardContext } from "../../src/board/registry";
import { currentScreens, putBack, type Displays } from "../../src/board/screens";
import { RpcError, startFakeEngine } from "../fake-engine/index.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";

const fx = realFixtures();
const SLUG = "mexico-2025-q";

describe.skipIf(!fx)("the card registry on the Mexico City Qualifying", () => {
  let fake: any;
  let events: any[];
  let path: string;
  beforeAll(async () => {
    fake = await startFakeEngine();
    path = fx!.sessions.find((s: any) => s.slug === SLUG).path;
    events = fx!.capture(SLUG).events;
  });
  afterAll(async () => {
    await fake?.close();
  });

  // The store after the capture's first `upTo` events and the run's end.
  async function at(upTo: number): Promise<LiveSessionStore> {
    const cut = events.slice(0, upTo);
    const end = events.find((e) => e.method === "live_ended");
    fake.state.timelines = { [path]: upTo >= events.length ? events : [...cut, end] };
    const svc = await ServiceClient.connect({
      WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
      inShell: () => false,
      fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
    });
    let wall = 0;
    const store = new LiveSessionStore(svc, null, { now: () => wall, frame: (cb) => cb(), every: () => () => {} });
    await store.start(path, null, 50);
    const until = Date.now() + 60000;
    // the end is heard before the last screens' session time comes round: they are let go once
    // the feed stays quiet with the clock at its end
    while (!store.finished || store.held.length > 0) {
      if (Date.now() > until) throw new Error("the replay did not end");
      await new Promise((r) => setTimeout(r, 5));
      store.tick((wall += 200));
    }
    return store;
  }
  // A whole replay takes about 14 s on two quiet cores and went past 30 s on a loaded runner; the
  // cases that replay get the helper's own minute per replay.
  const REPLAYS = (n: number) => n * 60000 + 10000;
  const has = (store: LiveSessionStore) => Object.fromEntries(["map", "laps", "laplist", "sectors", "delta", "tyres", "traps", "radio", "conditions", "control"].map((id) => [id, CARD.get(id)!.has(store)]));
  const index = (method: string, pred: (p: any) => boolean = () => true) => events.findIndex((e) => e.method === method && pred(e.params));

  it("before the first lap the lap cards wait; after the out-lap only the lap list has data", async () => {
    const first = index("lap_completed");
    const before = await at(first);
    expect(has(before)).toMatchObject({ map: true, laps: false, laplist: false, sectors: false, delta: false, tyres: false, radio: false });
    const outLap = await at(first + 1);
    expect(events[first].params.lap_time).toBeNull();
    expect(has(outLap)).toMatchObject({ laps: false, laplist: true, tyres: true });
  }, REPLAYS(2));

  it("at the end every qualifying card has data but the radio, which waits for a live session", async () => {
    const store = await at(events.length);
    expect(has(store)).toEqual({ map: true, laps: true, laplist: true, sectors: true, delta: true, tyres: true, traps: true, radio: false, conditions: true, control: true });
    expect(store.live).toBe(false);
    const ctx = (id: string, extra: Partial<CardContext> = {}): CardContext => ({ store, kind: "qualifying", followed: null, picked: [], opts: {}, ...extra });
    const lec = [...store.drivers.values()].find((d) => d.tla === "LEC")!.driver;
    const nor = [...store.drivers.values()].find((d) => d.tla === "NOR")!.driver;
    const laps = CARD.get("laps")!.glance!(ctx("laps", { followed: lec }));
    expect(laps[0]).toMatchObject({ label: "Fastest · NOR", value: "1:15.586", tone: "p" });
    expect(laps[1].label).toBe("LEC");
    expect(laps[1].value).toMatch(/^\+0\.\d{3}$/);
    expect(CARD.get("laps")!.glance!(ctx("laps", { followed: nor }))).toHaveLength(1);
    expect(CARD.get("sectors")!.glance!(ctx("sectors")).map((r) => [r.label, r.value])).toEqual([
      ["S1 · NOR", "26.916"],
      ["S2 · NOR", "29.114"],
      ["S3 · NOR", "19.556"],
    ]);
    expect(CARD.get("traps")!.glance!(ctx("traps"))[0]).toMatchObject({ label: "Trap · SAI", value: "352 km/h" });
    expect(CARD.get("conditions")!.glance!(ctx("conditions")).map((r) => [r.label, r.value, r.short])).toEqual([
      ["Flag", "Green", undefined],
      ["Track", "42.4°C", "42°"],
      ["Air", "26.1°C", "26°"],
    ]);
    const list = CARD.get("laplist")!.glance!(ctx("laplist", { picked: [nor] }));
    expect(list[0].label).toBe("NOR · last lap");
    expect(list[1]).toMatchObject({ label: "Best", value: "1:15.586" });
    const tyres = CARD.get("tyres")!.glance!(ctx("tyres"));
    expect(tyres.length).toBeGreaterThan(0);
    expect(tyres.length).toBeLessThanOrEqual(3);
    expect(tyres[0].label).toBe("Soft");
    expect(CARD.get("radio")!.fills).toBe("Fills with the first team radio clip");
    store.dispose();
  }, REPLAYS(1));
});

// Screens saved with a setup and put back when it opens, through displays.status and
// displays.edit: the fake engine's devices, and the real engine's answer as it stands.
describe("screens of a setup", () => {
  let fake: any;
  let svc: ServiceClient;
  const displays: Displays = { status: () => svc.call("displays.status", {}), edit: (p) => svc.call("displays.edit", p) };
  beforeAll(async () => {
    fake = await startFakeEngine();
    svc = await ServiceClient.connect({
      WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
      inShell: () => false,
      fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
    });
  });
  afterAll(async () => {
    svc?.close();
    await fake?.close();
  });
  const device = (id: string, name: string, shows: string, per: number | null, own: unknown = null) => ({ id, token: "t" + id, name, seen_ms: 0, screen: null, shows, own, per });
  const own = { name: "Mine", board: { dir: "row", kids: [{ id: "map" }], sizes: [1] }, opts: {} };

  it("saves every paired device and puts back only those that differ, by id, else by name", async () => {
    fake.state.displays = { listening: true, pairing: null, desk: { board: null, tower: true }, devices: [device("a1", "Kitchen", "mirror", 0), device("b2", "Hall", "own", 4, own)] };
    const saved = await currentScreens(displays);
    expect(saved).toEqual([
      { id: "a1", name: "Kitchen", shows: "mirror", per: 0, own: null },
      { id: "b2", name: "Hall", shows: "own", per: 4, own },
    ]);
    // Kitchen changed; Hall was paired again under a new id; a third device is not in the setup
    fake.state.displays.devices = [device("a1", "Kitchen", "own", 2, own), device("c3", "Hall", "mirror", 0), device("d4", "Office", "mirror", 0)];
    const from = fake.requests.length;
    expect(await putBack(displays, saved)).toEqual(["a1", "c3"]);
    const edits = fake.requests.slice(from).filter((r: any) => r.method === "displays.edit").map((r: any) => r.params);
    expect(edits).toEqual([
      { id: "a1", shows: "mirror", own: null, per: 0 },
      { id: "c3", shows: "own", own, per: 4 },
    ]);
    // already as saved: nothing to change
    const again = fake.requests.length;
    fake.state.displays.devices = [device("a1", "Kitchen", "mirror", 0), device("c3", "Hall", "own", 4, own)];
    expect(await putBack(displays, saved)).toEqual([]);
    expect(fake.requests.slice(again).filter((r: any) => r.method === "displays.edit")).toEqual([]);
  });

  it("ignores failures: no status means no screens, a refused edit leaves the device", async () => {
    fake.override("displays.status", () => {
      throw new RpcError(-32000, "displays.status isn't built yet");
    });
    expect(await currentScreens(displays)).toEqual([]);
    expect(await putBack(displays, [{ id: "a1", name: "Kitchen", shows: "own", per: 0, own: null }])).toEqual([]);
    expect(await currentScreens(null)).toEqual([]);
  });
});

describe.skipIf(!fx)("screens on the real engine", () => {
  it("a saved setup has no screens while displays.status isn't built; once it is, the devices it lists", async () => {
    const real = await startRealEngine(fx!);
    try {
      const svc = await ServiceClient.connect({
        WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
        inShell: () => false,
        fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(real.ready) }),
      });
      const displays: Displays = { status: () => svc.call("displays.status", {}), edit: (p) => svc.call("displays.edit", p) };
      const answer = await svc.call("displays.status", {}).then(
        (st: any) => ({ ok: true, st }),
        (e: any) => ({ ok: false, code: e.code }),
      );
      const saved = await currentScreens(displays);
      if (!answer.ok) {
        expect((answer as any).code).toBe(-32000);
        expect(saved).toEqual([]);
      } else {
        expect(saved.map((s) => s.id)).toEqual(((answer as any).st.devices ?? []).map((d: any) => d.id));
        expect(await putBack(displays, saved)).toEqual([]);
      }
      svc.close();
    } finally {
      await real.stop();
    }
  });
});
