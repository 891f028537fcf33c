// Where the display code meets two pieces built beside it: the remote-access panel of the
// settings and the pill card. Until they land these stand in, so that the dialog and the device
// draw and their tests run; each is replaced by a re-export of the real component.
import type { ReactNode } from "react";

export function RemoteAccessPanel(): ReactNode {
  return (
    <p className="dx-note" data-seam="remote-access">
      Remote access is set up in Settings.
    </p>
  );
}

export function PillCard(_: { store: unknown; followed: string | null }): ReactNode {
  return <div className="dx-pill" data-seam="pill" />;
}
