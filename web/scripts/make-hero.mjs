// Renders the hero picture from the map's own car model, in headless Chromium, at 1200 × 525 and
// 2400 × 1050 (WebP) into src/assets/. Run again only when the models or liveries change; the
// files are committed.
//   node scripts/make-hero.mjs
import { writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launch, newContext, sourcePage, sourceServer } from "../test/browser/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const OUT = join(here, "..", "src", "assets");

// In the page: the scene of scripts/hero-scene.ts rendered at w × h, as a WebP data URL.
const render = (page, w, h) => page.evaluate(async ({ w, h }) => (await window.__import("/scripts/hero-scene.ts")).render(w, h), { w, h });

const [browser, src] = await Promise.all([launch(), sourceServer(async () => ({}), { deps: ["three"] })]);
try {
  const context = await newContext(browser, { viewport: { width: 1200, height: 600 } });
  const page = await sourcePage(context);
  page.on("pageerror", (e) => console.error(String(e)));
  await page.goto(src.url + "/__blank");
  mkdirSync(OUT, { recursive: true });
  for (const [name, w, h] of [["hero-1x.webp", 1200, 525], ["hero.webp", 2400, 1050]]) {
    const url = await render(page, w, h);
    if (!url.startsWith("data:image/webp;base64,")) throw new Error(`${name}: the browser gave no WebP`);
    const bytes = Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
    writeFileSync(join(OUT, name), bytes);
    console.log(`${name}: ${w} × ${h}, ${bytes.length} bytes`);
  }
} finally {
  await browser.close();
  await src.close();
}
