// The pill in headless Chromium, each beside an outside reference in the same run: the moments of
// the whole 71-lap sample race rebuilt beside sorting the same laps by t_end and one pass over
// them (targets: at most 10×, under 20 ms); the pill's content recomputed on a store change at
// lap 60 beside structuredClone of the store's lap history (targets: at most 2×, within 5 % of a
// 60 Hz frame). Medians and 95th percentiles.
//   npm --prefix web run bench -- pill
import { it } from "vitest";
import { launch, openSourcePage, REACT_DEPS } from "../test/browser/harness.mjs";

const q = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.floor(p * (xs.length - 1))];
const ms = (v: number) => (v < 1 ? (v * 1000).toFixed(0) + " µs" : v.toFixed(2) + " ms");

it("the pill beside outside references", async () => {
  const session = await openSourcePage(await launch(), async () => ({}), { deps: REACT_DEPS });
  try {
    const got = await session.page.evaluate(async () => {
      const m = await (window as unknown as { __import(p: string): Promise<any> }).__import("/bench/pill/page.tsx");
      m.moments(20);
      m.content(20);
      return { moments: m.moments(200), content: m.content(200) };
    });
    const a = got.moments;
    console.log(
      `moments of the race (${a.laps} laps, ${a.built} moments): ${ms(q(a.ours, 0.5))} median, ${ms(q(a.ours, 0.95))} p95; sort and one pass ${ms(q(a.ref, 0.5))} median: ` +
        `ratio ${(q(a.ours, 0.5) / q(a.ref, 0.5)).toFixed(2)} (target ≤ 10, under 20 ms)`,
    );
    const c = got.content;
    console.log(
      `pill content at lap 60 (${c.laps} laps): ${ms(q(c.ours, 0.5))} median, ${ms(q(c.ours, 0.95))} p95; structuredClone of the history ${ms(q(c.ref, 0.5))} median: ` +
        `ratio ${(q(c.ours, 0.5) / q(c.ref, 0.5)).toFixed(2)} (target ≤ 2); median ${((q(c.ours, 0.5) / (1000 / 60)) * 100).toFixed(1)} % of a 60 Hz frame (target ≤ 5 %)`,
    );
  } finally {
    await session.close();
  }
});
