import { createRoot } from "react-dom/client";
import "./index.css";
import "./app/app.css";
import { applyTheme } from "./theme";
import { inShell } from "./shell/bridge";
import { App } from "./app/App";
import { DisplayApp } from "./display/DisplayApp";

export function isDisplayPath(path: string): boolean {
  return path === "/display" || path.startsWith("/display/");
}

applyTheme();
// The stylesheet keys its desktop-only rules on this class.
if (inShell()) document.documentElement.classList.add("in-shell");
const root = document.getElementById("root");
if (root) createRoot(root).render(isDisplayPath(location.pathname) ? <DisplayApp /> : <App />);

// The sample race's loader belongs to the main module and the race to a chunk of its own,
// fetched on first use by the card previews; until they import it, this keeps the build
// splitting it off.
export { loadSampleRace } from "./tables/sample";
