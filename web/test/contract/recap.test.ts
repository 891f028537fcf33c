// The recap view against the real engine: the `recap` row and the "recap" event as the engine
// answers them today (a path it refuses, and "isn't built yet", which the page shows as its
// failure state with "Try again"), and the engine's own race-kind recap of the pulled sprint,
// built by `kvt-engine recap --save` on a copy of that session: the fields the page reads have
// the shapes of the committed fixtures, and every race section and panel with data draws.
import { spawnSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { context } from "../../src/recap/doc";
import { numberCells } from "../../src/recap/numbers";
import { ReadyRecap, sectionsOf } from "../../src/recap/RecapPage";
import { readAnswer, RecapSource } from "../../src/recap/source";
import { rpcSocket } from "../real/rpc.mjs";
import { realFixtures, startRealEngine } from "../real/engine.mjs";
import { shapeDiff } from "./shape.mjs";

const fx = realFixtures();
const fixture = (name: string) => JSON.parse(readFileSync(join(__dirname, "..", "fixtures", "recaps", name + ".json"), "utf8"));

// Fields the fixtures carry that the engine leaves out when they do not apply: `provisional`
// (false), a driver's `reach` (qualifying), the fixtures' `synthetic` note, and limits keyed by
// car when the engine's session had none.
function comparable(doc: any): any {
  const d = structuredClone(doc);
  delete d.provisional;
  delete d.synthetic;
  delete d.car;
  for (const x of d.drivers ?? []) delete x.reach;
  if (d.stewards) d.stewards.limits = {};
  return d;
}

describe.skipIf(!fx)("the recap view against the real engine", () => {
  let real: any, sock: any;
  beforeAll(async () => {
    real = await startRealEngine(fx);
    sock = await rpcSocket(real.ready.url + "/?token=" + encodeURIComponent(real.ready.token));
  });
  afterAll(async () => {
    sock?.close();
    await real?.stop();
  });

  const ask = (params: object) => sock.call("recap", params).then((result: unknown) => ({ result }), (e: any) => ({ error: { code: e.code, message: e.message } }));

  it.each([
    ["a path that leaves the session tree", { path: "2025/../../etc" }, -32602],
    ["no path", {}, -32602],
    ["an unknown parameter", { path: "2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint", x: 1 }, -32602],
  ])("%s is refused", async (_, params, code) => {
    const r = await ask(params);
    expect(r.error?.code, JSON.stringify(r)).toBe(code);
  });

  it("a session's recap: a ready document, a pending state, or the failure the page offers to try again", async (t) => {
    const path = fx!.sessions.find((s: any) => s.slug === "baku-2023-sprint").path.replace(/\/$/, "");
    const r = await ask({ path });
    if (r.error && /isn't built yet$/.test(r.error.message)) {
      // today's engine: the page's failure state, whose "Try again" asks again
      const calls: string[] = [];
      const src = new RecapSource({ call: (m: string, p?: object) => (calls.push(m), sock.call(m, p)), on: () => () => {} }, path);
      src.start();
      await expect.poll(() => src.get().kind).toBe("failed");
      await src.ask();
      expect(calls.filter((c) => c === "recap").length).toBe(2);
      t.skip();
      return;
    }
    expect(r.error, JSON.stringify(r.error)).toBeUndefined();
    const shown = readAnswer(r.result);
    expect(["ready", "waiting", "queued", "working"]).toContain(shown.kind);
    if (shown.kind === "ready") expect(shapeDiff(comparable(fixture("miami-2025-sprint")), r.result, "$", [], { optionalKeys: true })).toEqual([]);
  });

  describe("the engine's recap of the pulled sprint", () => {
    let doc: any;
    let dir: string;
    beforeAll(() => {
      const session = fx!.sessions.find((s: any) => s.slug === "baku-2023-sprint").path.replace(/\/$/, "");
      dir = mkdtempSync(join(tmpdir(), "trelvane-recap-"));
      cpSync(join(fx!.root, session), join(dir, session), { recursive: true });
      const run = spawnSync(fx!.engine, ["recap", "--root", dir, "--save", session], { encoding: "utf8", timeout: 120000 });
      expect(run.status, run.stderr).toBe(0);
      doc = JSON.parse(readFileSync(join(dir, "recaps", session, "recap.json"), "utf8"));
    });
    afterAll(() => rmSync(dir, { recursive: true, force: true }));

    it("has the fields the page reads, shaped as the fixtures are", () => {
      expect(doc.v).toBe(7);
      expect(doc.kind).toBe("race");
      for (const name of ["miami-2025-sprint", "mexico-2025-race"]) expect(shapeDiff(comparable(fixture(name)), doc, "$", [], { optionalKeys: true }), name).toEqual([]);
    });

    it("draws every race section and each panel with data", () => {
      const sections = sectionsOf(doc, null, doc.path);
      expect(sections.map((s) => s.label)).toEqual(["Pace", "Strategy", "Tyres", "Positions", "Car"]);
      const ids = sections.flatMap((s) => s.panels.map((p) => p.id));
      for (const id of ["trace", "pace", "strategy", "deg", "lapchart", "trap"]) expect(ids).toContain(id);
      // no stop with a stationary time, no car analysis: those panels and cells stay out
      expect(ids).not.toContain("pits");
      expect(numberCells(doc, context(doc)).map((c) => c.label)).toEqual(["Lap 1 gain", "Longest stint", "Speed trap"]);
      const html = renderToStaticMarkup(createElement(ReadyRecap, { doc, client: null, path: doc.path }));
      for (const fact of doc.facts) expect(html).toContain(fact.text.split(", ")[0].split(": ")[0]);
    });
  });
});
