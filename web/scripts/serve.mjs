// The development server: serves the front end's build (web/dist) on 127.0.0.1 the way the
// desktop shell serves its embedded copy (a path that names no file falls back to the page),
// and answers GET /__service with the ready record of a `kvt-engine serve` it starts, so the
// page connects as it does inside the shell.
//
//   node web/scripts/serve.mjs [--port 5173] [--dist web/dist] [--engine build/kvt-engine]
//                              [--root data] [--recordings DIR]
//
// The engine stops when this server does (its stdin closes).
import { createServer } from "node:http";
import { spawn } from "node:child_process";
import { readFile, stat } from "node:fs/promises";
import { createInterface } from "node:readline";
import { dirname, extname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "..", "..");

export const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".webp": "image/webp",
  ".svg": "image/svg+xml",
  ".glb": "model/gltf-binary",
  ".webmanifest": "application/manifest+json",
  ".txt": "text/plain; charset=utf-8",
};

// The candidates for a request path, in the order they are tried: the path, the path with
// ".html", the path's "index.html", then the page. Anything that could leave the folder ("..",
// a NUL, a bad escape) goes straight to the page.
export function candidates(urlPath) {
  let p = urlPath;
  const q = p.search(/[?#]/);
  if (q >= 0) p = p.slice(0, q);
  try {
    p = decodeURIComponent(p);
  } catch {
    return ["index.html"];
  }
  if (p.endsWith("/")) p = p.slice(0, -1);
  if (p.startsWith("/")) p = p.slice(1);
  if (p === "") return ["index.html"];
  if (p.includes("\0") || p.includes("\\") || p.split("/").some((s) => s === ".." || s === "." || s === ""))
    return ["index.html"];
  return [p, p + ".html", p + "/index.html", "index.html"];
}

async function fileIn(dist, rel) {
  const full = resolve(dist, rel);
  if (full !== dist && !full.startsWith(dist + sep)) return null;
  try {
    const s = await stat(full);
    return s.isFile() ? full : null;
  } catch {
    return null;
  }
}

// The ready record of a `kvt-engine serve` started now: resolves with the record (its first
// stdout line) or rejects with the reason it did not start. `stop()` closes its stdin.
export function startEngine({ engine, args = [], env = process.env, log = process.stderr }) {
  const child = spawn(engine, ["serve", "--port", "0", ...args], { stdio: ["pipe", "pipe", "inherit"], env });
  const ready = new Promise((resolveReady, reject) => {
    const lines = createInterface({ input: child.stdout });
    let done = false;
    lines.once("line", (line) => {
      done = true;
      try {
        const rec = JSON.parse(line);
        if (rec && typeof rec === "object" && rec.event === "ready") resolveReady(rec);
        else reject(new Error("the service didn't start: its first line is not a ready record"));
      } catch {
        reject(new Error("the service didn't start: its first line is not JSON"));
      }
      // Nothing else comes on stdout in serve mode; keep draining so the engine never blocks.
      child.stdout.resume();
    });
    child.once("error", (e) => {
      if (!done) reject(new Error("can't start the service: " + e.message));
      done = true;
    });
    child.once("exit", (code, signal) => {
      if (!done) reject(new Error("the service didn't start (" + (signal ?? "exit " + code) + ")"));
      done = true;
      log.write?.(`kvt-engine exited (${signal ?? code})\n`);
    });
  });
  ready.catch(() => {});
  return {
    ready,
    child,
    stop() {
      return new Promise((res) => {
        if (child.exitCode !== null || child.signalCode !== null) return res();
        const kill = setTimeout(() => child.kill("SIGKILL"), 15000);
        child.once("exit", () => {
          clearTimeout(kill);
          res();
        });
        child.stdin.end();
      });
    },
  };
}

// The server. `service` gives the ready record (or rejects with the text to show).
export function createDevServer({ dist, service }) {
  const root = resolve(dist);
  const server = createServer(async (req, res) => {
    const url = req.url ?? "/";
    // "/__service" hands out the engine's token: answer only requests made to this server by
    // its loopback name (a rebound DNS name would make another site same-origin) and never to
    // another site's page.
    const port = server.address()?.port;
    const host = String(req.headers.host ?? "");
    if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) {
      res.writeHead(403, { "content-type": "text/plain; charset=utf-8" }).end("not a loopback host\n");
      return;
    }
    if (url === "/__service" || url.startsWith("/__service?")) {
      if (req.headers["sec-fetch-site"] === "cross-site") {
        res.writeHead(403).end();
        return;
      }
      if (req.method !== "GET") {
        res.writeHead(405, { allow: "GET" }).end();
        return;
      }
      try {
        const rec = await service();
        res.writeHead(200, { "content-type": "application/json", "cache-control": "no-store" });
        res.end(JSON.stringify(rec));
      } catch (e) {
        res.writeHead(503, { "content-type": "application/json", "cache-control": "no-store" });
        res.end(JSON.stringify({ error: e instanceof Error ? e.message : String(e) }));
      }
      return;
    }
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405, { allow: "GET, HEAD" }).end();
      return;
    }
    for (const rel of candidates(url)) {
      const file = await fileIn(root, rel);
      if (!file) continue;
      try {
        const body = await readFile(file);
        const type = CONTENT_TYPES[extname(file).toLowerCase()] ?? "application/octet-stream";
        res.writeHead(200, { "content-type": type, "content-length": body.length, "cache-control": "no-cache" });
        res.end(req.method === "HEAD" ? undefined : body);
      } catch {
        res.writeHead(500).end();
      }
      return;
    }
    res.writeHead(404, { "content-type": "text/plain; charset=utf-8" }).end("no page: run npm run build in web/\n");
  });
  return server;
}

function argsOf(argv) {
  const o = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith("--")) throw new Error("unexpected argument " + a);
    const v = argv[i + 1];
    if (v === undefined) throw new Error(a + " needs a value");
    o[a.slice(2)] = v;
    i++;
  }
  return o;
}

async function main() {
  const o = argsOf(process.argv.slice(2));
  const port = Number(o.port ?? 5173);
  const dist = resolve(o.dist ?? join(repo, "web", "dist"));
  const engine = resolve(o.engine ?? process.env.KVT_ENGINE ?? join(repo, "build", "kvt-engine"));
  const args = [];
  const root = o.root ?? process.env.KVT_DATA;
  if (root) args.push("--root", resolve(root));
  if (o.recordings) args.push("--recordings", resolve(o.recordings));
  const eng = startEngine({ engine, args });
  eng.ready.then(
    (r) => process.stderr.write(`kvt-engine ready at ${r.url}\n`),
    (e) => process.stderr.write(e.message + "\n"),
  );
  const server = createDevServer({ dist, service: () => eng.ready });
  server.listen(port, "127.0.0.1", () => {
    process.stdout.write(`http://127.0.0.1:${server.address().port}/\n`);
  });
  const quit = async () => {
    server.close();
    await eng.stop();
    process.exit(0);
  };
  process.on("SIGINT", quit);
  process.on("SIGTERM", quit);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    process.stderr.write("serve: " + e.message + "\n");
    process.exit(2);
  });
}
