// Where the board screen shows the pill: inside the desktop shell in a window of its own (the
// shell floats it over other applications), else as a strip docked in the top bar. The window
// listens to the shell's pill events and reports its hit area and size.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { LiveSessionStore } from "../live/store";
import { inShell, invoke, listenAppEvent } from "../shell/bridge";
import { useSize } from "../widgets/size";
import { PillStrip } from "./Pill";
import { pillLength } from "./layout";
import { PillWindow, RECT_MS, unionRect, PILL_WINDOW_WIDTH } from "./pillWindow";
import { asRest, asSize, pillSettings, SIZE_PX, usePillSettings } from "./settings";

export function PillHost({ store, followed }: { store: LiveSessionStore; followed: string | null }) {
  const prefs = usePillSettings();
  const shell = inShell();
  const [body, setBody] = useState<HTMLElement | null>(null);
  const [failed, setFailed] = useState(false);
  const [hover, setHover] = useState(false);
  const win = useRef<PillWindow | null>(null);
  const [ref, size] = useSize<HTMLDivElement>();
  const px = SIZE_PX[prefs.size];
  const pxNow = useRef(px);
  pxNow.current = px;

  // the window, while the pill is on and the page is shown
  useEffect(() => {
    if (!shell || !prefs.on) return;
    const w = new PillWindow({ invoke, open: (u, n, f) => window.open(u, n, f), sleep: (ms) => new Promise((r) => setTimeout(r, ms)), document });
    win.current = w;
    let live = true;
    let asked = 0;
    const open = () => {
      if (w.open) return;
      const mine = ++asked;
      void w.show(pxNow.current).then((b) => {
        // turned off, hidden or asked again meanwhile: a close or a later show took over
        if (!live || mine !== asked || document.visibilityState === "hidden") return;
        if (b) setBody(b);
        else setFailed(true);
      });
    };
    if (document.visibilityState !== "hidden") open();
    const s = pillSettings();
    const offs = [
      listenAppEvent("pill-hover", (v) => setHover(v === true)),
      listenAppEvent("pill-off", () => s.setOn(false)),
      listenAppEvent("pill-size", (v) => s.setSize(asSize(v))),
      listenAppEvent("pill-rest", (v) => s.setRest(asRest(v) ?? "hide")),
    ];
    // hidden: the window goes; shown again: it comes back
    const visibility = () => {
      if (document.visibilityState !== "hidden") return open();
      void w.close();
      setBody(null);
    };
    document.addEventListener("visibilitychange", visibility);
    return () => {
      live = false;
      for (const off of offs) off();
      document.removeEventListener("visibilitychange", visibility);
      void w.close();
      win.current = null;
      setBody(null);
    };
  }, [shell, prefs.on]);

  // the hit area every 150 ms, the size whenever the pill's length or height changes
  useEffect(() => {
    if (!body) return;
    const id = setInterval(() => {
      const parts = [...body.querySelectorAll(".pill, .pill-menu")].map((e) => e.getBoundingClientRect());
      void win.current?.rect(unionRect(parts));
    }, RECT_MS);
    return () => clearInterval(id);
  }, [body]);
  // The window is the strip's host: the pill's length in it is 660 px, and the window asks for
  // that plus its frame, and the size's height plus the frame.
  const length = pillLength(PILL_WINDOW_WIDTH);
  useEffect(() => {
    if (body) void win.current?.size(length, px);
  }, [body, length, px]);

  if (!prefs.on) return null;
  const menu = shell ? (at: { size: string; rest: string }) => void invoke("pill_menu", at).catch(() => {}) : undefined;
  if (body)
    return createPortal(
      <PillStrip store={store} followed={followed} host={PILL_WINDOW_WIDTH} window={PILL_WINDOW_WIDTH} hover={hover} menu={menu} />,
      body,
    );
  if (shell && !failed) return null;
  return (
    <div className="pill-dock" ref={ref}>
      <PillStrip store={store} followed={followed} host={size.width} window={typeof innerWidth === "number" ? innerWidth : size.width} docked />
    </div>
  );
}
