// auth.*: the sign-in state. A pasted cookie or token is "valid" when it has three dot-parted
// segments; the outcome of a browser sign-in is scripted by the test (engine.emit("auth", ...)).
import { CODES, RpcError, params } from "../rpc.mjs";

function status(ctx) {
  return (ctx.state.auth ??= { ...ctx.fixture.answers["auth.status"].result });
}

export const methods = {
  "auth.status"(ctx, p) {
    params(p, []);
    return status(ctx);
  },
  "auth.chrome"(ctx, p) {
    params(p, []);
    const s = status(ctx);
    if (!s.chrome) throw new RpcError(CODES.INTERNAL, "Chrome isn't installed");
    if (s.signing_in) throw new RpcError(CODES.BUSY, "a sign-in is already open");
    s.signing_in = true;
    return s;
  },
  "auth.cancel"(ctx, p) {
    params(p, []);
    const s = status(ctx);
    if (s.signing_in) {
      s.signing_in = false;
      ctx.engine.emit("auth", { state: "cancelled", status: s });
    }
    return s;
  },
  "auth.signin"(ctx, p) {
    params(p, ["cookie"], ["cookie"]);
    const text = String(p.cookie).trim();
    if (text.split(".").length !== 3) throw new RpcError(CODES.INTERNAL, "not a JWT");
    const s = status(ctx);
    Object.assign(s, { signed_in: true, signing_in: false, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 });
    ctx.engine.emit("auth", { state: "signed_in", status: s });
    return s;
  },
  "auth.signout"(ctx, p) {
    params(p, []);
    const s = status(ctx);
    for (const k of ["product", "subscription", "expires", "session_expires"]) delete s[k];
    s.signed_in = false;
    ctx.engine.emit("auth", { state: "signed_out", status: s });
    return s;
  },
};
