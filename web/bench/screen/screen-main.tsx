// The whole board screen (tower, the screen's map, the default board's cards) replaying the
// session given in the address from the lap given there, built as the application is.
import { createRoot } from "react-dom/client";
import { ServiceClient } from "../../src/service/client";
import { BoardScreen, type MapSlotProps } from "../../src/screen/BoardScreen";
import { ScreenMap } from "../../src/screen/ScreenMap";
import { renderCard } from "../../src/cards";
import "../../src/index.css";

// the screen's own map, its scene kept for the benchmark to read
function Map(p: MapSlotProps) {
  return <ScreenMap {...p} onScene={(s) => ((window as unknown as { __scene: unknown }).__scene = s)} />;
}

const q = new URLSearchParams(location.search);
const svc = await ServiceClient.connect();
const host = document.createElement("div");
host.style.cssText = "position:fixed;inset:0";
document.body.style.margin = "0";
document.body.append(host);
createRoot(host).render(
  <BoardScreen client={svc} route="replay" path={q.get("path")} recording={null} sessions={[]} Map={Map} renderCard={renderCard} storage={localStorage} start={{ lap: Number(q.get("lap")) }} />,
);
