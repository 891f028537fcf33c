// GPS trust: each car's position fixes against the distance its car-data speed says it covered.
// Where the two part by more than the tolerance, the fixes have stalled or fallen behind and
// the map may show the car out of place; such spells are kept for the warning.

export interface Spell {
  from: number;
  to: number; // NaN while open
  by: number;
  size: number;
}

interface CarTrust {
  last: number;
  kmh: number | null;
  run: number;
  base: number | null;
  open: Spell | null;
  spells: Spell[];
}

const MIN_KMH = 30;
const FOLLOW_MS = 3000;
const LONGEST_MS = 20000;
const SHORTEST_MS = 1000;
const AFTER_MS = 1500;
const KEEP_MS = 600000;

export const tolerance = (kmh: number) => Math.max(80, (0.8 * kmh) / 3.6);

export class GpsTrust {
  private cars = new Map<string, CarTrust>();

  // One position fix: t in feed ms, its distance along the track in metres, the car's speed.
  fix(driver: string, t: number, distance: number, kmh: number | null, inPit: boolean): void {
    if (!Number.isFinite(t)) return;
    let c = this.cars.get(driver);
    if (!c) this.cars.set(driver, (c = { last: -Infinity, kmh: null, run: 0, base: null, open: null, spells: [] }));
    if (t <= c.last) return;
    const dt = t - c.last;
    c.last = t;
    if (inPit || kmh === null || !Number.isFinite(kmh) || kmh < MIN_KMH || !Number.isFinite(distance)) {
      this.end(c, t);
      c.base = null;
      c.kmh = null;
      c.run = 0;
      return;
    }
    if (c.kmh !== null) c.run += ((c.kmh + kmh) / 2 / 3.6) * (dt / 1000);
    c.kmh = kmh;
    const s = distance - c.run;
    if (c.base === null) {
      c.base = s;
      return;
    }
    const dev = s - c.base;
    const tol = tolerance(kmh);
    if (c.open) {
      const sp = c.open;
      if (Math.abs(dev) < tol / 2 || Math.sign(dev) !== Math.sign(sp.by) || t - sp.from >= LONGEST_MS) {
        this.end(c, t);
        c.base = s;
      } else if (Math.abs(dev) > Math.abs(sp.size)) sp.size = dev;
      return;
    }
    if (Math.abs(dev) > tol) c.open = { from: t, to: Number.NaN, by: dev, size: dev };
    else c.base += (s - c.base) * Math.min(1, dt / FOLLOW_MS);
  }

  private end(c: CarTrust, t: number): void {
    const sp = c.open;
    c.open = null;
    if (sp) {
      sp.to = t;
      if (sp.to - sp.from >= SHORTEST_MS) c.spells.push(sp);
    }
    while (c.spells.length > 1 && c.spells[0].to < t - KEEP_MS) c.spells.shift();
  }

  // The newest spell of at least 1 s covering t (up to 1.5 s after its end), or null.
  doubt(driver: string, t: number): Spell | null {
    const c = this.cars.get(driver);
    if (!c || !Number.isFinite(t)) return null;
    const covers = (sp: Spell, to: number) => to - sp.from >= SHORTEST_MS && sp.from <= t && t <= to + AFTER_MS;
    if (c.open && covers(c.open, c.last)) return c.open;
    for (let i = c.spells.length - 1; i >= 0; i--) if (covers(c.spells[i], c.spells[i].to)) return c.spells[i];
    return null;
  }

  // Every spell kept for a car, closed ones first, then the open one.
  spells(driver: string): Spell[] {
    const c = this.cars.get(driver);
    return c ? [...c.spells, ...(c.open ? [c.open] : [])] : [];
  }

  clear(): void {
    this.cars.clear();
  }
}
