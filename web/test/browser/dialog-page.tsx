// A page for the displays suite: the Displays dialog on the engine the page was served with.
import { createRoot } from "react-dom/client";
import { ServiceClient } from "../../src/service/client";
import { DisplaysDialog } from "../../src/display/DisplaysDialog";
import "../../src/index.css";
import "../../src/app/app.css";

export async function mount(): Promise<void> {
  const svc = await ServiceClient.connect();
  const host = document.createElement("div");
  document.body.append(host);
  createRoot(host).render(<DisplaysDialog client={svc} storage={localStorage} onClose={() => host.setAttribute("data-closed", "1")} />);
}
