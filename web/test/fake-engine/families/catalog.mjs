// sessions, recordings, catalog, metrics: what is cached and what was computed for it.
import { CODES, RpcError, params, sessionPath } from "../rpc.mjs";

// What is cached: the fixture's sessions, and those a pull has added since.
export function allSessions(ctx) {
  return ctx.state.sessions ?? ctx.fixture.answers.sessions.result;
}

export const methods = {
  sessions(ctx, p) {
    params(p, ["year"]);
    const all = allSessions(ctx);
    return p.year === undefined || p.year === null ? all : all.filter((s) => s.year === p.year);
  },
  recordings(ctx, p) {
    params(p, []);
    return ctx.state.recordings ?? ctx.fixture.answers.recordings.result;
  },
  catalog(ctx, p) {
    params(p, ["year"]);
    return ctx.state.catalog ?? [];
  },
  metrics(ctx, p) {
    params(p, ["path", "level", "columns", "drivers", "laps"], ["path"]);
    const path = sessionPath(p);
    if (!allSessions(ctx).some((s) => s.path === path && s.metrics))
      throw new RpcError(CODES.NOT_THERE, `no metrics for ${path}: run it first`);
    return { path, level: p.level ?? "driver", columns: p.columns ?? [], rows: [] };
  },
};
