// The track model in Chromium: built off the page's thread by a worker, the same model as the
// one built on the page.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, openSourcePage } from "./harness.mjs";

const view = JSON.parse(readFileSync(join(import.meta.dirname, "..", "fixtures", "track-mexico-2025-q.json"), "utf8"));

describe("the track model in the browser", () => {
  let session, page, errors;
  beforeAll(async () => {
    session = await openSourcePage(await launch(), async () => ({}));
    ({ page, errors } = session);
  });
  afterAll(async () => {
    await session?.close();
  });

  it("buildTrackModelAsync builds in a worker and gives the model built on the page", async () => {
    const got = await page.evaluate(async (view) => {
      const Real = window.Worker;
      let made = 0;
      window.Worker = class extends Real {
        constructor(...a) {
          super(...a);
          made++;
        }
      };
      const { buildTrackModel, buildTrackModelAsync } = await window.__import("/src/track/model.ts");
      const a = await buildTrackModelAsync(view);
      const b = buildTrackModel(view);
      window.Worker = Real;
      const same = a.n === b.n && a.line.every((v, i) => v === b.line[i]) && a.pit !== null;
      return { made, n: a.n, same, near: a.nearest(b.pts[30], b.pts[32]), pitNear: a.pit.near(0, 0).u === b.pit.near(0, 0).u };
    }, view);
    expect(got).toEqual({ made: 1, n: 1062, same: true, near: 10, pitNear: true });
    expect(errors).toEqual([]);
  });
});
