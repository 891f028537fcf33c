// The home screen in headless Chromium, from a production build of the benchmark's page made by
// the run: a full season document (24 rounds, 22 drivers: the 2025 fixture with one driver
// more) from its JSON text to a laid-out screen, beside JSON.parse of the same text plus React's
// render of the same markup with nothing left to work out; and one frame of the circuit relief
// (the real Mexico City circuit's 275 points turned, tilted and drawn) beside the canvas drawing
// the same line already projected. 5 warm-up rounds, 25 timed (60 samples of ten relief frames), fastest and
// median.
//   npm --prefix web run bench -- home
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer } from "node:http";
import { it } from "vitest";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { WEB, launch, newContext } from "../test/browser/harness.mjs";

const ROUNDS = 25;
const FRAMES = 60; // samples of ten frames each
type Page = {
  prepare(text: string): number;
  timeHome(text: string): { home: number; reference: number };
  timeRelief(points: string, frames: number): { relief: number[]; reference: number[] };
};

it("home first render and relief frames", async () => {
  const out = mkdtempSync(join(tmpdir(), "trelvane-home-bench-"));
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
      build: { outDir: out, emptyOutDir: true, lib: { entry: join(WEB, "bench", "home", "page.tsx"), formats: ["es"], fileName: "home-page" } },
    });
  } finally {
    process.env.NODE_ENV = env;
  }
  const js = readFileSync(join(out, "home-page.js"), "utf8");
  const css = readFileSync(join(out, "home-page.css"), "utf8");
  const doc = JSON.parse(readFileSync(join(WEB, "test", "fake-engine", "fixtures", "season-2025-pre.json"), "utf8"));
  const extra = { ...doc.drivers.at(-1), code: "XTR", last: "Extra", points: 0, pos: doc.drivers.length + 1 };
  doc.drivers.push(extra);
  if (doc.rounds !== 24 || doc.drivers.length !== 22) throw new Error(`the document has ${doc.rounds} rounds and ${doc.drivers.length} drivers`);
  const text = JSON.stringify(doc);
  const track = JSON.parse(readFileSync(join(WEB, "test", "fixtures", "track-mexico-2025-q.json"), "utf8"));
  const points = JSON.stringify(track.points);
  const blank = createServer((_, res) => res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end('<!doctype html><html lang="en"><link rel="icon" href="data:,"><title>home</title></html>'));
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
    const { elements, runs } = await page.evaluate(
      ([text, rounds]: [string, number]) => {
        const m = (window as unknown as { __prod: Page }).__prod;
        const elements = m.prepare(text);
        for (let i = 0; i < 5; i++) m.timeHome(text);
        const runs = [];
        for (let i = 0; i < rounds; i++) runs.push(m.timeHome(text));
        return { elements, runs };
      },
      [text, ROUNDS] as [string, number],
    );
    const frames = await page.evaluate(
      ([points, n]: [string, number]) => {
        const m = (window as unknown as { __prod: Page }).__prod;
        m.timeRelief(points, 60);
        return m.timeRelief(points, n);
      },
      [points, FRAMES] as [string, number],
    );
    const at = (xs: number[], q: number) => [...xs].sort((a, b) => a - b)[Math.floor(q * (xs.length - 1))];
    const home = runs.map((r: { home: number }) => r.home);
    const ref = runs.map((r: { reference: number }) => r.reference);
    console.log(
      `home first render (${elements} elements): fastest ${at(home, 0).toFixed(1)} ms, median ${at(home, 0.5).toFixed(1)} ms; ` +
        `reference (parse + the same markup) fastest ${at(ref, 0).toFixed(1)} ms, median ${at(ref, 0.5).toFixed(1)} ms: ` +
        `ratio ${(at(home, 0) / at(ref, 0)).toFixed(2)} fastest, ${(at(home, 0.5) / at(ref, 0.5)).toFixed(2)} median (target ≤ 1.5, and under 300 ms)`,
    );
    console.log(
      `relief frame (${track.points.length} points): median ${at(frames.relief, 0.5).toFixed(3)} ms, p95 ${at(frames.relief, 0.95).toFixed(3)} ms; ` +
        `reference (the same line drawn) median ${at(frames.reference, 0.5).toFixed(3)} ms, p95 ${at(frames.reference, 0.95).toFixed(3)} ms: ` +
        `ratio ${(at(frames.relief, 0.5) / at(frames.reference, 0.5)).toFixed(2)} median (target ≤ 2, and under ${(1000 / 60 / 10).toFixed(2)} ms)`,
    );
  } finally {
    await context.close();
    await browser.close();
    await new Promise<void>((r) => blank.close(() => r()));
    rmSync(out, { recursive: true, force: true });
  }
});
