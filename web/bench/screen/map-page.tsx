// The map card alone over a store replaying the session at 5×, for the board screen's benchmark
// to set the whole screen's script time beside.
import { createRoot } from "react-dom/client";
import { ServiceClient } from "../../src/service/client";
import { LiveSessionStore } from "../../src/live/store";
import { asTrack } from "../../src/live/track";
import { MapCard } from "../../src/map/TrackView3D";

export async function mount(path: string, lap: number): Promise<void> {
  const svc = await ServiceClient.connect();
  const track = await svc.call("track", { path });
  const store = new LiveSessionStore(svc, null);
  store.track = asTrack(track);
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;inset:0";
  document.body.style.margin = "0";
  document.body.append(host);
  createRoot(host).render(<MapCard track={track as never} store={store} view="diagonal" followed={null} follow={() => {}} marks={null} />);
  await store.start(path, { lap }, 5);
}
