// A page for the tower's marks: the tower over rows built from a scripted timing screen, with the
// cars given as GPS doubts, the follow kept for the test to read.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { Tower } from "../../src/screen/Tower";
import { sessionProfile } from "../../src/live/profile";
import { screenRows } from "../../src/live/rows";
import "../../src/index.css";
import "../../src/screen/screen.css";

export let followed: string | null = null;

export function mount(o: { screen: { session: unknown; lines: unknown[] }; doubt?: string[] }): void {
  const profile = sessionProfile(o.screen.session);
  const rows = screenRows(o.screen, profile, false);
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;left:0;top:0;width:290px;height:700px";
  document.body.append(host);
  document.body.style.margin = "0";
  function Page() {
    const [f, setF] = useState<string | null>(null);
    const [focused, setFocused] = useState<string | null>(null);
    followed = f;
    return <Tower rows={rows} profile={profile} focused={focused} setFocused={setFocused} followed={f} setFollowed={setF} byLeader={false} best={false} doubt={new Set(o.doubt ?? [])} />;
  }
  createRoot(host).render(<Page />);
}
