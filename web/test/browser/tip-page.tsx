// A page for the tooltip suite: mounts one Tip in a container filling the window.
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { Tip, type TipProps } from "../../src/widgets/Tip";

const host = document.createElement("div");
host.style.cssText = "position:fixed;inset:0";
document.body.append(host);
const root = createRoot(host);

export function show(props: TipProps | null): void {
  flushSync(() => root.render(props ? <Tip {...props} /> : null));
}
