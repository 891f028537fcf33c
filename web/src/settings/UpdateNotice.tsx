// The update notice at the bottom of the window: a downloaded version waiting for a restart, or an
// install that failed. Never during a live session, never over Settings, and not for a version
// put off with "Later".
import { useSyncExternalStore } from "react";
import { noticeOf, type Updates } from "./updates";

export function UpdateNotice({ updates, growing, settingsOpen }: { updates: Updates; growing: boolean; settingsOpen: boolean }) {
  const s = useSyncExternalStore(updates.subscribe, updates.get);
  const later = useSyncExternalStore(updates.subscribe, updates.later);
  const n = noticeOf(s, later, growing, settingsOpen);
  if (!n) return null;
  if (n.kind === "failed")
    return (
      <div className="settings-update-notice" role="status" data-notice="failed">
        <span title={n.message}>{"Couldn't install Trelvane " + n.version}</span>
        <button onClick={() => updates.putOff(n.version)}>Later</button>
      </div>
    );
  return (
    <div className="settings-update-notice" role="status" data-notice="ready">
      <span>{"Trelvane " + n.version + " is ready"}</span>
      <button className="app-primary" disabled={n.installing} onClick={() => void updates.install()}>
        {n.installing ? "Restarting" : "Restart"}
      </button>
      <button disabled={n.installing} onClick={() => updates.putOff(n.version)}>
        Later
      </button>
    </div>
  );
}
