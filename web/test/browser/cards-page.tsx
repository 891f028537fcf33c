// A page for the cards suite: cards mounted directly, each in a box of its own size, over a
// live session store on the page's engine (or the sample race's store), with the follow shared.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { ServiceClient } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { useLiveVersion } from "../../src/live/useLive";
import type { Kind } from "../../src/board/setups";
import { renderCard } from "../../src/cards";
import { CardFace } from "../../src/cards/CardPreview";
import { loadSampleStore } from "../../src/cards/preview";
import "../../src/index.css";

export interface Box {
  id: string;
  w: number;
  h: number;
  opts?: Record<string, string>;
  picked?: string[];
  only?: string[];
  face?: boolean;
}
declare global {
  interface Window {
    __cards: { store: LiveSessionStore; svc: ServiceClient | null; calls: string[]; followed: () => string | null; remount: (boxes: Box[]) => void };
  }
}

export async function mount(o: { kind?: Kind; source?: string | null; at?: { ms?: number; lap?: number } | null; pace?: number; sample?: boolean; boxes: Box[] }): Promise<void> {
  const pace = o.pace ?? 1;
  let svc: ServiceClient | null = null;
  let store: LiveSessionStore;
  // every engine call the page makes, by method
  const calls: string[] = [];
  if (o.sample) store = await loadSampleStore();
  else {
    svc = await ServiceClient.connect();
    const call = svc.call.bind(svc);
    svc.call = ((method: string, params?: object) => {
      calls.push(method);
      return call(method, params);
    }) as typeof svc.call;
    store = new LiveSessionStore(svc, null, pace !== 1 ? { now: () => performance.now() * pace } : {});
    const frame = () => {
      store.tick(performance.now() * pace);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }
  const host = document.createElement("div");
  document.body.append(host);
  document.body.style.margin = "0";
  let followedNow: string | null = null;
  let setBoxes: (b: Box[]) => void = () => {};
  function Page() {
    const [followed, setFollowed] = useState<string | null>(null);
    const [focused, setFocused] = useState<string | null>(null);
    const [boxes, set] = useState(o.boxes);
    setBoxes = set;
    followedNow = followed;
    // the running order as the board passes it: fresh with every change of the store
    useLiveVersion(store);
    const order = store.order();
    return (
      <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
        {boxes.map((b, i) => (
          <section key={b.id + i} data-box={b.id} style={{ width: b.w, height: b.h, overflow: "hidden", position: "relative", outline: "1px solid #333" }}>
            {b.face ? (
              <CardFace id={b.id} kind={o.kind ?? "race"} store={store} />
            ) : (
              renderCard(b.id, {
                store, kind: o.kind ?? "race", profile: store.profile(), order, followed, setFollowed, focused, setFocused, opts: b.opts ?? {},
                picked: b.picked ?? [], only: b.only ?? [], fit: { width: b.w, height: b.h }, openFull: () => {}, widget: false,
              })
            )}
          </section>
        ))}
      </div>
    );
  }
  createRoot(host).render(<Page />);
  window.__cards = { store, svc, calls, followed: () => followedNow, remount: (b) => setBoxes(b) };
  if (o.source && !o.sample) await store.start(o.source, o.at ?? null, 50);
}
