// A page for the pill suite: the docked strip and the board card over the sample race's store,
// with the followed car and the room around the strip set by the test.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import type { LiveSessionStore } from "../../src/live/store";
import { loadSampleStore } from "../../src/cards/preview";
import { PillCard, PillStrip } from "../../src/pill";
import { PillHost } from "../../src/pill/PillHost";
import "../../src/index.css";

declare global {
  interface Window {
    __pill: { store: LiveSessionStore; follow: (d: string | null) => void; place: (car: string, pos: number) => void };
  }
}

export async function mount(o: { followed?: string | null; host?: number; window?: number; card?: { w: number; h: number }; control?: unknown; shell?: boolean }): Promise<void> {
  const store = await loadSampleStore();
  if (o.control !== undefined && store.screen) store.screen = { ...store.screen, session: { ...store.screen.session, control: o.control } };
  const host = document.createElement("div");
  document.body.append(host);
  document.body.style.margin = "0";
  let follow: (d: string | null) => void = () => {};
  function Page() {
    const [followed, setFollowed] = useState<string | null>(o.followed ?? null);
    follow = setFollowed;
    return (
      <div>
        <div data-box="strip" style={{ width: o.host ?? 600, height: 48, display: "flex", justifyContent: "center", alignItems: "center" }}>
          {/* as the board screen shows it: inside the shell (a stand-in bridge) in a window of its own */}
          {o.shell ? <PillHost store={store} followed={followed} /> : <PillStrip store={store} followed={followed} host={o.host ?? 600} window={o.window ?? 1280} docked />}
        </div>
        {o.card && (
          <section data-box="card" style={{ width: o.card.w, height: o.card.h, position: "relative", outline: "1px solid #333" }}>
            <PillCard store={store} followed={followed} fit={{ width: o.card.w, height: o.card.h }} />
          </section>
        )}
      </div>
    );
  }
  createRoot(host).render(<Page />);
  // The timing screen with `car` moved to `pos`, the cars between shifted by one.
  const place = (car: string, pos: number) => {
    const lines = (store.screen?.lines ?? []) as { driver: string; position: string | number }[];
    const from = Number(lines.find((l) => l.driver === car)?.position);
    const moved = lines.map((l) => {
      const p = Number(l.position);
      if (l.driver === car) return { ...l, position: String(pos) };
      if (pos < from && p >= pos && p < from) return { ...l, position: String(p + 1) };
      if (pos > from && p <= pos && p > from) return { ...l, position: String(p - 1) };
      return l;
    });
    store.screen = { ...store.screen!, lines: moved };
    store.panelsVersion++;
    store.bump();
  };
  window.__pill = { store, follow: (d) => follow(d), place };
}
