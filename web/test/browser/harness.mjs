// What every browser suite shares: Debian's Chromium through playwright-core (headless, a fresh
// profile each launch, nothing downloaded, no network beyond loopback), fixed context options,
// and the two servers a page can come from: the build in web/dist (as the shell serves it) and
// the sources through Vite (so a page can import one module and drive it).
import { createServer } from "node:http";
import { connect } from "node:net";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { createDevServer } from "../../scripts/serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const WEB = join(here, "..", "..");
export const DIST = join(WEB, "dist");
export const CHROMIUM = "/usr/bin/chromium";

// The machine's network is closed: nothing in the browser may try to reach out.
const QUIET = ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];

export async function launch() {
  const asRoot = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...QUIET, ...(asRoot ? ["--no-sandbox"] : [])],
  });
}

export const CONTEXT = {
  timezoneId: "Europe/London",
  locale: "en-GB",
  reducedMotion: "reduce",
  colorScheme: "dark",
  viewport: { width: 1280, height: 800 },
};

export function newContext(browser, extra = {}) {
  return browser.newContext({ ...CONTEXT, ...extra });
}

function listen(server) {
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(() => r())) })),
  );
}

// The build as the shell serves it, with "/__service" answering `service()`.
export function distServer(service) {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("web/dist is missing: run bash web/scripts/build.sh");
  const server = createDevServer({ dist: DIST, service });
  server.keepAliveTimeout = 100;
  return listen(server);
}

// Packages a page must have pre-bundled to import them from the sources (React is CommonJS).
export const REACT_DEPS = ["react", "react/jsx-dev-runtime", "react-dom", "react-dom/client"];

// The sources through Vite's middleware, with the same "/__service"; `deps` are pre-bundled, in
// a cache of this server's own: suites run at once, and another server's start would rewrite a
// shared one under it.
// `gateway` (a port on 127.0.0.1) takes "/display/ws" as the engine's display gateway would, so
// a page served here opens its display connection on its own host; `held` then holds the sockets
// forwarded, for a test to cut. `headers` go on every answer (a benchmark asks for cross-origin
// isolation, under which the page's clock reads to 5 µs instead of 100 µs).
/**
 * @param {() => Promise<unknown>} service
 * @param {{ deps?: string[], gateway?: number | null, headers?: Record<string, string> | null }} [options]
 */
export async function sourceServer(service, options = {}) {
  const { deps = [], gateway = null, headers = null } = options;
  const { createServer: createVite } = await import("vite");
  const cacheDir = deps.length > 0 ? mkdtempSync(join(tmpdir(), "trelvane-vite-")) : undefined;
  const vite = await createVite({
    ...(cacheDir ? { cacheDir } : {}),
    root: WEB,
    configFile: join(WEB, "vite.config.ts"),
    logLevel: "error",
    server: { middlewareMode: true, hmr: false, watch: null },
    appType: "spa",
    optimizeDeps: { noDiscovery: true, include: deps },
  });
  const server = createServer(async (req, res) => {
    if (headers) for (const [k, v] of Object.entries(headers)) res.setHeader(k, v);
    if (req.url === "/__service") {
      try {
        res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(await service()));
      } catch (e) {
        res.writeHead(503, { "content-type": "application/json" }).end(JSON.stringify({ error: e.message }));
      }
      return;
    }
    if (req.url === "/__blank") {
      // a page with nothing of its own, into which a test imports the modules it drives
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end('<!doctype html><html lang="en"><link rel="icon" href="data:,"><title>modules</title></html>');
      return;
    }
    vite.middlewares(req, res);
  });
  // "/display/ws" takes the connection and never answers the upgrade: a gateway that hangs
  const held = new Set();
  server.on("upgrade", (req, socket, head) => {
    if (req.url !== "/display/ws") return socket.destroy();
    held.add(socket);
    socket.on("close", () => held.delete(socket));
    if (gateway === null) return;
    const up = connect(gateway, "127.0.0.1", () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(req.rawHeaders[i] + ": " + req.rawHeaders[i + 1]);
      up.write(lines.join("\r\n") + "\r\n\r\n");
      if (head.length > 0) up.write(head);
      socket.pipe(up).pipe(socket);
    });
    const end = () => (up.destroy(), socket.destroy());
    up.on("error", end);
    up.on("close", end);
    socket.on("error", end);
    socket.on("close", end);
  });
  const s = await listen(server);
  return {
    url: s.url,
    held,
    close: async () => {
      for (const sock of held) sock.destroy();
      await s.close();
      await vite.close();
      if (cacheDir) rmSync(cacheDir, { recursive: true, force: true });
    },
  };
}

// The page's console errors and uncaught exceptions, for suites that expect none.
export function watchErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  return errors;
}

// A page that can import source modules: `await window.__import("/src/...")` inside
// page.evaluate (the test runner rewrites a bare import() in the test's own code).
export async function sourcePage(context) {
  const page = await context.newPage();
  await page.addInitScript({ content: "window.__import = (p) => import(p);" });
  return page;
}

// A page of `browser` that imports source modules from a source server answering `/__service`
// with `service()`, opened on a blank page; `close` ends the context, the browser and the server.
export async function openSourcePage(browser, service, options) {
  const src = await sourceServer(service, options);
  const context = await newContext(browser);
  const page = await sourcePage(context);
  const errors = watchErrors(page);
  await page.goto(src.url + "/__blank");
  return {
    src,
    context,
    page,
    errors,
    close: async () => {
      await context.close();
      await browser.close();
      await src.close();
    },
  };
}
