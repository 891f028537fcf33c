// auth.*: the sign-in state. A pasted cookie or token is "valid" when it has three dot-parted
// segments. A browser sign-in sends "waiting", then plays the "auth" timeline of `state.chrome`:
//   { steps: ["signed_in" | "closed" | "timed_out" | "failed" | "cancelled", ...], delayMs, message }
// each step an "auth" event `delayMs` apart ("signed_in" signs the account in); without one the
// test sends the outcome itself (engine.emit("auth", ...)).
import { CODES, RpcError, params } from "../rpc.mjs";

const SIGNED_IN = { signed_in: true, signing_in: false, product: "F1 TV Pro", subscription: "active", expires: 1893456000, session_expires: 1893456000 };

function play(ctx) {
  const plan = ctx.state.chrome;
  if (!plan) return;
  const timers = (ctx.state.authTimers ??= new Set());
  const later = (i) => {
    if (i >= plan.steps.length) return;
    const t = setTimeout(() => {
      timers.delete(t);
      const s = status(ctx);
      const state = plan.steps[i];
      if (state === "signed_in") Object.assign(s, SIGNED_IN, plan.status ?? {});
      else s.signing_in = false;
      const event = { state, status: { ...s } };
      if (state === "failed" && plan.message) event.message = plan.message;
      ctx.engine.emit("auth", event);
      later(i + 1);
    }, plan.delayMs ?? 0);
    timers.add(t);
  };
  later(0);
}

export function stop(engine) {
  for (const t of engine.state.authTimers ?? []) clearTimeout(t);
}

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
    // after the answer, as the engine sends it
    const timers = (ctx.state.authTimers ??= new Set());
    const t = setTimeout(() => {
      timers.delete(t);
      ctx.engine.emit("auth", { state: "waiting", status: { ...status(ctx) } });
      play(ctx);
    }, 0);
    timers.add(t);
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
    Object.assign(s, SIGNED_IN);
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
