// The map card with 22 cars drawn as models in headless Chromium (SwiftShader), frame by frame
// beside a bare three.js scene drawing the same road ribbon and the same 22 instanced car meshes
// with a standard material, in the same run; and the map's own script time per frame (store
// tick, placement, labels: its frame less the renderer's draw) against the page's animation-frame
// interval measured in the same run. Medians and 95th percentiles.
//   npm --prefix web run bench -- map
import { it } from "vitest";
import { launch, openSourcePage, REACT_DEPS } from "../test/browser/harness.mjs";

const q = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.floor(p * (xs.length - 1))];
const ms = (v: number) => v.toFixed(2) + " ms";

it("the map's frame beside a bare scene, and its script time against the frame interval", async () => {
  const session = await openSourcePage(await launch(), async () => ({}), { deps: [...REACT_DEPS, "three"] });
  try {
    const got = await session.page.evaluate(async () => {
      const m = await (window as unknown as { __import(p: string): Promise<any> }).__import("/bench/map/page.ts");
      // a SwiftShader frame of this size takes about a second on a loaded host
      await m.run(4);
      return m.run(60);
    });
    const raf = q(got.raf, 0.5);
    console.log(
      `map frame (${got.models} models): ${ms(q(got.map, 0.5))} median, ${ms(q(got.map, 0.95))} p95; bare scene ${ms(q(got.bare, 0.5))} median, ${ms(q(got.bare, 0.95))} p95: ` +
        `ratio ${(q(got.map, 0.5) / q(got.bare, 0.5)).toFixed(2)} (target ≤ 1.5); ` +
        `script ${ms(q(got.script, 0.5))} median, ${ms(q(got.script, 0.95))} p95 against a ${ms(raf)} frame interval: ${((q(got.script, 0.95) / raf) * 100).toFixed(1)} % at p95 (target ≤ 25 %)`,
    );
  } finally {
    await session.close();
  }
});
