// The real engine for the suites: `kvt-engine serve` on the fixtures' data root. Outside ctest
// (no KVT_WEB_FIXTURES) the real-engine suites are skipped; under it, missing fixtures fail.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startEngine } from "../../scripts/serve.mjs";

export function realFixtures() {
  const dir = process.env.KVT_WEB_FIXTURES;
  const engine = process.env.KVT_ENGINE;
  if (!dir) return null;
  if (!engine) throw new Error("KVT_ENGINE is not set beside KVT_WEB_FIXTURES");
  if (!existsSync(join(dir, "ready.json"))) throw new Error(`no real-engine fixtures in ${dir}: run ctest -R web_engine_fixture`);
  const ready = JSON.parse(readFileSync(join(dir, "ready.json"), "utf8"));
  return {
    dir,
    engine,
    root: ready.root,
    sessions: ready.sessions,
    capture: (slug) => JSON.parse(readFileSync(join(dir, "capture", slug + ".json"), "utf8")),
  };
}

// A running `kvt-engine serve` on the fixtures' root; stop() closes its stdin. A suite that
// writes recordings gives a folder of its own, so the others' listings stay as they were.
export async function startRealEngine(fx, extraEnv = {}, { recordings = join(fx.dir, "recordings") } = {}) {
  const eng = startEngine({
    engine: fx.engine,
    args: ["--root", fx.root, "--recordings", recordings],
    env: { ...process.env, ...extraEnv },
  });
  const ready = await eng.ready;
  return { ready, stop: () => eng.stop() };
}
