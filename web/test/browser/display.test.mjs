// The display gateway of the real `kvt-engine serve`, as devices meet it: a store that says
// "enabled", the gateway on loopback (a found tunnel program keeps it there) at a port of its
// own, asked by curl and by Chromium. A page root of test files shows every route's exact
// answer; the real build in web/dist loads in Chromium with its hashed assets; with no page
// root, only "/" and where.json answer.
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DIST, launch, newContext, watchErrors } from "./harness.mjs";
import { startDisplays } from "./gateway.mjs";

const ENGINE = process.env.KVT_ENGINE;
const LINK = "AbCdEfGhIjKlMnOpQrStUvWxYz012_-9"; // 32 URL-safe characters

// curl's view of one request: status line, headers (names lower-cased) and body.
async function curl(url, ...args) {
  const { stdout } = await promisify(execFile)("curl", ["-sS", "-i", "--max-time", "10", ...args, url], {
    encoding: "latin1",
    maxBuffer: 1 << 24,
  });
  const at = stdout.indexOf("\r\n\r\n");
  const lines = stdout.slice(0, at).split("\r\n");
  const headers = {};
  for (const l of lines.slice(1)) {
    const c = l.indexOf(":");
    headers[l.slice(0, c).toLowerCase()] = l.slice(c + 1).trim();
  }
  return { status: lines[0], headers, body: stdout.slice(at + 4) };
}

describe.skipIf(!ENGINE)("the display gateway of kvt-engine serve", () => {
  let scratch, files, bare, built, browser, context;
  beforeAll(async () => {
    scratch = mkdtempSync(join(tmpdir(), "kvt-displays-"));
    const root = join(scratch, "page");
    mkdirSync(join(root, "assets"), { recursive: true });
    mkdirSync(join(root, "display"));
    writeFileSync(
      join(root, "index.html"),
      '<!doctype html><html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,">' +
        `<link rel="manifest" href="/display/manifest.webmanifest?link=${LINK}">` +
        '<script type="module" src="/assets/app-1a2b3c.js"></script><title>display</title></head><body></body></html>',
    );
    // Run only when served as JavaScript: the gateway says nosniff.
    writeFileSync(join(root, "assets", "app-1a2b3c.js"), 'document.body.dataset.ran = "yes";\n');
    writeFileSync(join(root, "display", "manifest.webmanifest"), '{"name": "Trelvane display", "start_url": "/display", "display": "fullscreen"}');
    [files, bare, built, browser] = await Promise.all([
      startDisplays(scratch, "files", root),
      startDisplays(scratch, "bare", null),
      startDisplays(scratch, "built", DIST),
      launch(),
    ]);
    context = await newContext(browser);
  });
  afterAll(async () => {
    await context?.close();
    await browser?.close();
    await Promise.all([files?.stop(), bare?.stop(), built?.stop()]);
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it("answers curl with the routes' exact heads", async () => {
    const root = await curl(files.url + "/");
    expect(root.status).toBe("HTTP/1.1 302 Found");
    expect(root.headers).toMatchObject({ location: "/display", connection: "close", "x-content-type-options": "nosniff", "referrer-policy": "no-referrer" });

    const page = await curl(files.url + "/display");
    expect(page.status).toBe("HTTP/1.1 200 OK");
    expect(page.headers["content-type"]).toBe("text/html; charset=utf-8");
    expect(page.headers["cache-control"]).toBe("no-cache");
    expect(page.body).toContain("<title>display</title>");

    const asset = await curl(files.url + "/assets/app-1a2b3c.js");
    expect(asset.headers["content-type"]).toBe("text/javascript; charset=utf-8");
    expect(asset.headers["cache-control"]).toBe("public, max-age=31536000, immutable");
    expect((await curl(files.url + "/assets/missing.js")).status).toBe("HTTP/1.1 404 Not Found");

    const where = await curl(files.url + "/display/where.json");
    expect(where.headers).toMatchObject({ "content-type": "application/json", "cache-control": "no-store", "access-control-allow-origin": "*" });
    expect(where.body).toBe('{"local":null}');

    const manifest = await curl(files.url + "/display/manifest.webmanifest?link=" + LINK);
    expect(manifest.headers).toMatchObject({ "content-type": "application/manifest+json", "cache-control": "no-store" });
    expect(JSON.parse(manifest.body).start_url).toBe("/display?link=" + LINK);
    const plain = await curl(files.url + "/display/manifest.webmanifest?link=short");
    expect(plain.headers["cache-control"]).toBe("no-cache");
    expect(JSON.parse(plain.body).start_url).toBe("/display");

    const wrongHost = await curl(files.url + "/display", "-H", "Host: elsewhere.example:" + files.port);
    expect(wrongHost.status).toBe("HTTP/1.1 421 Misdirected Request");
    expect(wrongHost.body).toBe("open this computer by its address\n");
    const post = await curl(files.url + "/display", "-X", "POST");
    expect(post.status).toBe("HTTP/1.1 405 Method Not Allowed");
    expect(post.headers.allow).toBe("GET, HEAD");
  });

  it("serves Chromium the page, its script and the linked manifest", async () => {
    const page = await context.newPage();
    const errors = watchErrors(page);
    const seen = new Map();
    page.on("response", (r) => seen.set(new URL(r.url()).pathname, { status: r.status(), cache: r.headers()["cache-control"] }));
    const res = await page.goto(files.url + "/");
    expect(new URL(page.url()).pathname).toBe("/display");
    expect(res.headers()["cache-control"]).toBe("no-cache");
    await page.waitForFunction(() => document.body.dataset.ran === "yes");
    expect(seen.get("/assets/app-1a2b3c.js")).toEqual({ status: 200, cache: "public, max-age=31536000, immutable" });
    const manifest = await page.evaluate(async () => {
      const href = document.querySelector('link[rel="manifest"]').href;
      const r = await fetch(href);
      return { cache: r.headers.get("cache-control"), doc: await r.json() };
    });
    expect(manifest).toEqual({ cache: "no-store", doc: { name: "Trelvane display", start_url: "/display?link=" + LINK, display: "fullscreen" } });
    const where = await page.evaluate(async () => (await fetch("/display/where.json")).json());
    expect(where).toEqual({ local: null });
    expect(errors).toEqual([]);
    await page.close();
  });

  it("loads the real build at /display with every hashed asset", async () => {
    const page = await context.newPage();
    const assets = [];
    page.on("response", (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith("/assets/")) assets.push({ path, status: r.status(), cache: r.headers()["cache-control"] });
    });
    const res = await page.goto(built.url + "/display", { waitUntil: "load" });
    expect(res.status()).toBe(200);
    expect(await page.locator("#root").count()).toBe(1);
    expect(assets.length).toBeGreaterThan(0);
    const built_assets = new Set(readdirSync(join(DIST, "assets")));
    for (const a of assets) {
      expect(built_assets.has(a.path.slice("/assets/".length))).toBe(true);
      expect(a).toMatchObject({ status: 200, cache: "public, max-age=31536000, immutable" });
    }
    await page.close();
  });

  it("answers only / and where.json without a page root", async () => {
    expect((await curl(bare.url + "/")).status).toBe("HTTP/1.1 302 Found");
    expect((await curl(bare.url + "/display/where.json")).body).toBe('{"local":null}');
    for (const path of ["/display", "/assets/app.js", "/display/manifest.webmanifest?link=" + LINK]) {
      const r = await curl(bare.url + path);
      expect(r.status).toBe("HTTP/1.1 503 Service Unavailable");
      expect(r.body).toBe("the display page isn't built: bash scripts/build\n");
    }
  });
});
