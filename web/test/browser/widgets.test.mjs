// Shared widgets in Chromium: a team's mark rendered at a device-pixel size in the given colour,
// through four times the size halved step by step, and cached.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, openSourcePage } from "./harness.mjs";

let session, page, errors;
beforeAll(async () => {
  session = await openSourcePage(await launch(), async () => ({}));
  ({ page, errors } = session);
});
afterAll(async () => {
  await session?.close();
});

describe("team marks", () => {
  it("are drawn at the size asked, in the colour asked, once per picture, colour and size", async () => {
    const got = await page.evaluate(async () => {
      const { rendering } = await window.__import("/src/widgets/badgeRender.ts");
      const out = [];
      for (const px of [12, 32, 45]) {
        const c = await rendering("red_bull", "#00ff00", px);
        const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let ink = 0;
        let green = 0;
        for (let p = 0; p < d.length; p += 4) if (d[p + 3] > 200) (ink++, d[p + 1] > 200 && d[p] < 60 && d[p + 2] < 60 && green++);
        out.push({ w: c.width, h: c.height, ink, green });
      }
      const same = (await rendering("red_bull", "#00ff00", 32)) === (await rendering("red_bull", "#00ff00", 32));
      const other = (await rendering("red_bull", "#00ff00", 32)) !== (await rendering("red_bull", "#ffffff", 32));
      const missing = await rendering("nobody", "#fff", 32).then(() => "drawn", (e) => e.message);
      return { out, same, other, missing };
    });
    for (const [r, px] of got.out.map((r, i) => [r, [12, 32, 45][i]])) {
      expect([r.w, r.h]).toEqual([px, px]);
      expect(r.ink).toBeGreaterThan(px);
      expect(r.green).toBe(r.ink);
    }
    expect([got.same, got.other, got.missing]).toEqual([true, true, "no mark for nobody"]);
    expect(errors).toEqual([]);
  });
});
