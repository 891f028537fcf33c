// The display devices a setup saves and puts back, through the engine's `displays.status` and
// `displays.edit`. Every failure is ignored: a setup is saved without screens, a device that
// cannot be changed is left as it is.
import type { Screen } from "./setups";

export interface Displays {
  status(): Promise<unknown>;
  edit(p: { id: string; shows: string; own: unknown; per: number }): Promise<unknown>;
}

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

// The paired devices as a setup keeps them, or none when the engine cannot say.
export async function currentScreens(d: Displays | null | undefined): Promise<Screen[]> {
  if (!d) return [];
  let st: unknown;
  try {
    st = await d.status();
  } catch {
    return [];
  }
  const list = isObj(st) && Array.isArray(st.devices) ? st.devices : [];
  const out: Screen[] = [];
  for (const o of list) {
    if (!isObj(o) || typeof o.id !== "string" || typeof o.name !== "string") continue;
    const own = isObj(o.own) ? (o.own as unknown as Screen["own"]) : null;
    out.push({ id: o.id, name: o.name, shows: o.shows === "own" ? "own" : "mirror", per: typeof o.per === "number" && Number.isFinite(o.per) ? o.per : 0, own });
  }
  return out;
}

const same = (a: Screen, b: Screen) => a.shows === b.shows && a.per === b.per && JSON.stringify(a.own) === JSON.stringify(b.own);

// Each saved screen put back on the device with its id, else its name, where any of `shows`,
// `own` and `per` differ. Returns the ids edited.
export async function putBack(d: Displays | null | undefined, saved: readonly Screen[] | undefined): Promise<string[]> {
  if (!d || !saved || saved.length === 0) return [];
  const now = await currentScreens(d);
  const edited: string[] = [];
  const taken = new Set<string>();
  for (const want of saved) {
    const dev = now.find((x) => x.id === want.id && !taken.has(x.id)) ?? now.find((x) => x.name === want.name && !taken.has(x.id));
    if (!dev) continue;
    taken.add(dev.id);
    if (same(dev, want)) continue;
    try {
      await d.edit({ id: dev.id, shows: want.shows, own: want.own, per: want.per });
      edited.push(dev.id);
    } catch {
      // the device went away or the engine refused: left as it is
    }
  }
  return edited;
}
