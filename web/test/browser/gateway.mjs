// The real `kvt-engine serve` with its display gateway on a port of its own, for the suites that
// meet it as devices do.
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { startEngine } from "../../scripts/serve.mjs";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// `kvt-engine serve` with the display gateway on its own port; `root` is KVT_DISPLAY_ROOT or none;
// `data` is the data root (and recordings) to serve, an empty one of its own by default.
export async function startDisplays(scratch, name, root, engine = process.env.KVT_ENGINE, data = null) {
  const dir = join(scratch, name);
  mkdirSync(dir);
  writeFileSync(join(dir, "displays.json"), '{"enabled": true, "devices": [], "anywhere": false}');
  writeFileSync(join(dir, "kvt-tunnel"), "");
  const port = await freePort();
  const env = { ...process.env, KVT_DISPLAYS: join(dir, "displays.json"), KVT_TUNNEL: join(dir, "kvt-tunnel"), KVT_DISPLAY_PORT: String(port) };
  delete env.KVT_DISPLAY_ROOT;
  delete env.KVT_DISPLAYS_LAN;
  if (root) env.KVT_DISPLAY_ROOT = root;
  const args = data ? ["--root", data.root, "--recordings", data.recordings] : ["--root", join(dir, "data")];
  const eng = startEngine({ engine, args, env });
  await eng.ready;
  const url = `http://127.0.0.1:${port}`;
  // The gateway opens as serve starts, or (the port taken meanwhile) at its retries 1 s apart.
  for (let i = 0; i < 600; i++) {
    try {
      await fetch(url + "/display/where.json");
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 25));
    }
  }
  return { url, port, ready: await eng.ready, stop: () => eng.stop() };
}
