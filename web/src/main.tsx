import { createRoot } from "react-dom/client";
import "./index.css";
import { applyTheme } from "./theme";
import { DisplayPlaceholder, StatusPage } from "./status/StatusPage";

export function isDisplayPath(path: string): boolean {
  return path === "/display" || path.startsWith("/display/");
}

applyTheme();
const root = document.getElementById("root");
if (root) createRoot(root).render(isDisplayPath(location.pathname) ? <DisplayPlaceholder /> : <StatusPage />);

// The sample race's loader belongs to the main module and the race to a chunk of its own,
// fetched on first use by the card previews; until they import it, this keeps the build
// splitting it off.
export { loadSampleRace } from "./tables/sample";
