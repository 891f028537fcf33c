// hello, subscribe, unsubscribe: the engine's own description and the socket's event set.
import { CODES, RpcError, params } from "../rpc.mjs";

export function helloOf(fixture) {
  return fixture.answers.hello.result;
}

function names(ctx, p) {
  const all = helloOf(ctx.fixture).events;
  const ev = p.events;
  const list = ev === undefined || ev === null ? all : Array.isArray(ev) ? ev.map(String) : [String(ev)];
  const unknown = list.filter((n) => !all.includes(n));
  if (unknown.length) throw new RpcError(CODES.BAD_PARAMS, `no event ${unknown.join(", ")}: events are ${all.join(", ")}`);
  return list;
}

export const methods = {
  hello(ctx, p) {
    params(p, []);
    return helloOf(ctx.fixture);
  },
  subscribe(ctx, p) {
    for (const n of names(ctx, p)) ctx.conn.subs.add(n);
    return { events: [...ctx.conn.subs].sort() };
  },
  unsubscribe(ctx, p) {
    for (const n of names(ctx, p)) ctx.conn.subs.delete(n);
    return { events: [...ctx.conn.subs].sort() };
  },
};
