// anywhere.*: remote access through the tunnel, with the real engine's answers: the status
// object's keys, {opened, status} and {signed_out, status}, the same argument errors. The
// tunnel itself is a state the test moves on; this fake never has one running.
import { CODES, RpcError, params } from "../rpc.mjs";

function st(ctx) {
  return (ctx.state.anywhere ??= { on: false, state: "off", url: null, user: null, host: null, message: null });
}

function status(ctx) {
  const s = st(ctx);
  const address = s.state === "ready" && s.host ? `https://${s.host}/display` : null;
  return { available: true, on: s.on, state: s.state, url: s.url, user: s.user, host: s.host, address, message: s.message };
}

export const methods = {
  "anywhere.status"(ctx, p) {
    params(p, []);
    return status(ctx);
  },
  "anywhere.enable"(ctx, p) {
    params(p, ["on"], ["on"]);
    if (typeof p.on !== "boolean") throw new RpcError(CODES.BAD_PARAMS, "on is true or false");
    const s = st(ctx);
    s.on = p.on;
    s.state = p.on ? "starting" : "off";
    ctx.engine.emit("anywhere", status(ctx));
    return status(ctx);
  },
  "anywhere.open"(ctx, p) {
    params(p, []);
    return { opened: false, status: status(ctx) };
  },
  "anywhere.signout"(ctx, p) {
    params(p, []);
    const s = st(ctx);
    Object.assign(s, { on: false, state: "off", user: null, url: null, message: null });
    ctx.engine.emit("anywhere", status(ctx));
    return { signed_out: true, status: status(ctx) };
  },
};
