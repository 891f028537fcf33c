// The fake engine: a Node `ws` server on 127.0.0.1 that speaks the engine's JSON-RPC as the
// front end sees it, from committed fixtures and scripted timelines. One module per method
// family (families/); every front-end suite tests against it, and the contract suite holds its
// answers to the real engine's shapes.
//
//   const fake = await startFakeEngine();        // fake.ready is the engine's ready record
//   fake.emit("timing", {...});                   // to every socket subscribed to "timing"
//   fake.override("hello", () => { throw new RpcError(-32000, "down") });
//   await fake.close();
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";
import { RpcError, CODES } from "./rpc.mjs";
import { timingPatch } from "./patch.mjs";
import * as service from "./families/service.mjs";
import * as catalog from "./families/catalog.mjs";
import * as live from "./families/live.mjs";
import * as account from "./families/account.mjs";
import * as cache from "./families/cache.mjs";
import * as views from "./families/views.mjs";
import * as recap from "./families/recap.mjs";
import * as radio from "./families/radio.mjs";
import * as weather from "./families/weather.mjs";
import * as displays from "./families/displays.mjs";
import * as anywhere from "./families/anywhere.mjs";

export { RpcError, CODES };
export const FAMILIES = { service, catalog, live, account, cache, views, recap, radio, weather, displays, anywhere };

const here = dirname(fileURLToPath(import.meta.url));
export function loadFixture(name = "mexico-2025-q") {
  return JSON.parse(readFileSync(join(here, "fixtures", name + ".json"), "utf8"));
}

export async function startFakeEngine(opts = {}) {
  const fixture = opts.fixture ?? loadFixture();
  const token = opts.token ?? randomBytes(24).toString("base64url");
  const methods = new Map();
  const deviceMethods = new Map();
  for (const f of Object.values(FAMILIES)) {
    for (const [name, fn] of Object.entries(f.methods ?? {})) methods.set(name, fn);
    for (const [name, fn] of Object.entries(f.deviceMethods ?? {})) deviceMethods.set(name, fn);
  }
  const overrides = new Map();
  const conns = new Set();
  let connIds = 0;
  const engine = {
    token,
    fixture,
    state: {},
    requests: [],
    acks: [],
    conns,
    ready: null,
    url: null,
    // A test's own answer for a method, in place of the family's.
    override(method, fn) {
      overrides.set(method, fn);
    },
    // A notification to every desktop socket subscribed to it (and, for a run's events, only
    // to the run's owner), and to display sockets that asked for it.
    emit(method, params, { to } = {}) {
      const text = JSON.stringify({ jsonrpc: "2.0", method, params });
      for (const c of to ? [to] : conns) {
        if (c.ws.readyState !== 1) continue;
        if (!to && !c.subs.has(method) && !(c.kind === "display" && c.device)) continue;
        if (!to && params && typeof params === "object" && "run" in params && c.kind === "desktop" && c.run && c.run.id !== params.run)
          continue;
        if (c.kind === "display") send(c, method, params, text);
        else c.ws.send(text);
      }
    },
    // Raw text to every socket: for the tests of what the client does with bad frames.
    sendRaw(text) {
      for (const c of conns) if (c.ws.readyState === 1) c.ws.send(text);
    },
    close() {
      for (const c of conns) c.ws.terminate();
      for (const f of Object.values(FAMILIES)) f.stop?.(engine);
      wss.close();
      return new Promise((res) => http.close(() => res()));
    },
  };
  for (const f of Object.values(FAMILIES)) f.init?.(engine);

  // A push to a display socket, counted from 1 per socket; once the device acknowledges, a
  // "timing" goes as the "timing.patch" of what changed since the last one sent.
  function send(c, method, params, text) {
    if (method === "timing" && params && typeof params === "object") {
      const before = c.timing;
      c.timing = params;
      if (before && c.acked !== null) text = JSON.stringify({ jsonrpc: "2.0", method: "timing.patch", params: timingPatch(before, params) });
      if (text.includes('"timing.patch"')) c.patches += 1;
    }
    c.pushed += 1;
    c.ws.send(text);
  }
  const SILENCE_MS = opts.silenceMs ?? 30000;

  const http = createServer((req, res) => {
    if (req.url === "/display/where.json") {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ local: "fake-engine.local" }));
      return;
    }
    res.writeHead(404).end();
  });
  const wss = new WebSocketServer({ noServer: true });
  http.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let kind;
    if (url.pathname === "/display/ws") kind = "display";
    else if (url.pathname === "/" && url.searchParams.get("token") === token) kind = "desktop";
    else {
      socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => accept(ws, kind));
  });

  function accept(ws, kind) {
    const conn = { id: ++connIds, ws, kind, subs: new Set(), run: null, device: null, received: 0, pushed: 0, acked: null, timing: null, patches: 0, silence: null };
    conns.add(conn);
    // A display that sends nothing for 30 s is closed (pings and pongs don't count).
    const heard = () => {
      if (kind !== "display") return;
      clearTimeout(conn.silence);
      conn.silence = setTimeout(() => ws.close(), SILENCE_MS);
      conn.silence.unref?.();
    };
    heard();
    ws.on("close", () => {
      clearTimeout(conn.silence);
      conns.delete(conn);
      for (const f of Object.values(FAMILIES)) f.dropped?.(engine, conn);
    });
    ws.on("message", async (data, binary) => {
      heard();
      if (binary) return;
      let msg;
      try {
        msg = JSON.parse(data.toString());
      } catch {
        ws.send(JSON.stringify({ jsonrpc: "2.0", id: null, error: { code: CODES.NOT_JSON, message: "not JSON" } }));
        return;
      }
      if (msg && msg.method === "display.ack" && !("id" in msg)) {
        engine.acks.push(msg.params?.n);
        if (Number.isInteger(msg.params?.n) && msg.params.n >= 0) conn.acked = msg.params.n;
        return;
      }
      if (!msg || typeof msg !== "object" || typeof msg.method !== "string" || !("id" in msg)) {
        ws.send(JSON.stringify({ jsonrpc: "2.0", id: msg?.id ?? null, error: { code: CODES.NOT_REQUEST, message: "not a request" } }));
        return;
      }
      const params = msg.params ?? {};
      engine.requests.push({ method: msg.method, params, kind });
      const table = kind === "display" ? deviceMethods : methods;
      const fn = overrides.get(msg.method) ?? table.get(msg.method);
      let reply;
      try {
        if (!fn) throw new RpcError(CODES.NO_METHOD, kind === "display" && conn.device ? msg.method + " isn't open to a display" : "no method " + msg.method);
        // A device has one first message: pairing, a link or a sign-in; after an error the
        // engine closes the socket.
        if (kind === "display" && !conn.device) {
          if (!["display.pair", "display.link", "display.auth"].includes(msg.method))
            throw new RpcError(CODES.NOT_REQUEST, "pair or sign in first: display.pair, display.link or display.auth");
        } else if (kind === "display" && ["display.pair", "display.link", "display.auth"].includes(msg.method)) {
          throw new RpcError(CODES.NO_METHOD, msg.method + " isn't open to a display");
        }
        const result = await fn({ engine, conn, fixture, state: engine.state }, params);
        reply = { jsonrpc: "2.0", id: msg.id, result: result ?? null };
      } catch (e) {
        const code = e instanceof RpcError ? e.code : CODES.INTERNAL;
        reply = { jsonrpc: "2.0", id: msg.id, error: { code, message: e.message } };
      }
      if (ws.readyState === 1) ws.send(JSON.stringify(reply));
      if (kind === "display" && !conn.device && reply.error) ws.close();
    });
  }

  await new Promise((res) => http.listen(opts.port ?? 0, "127.0.0.1", res));
  const port = http.address().port;
  engine.url = "ws://127.0.0.1:" + port;
  engine.httpUrl = "http://127.0.0.1:" + port;
  engine.ready = { event: "ready", url: engine.url, token, protocol: 1, schema_version: "2.5", pid: process.pid };
  return engine;
}
