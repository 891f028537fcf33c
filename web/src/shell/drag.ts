// A header that moves the window like a title bar and toggles maximise on a double click; the
// window interface is loaded on the first press.
import type { MouseEvent } from "react";
import { loadWindowApi } from "./shell";

export function dragRegion() {
  return {
    "data-drag-region": "",
    onMouseDown: (e: MouseEvent) => {
      // the bar's own controls take their presses
      if (e.target instanceof Element && e.target.closest("button, a, input, select, textarea")) return;
      if (e.button === 0 && e.detail === 1) void loadWindowApi().then((w) => w.startDragging());
    },
    onDoubleClick: (e: MouseEvent) => {
      if (e.target instanceof Element && e.target.closest("button, a, input, select, textarea")) return;
      void loadWindowApi().then((w) => w.toggleMaximize());
    },
  };
}
