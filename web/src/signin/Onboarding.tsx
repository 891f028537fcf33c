// Connecting an F1 TV account: the browser sign-in the engine drives, the pasted login-session
// cookie, and what to do without Chrome or without a subscription. The same screen, in its
// reconnect form, comes over the application when the sign-in has run out.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { browserReason, pasteError, readAuthEvent, readStatus, subscribed, type AccountStatus } from "../app/account";
import type { Client } from "../app/root";
import { dragRegion } from "../shell/drag";
import { focusApp, openExternal } from "../shell/shell";
import { PoleLapFigure } from "./PoleLapFigure";

// The outside pages and the F1 site the paste steps name.
export const CHROME_PAGE = "https://www.google.com/chrome/";
export const PLANS_PAGE = "https://f1tv.formula1.com/";
export const F1_SITE = "account.formula1.com";

export type SigninState =
  | { kind: "welcome" }
  | { kind: "waiting" }
  | { kind: "failed"; reason: string }
  | { kind: "nochrome" }
  | { kind: "paste" }
  | { kind: "nosub"; product: string | null };

const textOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function Onboarding({
  client,
  status,
  reconnect = false,
  onDone,
  onNotNow,
}: {
  client: Client;
  status: AccountStatus | null;
  reconnect?: boolean;
  onDone: (s: AccountStatus) => void;
  onNotNow?: () => void;
}) {
  const [state, setState] = useState<SigninState>(status?.signing_in ? { kind: "waiting" } : { kind: "welcome" });
  const stateRef = useRef(state);
  stateRef.current = state;
  const statusRef = useRef(status);
  const handed = useRef(false);
  const doneRef = useRef(onDone);
  doneRef.current = onDone;

  // Finish: bring the window back in front of the browser, then hand a subscribed status over once.
  const finish = useRef((s: AccountStatus) => {
    statusRef.current = s;
    void focusApp();
    if (!subscribed(s)) {
      setState({ kind: "nosub", product: s.product });
      return;
    }
    if (handed.current) return;
    handed.current = true;
    doneRef.current(s);
  }).current;

  useEffect(() => {
    void client.call("subscribe", { events: ["auth"] }).catch(() => null);
    return client.on("auth", (p) => {
      const e = readAuthEvent(p);
      if (!e) return;
      statusRef.current = e.status;
      const waiting = stateRef.current.kind === "waiting";
      if (e.state === "signed_in") finish(e.status);
      else if (e.state === "cancelled") {
        if (waiting) setState({ kind: "welcome" });
      } else if (waiting) {
        const reason = browserReason(e);
        if (reason !== null) setState({ kind: "failed", reason });
      }
    });
  }, [client, finish]);

  const connect = async () => {
    if (statusRef.current && !statusRef.current.chrome) {
      setState({ kind: "nochrome" });
      return;
    }
    setState({ kind: "waiting" });
    try {
      await client.call("auth.chrome");
    } catch (e) {
      const m = textOf(e);
      setState(m.includes("installed") ? { kind: "nochrome" } : { kind: "failed", reason: m });
    }
  };
  const cancel = async (then: SigninState) => {
    setState(then);
    await client.call("auth.cancel").catch(() => null);
  };
  const signOut = async () => {
    await client.call("auth.signout").catch(() => null);
    setState({ kind: "welcome" });
  };

  return (
    <main className="app-onboard" data-signin={state.kind} data-form={reconnect ? "reconnect" : "welcome"}>
      <div className="onboard-text">
        <h1 className="app-wordmark" {...dragRegion()}>
          Trel<b>v</b>ane
        </h1>
        <p className="app-onboard-lead">
          {reconnect ? "Your F1 TV sign-in has run out. Connect again to keep the timing coming." : "Live timing and telemetry from the F1 feed."}
        </p>
        <div className="onboard-body">
          {state.kind === "welcome" && (
            <div className="app-onboard-actions">
              <button className="app-primary" autoFocus onClick={() => void connect()}>
                Connect F1 TV
              </button>
              {reconnect && <button onClick={() => onNotNow?.()}>Not now</button>}
            </div>
          )}
          {state.kind === "waiting" && (
            <div className="onboard-waiting">
              <span className="app-spinner" aria-hidden="true" />
              <p className="app-onboard-strong">Sign in in the Chrome window</p>
              <p>It closes by itself once you're in.</p>
              <div className="app-onboard-actions">
                <button onClick={() => void cancel({ kind: "welcome" })}>Cancel</button>
                <button className="app-link" onClick={() => void cancel({ kind: "paste" })}>
                  Paste a cookie instead
                </button>
              </div>
            </div>
          )}
          {state.kind === "failed" && (
            <div>
              <p className="app-onboard-reason" role="alert">
                {state.reason}
              </p>
              <div className="app-onboard-actions">
                <button className="app-primary" onClick={() => void connect()}>
                  Try again
                </button>
                <button className="app-link" onClick={() => setState({ kind: "paste" })}>
                  Paste a cookie instead
                </button>
              </div>
            </div>
          )}
          {state.kind === "nochrome" && (
            <div>
              <p className="app-onboard-strong">Signing in needs Google Chrome</p>
              <p>Trelvane opens F1's sign-in page in it, once. Or paste the cookie from any browser.</p>
              <div className="app-onboard-actions">
                <button className="app-primary" onClick={() => void openExternal(CHROME_PAGE)}>
                  Get Chrome
                </button>
                <button className="app-link" onClick={() => setState({ kind: "paste" })}>
                  Paste a cookie instead
                </button>
              </div>
            </div>
          )}
          {state.kind === "paste" && <PasteForm client={client} onBack={() => setState({ kind: "welcome" })} onDone={finish} />}
          {state.kind === "nosub" && (
            <div>
              <p className="app-onboard-strong">
                {state.product !== null ? state.product + " doesn't include live timing" : "This account has no F1 TV subscription"}
              </p>
              <p>Trelvane needs F1 TV Access, Pro or Premium.</p>
              <div className="app-onboard-actions">
                <button className="app-primary" onClick={() => void openExternal(PLANS_PAGE)}>
                  See F1 TV plans
                </button>
                <button onClick={() => void signOut()}>Use another account</button>
              </div>
            </div>
          )}
        </div>
        <p className="app-onboard-foot">Your password goes to F1, never to Trelvane. For personal use, under F1 TV's terms.</p>
      </div>
      <PoleLapFigure />
    </main>
  );
}

function PasteForm({ client, onBack, onDone }: { client: Client; onBack: () => void; onDone: (s: AccountStatus) => void }) {
  const field = useRef<HTMLInputElement>(null);
  const [filled, setFilled] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => field.current?.focus(), []);

  // The value is read from the field only when sent, and the field is emptied once the engine
  // has answered: the cookie never stays in the page.
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const input = field.current;
    if (!input || busy) return;
    const cookie = input.value.trim();
    if (cookie === "") return;
    setBusy(true);
    let answer: unknown;
    let failure: string | null = null;
    try {
      answer = await client.call("auth.signin", { cookie });
    } catch (err) {
      failure = pasteError(textOf(err));
    }
    input.value = "";
    setFilled(false);
    setBusy(false);
    const s = failure === null ? readStatus(answer) : undefined;
    if (s) onDone(s);
    else setError(failure ?? pasteError(""));
  };
  const keys = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      onBack();
    }
  };
  return (
    <form className="app-onboard-paste" onSubmit={(e) => void submit(e)} onKeyDown={keys} autoComplete="off" method="dialog">
      <ol>
        <li>Sign in at {F1_SITE} in any browser.</li>
        <li>Open its developer tools, then Application → Cookies → {F1_SITE}.</li>
        <li>
          Copy the value of <code>login-session</code>.
        </li>
      </ol>
      <label>
        <span>login-session</span>
        <input
          ref={field}
          type="password"
          name="login-session"
          autoComplete="off"
          spellCheck={false}
          autoCapitalize="off"
          autoCorrect="off"
          onChange={(e) => {
            setFilled(e.currentTarget.value.trim() !== "");
            setError(null);
          }}
        />
      </label>
      {error !== null && (
        <p className="app-onboard-reason" role="alert">
          {error}
        </p>
      )}
      <div className="app-onboard-actions">
        <button className="app-primary" type="submit" disabled={!filled || busy}>
          {busy ? "Checking" : "Connect"}
        </button>
        <button type="button" onClick={onBack}>
          Back
        </button>
      </div>
    </form>
  );
}
