// Where the connection to the engine stands: "Connecting", then what `hello` says about the
// service, or the connection's failure text. The application's root took its place; the start-up
// benchmark keeps it as the measure of a bare connection.
import { useEffect, useState } from "react";
import { ServiceClient } from "../service/client";
import { dragRegion } from "../shell/drag";

type State =
  | { kind: "connecting" }
  | { kind: "connected"; service: string; protocol: string; schema: string }
  | { kind: "failed"; text: string };

function textOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const connectDesktop = () => ServiceClient.connect();

export function StatusPage({ connect = connectDesktop }: { connect?: () => Promise<ServiceClient> }) {
  const [state, setState] = useState<State>({ kind: "connecting" });
  useEffect(() => {
    let live = true;
    let client: ServiceClient | null = null;
    (async () => {
      try {
        client = await connect();
        if (!live) return client.close();
        client.onClose(() => live && setState({ kind: "failed", text: "the service closed the connection" }));
        const h = await client.call("hello");
        if (live)
          setState({
            kind: "connected",
            service: String(h?.service ?? ""),
            protocol: String(h?.protocol ?? ""),
            schema: String(h?.schema_version ?? ""),
          });
      } catch (e) {
        if (live) setState({ kind: "failed", text: textOf(e) });
      }
    })();
    return () => {
      live = false;
      client?.close();
    };
  }, [connect]);

  return (
    <main className="ui-status" data-state={state.kind}>
      <h1 {...dragRegion()}>
        Trel<b>v</b>ane
      </h1>
      {state.kind === "connecting" && <p className="ui-state">Connecting</p>}
      {state.kind === "failed" && <p className="ui-state ui-status-failed">{state.text}</p>}
      {state.kind === "connected" && (
        <dl>
          <dt>service</dt>
          <dd data-key="service">{state.service}</dd>
          <dt>protocol</dt>
          <dd data-key="protocol">{state.protocol}</dd>
          <dt>schema_version</dt>
          <dd data-key="schema_version">{state.schema}</dd>
        </dl>
      )}
    </main>
  );
}

export function DisplayPlaceholder() {
  return (
    <main className="ui-status" data-state="display">
      <h1>
        Trel<b>v</b>ane
      </h1>
      <p className="ui-state">Display</p>
    </main>
  );
}
