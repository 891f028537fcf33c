// The bare status page as the start-up benchmark builds it: what the window showed before the
// application's root, connecting and drawing hello's answer.
import { createRoot } from "react-dom/client";
import "../../src/index.css";
import { applyTheme } from "../../src/theme";
import { StatusPage } from "../../src/status/StatusPage";

applyTheme();
const root = document.getElementById("root");
if (root) createRoot(root).render(<StatusPage />);
