// A page for the recap suite: the recap route's page on a client of the fake engine, a document
// drawn straight from memory (for the timing), and a bare row of empty panels as the reference.
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { ServiceClient } from "../../src/service/client";
import { RecapScreen } from "../../src/recap/RecapScreen";
import { ReadyRecap } from "../../src/recap/RecapPage";
import { Panel } from "../../src/recap/view";
import "../../src/index.css";

let root: Root | null = null;
let client: ServiceClient | null = null;
function host(): Root {
  root?.unmount();
  document.body.replaceChildren();
  window.scrollTo(0, 0);
  // the window scrolls, as in the application
  const el = document.createElement("div");
  document.body.append(el);
  return (root = createRoot(el));
}

export async function mount(url: string, token: string, path: string, sessions: { path: string; session: string }[] = []): Promise<void> {
  client?.close();
  const ws = new WebSocket(url + "/?token=" + encodeURIComponent(token));
  await new Promise((res, rej) => {
    ws.onopen = res;
    ws.onerror = rej;
  });
  client = new ServiceClient(ws as never);
  const r = host();
  const c = client;
  flushSync(() => r.render(<RecapScreen client={c} path={path} sessions={sessions} onOpen={(p) => ((window as never as { opened: string }).opened = p)} />));
}

// The first render of a document as it comes off the socket: its parse and its draw, with the
// reference of the same parse and as many empty panels.
export function timeRender(text: string, panels: number): { parse: number; bare: number; render: number } {
  const r1 = host();
  const t0 = performance.now();
  JSON.parse(text);
  const t1 = performance.now();
  flushSync(() =>
    r1.render(
      <div className="recap">
        {Array.from({ length: panels }, (_, i) => (
          <Panel key={i} p={{ id: "p" + i, title: "Panel " + i, headline: null, note: "", body: null }} />
        ))}
      </div>,
    ),
  );
  void document.documentElement.scrollHeight;
  const t2 = performance.now();
  // the previous page is taken down outside the timing
  const r2 = host();
  const t3 = performance.now();
  const doc = JSON.parse(text);
  flushSync(() => r2.render(<ReadyRecap doc={doc} client={null} path={String(doc.path ?? "2025/x/y")} />));
  // layout done: ready to scroll
  void document.documentElement.scrollHeight;
  const t4 = performance.now();
  return { parse: t1 - t0, bare: t2 - t1, render: t4 - t3 };
}

export function panelCount(): number {
  return document.querySelectorAll("[data-panel]").length;
}

