// Day and night against python3-ephem's sun (the table web/scripts/data/sun-table.py writes).
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { isDay, sunElevation } from "../../../src/home/sun";

interface Table {
  start: number;
  days: number[];
  circuits: { name: string; lat: number; lon: number; elev: number[]; cross: number[] }[];
}
const table: Table = JSON.parse(readFileSync(new URL("../../fixtures/sun-2026.json", import.meta.url), "utf8"));

describe("the sun against an outside reference", () => {
  it.each(table.circuits.map((c) => [c.name, c] as const))("%s over 2026: elevation within 0.5°, day/night only near sunrise and sunset", (_, c) => {
    let worst = 0;
    let differ = 0;
    let i = 0;
    for (const d of table.days) {
      for (let h = 0; h < 24; h++, i++) {
        const t = table.start + (d * 24 + h) * 3_600_000;
        const ref = c.elev[i]! / 100;
        const ours = sunElevation(t, c.lat, c.lon);
        worst = Math.max(worst, Math.abs(ours - ref));
        if (isDay(t, c.lat, c.lon) !== ref > -0.8) {
          differ++;
          const near = Math.min(...c.cross.map((x) => Math.abs(x - t)));
          expect(near, `${c.name} at ${new Date(t).toISOString()}`).toBeLessThan(5 * 60_000);
        }
      }
    }
    expect(i).toBe(c.elev.length);
    expect(worst).toBeLessThan(0.5);
    expect(differ).toBeLessThan(10);
  });

  it("without coordinates, or with broken ones, every time is day", () => {
    const midnight = Date.parse("2026-06-21T00:00Z"); // night at Silverstone
    expect(isDay(midnight, 52.0786, -1.01694)).toBe(false);
    for (const [lat, lon] of [[null, null], [undefined, 0], [Number.NaN, 0], ["52", "-1"]] as const) expect(isDay(midnight, lat, lon)).toBe(true);
  });
});
