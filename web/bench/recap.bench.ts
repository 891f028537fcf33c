// The recap page's first render in headless Chromium: the full-length race recap (14 panels,
// 20 cars × 71 laps) from its JSON text to a laid-out page ready to scroll, beside the reference
// of JSON.parse of the same text plus a bare render of as many empty panels, in the same page of a
// production build of the page module; then the scroll: each step's own work (the scroll, the
// section tabs' handler and the layout it needs) once every panel has drawn. 5 warm-up rounds,
// 25 timed, fastest and median.
//   npm --prefix web run bench -- recap
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { it } from "vitest";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { createServer } from "node:http";
import { WEB, launch, newContext } from "../test/browser/harness.mjs";

const ROUNDS = 25;
type Times = { parse: number; bare: number; render: number };
type Page = { timeRender(text: string, panels: number): Times; panelCount(): number };

it("recap first render and scroll steps", async () => {
  const out = mkdtempSync(join(tmpdir(), "trelvane-recap-bench-"));
  // the runner's NODE_ENV would give the development JSX transform
  const env = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  try {
    await build({
      root: WEB,
      configFile: false,
      logLevel: "error",
      mode: "production",
      publicDir: false,
      plugins: [react()],
      define: { "process.env.NODE_ENV": '"production"' },
      build: { outDir: out, emptyOutDir: true, lib: { entry: join(WEB, "test", "browser", "recap-page.tsx"), formats: ["es"], fileName: "recap-page" } },
    });
  } finally {
    process.env.NODE_ENV = env;
  }
  const js = readFileSync(join(out, "recap-page.js"), "utf8");
  const css = readFileSync(join(out, "recap-page.css"), "utf8");
  const text = readFileSync(join(WEB, "test", "fixtures", "recaps", "mexico-2025-race.json"), "utf8");
  // a blank page of its own on 127.0.0.1 for the built module to be loaded into
  const blank = createServer((_, res) => res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end('<!doctype html><html lang="en"><link rel="icon" href="data:,"><title>recap</title></html>'));
  await new Promise<void>((r) => blank.listen(0, "127.0.0.1", () => r()));
  const blankUrl = `http://127.0.0.1:${(blank.address() as { port: number }).port}/`;
  const browser = await launch();
  const context = await newContext(browser);
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: "window.__import = (p) => import(p);" });
    await page.goto(blankUrl);
    await page.evaluate(
      async ([js, css]: string[]) => {
        const style = document.createElement("style");
        style.textContent = css;
        document.head.append(style);
        const w = window as unknown as { __import(p: string): Promise<unknown>; __prod: unknown };
        w.__prod = await w.__import(URL.createObjectURL(new Blob([js], { type: "text/javascript" })));
      },
      [js, css],
    );
    const runs = await page.evaluate(
      ([text, rounds]: [string, number]) => {
        const m = (window as unknown as { __prod: Page }).__prod;
        m.timeRender(text as string, 14);
        const n = m.panelCount();
        for (let i = 0; i < 5; i++) m.timeRender(text as string, n);
        const out: (Times & { panels: number })[] = [];
        for (let i = 0; i < (rounds as number); i++) out.push({ ...m.timeRender(text as string, n), panels: n });
        return out;
      },
      [text, ROUNDS] as [string, number],
    );
    await page.waitForFunction(() => document.querySelectorAll("[data-panel]:not([data-drawn])").length === 0);
    const steps = await page.evaluate(async () => {
      const el = document.documentElement;
      const out: number[] = [];
      for (let i = 0; i < 40 && el.scrollTop + el.clientHeight < el.scrollHeight; i++) {
        await new Promise<void>((r) => requestAnimationFrame(() => r()));
        const t = performance.now();
        window.scrollBy(0, 200);
        window.dispatchEvent(new Event("scroll"));
        void document.body.getBoundingClientRect().height;
        void document.querySelector(".recap-tabs button[aria-current]")?.getBoundingClientRect();
        out.push(performance.now() - t);
      }
      return out;
    });
    const at = (xs: number[], q: number) => [...xs].sort((a, b) => a - b)[Math.floor(q * (xs.length - 1))];
    const col = (k: keyof Times) => runs.map((r: Times) => r[k]);
    const ref = (q: number) => at(col("parse"), q) + at(col("bare"), q);
    console.log(
      `recap first render (${runs[0].panels} panels): fastest ${at(col("render"), 0).toFixed(1)} ms, median ${at(col("render"), 0.5).toFixed(1)} ms; ` +
        `reference (parse + ${runs[0].panels} empty panels) fastest ${ref(0).toFixed(1)} ms, median ${ref(0.5).toFixed(1)} ms: ` +
        `ratio ${(at(col("render"), 0) / ref(0)).toFixed(1)} fastest, ${(at(col("render"), 0.5) / ref(0.5)).toFixed(1)} median (target ≤ 3, and under 300 ms)`,
    );
    console.log(`recap scroll: ${steps.length} steps of 200 px, median ${at(steps, 0.5).toFixed(2)} ms, worst ${at(steps, 1).toFixed(2)} ms (target under ${(1000 / 60).toFixed(1)} ms)`);
  } finally {
    await context.close();
    await browser.close();
    await new Promise<void>((r) => blank.close(() => r()));
    rmSync(out, { recursive: true, force: true });
  }
});
