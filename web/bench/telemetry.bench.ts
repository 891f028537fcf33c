// The lap comparison in headless Chromium on the real Mexico City Qualifying's four laps, each
// beside an outside reference in the same run: building the comparison and drawing the traces on
// a zoom or hover step beside the browser drawing the same polylines from precomputed points;
// the 2880 px poster from copy to PNG bytes beside `canvas.toBlob` of a blank canvas of its size.
//   npm --prefix web run bench -- telemetry
import { it } from "vitest";
import { launch, openSourcePage, REACT_DEPS } from "../test/browser/harness.mjs";

const q = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.floor(p * (xs.length - 1))];
const ms = (v: number) => v.toFixed(2) + " ms";

it("the comparison beside outside references", async () => {
  const session = await openSourcePage(await launch(), async () => ({}), { deps: REACT_DEPS });
  try {
    const got = await session.page.evaluate(async () => {
      const m = await (window as unknown as { __import(p: string): Promise<any> }).__import("/bench/telemetry/page.tsx");
      await m.traces(20);
      await m.poster(1);
      return { traces: await m.traces(200), poster: await m.poster(5) };
    });
    const t = got.traces;
    const step = t.ours.map((v: number, i: number) => v + t.build[i]);
    console.log(
      `4 laps of ${t.points} points: comparison built ${ms(q(t.build, 0.5))} median; traces drawn on a step ${ms(q(t.ours, 0.5))} median, ${ms(q(t.ours, 0.95))} p95; ` +
        `zoom step built and drawn ${ms(q(step, 0.5))}; reference polylines ${ms(q(t.ref, 0.5))} median: ratio ${(q(step, 0.5) / q(t.ref, 0.5)).toFixed(2)} (target ≤ 2); ` +
        `p95 ${((q(step, 0.95) / (1000 / 60)) * 100).toFixed(1)} % of a 60 Hz frame (target ≤ 25 %); ` +
        `a hover step ${ms(q(t.hover, 0.5))} median, ${ms(q(t.hover, 0.95))} p95: ratio ${(q(t.hover, 0.5) / q(t.ref, 0.5)).toFixed(2)}, ${((q(t.hover, 0.95) / (1000 / 60)) * 100).toFixed(1)} % of a frame`,
    );
    const p = got.poster;
    console.log(
      `poster ${p.size[0]}×${p.size[1]} to PNG bytes: ${ms(q(p.ours, 0.5))} median; blank canvas toBlob ${ms(q(p.ref, 0.5))}: ratio ${(q(p.ours, 0.5) / q(p.ref, 0.5)).toFixed(2)} (target ≤ 3, under 2 s)`,
    );
  } finally {
    await session.close();
  }
});
