// The cards in headless Chromium on the sample race at lap 60 with 20 cars, each beside an
// outside reference in the same run: the circle card's frame beside drawing the same dots, ring
// and labels from precomputed coordinates (and its label set alone); the pace "All" ranking
// beside the bare Float64Array sorts its medians need; the gaps card's redraw for the 71-lap race
// beside one SVG path per driver from precomputed points. Medians and 95th percentiles.
//   npm --prefix web run bench -- cards
import { it } from "vitest";
import { launch, newContext, REACT_DEPS, sourcePage, sourceServer } from "../test/browser/harness.mjs";

// React as the build ships it (its development checks cost more than the cards' own work), unless
// BENCH_REACT=development; and the page cross-origin isolated, so its clock reads to 5 µs rather
// than 100 µs. Set before the source server reads its configuration.
const DEV = process.env.BENCH_REACT === "development";
if (!DEV) process.env.NODE_ENV = "production";
const ISOLATED = { "Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp" };

const q = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.floor(p * (xs.length - 1))];
const ms = (v: number) => (v < 1 ? (v * 1000).toFixed(0) + " µs" : v.toFixed(2) + " ms");

it("cards beside outside references", async () => {
  const browser = await launch();
  const src = await sourceServer(async () => ({}), { deps: REACT_DEPS, headers: ISOLATED });
  // frames run as on a screen: motion allowed, so the card draws every animation frame
  const context = await newContext(browser, { reducedMotion: "no-preference" });
  try {
    const page = await sourcePage(context);
    await page.goto(src.url + "/__blank");
    const got = await page.evaluate(async () => {
      const m = await (window as unknown as { __import(p: string): Promise<any> }).__import("/bench/cards/page.tsx");
      await m.circle(100);
      m.pace(20);
      m.gaps(50);
      return { isolated: crossOriginIsolated, circle: await m.circle(600), pace: m.pace(200), gaps: m.gaps(300) };
    });
    console.log(`React ${DEV ? "development" : "production"} build; page clock ${got.isolated ? "5 µs" : "100 µs"}`);
    const c = got.circle;
    console.log(
      `circle card frame (${c.dots} dots, ${c.labels} labels): ${ms(q(c.card, 0.5))} median, ${ms(q(c.card, 0.95))} p95; reference ${ms(q(c.ref, 0.5))} median, ${ms(q(c.ref, 0.95))} p95: ` +
        `ratio ${(q(c.card, 0.5) / q(c.ref, 0.5)).toFixed(2)} (target ≤ 2); p95 ${((q(c.card, 0.95) / (1000 / 60)) * 100).toFixed(1)} % of a 60 Hz frame (target ≤ 10 %); ` +
        `label set ${ms(q(c.lab, 0.5))} median, ${ms(q(c.lab, 0.95))} p95 (target ≤ 1 ms); a full drawing (new figures) ${ms(q(c.full, 0.5))} median, ${ms(q(c.full, 0.95))} p95`,
    );
    const p = got.pace;
    console.log(`pace All, ${p.cars} cars × ${p.laps} laps: ${ms(q(p.ours, 0.5))} median; bare sorts ${ms(q(p.bare, 0.5))}: ratio ${(q(p.ours, 0.5) / q(p.bare, 0.5)).toFixed(2)} (target ≤ 3)`);
    const g = got.gaps;
    console.log(`gaps card redraw, ${g.lines} lines over 71 laps: ${ms(q(g.card, 0.5))} median; one path per driver ${ms(q(g.ref, 0.5))}: ratio ${(q(g.card, 0.5) / q(g.ref, 0.5)).toFixed(2)} (target ≤ 2)`);
  } finally {
    await context.close();
    await browser.close();
    await src.close();
  }
});
