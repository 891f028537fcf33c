// Shared widgets in Chromium: a team's mark rendered at a device-pixel size in the given colour,
// through four times the size halved step by step, and cached; tooltips placed inside the window
// and hidden after a touch; the sample race fetched on its first load only.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, openSourcePage, REACT_DEPS } from "./harness.mjs";

let session, page, errors;
beforeAll(async () => {
  session = await openSourcePage(await launch(), async () => ({}), { deps: REACT_DEPS });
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

describe("tips", () => {
  it("open to the left of a point 10 px from the right edge, and not at all after a touch", async () => {
    const got = await page.evaluate(async () => {
      const { show } = await window.__import("/test/browser/tip-page.tsx");
      const box = () => {
        const el = document.querySelector(".ui-tip");
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, visible: getComputedStyle(el).visibility };
      };
      const rows = [{ label: "Lap", value: "1:16.000" }];
      const out = {};
      const w = innerWidth;
      show({ x: w - 10, y: 300, rows, head: { name: "Lando Norris", sub: "P1" } });
      out.right = box();
      show({ x: 100, y: 300, rows });
      out.left = box();
      show({ x: 100, y: 5, rows });
      out.top = box();
      document.dispatchEvent(new PointerEvent("pointerdown", { pointerType: "touch", bubbles: true }));
      show({ x: 100, y: 300, rows });
      out.touch = box();
      document.dispatchEvent(new PointerEvent("pointerdown", { pointerType: "mouse", bubbles: true }));
      show({ x: 100, y: 300, rows });
      out.mouse = box() !== null;
      show(null);
      return { out, w, h: innerHeight };
    });
    const { out, w, h } = got;
    // 10 px from the right edge: the tip ends 12 px left of the point
    expect(out.right.right).toBeCloseTo(w - 10 - 12, 0);
    expect(out.right.visible).toBe("visible");
    // room on the right: 12 px right of the point and 12 px above it
    expect(out.left.left).toBeCloseTo(112, 0);
    expect(out.left.bottom).toBeCloseTo(288, 0);
    // no room above: below the point, inside the window
    expect(out.top.top).toBeCloseTo(17, 0);
    expect(out.top.bottom).toBeLessThanOrEqual(h);
    expect(out.touch).toBeNull();
    expect(out.mouse).toBe(true);
    expect(errors).toEqual([]);
  });
});

describe("the sample race", () => {
  it("is fetched on the first load only, and every caller gets the same race", async () => {
    const requested = [];
    const log = (r) => requested.push(new URL(r.url()).pathname);
    page.on("request", log);
    await page.evaluate(() => window.__import("/src/tables/sample.ts"));
    const race = () => requested.filter((p) => p === "/data/sampleRace.ts");
    expect(requested.some((p) => p === "/src/tables/sample.ts")).toBe(true);
    expect(race()).toEqual([]);
    const got = await page.evaluate(async () => {
      const { loadSampleRace } = await window.__import("/src/tables/sample.ts");
      const [a, b] = await Promise.all([loadSampleRace(), loadSampleRace()]);
      const c = await loadSampleRace();
      return { same: a === b && b === c, kind: a.kind };
    });
    page.off("request", log);
    expect(got).toEqual({ same: true, kind: "race" });
    expect(race()).toHaveLength(1);
  });
});
