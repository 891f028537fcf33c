// Builds a track model off the page's thread and posts its data back.
import { buildTrackModel, dataOf } from "./model";

self.onmessage = (e: MessageEvent<{ view: unknown; width?: number; pitTrace?: number[][] | null }>) => {
  const { view, width, pitTrace } = e.data;
  const m = buildTrackModel(view as never, { width, pitTrace });
  (self as unknown as Worker).postMessage(m ? dataOf(m) : null);
};
