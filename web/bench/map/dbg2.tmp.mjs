import { launch, newContext, sourcePage, sourceServer } from "../../test/browser/harness.mjs";
const browser = await launch();
const src = await sourceServer(async () => ({}), {});
const context = await newContext(browser);
const page = await sourcePage(context);
await page.goto(src.url + "/__blank");
await page.evaluate(() => { document.body.innerHTML = "<button>Layers</button>"; });
let t = Date.now();
for (let i = 0; i < 3; i++) { await page.click("text=Layers", { force: true }); console.log("click", Date.now() - t); t = Date.now(); }
await browser.close(); await src.close();
