// cache.*, season and recorder.status: the download queue, the data folder's usage and the
// season document. The 2026 calendar is the real schedule's (fixtures/calendar-2026.json, made
// by make-calendar.mjs), cut to the sessions begun by `state.calendarUntil` (an ISO local time)
// when set. A pull plays the "download" timeline of `state.pull`:
//   { steps: [state patch, ...], delayMs, end: "listed" | "failed" | "waiting", error }
// each step merged into the queue and sent as a "download" event, `delayMs` apart (0: at once,
// in order), or with `manual: true` one per call of `state.pullStep()`; at the end the session
// is listed with its metrics, failed with `error`, or waiting.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { CODES, RpcError, params, sessionPath } from "../rpc.mjs";
import { allSessions } from "./catalog.mjs";

const here = dirname(fileURLToPath(import.meta.url));
let calendar2026 = null;
const CALENDAR_2026 = () => (calendar2026 ??= JSON.parse(readFileSync(join(here, "..", "fixtures", "calendar-2026.json"), "utf8")));

// The path's meeting and session as the archive names them.
function names(path) {
  const [, m = "", s = ""] = path.split("/");
  const name = (x) => x.replace(/^\d{4}-\d{2}-\d{2}_/, "").replaceAll("_", " ");
  return { meeting: name(m), session: name(s) };
}

// The usual course of a pull: the timing's topics arrive, then the metrics are worked out.
export function pullSteps(path) {
  const { meeting, session } = names(path);
  const active = (stage, topics, bytes) => ({ active: { path, meeting, session, stage, topics, of: 18, bytes } });
  return [active("pull", 0, 0), active("pull", 9, 412_000_000), active("pull", 18, 1_250_000_000), active("metrics", 18, 1_250_000_000)];
}

function play(ctx, path) {
  const plan = ctx.state.pull ?? {};
  const steps = plan.steps ?? pullSteps(path);
  const q = queue(ctx);
  const timers = (ctx.state.pullTimers ??= new Set());
  const later = (i) => {
    let t;
    const run = () => {
      timers.delete(t);
      if (i < steps.length) {
        Object.assign(q, structuredClone(steps[i]));
        q.queue = q.queue.filter((x) => x !== path);
        q.queued = q.queue.length;
        ctx.engine.emit("download", q);
        later(i + 1);
        return;
      }
      q.active = null;
      q.queue = q.queue.filter((x) => x !== path);
      q.queued = q.queue.length;
      const end = plan.end ?? "listed";
      if (end === "failed") q.failed = [...q.failed.filter((f) => f.path !== path), { path, error: plan.error ?? "the archive answered 500" }];
      else if (end === "waiting") q.waiting = [...q.waiting.filter((x) => x !== path), path];
      else {
        q.done += 1;
        const { meeting, session } = names(path);
        const year = Number(path.slice(0, 4));
        const date = path.split("/")[2].slice(0, 10);
        ctx.state.sessions = [...allSessions(ctx).filter((s) => s.path !== path), { path, year, date, meeting, session, metrics: true }];
      }
      ctx.engine.emit("download", q);
    };
    if (plan.manual) {
      ctx.state.pullStep = run;
      return;
    }
    t = setTimeout(run, plan.delayMs ?? 0);
    timers.add(t);
  };
  later(0);
}

function queue(ctx) {
  return (ctx.state.queue ??= structuredClone(ctx.fixture.answers["cache.status"].result));
}

function year(p) {
  const y = p.year;
  if (!Number.isInteger(y)) throw new RpcError(CODES.BAD_PARAMS, "year must be an integer");
  return y;
}

export function stop(engine) {
  for (const t of engine.state.pullTimers ?? []) clearTimeout(t);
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
    q.failed = q.failed.filter((f) => f.path !== path);
    q.waiting = q.waiting.filter((x) => x !== path);
    const answer = structuredClone(q);
    ctx.engine.emit("download", q);
    play(ctx, path);
    return answer;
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
    if (ctx.state.calendarError) throw new RpcError(CODES.INTERNAL, ctx.state.calendarError);
    const until = ctx.state.calendarUntil ?? null;
    const listed = allSessions(ctx);
    const q = queue(ctx);
    const base =
      y === 2026
        ? CALENDAR_2026().sessions.filter((s) => until === null || s.start <= until)
        : listed.filter((s) => s.year === y).map((s) => ({ path: s.path, meeting: s.meeting, session: s.session, start: s.date + "T00:00:00" }));
    const sessions = base.map((s) => ({
      ...s,
      cached: listed.some((l) => l.path === s.path),
      status: q.active?.path === s.path ? "downloading" : q.queue.includes(s.path) ? "queued" : q.failed.some((f) => f.path === s.path) ? "failed" : q.waiting.includes(s.path) ? "waiting" : null,
      recap: false,
    }));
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
