// anywhere.*: remote access through the tunnel, as a state the test moves on.
import { params } from "../rpc.mjs";

function st(ctx) {
  return (ctx.state.anywhere ??= { available: true, state: "off", user: null, host: null, url: null, message: null });
}

export const methods = {
  "anywhere.status"(ctx, p) {
    params(p, []);
    return st(ctx);
  },
  "anywhere.enable"(ctx, p) {
    params(p, ["on"], ["on"]);
    const s = st(ctx);
    s.state = p.on ? "starting" : "off";
    ctx.engine.emit("anywhere", s);
    return s;
  },
  "anywhere.open"(ctx, p) {
    params(p, []);
    return st(ctx);
  },
  "anywhere.signout"(ctx, p) {
    params(p, []);
    const s = st(ctx);
    Object.assign(s, { state: "off", user: null, host: null, url: null });
    ctx.engine.emit("anywhere", s);
    return s;
  },
};
