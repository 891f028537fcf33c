// Reading a page once it has stopped changing. A size, place, text or colour read at one instant
// right after an action or a first appearance may catch a change half made (a box measured before
// the button beside it was drawn, a font still loading); on a loaded machine that instant lasts
// long enough to be read. So a read runs again two animation frames later (a whole frame drawn in
// between, its resize observers run), with the fonts loaded, until two reads in a row agree.

const DEFAULT_MS = 15000;

// The page of a Page or a Locator.
const pageOf = (target) => (typeof target.page === "function" ? target.page() : target);

// Resolves once two animation frames have passed and the fonts are loaded, or after `ms` at the
// latest (a page the browser has stopped drawing must not hang the case). Under Playwright's
// clock the page's own frames and timers are fake and may stand still; the browser's real ones
// are kept beside it.
export function frames(target, ms = DEFAULT_MS) {
  return pageOf(target).evaluate(
    (ms) =>
      new Promise((done) => {
        const real = window.__pwClock?.builtins ?? window;
        real.setTimeout(done, ms);
        document.fonts.ready.then(() => real.requestAnimationFrame(() => real.requestAnimationFrame(() => done())));
      }),
    ms,
  );
}

async function until(target, once, what, timeout) {
  const end = Date.now() + timeout;
  let last = JSON.stringify(await once());
  for (;;) {
    const left = end - Date.now();
    await frames(target, Math.max(0, left));
    const now = await once();
    const text = JSON.stringify(now);
    if (text === last) return now;
    if (left <= 0) throw new Error(`${what} did not settle in ${timeout} ms: ${last} then ${text}`);
    last = text;
  }
}

/**
 * What `read` gives once two reads two frames apart agree: `page.evaluate(read, arg)`, or for a
 * locator `locator.evaluate(read, arg)` (its element first). Throws, with the last two reads,
 * when the value still changes after `timeout` ms.
 * @param {import("playwright-core").Page | import("playwright-core").Locator} target
 * @param {Function} read
 * @param {unknown} [arg]
 * @param {{ timeout?: number }} [options]
 */
export function settled(target, read, arg, { timeout = DEFAULT_MS } = {}) {
  const what = typeof target.page === "function" ? "a read of " + target : "a read of the page";
  return until(target, () => target.evaluate(read, arg), what, timeout);
}

/** The same for `locator.evaluateAll(read, arg)`: every element the locator matches, at once. */
export function settledAll(locator, read, arg, { timeout = DEFAULT_MS } = {}) {
  return until(locator, () => locator.evaluateAll(read, arg), "a read of " + locator, timeout);
}
