// A team's mark drawn into a canvas at the element's size in device pixels, in the theme's text
// colour; a dot in the team colour when the team has no mark.
import { useEffect, useRef, useState } from "react";
import { themeColour } from "../theme";
import { teamKey } from "./badges";
import { rendering, SAFE_COLOUR } from "./badgeRender";

function useDevicePixelRatio(): number {
  const [dpr, setDpr] = useState(() => globalThis.devicePixelRatio || 1);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const mq = matchMedia(`(resolution: ${dpr}dppx)`);
    const changed = () => setDpr(globalThis.devicePixelRatio || 1);
    mq.addEventListener("change", changed);
    return () => mq.removeEventListener("change", changed);
  }, [dpr]);
  return dpr;
}

export function TeamBadge({ team, colour, size = 14 }: { team: string | null | undefined; colour?: string | null; size?: number }) {
  const key = teamKey(team);
  const ref = useRef<HTMLCanvasElement>(null);
  const dpr = useDevicePixelRatio();
  const px = Math.max(1, Math.round(size * dpr));
  useEffect(() => {
    const canvas = ref.current;
    if (!key || !canvas) return;
    let live = true;
    const text = themeColour("--t1");
    rendering(key, SAFE_COLOUR.test(text) ? text : "#888", px).then(
      (c) => {
        if (!live) return;
        const g = canvas.getContext("2d")!;
        g.clearRect(0, 0, px, px);
        g.drawImage(c, 0, 0);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [key, px]);
  if (!key) {
    const dot = colour && SAFE_COLOUR.test(colour) ? colour : "#888";
    return <span className="settings-team-dot" style={{ display: "inline-block", width: size * 0.6, height: size * 0.6, borderRadius: "50%", background: dot }} />;
  }
  return <canvas ref={ref} className="team-badge" width={px} height={px} style={{ width: size, height: size }} aria-label={team ?? undefined} role="img" />;
}
