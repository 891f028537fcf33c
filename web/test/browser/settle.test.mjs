// The settled read of a page: a box that changes over several frames is read where it ends, on the
// page's own frames and under Playwright's paused clock alike, and a box that never stops changing
// fails with its last two reads instead of hanging the case.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, newContext } from "./harness.mjs";
import { settled, settledAll } from "./settle.mjs";

let browser, context;
beforeAll(async () => {
  browser = await launch();
  context = await newContext(browser);
});
afterAll(async () => {
  await context?.close();
  await browser?.close();
});

// Three boxes 100 px wide that grow by 10 px a frame, `frames` times (Infinity: for ever), as a
// box measured after its first paint does; under the clock the page's own frames stand still, so
// they grow on the browser's.
async function growing(frames, clock) {
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.setContent('<div class="box"></div><div class="box"></div><div class="box"></div><style>.box { width: 100px; height: 10px; }</style>');
  if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.evaluate((n) => {
    const frame = window.__pwClock?.builtins.requestAnimationFrame ?? requestAnimationFrame;
    let left = n;
    const grow = () => {
      if (left-- <= 0) return;
      for (const b of document.querySelectorAll(".box")) b.style.width = b.offsetWidth + 10 + "px";
      frame(grow);
    };
    frame(grow);
  }, frames === Infinity ? 1e9 : frames);
  return page;
}
const width = (e) => e.getBoundingClientRect().width;

describe("settled", () => {
  it.each([
    ["on the page's own frames", false],
    ["under Playwright's paused clock", true],
  ])("%s: a box grown over 30 frames is read at its end", async (_, clock) => {
    const page = await growing(30, clock);
    expect(await settled(page, () => document.querySelectorAll(".box")[2].offsetWidth)).toBe(400);
    expect(await settled(page.locator(".box").first(), width)).toBe(400);
    expect(await settledAll(page.locator(".box"), (bs) => bs.map((e) => e.getBoundingClientRect().width))).toEqual([400, 400, 400]);
    await page.close();
  });

  it("a box that never stops growing fails within its time, naming its last two reads", async () => {
    const page = await growing(Infinity, false);
    const t0 = Date.now();
    await expect(settled(page.locator(".box").first(), width, undefined, { timeout: 600 })).rejects.toThrow(/did not settle in 600 ms: \d+ then \d+$/);
    expect(Date.now() - t0).toBeLessThan(10000);
    await page.close();
  });
});
