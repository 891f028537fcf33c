// displays.* (the desktop's methods) and display.* (a device on "/display/ws"): paired devices,
// pairing codes, and the device's sign-in, clock and settings, with the real engine's answers:
// the status object's keys, true for identify, clock and share, the same argument errors.
import { randomBytes } from "node:crypto";
import { CODES, RpcError, params } from "../rpc.mjs";
import { methods as liveMethods, playheadOf } from "./live.mjs";
import { methods as cacheMethods } from "./cache.mjs";
import { methods as viewsMethods } from "./views.mjs";
import { methods as radioMethods } from "./radio.mjs";

function store(ctx) {
  return (ctx.state.displays ??= { enabled: false, devices: [], pairing: null, board: null, view: {}, owner: null });
}

const online = (ctx, id) => [...ctx.engine.conns].some((c) => c.device?.id === id && !c.device.removed);

function status(ctx) {
  const s = store(ctx);
  const live = s.pairing && s.pairing.until > Date.now();
  return {
    enabled: s.enabled,
    listening: s.enabled,
    port: 7272,
    // a test may give the gateway's page address and say the page is built
    address: s.address ?? null,
    page: s.page ?? false,
    pairing: live ? { code: s.pairing.code, url: null, left_s: Math.floor((s.pairing.until - Date.now()) / 1000) } : null,
    lan: s.lan ?? false,
    local: null,
    devices: s.devices.map((d) => ({
      id: d.id,
      name: d.name,
      paired_ms: d.paired_ms,
      seen_ms: d.seen_ms,
      online: online(ctx, d.id),
      shows: d.shows,
      own: d.own,
      per: d.per,
      screen: d.screen,
    })),
    desktop: s.board,
    anywhere: null,
  };
}

function device(ctx, id) {
  if (typeof id !== "string") throw new RpcError(CODES.BAD_PARAMS, "id is a string");
  const d = store(ctx).devices.find((x) => x.id === id);
  if (!d) throw new RpcError(CODES.NOT_THERE, "no display " + id);
  return d;
}

const setupOk = (v) => v === null || (v && typeof v === "object" && !Array.isArray(v) && v.board && typeof v.board === "object" && !Array.isArray(v.board));
const perOk = (v) => Number.isInteger(v) && v >= 0 && v <= 4;

function layout(ctx, d) {
  return { shows: d.shows, setup: d.shows === "mirror" ? store(ctx).board : d.own, name: d.name, per: d.per };
}

function toDevice(ctx, id, method, p) {
  for (const c of ctx.engine.conns) if (c.device?.id === id && !c.device.removed) ctx.engine.emit(method, p, { to: c });
}

function toDisplays(ctx, method, p) {
  for (const c of ctx.engine.conns) if (c.kind === "display" && c.device && !c.device.removed) ctx.engine.emit(method, p, { to: c });
}

// "displays" to the desktop holding the playhead only, without a subscription.
function tellDesktop(ctx) {
  const owner = store(ctx).owner;
  if (owner && ctx.engine.conns.has(owner)) ctx.engine.emit("displays", status(ctx), { to: owner });
}

// A socket's end: a device's is seen now and the desktop told; the owner's ends the playhead.
export function dropped(engine, conn) {
  const ctx = { engine, state: engine.state };
  const s = store(ctx);
  if (s.owner === conn) {
    s.owner = null;
    toDisplays(ctx, "display.playhead", { running: false });
  }
  if (conn.kind === "display" && conn.device) {
    const d = s.devices.find((x) => x.id === conn.device.id);
    if (d) d.seen_ms = Date.now();
    tellDesktop(ctx);
  }
}

export const methods = {
  "displays.status"(ctx, p) {
    params(p, []);
    return status(ctx);
  },
  "displays.enable"(ctx, p) {
    params(p, ["on"], ["on"]);
    if (typeof p.on !== "boolean") throw new RpcError(CODES.BAD_PARAMS, "on is true or false");
    store(ctx).enabled = p.on;
    return status(ctx);
  },
  "displays.pair"(ctx, p) {
    params(p, []);
    const alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    const code = Array.from(randomBytes(8), (b) => alphabet[b % alphabet.length]).join("");
    store(ctx).pairing = { code, until: Date.now() + 600e3 };
    return status(ctx);
  },
  "displays.edit"(ctx, p) {
    params(p, ["id", "name", "shows", "own", "per"], ["id"]);
    const d = device(ctx, p.id);
    const next = { ...d };
    if ("name" in p) {
      if (typeof p.name !== "string" || !p.name.trim()) throw new RpcError(CODES.BAD_PARAMS, "name is some text");
      next.name = [...p.name.trim()].slice(0, 40).join("");
    }
    if ("shows" in p) {
      if (!["mirror", "own"].includes(p.shows)) throw new RpcError(CODES.BAD_PARAMS, 'shows is "mirror" or "own"');
      next.shows = p.shows;
    }
    if ("own" in p) {
      if (!setupOk(p.own)) throw new RpcError(CODES.BAD_PARAMS, "own is a setup {name, board, opts}, or null for the default pages");
      next.own = p.own;
    }
    if ("per" in p) {
      if (!perOk(p.per)) throw new RpcError(CODES.BAD_PARAMS, "per is 0 (by size) to 4");
      next.per = p.per;
    }
    Object.assign(d, next);
    toDevice(ctx, d.id, "display.layout", layout(ctx, d));
    return status(ctx);
  },
  "displays.identify"(ctx, p) {
    params(p, ["id"], ["id"]);
    const d = device(ctx, p.id);
    toDevice(ctx, d.id, "display.identify", { name: d.name });
    return true;
  },
  "displays.forget"(ctx, p) {
    params(p, ["id"], ["id"]);
    device(ctx, p.id);
    const s = store(ctx);
    s.devices = s.devices.filter((d) => d.id !== p.id);
    for (const c of ctx.engine.conns)
      if (c.device?.id === p.id) {
        c.device = { ...c.device, removed: true };
        c.ws.close();
      }
    return status(ctx);
  },
  "displays.share"(ctx, p) {
    params(p, ["view", "board"]);
    const s = store(ctx);
    const moved = s.owner !== ctx.conn;
    s.owner = ctx.conn;
    if ("board" in p && JSON.stringify(p.board) !== JSON.stringify(s.board)) {
      s.board = p.board;
      for (const d of s.devices) if (d.shows === "mirror") toDevice(ctx, d.id, "display.layout", layout(ctx, d));
    }
    if ("view" in p && JSON.stringify(p.view) !== JSON.stringify(s.view)) {
      s.view = p.view;
      toDisplays(ctx, "display.view", p.view);
    }
    if (moved) toDisplays(ctx, "display.playhead", { running: false });
    return true;
  },
  "displays.clock"(ctx, p) {
    params(p, ["run", "at", "pace", "paused"], ["run", "at"]);
    if (!Number.isInteger(p.run) || p.run < 0 || typeof p.at !== "number") throw new RpcError(CODES.BAD_PARAMS, "run and at are numbers");
    if (store(ctx).owner !== ctx.conn) return true;
    const pace = typeof p.pace === "number" && Number.isFinite(p.pace) ? p.pace : 1;
    toDisplays(ctx, "display.clock", { run: p.run, at: p.at, pace, paused: typeof p.paused === "boolean" ? p.paused : false, sent: Date.now() });
    return true;
  },
};

function signedIn(ctx, gone = "this display was forgotten") {
  const d = ctx.conn.device;
  const found = d && !d.removed && store(ctx).devices.find((x) => x.id === d.id);
  if (!found) throw new RpcError(CODES.NOT_THERE, gone);
  return found;
}

function secret(n) {
  return randomBytes(n).toString("base64url");
}

export const deviceMethods = {
  "display.pair"(ctx, p) {
    const s = store(ctx);
    const code = String(typeof p.code === "string" ? p.code : "").trim().toUpperCase();
    if (!s.pairing || s.pairing.code !== code || s.pairing.until < Date.now())
      throw new RpcError(CODES.INTERNAL, "that code isn't on offer: open Displays on the desktop for a new one");
    s.pairing = null;
    const name = [...String(typeof p.name === "string" ? p.name : "").trim()].slice(0, 40).join("") || "Display";
    const now = Date.now();
    const d = { id: randomBytes(6).toString("hex"), token: secret(32), links: [secret(24)], name, paired_ms: now, seen_ms: now, screen: null, shows: "own", own: null, per: 0 };
    s.devices.push(d);
    ctx.conn.device = { id: d.id };
    setImmediate(() => tellDesktop(ctx));
    return { id: d.id, token: d.token, name: d.name, link: d.links[0] };
  },
  "display.link"(ctx, p) {
    const link = String(typeof p.link === "string" ? p.link : "").trim();
    const d = link && store(ctx).devices.find((x) => x.links.includes(link));
    if (!d) throw new RpcError(CODES.NOT_THERE, "this screen was removed on the computer: enter a code from Displays there");
    ctx.conn.device = { id: d.id };
    d.seen_ms = Date.now();
    setImmediate(() => tellDesktop(ctx));
    return { id: d.id, token: secret(32), name: d.name, link };
  },
  "display.auth"(ctx, p) {
    const d = store(ctx).devices.find((x) => x.id === p.id && x.token === p.token);
    if (!d) throw new RpcError(CODES.NOT_THERE, "this display isn't paired (or was forgotten): pair it again");
    ctx.conn.device = { id: d.id };
    d.seen_ms = Date.now();
    setImmediate(() => tellDesktop(ctx));
    return { id: d.id, name: d.name };
  },
  "display.hello"(ctx, p) {
    params(p, []);
    const d = signedIn(ctx);
    const s = store(ctx);
    return { ...layout(ctx, d), id: d.id, view: s.view, playhead: playheadOf(ctx.engine), desktop: s.owner !== null, t: Date.now() };
  },
  "display.ping"(ctx, p) {
    params(p, []);
    return { t: Date.now() };
  },
  "display.ticket"(ctx, p) {
    params(p, []);
    const d = signedIn(ctx, "this display was removed");
    d.links = [...d.links, secret(24)].slice(-4);
    return { ticket: d.links.at(-1) };
  },
  "display.screen"(ctx, p) {
    params(p, ["w", "h", "per"], ["w", "h"]);
    for (const k of ["w", "h"])
      if (typeof p[k] !== "number" || !(p[k] >= 100 && p[k] <= 10000)) throw new RpcError(CODES.BAD_PARAMS, `${k} is a size in px`);
    if ("per" in p && !perOk(p.per)) throw new RpcError(CODES.BAD_PARAMS, "per is 0 (by size) to 4");
    const d = signedIn(ctx);
    const screen = { w: Math.round(p.w), h: Math.round(p.h) };
    const perChanged = "per" in p && p.per !== d.per;
    const changed = JSON.stringify(screen) !== JSON.stringify(d.screen) || perChanged;
    d.screen = screen;
    if ("per" in p) d.per = p.per;
    if (perChanged) toDevice(ctx, d.id, "display.layout", layout(ctx, d));
    if (changed) tellDesktop(ctx);
    return true;
  },
  "display.board"(ctx, p) {
    params(p, ["setup"], ["setup"]);
    if (!setupOk(p.setup)) throw new RpcError(CODES.BAD_PARAMS, "setup is {name, board, opts}, or null for the default pages");
    const d = signedIn(ctx);
    if (JSON.stringify(d.own) !== JSON.stringify(p.setup) || d.shows !== "own") {
      d.own = p.setup;
      d.shows = "own";
      tellDesktop(ctx);
    }
    return true;
  },
  "display.shows"(ctx, p) {
    params(p, ["shows"], ["shows"]);
    if (!["mirror", "own"].includes(p.shows)) throw new RpcError(CODES.BAD_PARAMS, 'shows is "mirror" or "own"');
    const d = signedIn(ctx);
    d.shows = p.shows;
    toDevice(ctx, d.id, "display.layout", layout(ctx, d));
    tellDesktop(ctx);
    return true;
  },
  "display.follow"(ctx, p) {
    params(p, ["car"], ["car"]);
    const d = signedIn(ctx);
    const owner = store(ctx).owner;
    if (owner) ctx.engine.emit("display.follow", { car: p.car, device: d.id }, { to: owner });
    return true;
  },
  // the device's own subscription, the season, and the run of the desktop holding the playhead
  subscribe(ctx, p) {
    signedIn(ctx);
    for (const e of Array.isArray(p.events) ? p.events : []) if (typeof e === "string") ctx.conn.subs.add(e);
    return { events: [...ctx.conn.subs] };
  },
  season(ctx, p) {
    signedIn(ctx);
    return cacheMethods.season(ctx, p);
  },
  // the general queries open to a display, answered as for the desktop
  ...Object.fromEntries(
    [["track", viewsMethods], ["telemetry", viewsMethods], ["radio.clip", radioMethods], ["radio.transcript", radioMethods]].map(([m, table]) => [
      m,
      (ctx, p) => {
        signedIn(ctx);
        return table[m](ctx, p);
      },
    ]),
  ),
  ...Object.fromEntries(
    ["live.drivers", "live.laps", "live.timing", "live.status", "live.control"].map((m) => [
      m,
      (ctx, p) => {
        signedIn(ctx);
        const owner = store(ctx).owner;
        if (!owner) throw new RpcError(CODES.NOT_THERE, "no live run: live.start first");
        return liveMethods[m]({ ...ctx, conn: owner }, p);
      },
    ]),
  ),
  "display.unpair"(ctx, p) {
    params(p, []);
    const d = signedIn(ctx);
    const s = store(ctx);
    s.devices = s.devices.filter((x) => x.id !== d.id);
    for (const c of ctx.engine.conns)
      if (c.device?.id === d.id) {
        c.device = { ...c.device, removed: true };
        setImmediate(() => c.ws.close());
      }
    tellDesktop(ctx);
    return true;
  },
};
