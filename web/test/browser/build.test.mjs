// The build as Chromium loads it: the page's head and body, hashed names, the window and sample
// race modules fetched only on first use, the display manifest and its icons, the theme's named colours and
// the fonts; and the server's fall-back rule.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeEngine } from "../fake-engine/index.mjs";
import { DIST, distServer, launch, newContext, watchErrors } from "./harness.mjs";

let browser, fake, server, context, page;
beforeAll(async () => {
  [browser, fake] = await Promise.all([launch(), startFakeEngine()]);
  server = await distServer(async () => fake.ready);
  context = await newContext(browser);
  page = await context.newPage();
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.close();
  await fake?.close();
});

// Width, height and colour type of a PNG, from its IHDR chunk.
function pngHeader(buf) {
  expect(buf.subarray(1, 4).toString("latin1")).toBe("PNG");
  expect(buf.subarray(12, 16).toString("latin1")).toBe("IHDR");
  return { w: buf.readUInt32BE(16), h: buf.readUInt32BE(20), depth: buf[24], colour: buf[25] };
}

async function get(path) {
  const res = await fetch(server.url + path);
  return { status: res.status, type: res.headers.get("content-type"), body: Buffer.from(await res.arrayBuffer()) };
}

describe("the page", () => {
  it("has the head and body the shell and browsers expect, and no inline script", async () => {
    const html = (await get("/")).body.toString("utf8");
    await page.goto(server.url + "/");
    const info = await page.evaluate((text) => {
      const d = new DOMParser().parseFromString(text, "text/html");
      const meta = (sel) => d.querySelector(sel)?.getAttribute("content") ?? null;
      const scripts = [...d.querySelectorAll("script")];
      const sheets = [...d.querySelectorAll('link[rel="stylesheet"]')];
      return {
        lang: d.documentElement.getAttribute("lang"),
        charset: d.querySelector("meta[charset]")?.getAttribute("charset"),
        viewport: meta('meta[name="viewport"]'),
        scheme: meta('meta[name="color-scheme"]'),
        icon: d.querySelector('link[rel="icon"]')?.getAttribute("href"),
        title: d.title,
        scripts: scripts.map((s) => ({ type: s.type, src: s.getAttribute("src"), cors: s.getAttribute("crossorigin"), inline: s.textContent.trim() })),
        sheets: sheets.map((l) => ({ href: l.getAttribute("href"), cors: l.getAttribute("crossorigin") })),
        body: [...d.body.children].map((e) => ({ tag: e.tagName, id: e.id, children: e.childNodes.length })),
      };
    }, html);
    expect(info).toMatchObject({
      lang: "en",
      charset: "utf-8",
      viewport: "width=device-width, initial-scale=1, viewport-fit=cover",
      scheme: "dark",
      icon: "/favicon.png",
      title: "Trelvane",
      body: [{ tag: "DIV", id: "root", children: 0 }],
    });
    expect(info.scripts).toHaveLength(1);
    expect(info.scripts[0]).toMatchObject({ type: "module", inline: "" });
    expect(info.scripts[0].src).toMatch(/^\/assets\/index-[\w-]{8}\.js$/);
    expect(["", "anonymous"]).toContain(info.scripts[0].cors);
    expect(info.sheets).toHaveLength(1);
    expect(info.sheets[0].href).toMatch(/^\/assets\/index-[\w-]{8}\.css$/);
    expect(["", "anonymous"]).toContain(info.sheets[0].cors);
    // the page's references are files of the build
    for (const ref of [info.scripts[0].src, info.sheets[0].href, info.icon]) expect((await get(ref)).status).toBe(200);
    expect(pngHeader((await get("/favicon.png")).body)).toMatchObject({ w: 64, h: 64, colour: 6 });
  });

  it("names every asset with its content hash; the fonts are the fourteen of Inter Variable", () => {
    const assets = readdirSync(join(DIST, "assets"));
    for (const f of assets) expect(f).toMatch(/^[\w.-]+-[\w-]{8}\.(js|css|woff2|png|webp|glb)$/);
    const fonts = assets.filter((f) => f.endsWith(".woff2"));
    expect(fonts).toHaveLength(14);
    for (const subset of ["latin", "latin-ext", "cyrillic", "cyrillic-ext", "greek", "greek-ext", "vietnamese"])
      for (const style of ["normal", "italic"])
        expect(fonts.filter((f) => f.startsWith(`inter-${subset}-wght-${style}-`)), subset + " " + style).toHaveLength(1);
    const css = readFileSync(join(DIST, "assets", assets.find((f) => f.endsWith(".css"))), "utf8");
    expect(css.match(/@font-face\s*{[^}]*Inter Variable/g)?.length).toBe(14);
  });

  it("fetches the window module only on first use", async () => {
    const requested = [];
    const log = (r) => requested.push(new URL(r.url()).pathname);
    page.on("request", log);
    await page.goto(server.url + "/");
    await page.locator('.app[data-app="onboard"]').waitFor();
    const scripts = () => requested.filter((p) => p.endsWith(".js"));
    expect(scripts()).toEqual([expect.stringMatching(/^\/assets\/index-/)]);
    // the header is the window's drag region: its first press loads the window interface
    await page.locator("h1[data-drag-region]").dispatchEvent("mousedown", { button: 0, detail: 1 });
    await expect.poll(() => scripts().some((p) => /^\/assets\/window-[\w-]{8}\.js$/.test(p))).toBe(true);
    page.off("request", log);
  });

  it("splits the sample race into a module of its own that loading the page does not fetch", async () => {
    const requested = [];
    const log = (r) => requested.push(new URL(r.url()).pathname);
    page.on("request", log);
    await page.goto(server.url + "/", { waitUntil: "networkidle" });
    await page.locator(".app").waitFor();
    page.off("request", log);
    const chunks = readdirSync(join(DIST, "assets")).filter((f) => /^sampleRace-[\w-]{8}\.js$/.test(f));
    expect(chunks).toHaveLength(1);
    expect(requested.filter((p) => p.includes("sampleRace"))).toEqual([]);
    // the module alone gives the race (a text, so the test runner leaves its import alone)
    const got = await page.evaluate(`import("/assets/${chunks[0]}").then((m) => ({ kind: m.sampleRace.kind, drivers: m.sampleRace.drivers.length }))`);
    expect(got).toEqual({ kind: "race", drivers: 20 });
  });

  it("sets the dark theme, forgets a stored theme, and declares the named colours", async () => {
    await page.addInitScript(() => localStorage.setItem("trelvane.theme", "light"));
    await page.goto(server.url + "/");
    const got = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      const names = ["--bg", "--t1", "--t2", "--t3", "--hair", "--hair-strong", "--grid", "--map-road", "--map-ink", "--map-edge", "--hover", "--press", "--float", "--ring", "--p", "--g", "--y", "--pit", "--brand", "--good", "--warn", "--crit", "--soft", "--medium", "--hard", "--inter", "--wet", "--sector-1", "--sector-2", "--sector-3", "--rc-blue", "--rc-orange", "--lift"];
      return {
        theme: document.documentElement.getAttribute("data-theme"),
        stored: localStorage.getItem("trelvane.theme"),
        colours: Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()])),
        unknown: s.getPropertyValue("--no-such-colour").trim(),
        font: getComputedStyle(document.body).fontFamily,
        size: getComputedStyle(document.body).fontSize,
      };
    });
    expect(got.theme).toBe("dark");
    expect(got.stored).toBeNull();
    expect(got.colours).toMatchObject({
      "--bg": "#000", "--t1": "#f5f5f7", "--t2": "#a1a1a6", "--t3": "#77777c", "--hair": "#ffffff14", "--hair-strong": "#ffffff29",
      "--grid": "#1c1c1e", "--map-road": "#232325", "--map-ink": "#fff", "--map-edge": "#98989d", "--hover": "#ffffff0d",
      "--press": "#ffffff17", "--float": "#000", "--ring": "#ffffff24", "--p": "#a259ff", "--g": "#1e9e55", "--y": "#f0c030",
      "--pit": "#3d8bff", "--brand": "#e10600", "--good": "#30d158", "--warn": "#fab219", "--crit": "#e5484d", "--soft": "#e5402c",
      "--medium": "#f0c030", "--hard": "#f5f5f7", "--inter": "#2fb36b", "--wet": "#3d6ee8", "--sector-1": "#e8456b",
      "--sector-2": "#f0c030", "--sector-3": "#4a8fe7", "--rc-blue": "#3d8bff", "--rc-orange": "#ff8a1f",
    });
    expect(got.colours["--lift"]).toContain("0 24px 56px -16px #000000e6");
    expect(got.unknown).toBe("");
    expect(got.font.startsWith('"Inter Variable"')).toBe(true);
    expect(got.size).toBe("14px");
    await page.waitForFunction(() => document.fonts.check('400 14px "Inter Variable"'));
  });
});

describe("the display web app's files", () => {
  it("has the manifest's fields, and its icons are RGBA PNGs of their sizes", async () => {
    const m = await get("/display/manifest.webmanifest");
    expect(m.type).toContain("application/manifest+json");
    const doc = JSON.parse(m.body.toString("utf8"));
    expect(doc).toEqual({
      name: "Trelvane Display",
      short_name: "Trelvane",
      description: "The board from Trelvane on your computer, on this screen.",
      id: "/display",
      start_url: "/display",
      scope: "/display",
      display: "standalone",
      display_override: ["fullscreen", "standalone"],
      orientation: "any",
      background_color: "#000000",
      theme_color: "#000000",
      icons: [
        { src: "/display/icon-192.png", sizes: "192x192", type: "image/png" },
        { src: "/display/icon-512.png", sizes: "512x512", type: "image/png" },
        { src: "/display/icon-512.png", sizes: "512x512", type: "image/png", purpose: "maskable" },
      ],
    });
    const sizes = { "/display/icon-192.png": 192, "/display/icon-512.png": 512, "/display/apple-touch-icon.png": 180 };
    for (const [path, n] of Object.entries(sizes)) {
      const r = await get(path);
      expect(r.type).toBe("image/png");
      expect(pngHeader(r.body), path).toEqual({ w: n, h: n, depth: 8, colour: 6 });
    }
  });
});

describe("the server's fall-back rule", () => {
  const PAGE = "page";
  // request path → what answers it
  const cases = [
    ["", PAGE],
    ["/", PAGE],
    ["/sessions/", PAGE],
    ["/replay/2025/x/y", PAGE],
    ["/display", PAGE],
    ["/display/", PAGE],
    ["/no-such-file.js", PAGE],
    ["/../../etc/passwd", PAGE],
    ["/%2e%2e/%2e%2e/etc/passwd", PAGE],
    ["/assets/%00.js", PAGE],
    ["/%E0%A4%A", PAGE],
    ["/favicon.png", "image/png"],
    ["/display/manifest.webmanifest", "application/manifest+json"],
  ];
  it.each(cases)("%j → %s", async (path, want) => {
    const res = await fetch(server.url + (path.startsWith("/") ? path : "/" + path));
    const body = await res.text();
    expect(res.status).toBe(200);
    if (want === PAGE) {
      expect(res.headers.get("content-type")).toContain("text/html");
      expect(body).toContain('<div id="root"></div>');
    } else expect(res.headers.get("content-type")).toContain(want);
  });

  it("serves the scripts, style sheet, pictures and models with their types and exact bytes", async () => {
    for (const f of readdirSync(join(DIST, "assets"))) {
      const r = await get("/assets/" + f);
      const want = { js: "text/javascript", css: "text/css", woff2: "font/woff2", png: "image/png", webp: "image/webp", glb: "model/gltf-binary" }[f.split(".").pop()];
      expect(r.type, f).toContain(want);
      expect(r.body.equals(readFileSync(join(DIST, "assets", f))), f).toBe(true);
    }
  });

  it("leaves nothing on the page's console", async () => {
    const errors = watchErrors(page);
    await page.goto(server.url + "/sessions/");
    await page.locator('.app[data-app="onboard"]').waitFor();
    expect(errors).toEqual([]);
  });
});

describe("the development server's /__service", () => {
  // Host header, Sec-Fetch-Site → status
  const cases = [
    [null, null, 200],
    ["localhost", null, 200],
    ["rebound.example", null, 403],
    [null, "cross-site", 403],
    [null, "same-origin", 200],
  ];
  it.each(cases)("host %s, fetch site %s → %i", async (host, site, want) => {
    const { request } = await import("node:http");
    const u = new URL(server.url);
    const status = await new Promise((resolve, reject) => {
      const headers = { host: `${host ?? "127.0.0.1"}:${u.port}` };
      if (site) headers["sec-fetch-site"] = site;
      request({ host: "127.0.0.1", port: u.port, path: "/__service", headers }, (res) => {
        res.resume();
        resolve(res.statusCode);
      })
        .on("error", reject)
        .end();
    });
    expect(status).toBe(want);
  });
});
