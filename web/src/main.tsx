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
