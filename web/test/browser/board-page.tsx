// A page for the board suite: the board view over a live session store on the engine the page
// was served with, the tool slot above it, ticking every frame as the screen does.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { ServiceClient } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { BoardView, type BoardReport } from "../../src/board/Board";
import type { Kind } from "../../src/board/setups";
import { renderCard } from "../../src/cards";
import { loadSampleStore } from "../../src/cards/preview";
import "../../src/index.css";

declare global {
  interface Window {
    __board: { store: LiveSessionStore; svc: ServiceClient; reports: BoardReport[]; view: () => Record<string, string> };
  }
}

// `pace` runs the store's clock that many times faster than the page's, so a whole capture
// replays in seconds. `sample` puts the sample race's store under the board instead, and `cards`
// draws the cards themselves in the tiles (else their glances).
export async function mount(o: { kind?: Kind; source?: string | null; delayShown?: boolean; pace?: number; sample?: boolean; cards?: boolean } = {}): Promise<void> {
  const svc = await ServiceClient.connect();
  const pace = o.pace ?? 1;
  const store = o.sample ? await loadSampleStore() : new LiveSessionStore(svc, null, pace !== 1 ? { now: () => performance.now() * pace } : {});
  const frame = () => {
    store.tick(performance.now() * pace);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const reports: BoardReport[] = [];
  let viewNow: Record<string, string> = {};
  const tools = document.createElement("div");
  tools.className = "test-tools";
  tools.style.cssText = "position:fixed;left:0;top:0;right:0;height:36px;display:flex;gap:8px;z-index:10";
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;left:0;right:0;top:40px;bottom:0;overflow:auto";
  document.body.append(tools, host);
  document.body.style.margin = "0";
  function Screen() {
    const [followed, setFollowed] = useState<string | null>(null);
    const [view, setView] = useState<Record<string, string>>({ follow: "" });
    viewNow = view;
    return (
      <BoardView
        store={store}
        kind={o.kind ?? "qualifying"}
        followed={followed}
        setFollowed={setFollowed}
        view={view}
        applyView={setView}
        tools={tools}
        delayShown={o.delayShown}
        displays={{ status: () => svc.call("displays.status", {}), edit: (p) => svc.call("displays.edit", p) }}
        onReport={(r) => reports.push(r)}
        renderCard={o.cards ? renderCard : undefined}
      />
    );
  }
  createRoot(host).render(<Screen />);
  window.__board = { store, svc, reports, view: () => viewNow };
  if (o.source) await store.start(o.source, null, 50);
}
