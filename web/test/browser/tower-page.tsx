// A page for the device tower: `cars` rows in a card of w × h px, laid out as a device does.
import { createRoot } from "react-dom/client";
import { Tower } from "../../src/screen/Tower";
import { sessionProfile } from "../../src/live/profile";
import type { Row } from "../../src/live/rows";
import { towerRows } from "../../src/display/pages";
import "../../src/index.css";

export function mount(o: { w: number; h: number; cars: number; drivers: number }): void {
  const row = (i: number): Row => ({
    driver: String(i + 1), gap: { text: "+" + i + ".000", quiet: false }, time: { text: "1:17.000", best: false, tone: null },
    sectors: [null, null, null], bestLap: { text: "", tone: null }, interval: "", leader: i === 0, sectorTimes: ["", "", ""],
    compound: "SOFT", tyreLaps: 3, laps: 5, out: false, outIn: false, drop: false,
  });
  const host = document.createElement("div");
  host.id = "card";
  host.style.cssText = `position:fixed;left:0;top:0;width:${o.w}px;height:${o.h}px;overflow:hidden`;
  document.body.append(host);
  document.body.style.margin = "0";
  const root = createRoot(host);
  // the rows in the running order `cars` gives (car numbers), or 1 … cars, in a card `h` px high
  const draw = (cars: number[], h = o.h) => {
    host.style.height = h + "px";
    root.render(
      <Tower rows={cars.map((c) => row(c - 1))} profile={sessionProfile({ type: "Race", name: "Race" })} focused={null} setFocused={() => undefined}
        followed={null} byLeader={false} best={false} fit={towerRows(o.w, h, o.drivers, true)} />,
    );
  };
  draw(Array.from({ length: o.cars }, (_, i) => i + 1));
  (window as unknown as { __order: typeof draw }).__order = draw;
}
