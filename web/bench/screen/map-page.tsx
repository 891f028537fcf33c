// The map card alone over a store replaying the session at 5×, set as the board screen sets its
// map (the 3D camera, following the first car of the order): the reference the whole screen's
// script time is set beside.
import { createRoot } from "react-dom/client";
import { ServiceClient } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { asTrack } from "../../src/live/track";
import { MapCard } from "../../src/map/TrackView3D";
import type { MapScene } from "../../src/map/scene";
import { useSlice } from "../../src/live/slice";
import { viewOf } from "../../src/screen/state";

export async function mount(path: string, lap: number, onScene?: (s: MapScene) => void): Promise<void> {
  const svc = await ServiceClient.connect();
  const track = await svc.call("track", { path });
  const store = new LiveSessionStore(svc, null);
  store.track = asTrack(track);
  (window as unknown as { __store: unknown }).__store = store;
  const frame = () => {
    store.tick(performance.now());
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;inset:0";
  document.body.style.margin = "0";
  document.body.append(host);
  function Map() {
    const first = useSlice(store, (s) => s.order()[0] ?? null, null);
    return <MapCard track={track as never} store={store} view={viewOf("3D", track)} followed={first} follow={() => {}} marks={null} onReady={onScene} />;
  }
  createRoot(host).render(<Map />);
  await store.start(path, { lap }, 5);
}
