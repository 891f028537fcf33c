// A page for the board screen suite: the screen on the engine the page was served with, a
// stand-in for the map, and the route, recording and storage the test gives.
import { createRoot } from "react-dom/client";
import { ServiceClient } from "../../src/service/client";
import { BoardScreen, type MapSlotProps } from "../../src/screen/BoardScreen";
import { ScreenMap } from "../../src/screen/ScreenMap";
import type { MapScene } from "../../src/map/scene";
import { renderCard } from "../../src/cards";
import "../../src/index.css";

function StandInMap({ followed, track }: MapSlotProps) {
  const n = Array.isArray((track as { points?: unknown[] })?.points) ? (track as { points: unknown[] }).points.length : 0;
  return <div className="stand-in-map" data-followed={followed ?? ""} data-points={n} style={{ height: 160 }} />;
}

// The screen's own map, its scenes kept for the test to read.
export const scenes: MapScene[] = [];
function RealMap(p: MapSlotProps) {
  return <ScreenMap {...p} onScene={(s) => scenes.push(s)} />;
}

// Every state text the bar showed, in order, from the first render; every session it opened.
export const states: string[] = [];
export const opened: string[] = [];

// "newest" asks the engine for its recordings until one is listed, as the application does.
async function newest(svc: ServiceClient): Promise<unknown> {
  for (let i = 0; i < 200; i++) {
    const list = await svc.call("recordings");
    if (Array.isArray(list) && list.length > 0) return list[0];
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("no recording listed within 20 s");
}

export async function mount(o: { route: "live" | "replay" | "telemetry"; path?: string | null; recording?: unknown; start?: { lap?: number; ms?: number }; map?: "real"; sessions?: unknown[]; favourite?: string }): Promise<void> {
  const svc = await ServiceClient.connect();
  const recording = o.recording === "newest" ? await newest(svc) : o.recording;
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;inset:0";
  document.body.append(host);
  document.body.style.margin = "0";
  new MutationObserver(() => {
    const t = host.querySelector(".screen-state-text")?.textContent ?? null;
    if (t !== null && t !== states.at(-1)) states.push(t);
  }).observe(host, { subtree: true, childList: true, characterData: true });
  createRoot(host).render(
    <BoardScreen
      client={svc}
      route={o.route}
      path={o.path ?? null}
      recording={(recording as never) ?? null}
      sessions={(o.sessions as never) ?? []}
      onOpen={(to) => opened.push(to)}
      Map={o.map === "real" ? RealMap : StandInMap}
      renderCard={renderCard}
      storage={localStorage}
      start={o.start}
      favourite={o.favourite ?? null}
    />,
  );
}
