// profile the map's script per frame with the renderer's draw stubbed out
import { writeFileSync } from "node:fs";
import { launch, openSourcePage, REACT_DEPS } from "/work/e35/web/test/browser/harness.mjs";
const session = await openSourcePage(await launch(), async () => ({}), { deps: [...REACT_DEPS, "three"] });
const { page } = session;
const cdp = await page.context().newCDPSession(page);
await page.evaluate(async () => {
  const m = await window.__import("/bench/map/page.ts");
  window.__m = m;
  await m.run(4);
});
const frames = Number(process.env.FRAMES || 400);

await cdp.send("Profiler.enable");
await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
await cdp.send("Profiler.start");
const got = await page.evaluate((frames) => window.__m.scriptOnly(frames), frames);
const { profile } = await cdp.send("Profiler.stop");
writeFileSync("/tmp/e35prof/map.cpuprofile", JSON.stringify(profile));
console.log(JSON.stringify(got));
// self time by function
const self = new Map(); const byId = new Map(profile.nodes.map((n) => [n.id, n]));
const dt = profile.timeDeltas; let total = 0;
profile.samples.forEach((id, i) => { const n = byId.get(id); const k = n.callFrame.functionName + " " + n.callFrame.url.split("/").pop() + ":" + n.callFrame.lineNumber; self.set(k, (self.get(k) || 0) + (dt[i] || 0)); total += dt[i] || 0; });
console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 40).map(([k, v]) => (v / 1000).toFixed(1).padStart(8) + " ms " + k).join("\n"));
await session.close();
