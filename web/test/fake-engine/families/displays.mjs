// displays.* (the desktop's methods) and display.* (a device on "/display/ws"): paired devices,
// pairing codes, and the device's sign-in, clock and settings.
import { randomBytes } from "node:crypto";
import { CODES, RpcError, params } from "../rpc.mjs";

function store(ctx) {
  return (ctx.state.displays ??= { listening: false, devices: [], pairing: null, desk: { board: null, tower: true } });
}

function status(ctx) {
  const s = store(ctx);
  return {
    listening: s.listening,
    page: s.listening ? "http://fake-engine.local:8080/display" : null,
    lan: s.listening,
    address: s.listening ? ctx.engine.httpUrl : null,
    local: "fake-engine.local",
    anywhere: null,
    pairing: s.pairing && { code: s.pairing.code, left_s: Math.max(0, Math.round((s.pairing.until - Date.now()) / 1000)) },
    desk: s.desk,
    devices: s.devices.map(({ token, ...d }) => ({ ...d, online: [...ctx.engine.conns].some((c) => c.device?.id === d.id) })),
  };
}

function device(ctx, id) {
  const d = store(ctx).devices.find((x) => x.id === id);
  if (!d) throw new RpcError(CODES.NOT_THERE, "no such device");
  return d;
}

function me(d) {
  return { id: d.id, token: d.token, name: d.name, link: null };
}

export const methods = {
  "displays.status"(ctx, p) {
    params(p, []);
    return status(ctx);
  },
  "displays.enable"(ctx, p) {
    params(p, ["on"], ["on"]);
    store(ctx).listening = Boolean(p.on);
    return status(ctx);
  },
  "displays.pair"(ctx, p) {
    params(p, []);
    const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const code = Array.from(randomBytes(8), (b) => alphabet[b % alphabet.length]).join("");
    store(ctx).pairing = { code, until: Date.now() + 600e3 };
    return status(ctx);
  },
  "displays.edit"(ctx, p) {
    params(p, ["id", "name", "shows", "own", "per"], ["id"]);
    const d = device(ctx, p.id);
    if (p.shows !== undefined && !["mirror", "own"].includes(p.shows)) throw new RpcError(CODES.BAD_PARAMS, "shows is mirror or own");
    for (const k of ["name", "shows", "own", "per"]) if (p[k] !== undefined) d[k] = p[k];
    ctx.engine.emit("displays", status(ctx));
    return status(ctx);
  },
  "displays.identify"(ctx, p) {
    params(p, ["id"], ["id"]);
    const d = device(ctx, p.id);
    for (const c of ctx.engine.conns) if (c.device?.id === d.id) ctx.engine.emit("display.identify", { name: d.name }, { to: c });
    return null;
  },
  "displays.forget"(ctx, p) {
    params(p, ["id"], ["id"]);
    device(ctx, p.id);
    const s = store(ctx);
    s.devices = s.devices.filter((d) => d.id !== p.id);
    for (const c of ctx.engine.conns) if (c.device?.id === p.id) c.device = { ...c.device, removed: true };
    return status(ctx);
  },
  "displays.share"(ctx, p) {
    params(p, ["view", "board"]);
    if (p.board !== undefined) store(ctx).desk.board = p.board;
    return null;
  },
  "displays.clock"(ctx, p) {
    params(p, ["run", "at", "pace", "paused"], ["run", "at", "pace", "paused"]);
    for (const c of ctx.engine.conns) if (c.kind === "display" && c.device) ctx.engine.emit("display.clock", { ...p, sent: Date.now() }, { to: c });
    return null;
  },
};

function signedIn(ctx) {
  const d = ctx.conn.device;
  if (!d || d.removed) throw new RpcError(CODES.NOT_THERE, "this device was removed");
  return device(ctx, d.id);
}

export const deviceMethods = {
  "display.pair"(ctx, p) {
    params(p, ["code", "name"], ["code"]);
    const s = store(ctx);
    if (!s.pairing || s.pairing.code !== String(p.code).toUpperCase() || s.pairing.until < Date.now())
      throw new RpcError(CODES.NOT_THERE, "no such pairing code");
    s.pairing = null;
    const d = { id: randomBytes(6).toString("hex"), token: randomBytes(18).toString("base64url"), name: String(p.name ?? "Display"), seen_ms: 0, screen: null, shows: "mirror", own: null, per: null };
    s.devices.push(d);
    ctx.conn.device = { id: d.id };
    return me(d);
  },
  "display.link"(ctx, p) {
    params(p, ["ticket"], ["ticket"]);
    const d = store(ctx).devices.find((x) => x.ticket && x.ticket === p.ticket);
    if (!d) throw new RpcError(CODES.NOT_THERE, "no such link");
    ctx.conn.device = { id: d.id };
    return me(d);
  },
  "display.auth"(ctx, p) {
    params(p, ["id", "token"], ["id", "token"]);
    const d = store(ctx).devices.find((x) => x.id === p.id && x.token === p.token);
    if (!d) throw new RpcError(CODES.NOT_THERE, "unknown or forgotten device");
    ctx.conn.device = { id: d.id };
    return me(d);
  },
  "display.hello"(ctx, p) {
    const d = signedIn(ctx);
    return { t: Date.now(), name: d.name, shows: d.shows, setup: d.own, per: d.per, desktop: store(ctx).desk, playhead: null, view: null };
  },
  "display.ping"(ctx) {
    signedIn(ctx);
    return { t: Date.now() };
  },
  "display.ticket"(ctx) {
    const d = signedIn(ctx);
    d.ticket = randomBytes(12).toString("base64url");
    return { ticket: d.ticket };
  },
  "display.screen"(ctx, p) {
    signedIn(ctx).screen = { w: p.w, h: p.h };
    return null;
  },
  "display.board"(ctx, p) {
    signedIn(ctx).own = p.setup ?? null;
    return null;
  },
  "display.shows"(ctx, p) {
    signedIn(ctx).shows = p.shows;
    return null;
  },
  "display.follow"(ctx, p) {
    signedIn(ctx);
    ctx.engine.emit("display.follow", { car: p.car });
    return null;
  },
  "display.unpair"(ctx) {
    const d = signedIn(ctx);
    const s = store(ctx);
    s.devices = s.devices.filter((x) => x.id !== d.id);
    ctx.conn.device = { ...ctx.conn.device, removed: true };
    return null;
  },
};
