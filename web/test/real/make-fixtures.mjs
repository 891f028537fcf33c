// The real-engine fixtures of the front end's tests, made in the build tree:
//   root/      a data root pulled by `kvt-engine pull` from the local archive server, with the
//              metrics `kvt-engine run --save` writes, so `sessions` lists them with "metrics",
//              and the lap and telemetry tables of `--write`, so `track` and `telemetry` answer
//   capture/   every event of `live.start` at speed null for each session, as the engine sent it
//   ready.json what was made, for the suites to read
//
// Environment (set by ctest): KVT_ENGINE, KVT_TEST_ARCHIVE_SERVER, KVT_TEST_ARCHIVE,
// KVT_WEB_FIXTURES (the output folder, made anew).
import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { SESSIONS } from "./sessions.mjs";
import { startEngine } from "../../scripts/serve.mjs";
import { rpcSocket } from "./rpc.mjs";
import { archiveServer } from "./programs.mjs";

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`make-fixtures: ${name} is not set`);
  return v;
}

const engine = need("KVT_ENGINE");
const archiveProgram = need("KVT_TEST_ARCHIVE_SERVER");
const archive = need("KVT_TEST_ARCHIVE");
const out = need("KVT_WEB_FIXTURES");
const root = join(out, "root");
const started = Date.now();
const step = (what) => process.stderr.write(`make-fixtures: ${what} (${Date.now() - started} ms)\n`);

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "capture"), { recursive: true });

function run(args, env, input) {
  const r = spawnSync(engine, args, { env: { ...process.env, ...env }, input, encoding: "utf8", timeout: 120000 });
  if (r.status !== 0) throw new Error(`kvt-engine ${args.join(" ")} failed (${r.status}): ${r.stderr.slice(-2000)}`);
  return r;
}

const paths = SESSIONS.map((s) => s.path);
const arch = await archiveServer(archiveProgram, archive);
try {
  // Pulling needs a token present; the local archive never looks at it.
  run(["--token-stdin", "pull", ...paths, "--root", root], { KVT_FEED_URL: arch.url }, "e30.e30.web-fixture\n");
  step("pulled " + paths.length + " sessions");
} finally {
  await arch.stop();
}
// --write keeps the lap and telemetry tables beside the feed, which the track and telemetry views
// are drawn from.
run(["run", ...paths, "--save", "--write"], { KVT_DATA: root });
step("metrics and tables written");
// Each session's recap saved up front: the engine's recap worker would otherwise build the stale
// ones in the background while the captures run and the tests read the same root.
for (const p of paths) run(["recap", p, "--save"], { KVT_DATA: root });
step("recaps saved");

const eng = startEngine({ engine, args: ["--root", root, "--recordings", join(out, "recordings")] });
try {
  const ready = await eng.ready;
  const sock = await rpcSocket(ready.url + "/?token=" + encodeURIComponent(ready.token));
  await sock.call("subscribe", { events: null });
  // The answers the fake engine's catalogue rows are cut from.
  const answers = {};
  for (const m of ["hello", "sessions", "recordings", "auth.status", "cache.status", "cache.usage"]) {
    try {
      answers[m] = { result: await sock.call(m) };
    } catch (e) {
      answers[m] = { error: { code: e.code, message: e.message } };
    }
  }
  writeFileSync(join(out, "answers.json"), JSON.stringify(answers));
  for (const s of SESSIONS) {
    const events = [];
    const off = sock.onNotification((m) => events.push({ method: m.method, params: m.params }));
    const ended = sock.waitFor("live_ended", 60000);
    const status = await sock.call("live.start", { source: s.path, speed: null });
    await ended;
    await sock.call("live.stop");
    off();
    writeFileSync(join(out, "capture", s.slug + ".json"), JSON.stringify({ path: s.path, status, events }));
    step(`captured ${events.length} events of ${s.slug}`);
  }
  sock.close();
  writeFileSync(join(out, "ready.json"), JSON.stringify({ root, sessions: SESSIONS }, null, 1));
} finally {
  await eng.stop();
}
step("done");
