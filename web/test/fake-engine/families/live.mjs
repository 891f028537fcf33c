// live.*: a run per socket that plays a timeline: by default the fixture's captured events of
// its session, or a test's own (engine.state.timelines[source] = [{method, params}, ...]). At
// speed null it plays as fast as it goes; at speed s one event every 40 / s ms, or, for events
// that carry their stream time `at` (ms), each when the run's clock reaches it at s times real
// time.
import { CODES, RpcError, params } from "../rpc.mjs";

const STEP_MS = 40;
let nextRun = 1;

function statusOf(run) {
  return {
    ...run.base,
    running: run.running,
    run: run.id,
    source: run.source,
    speed: run.speed,
    paused: run.paused,
    follow: false,
    skip_to: run.skipTo,
    ticks: run.at,
    laps_completed: run.laps,
    ended: run.ended,
  };
}

function runOf(ctx) {
  const run = ctx.conn.run;
  if (!run || !run.running) throw new RpcError(CODES.NOT_THERE, "no live run: live.start first");
  return run;
}
// A run that played to its end still answers for its tables and messages until it is stopped,
// as the engine's does.
function ranOf(ctx) {
  const run = ctx.conn.run;
  if (run && !run.running && run.ended === "end" && !run.stopped) return run;
  return runOf(ctx);
}

// The devices following the desktop that holds the playhead get its run's events and status.
function toDevices(engine, owner, method, p, subscribed = true) {
  if (engine.state.displays?.owner !== owner) return;
  for (const c of engine.conns)
    if (c.kind === "display" && c.device && !c.device.removed && (!subscribed || c.subs.has(method))) engine.emit(method, p, { to: c });
}

export function playheadOf(engine) {
  const owner = engine.state.displays?.owner;
  return owner?.run?.running ? statusOf(owner.run) : { running: false };
}

function stopRun(run) {
  run.running = false;
  clearTimeout(run.timer);
}

// The run's stream clock for paced events: where it stood at the last change of speed or pause.
const paced = (run) => run.speed !== null && typeof run.events[run.at]?.at === "number";
function streamNow(run) {
  run.origin ??= { wall: Date.now(), at: run.events[run.at].at };
  return run.origin.at + (Date.now() - run.origin.wall) * run.speed;
}

function schedule(engine, conn, run) {
  if (!run.running || run.paused) return;
  clearTimeout(run.timer);
  const byTime = paced(run);
  const delay = run.speed === null ? 0 : byTime ? Math.max(0, (run.events[run.at].at - streamNow(run)) / run.speed) : STEP_MS / run.speed;
  run.timer = setTimeout(() => {
    if (!run.running || run.paused) return;
    // at speed null, a batch per turn of the loop; paced, every event due by now
    const due = byTime ? streamNow(run) : Infinity;
    const n = run.speed === null ? 64 : byTime ? Infinity : 1;
    for (let i = 0; i < n && run.at < run.events.length && !(run.events[run.at].at > due); i++) {
      const e = run.events[run.at++];
      const p = e.params && typeof e.params === "object" && !Array.isArray(e.params) ? { ...e.params } : e.params;
      if (p && typeof p === "object" && "run" in p) p.run = run.id;
      if (e.method === "lap_completed") run.laps++;
      if (e.method === "timing") run.timing = p;
      if (e.method === "drivers") run.drivers = p.drivers;
      if (e.method === "lap_completed") run.lapList.push(p);
      if (e.method === "live_ended") {
        run.ended = "end";
        run.running = false;
        if (conn.subs.has("live_ended")) engine.emit("live_ended", statusOf(run), { to: conn });
        toDevices(engine, conn, "live_ended", statusOf(run));
        toDevices(engine, conn, "display.playhead", { running: false }, false);
        return;
      }
      if (conn.subs.has(e.method)) engine.emit(e.method, p, { to: conn });
      toDevices(engine, conn, e.method, p);
    }
    if (run.at < run.events.length) schedule(engine, conn, run);
  }, delay);
}

export function dropped(engine, conn) {
  if (conn.run) stopRun(conn.run);
}

export const methods = {
  "live.start"(ctx, p) {
    params(p, ["source", "speed", "follow", "path", "skip_to"], ["source"]);
    if (ctx.conn.run?.running) throw new RpcError(CODES.INTERNAL, "a live session is running: live.stop it first");
    const speed = p.speed === undefined || p.speed === null ? null : Number(p.speed);
    if (speed !== null && !(speed >= 1 && speed <= 50))
      throw new RpcError(CODES.BAD_PARAMS, "speed is 1–50 (null: as fast as it goes), and none when following");
    const source = String(p.source);
    const key = source.endsWith("/") ? source.slice(0, -1) : source;
    const timelines = ctx.state.timelines ?? {};
    const fixturePath = ctx.fixture.path.replace(/\/$/, "");
    const events = timelines[source] ?? timelines[key] ?? (key === fixturePath ? ctx.fixture.events : null);
    if (!events) throw new RpcError(CODES.NOT_THERE, `${source} isn't cached: pull it first`);
    const run = {
      id: nextRun++,
      base: { ...ctx.fixture.status, path: key },
      source,
      speed,
      paused: false,
      skipTo: p.skip_to ?? null,
      running: true,
      ended: null,
      at: 0,
      laps: 0,
      events,
      timing: null,
      drivers: [],
      lapList: [],
    };
    ctx.conn.run = run;
    const status = statusOf(run);
    toDevices(ctx.engine, ctx.conn, "display.playhead", status, false);
    // the answer goes out before the first event
    setTimeout(() => schedule(ctx.engine, ctx.conn, run), 0);
    return status;
  },
  "live.stop"(ctx, p) {
    params(p, []);
    const run = ctx.conn.run;
    if (!run) return { running: false };
    stopRun(run);
    run.stopped = true;
    toDevices(ctx.engine, ctx.conn, "display.playhead", { running: false }, false);
    return statusOf(run);
  },
  "live.status"(ctx, p) {
    params(p, []);
    const run = ctx.conn.run;
    return run ? statusOf(run) : { running: false };
  },
  "live.speed"(ctx, p) {
    params(p, ["speed"], ["speed"]);
    const run = runOf(ctx);
    if (paced(run)) run.origin = { wall: Date.now(), at: streamNow(run) };
    run.speed = p.speed === null ? null : Number(p.speed);
    schedule(ctx.engine, ctx.conn, run);
    toDevices(ctx.engine, ctx.conn, "display.playhead", statusOf(run), false);
    return statusOf(run);
  },
  "live.pause"(ctx, p) {
    params(p, ["paused"], ["paused"]);
    const run = runOf(ctx);
    if (paced(run) && !run.paused) run.origin = { wall: Date.now(), at: streamNow(run) };
    run.paused = Boolean(p.paused);
    if (!run.paused) {
      if (run.origin) run.origin.wall = Date.now();
      schedule(ctx.engine, ctx.conn, run);
    } else clearTimeout(run.timer);
    toDevices(ctx.engine, ctx.conn, "display.playhead", statusOf(run), false);
    return statusOf(run);
  },
  "live.drivers"(ctx, p) {
    params(p, []);
    return { drivers: runOf(ctx).drivers };
  },
  "live.laps"(ctx, p) {
    params(p, []);
    const run = runOf(ctx);
    return { run: run.id, laps: run.lapList };
  },
  "live.timing"(ctx, p) {
    params(p, []);
    const run = runOf(ctx);
    if (!run.timing) throw new RpcError(CODES.NOT_THERE, "no timing yet: wait for the timing event");
    return run.timing;
  },
  "live.metrics"(ctx, p) {
    params(p, ["level", "columns", "drivers", "laps"]);
    const run = ranOf(ctx);
    if (run.laps === 0) throw new RpcError(CODES.INTERNAL, "no live tables yet: live.start, then wait for metrics_updated");
    // a test's own tables by level (engine.state.metrics = { lap: {rows}, stint: {rows} })
    const table = ctx.state.metrics?.[p.level ?? "driver"];
    return { rows: Array.isArray(table?.rows) ? table.rows : [] };
  },
  "live.control"(ctx, p) {
    params(p, []);
    const run = ranOf(ctx);
    return { run: run.id, messages: run.timing?.session?.control?.messages ?? [], start: null, gmt_offset: "-06:00" };
  },
};
