// A page for the telemetry suite: the lap comparison mounted alone over a store holding the real
// Mexico City Qualifying's laps, asking the page's engine for the traces.
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { ServiceClient } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { LapComparison } from "../../src/telemetry";
import "../../src/index.css";

declare global {
  interface Window {
    __tele: { store: LiveSessionStore; root: Root; host: HTMLElement; svc: ServiceClient };
  }
}

export interface Mount {
  book: { path: string; drivers: unknown; laps: unknown[] } | null;
  track: unknown;
  kind?: string;
  width?: number;
}

// Mounting again on the same page replaces what was there.
export async function mount(o: Mount): Promise<void> {
  const before = window.__tele;
  if (before) {
    before.root.unmount();
    before.host.remove();
    before.store.dispose();
  }
  const svc = await ServiceClient.connect();
  const store = new LiveSessionStore(svc, o.track, { every: () => () => {} });
  const path = o.book?.path ?? "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
  store.loadSample({
    drivers: o.book?.drivers ?? [],
    laps: o.book?.laps ?? [],
    timing: { path, session: { type: o.kind ?? "Qualifying", name: o.kind ?? "Qualifying" } },
    positions: [],
  });
  document.body.style.margin = "0";
  const host = document.createElement("div");
  host.style.cssText = `width:${o.width ?? 1280}px`;
  document.body.append(host);
  const root = createRoot(host);
  flushSync(() => root.render(<LapComparison store={store} path={path} track={o.track} storage={localStorage} />));
  window.__tele = { store, root, host, svc };
}
