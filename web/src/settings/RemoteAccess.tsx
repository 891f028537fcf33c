// Remote screens through Tailscale: the switch and rows once it runs, else the panel of the state
// it is in. Hidden until the engine says remote access is available. Shared by Settings and the
// Displays dialog.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../app/root";
import { focusApp } from "../shell/shell";
import { anywhereView, leftBrowser, readAnywhere, type Anywhere, type AnywhereAction, type AnywhereKind } from "./model";

export const COPIED_MS = 1600;

type Engine = Pick<Client, "call" | "on">;

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export function RemoteAccess({ client, heading = true, focus = focusApp }: { client: Engine; heading?: boolean; focus?: () => unknown }) {
  const [s, setS] = useState<Anywhere | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [asking, setAsking] = useState(false);
  const before = useRef<AnywhereKind | null>(null);

  const take = (v: unknown) => {
    const next = readAnywhere(v);
    if (!next) return;
    if (leftBrowser(before.current, next.state)) void focus();
    before.current = next.state;
    setS(next);
  };

  useEffect(() => {
    let live = true;
    const stop = client.on("anywhere", (p) => live && take(p));
    client.call("anywhere.status").then(
      (v) => live && take(v),
      () => null, // not built in this engine: the section stays hidden
    );
    return () => {
      live = false;
      stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  if (!s || !s.available) return null;

  const call = async (method: string, params?: object) => {
    try {
      take(await client.call(method, params));
      setError(null);
    } catch (e) {
      setError(messageOf(e));
    }
  };
  const act = (a: AnywhereAction) => {
    if (a === "cancel" || a === "off") return call("anywhere.enable", { on: false });
    if (a === "on") return call("anywhere.enable", { on: true });
    if (a === "open") return call("anywhere.open");
    if (s.url) {
      void navigator.clipboard?.writeText(s.url).then(
        () => setCopied(true),
        () => null,
      );
    }
  };

  const view = anywhereView(s, error);
  return (
    <section className="settings-section" data-section="tailscale" data-state={s.state}>
      {heading && <h3>Tailscale</h3>}
      <p className="settings-note">For screens away from this Wi-Fi: the board at a public address of your own.</p>
      {view.kind === "rows" ? (
        <>
          <div className="settings-row">
            <span>Screens anywhere</span>
            <input type="checkbox" role="switch" aria-label="Screens anywhere" checked={view.on} onChange={(e) => void call("anywhere.enable", { on: e.target.checked })} />
          </div>
          <div className="settings-row">
            <span>Account</span>
            <span>{view.user}</span>
          </div>
          {view.host && (
            <div className="settings-row">
              <span>Address</span>
              <span>{view.host}</span>
            </div>
          )}
          {error && <p className="settings-error" role="alert">{error}</p>}
        </>
      ) : (
        <div className="settings-anywhere-panel">
          {view.spinner && <span className="app-spinner" aria-hidden="true" />}
          {view.title && <p className="settings-anywhere-title">{view.title}</p>}
          {view.body && <p className="settings-note">{view.body}</p>}
          {view.error && s.state !== "error" && <p className="settings-error" role="alert">{view.error}</p>}
          <div className="settings-buttons">
            {view.buttons.map((b) => (
              <button key={b.label} className={b.primary ? "app-primary" : undefined} onClick={() => void act(b.action)}>
                {b.action === "copy" && copied ? "Copied" : b.label}
              </button>
            ))}
          </div>
        </div>
      )}
      {s.user &&
        (asking ? (
          <div className="settings-ask" role="alertdialog">
            <p>Screens away from this Wi-Fi stop until you sign in again.</p>
            <button
              onClick={() => {
                setAsking(false);
                void call("anywhere.signout");
              }}
            >
              Sign out
            </button>
            <button onClick={() => setAsking(false)}>Keep</button>
          </div>
        ) : (
          <button className="settings-link" onClick={() => setAsking(true)}>
            Sign out
          </button>
        ))}
    </section>
  );
}
