// Where the display code meets the remote-access panel of the settings, built beside it: until it
// lands this stands in, so that the dialog draws and its tests run; then it is replaced by a
// re-export of the real component.
import type { ReactNode } from "react";

export function RemoteAccessPanel(): ReactNode {
  return (
    <p className="dx-note" data-seam="remote-access">
      Remote access is set up in Settings.
    </p>
  );
}
