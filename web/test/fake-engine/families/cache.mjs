// cache.*, season and recorder.status: the download queue, the data folder's usage and the
// season document.
import { CODES, RpcError, params, sessionPath } from "../rpc.mjs";

function queue(ctx) {
  return (ctx.state.queue ??= structuredClone(ctx.fixture.answers["cache.status"].result));
}

function year(p) {
  const y = p.year;
  if (!Number.isInteger(y)) throw new RpcError(CODES.BAD_PARAMS, "year must be an integer");
  return y;
}

export const methods = {
  "cache.status"(ctx, p) {
    params(p, []);
    return queue(ctx);
  },
  "cache.pull"(ctx, p) {
    params(p, ["path"], ["path"]);
    const path = sessionPath(p);
    const q = queue(ctx);
    q.queue = [path, ...q.queue.filter((x) => x !== path)];
    q.queued = q.queue.length;
    q.total += 1;
    ctx.engine.emit("download", q);
    return q;
  },
  "cache.pause"(ctx, p) {
    params(p, ["paused"], ["paused"]);
    const q = queue(ctx);
    q.paused = Boolean(p.paused);
    ctx.engine.emit("download", q);
    return q;
  },
  "cache.usage"(ctx, p) {
    params(p, []);
    return ctx.state.usage ?? ctx.fixture.answers["cache.usage"].result;
  },
  "cache.clear"(ctx, p) {
    params(p, ["year"], ["year"]);
    const y = year(p);
    if (queue(ctx).active?.path?.startsWith(y + "/")) throw new RpcError(CODES.BUSY, `${y} is downloading: pause it first`);
    const u = structuredClone(methods["cache.usage"](ctx, {}));
    u.years = u.years.filter((e) => e.year !== y);
    ctx.state.usage = u;
    return u;
  },
  "cache.calendar"(ctx, p) {
    params(p, ["year"], ["year"]);
    const y = year(p);
    const sessions = ctx.fixture.answers.sessions.result
      .filter((s) => s.year === y)
      .map((s) => ({ path: s.path, meeting: s.meeting, session: s.session, start: s.date + "T00:00:00Z", state: "cached" }));
    return { year: y, sessions };
  },
  "cache.season"(ctx, p) {
    params(p, ["year"], ["year"]);
    year(p);
    return queue(ctx);
  },
  season(ctx, p) {
    params(p, ["year"]);
    const doc = ctx.state.season;
    if (!doc) throw new RpcError(CODES.NOT_THERE, `the ${p.year ?? new Date().getUTCFullYear()} season document isn't built yet`);
    return doc;
  },
  "recorder.status"(ctx, p) {
    params(p, []);
    return ctx.state.recorder ?? { recording: false, file: null, session: null };
  },
};
