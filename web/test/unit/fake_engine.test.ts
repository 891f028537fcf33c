// The client against the fake engine over real loopback sockets (Node's ws): the desktop's
// connect with its token, a display device's pairing and acknowledgements, scripted timelines
// and a test's own answers.
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, ServiceError, type ClientEnv } from "../../src/service/client";
import { RpcError, startFakeEngine } from "../fake-engine/index.mjs";

let fake: any;
const env = (over: Partial<ClientEnv> = {}): Partial<ClientEnv> => ({
  WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
  inShell: () => false,
  fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(fake.ready) }),
  location: { protocol: "http:", host: fake.httpUrl.slice("http://".length) },
  ...over,
});
const until = async (fn: () => boolean, ms = 20000) => {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 5));
  }
};

beforeAll(async () => {
  fake = await startFakeEngine();
});
afterAll(async () => {
  await fake.close();
});

describe("the fake engine", () => {
  it("connects with the token, refuses a wrong one, and plays a scripted timeline", async () => {
    const bad = ServiceClient.connect(env({ fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify({ ...fake.ready, token: "x" }) }) }));
    await expect(bad).rejects.toThrow("can't reach " + fake.ready.url);
    const svc = await ServiceClient.connect(env());
    await svc.call("subscribe", { events: ["timing", "live_ended"] });
    fake.state.timelines = {
      "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race": [
        { method: "timing", params: { run: 0, t: 1, lines: [{ gap: "+1" }] } },
        { method: "timing", params: { run: 0, t: 2, lines: [{ gap: "+2" }] } },
        { method: "live_ended", params: {} },
      ],
    };
    const seen: any[] = [];
    svc.on("timing", (p) => seen.push(p));
    const ended = new Promise((r) => svc.on("live_ended", r));
    const start = await svc.call("live.start", { source: "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/", speed: null });
    const end: any = await ended;
    expect(seen.map((t) => [t.run, t.t])).toEqual([
      [start.run, 1],
      [start.run, 2],
    ]);
    expect([end.run, end.ended]).toEqual([start.run, "end"]);
    const e = await svc.call("live.speed", { speed: 3 }).catch((x) => x);
    expect(e).toBeInstanceOf(ServiceError);
    expect(e.code).toBe(-32004);
    fake.override("hello", () => {
      throw new RpcError(-32000, "down for a test");
    });
    await expect(svc.call("hello")).rejects.toThrow("down for a test");
    fake.override("hello", (ctx: any) => ctx.fixture.answers.hello.result);
    svc.close();
  });

  it("pairs a display device, which acknowledges what it receives", async () => {
    const desk = await ServiceClient.connect(env());
    const { pairing } = await desk.call("displays.pair");
    const { svc, me } = await ServiceClient.display("display.pair", { code: pairing.code, name: "Kitchen TV" }, env());
    expect(me).toMatchObject({ name: "Kitchen TV" });
    const hello = await svc.call("display.hello");
    const t0 = Date.now();
    svc.clockSample(t0 - 5, t0 + 5, hello.t);
    expect(Math.abs(svc.skew!)).toBeLessThan(1000);
    const acks0 = fake.acks.length;
    for (let i = 0; i < 30; i++) fake.emit("car_data", { run: 0, samples: [] });
    await until(() => fake.acks.length > acks0);
    await until(() => fake.acks.at(-1) === 30);
    const gone = await ServiceClient.display("display.auth", { id: me.id, token: "wrong" }, env()).catch((x) => x);
    expect(gone).toBeInstanceOf(ServiceError);
    expect(gone.code).toBe(-32004);
    svc.close();
    desk.close();
  });

  it("tells the desktop holding the playhead of devices, patches timing once acknowledged, and closes a silent device", async () => {
    const quick: any = await startFakeEngine({ silenceMs: 300 });
    const at = (over: Partial<ClientEnv> = {}) => env({ fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(quick.ready) }), location: { protocol: "http:", host: quick.httpUrl.slice("http://".length) }, ...over });
    try {
      const desk = await ServiceClient.connect(at());
      await desk.call("displays.share", {});
      const told: any[] = [];
      desk.on("displays", (p) => told.push(p));
      const { pairing } = await desk.call("displays.pair");
      const { svc } = await ServiceClient.display("display.pair", { code: pairing.code, name: "Den" }, at());
      await until(() => told.some((st) => st.devices.some((d: any) => d.name === "Den" && d.online)));
      const timings: any[] = [];
      svc.on("timing", (p) => timings.push(p));
      const conn = () => [...quick.conns].find((c: any) => c.kind === "display");
      const base = { run: 0, t: 1, lines: [{ gap: "+1.0", tyre: "S" }], session: { clock: "0:10:00" } };
      quick.emit("timing", base, { to: conn() });
      await until(() => conn().acked === 1);
      quick.emit("timing", { ...base, t: 2, lines: [{ gap: "+0.5", tyre: "S" }] }, { to: conn() });
      await until(() => timings.length === 2);
      // the second went as the patch of what changed, and the device rebuilt the whole record
      expect(conn().patches).toBe(1);
      expect(timings[1]).toEqual({ ...base, t: 2, lines: [{ gap: "+0.5", tyre: "S" }] });
      // nothing from the device for 300 ms: closed, and the desktop told
      const closed = new Promise((r) => svc.onClose(() => r(true)));
      expect(await closed).toBe(true);
      await until(() => told.at(-1).devices.every((d: any) => !d.online));
      desk.close();
    } finally {
      await quick.close();
    }
  });
});
