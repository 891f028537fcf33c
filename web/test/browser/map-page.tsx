// A page for the map suite: one map card over a store with nothing playing, filling the window.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { LiveSessionStore } from "../../src/live/store";
import { MapCard } from "../../src/map/TrackView3D";
import type { MapScene } from "../../src/map/scene";
import "../../src/index.css";

const host = document.createElement("div");
// small: SwiftShader draws every frame of it on the page's main thread
host.style.cssText = "position:fixed;left:0;top:0;width:640px;height:400px";
document.body.append(host);
const root = createRoot(host);
const client = { on: () => () => {}, onClose: () => () => {}, call: async () => ({}), serviceNow: () => null };
export const store = new LiveSessionStore(client as never, null, { every: () => () => {} });
export const scenes: MapScene[] = [];

export function show(track: unknown, marks: unknown = null, followed: string | null = null): void {
  flushSync(() =>
    root.render(
      track ? (
        <MapCard track={track as never} store={store} view="top" followed={followed} chase={false} follow={() => {}} marks={marks as never} onReady={(s) => scenes.push(s)} />
      ) : null,
    ),
  );
}
