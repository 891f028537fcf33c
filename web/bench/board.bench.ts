// The board at a window resize in headless Chromium, from the sources: placing and filling 13
// cards on 4 pages beside React's render and commit of the same 13 tiles, in the same run;
// 2,000 resizes after 200 to warm up, medians and sums.
//   npm --prefix web run bench -- board
import { it } from "vitest";
import { launch, openSourcePage, REACT_DEPS } from "../test/browser/harness.mjs";

it("board layout at a resize beside React's commit", async () => {
  const session = await openSourcePage(await launch(), async () => ({}), { deps: REACT_DEPS });
  try {
    const got = await session.page.evaluate(async () => {
      const { run } = await (window as unknown as { __import(p: string): Promise<any> }).__import("/bench/board/page.tsx");
      run(200);
      return run(2000);
    });
    const med = (xs: number[]) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
    const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);
    const l = sum(got.layout);
    const c = sum(got.commit);
    console.log(
      `board resize in Chromium, 13 cards on 4 pages: layout ${(med(got.layout) * 1000).toFixed(0)} µs median (${(l / got.layout.length * 1000).toFixed(0)} µs mean), ` +
        `React commit ${(med(got.commit) * 1000).toFixed(0)} µs median (${(c / got.commit.length * 1000).toFixed(0)} µs mean): ratio ${(l / c).toFixed(2)} (target ≤ 0.5)`,
    );
  } finally {
    await session.close();
  }
});
