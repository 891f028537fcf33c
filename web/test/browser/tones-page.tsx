// A page for the tones: every sheet of the front end loaded at once, as the build loads them, and
// toned times where the user meets them: the timing tower on the screen, in a board tile (with a
// followed row) and on a display device, its hover card, the pill's strip and card, and cards
// over the sample race.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { Tower } from "../../src/screen/Tower";
import { sessionProfile } from "../../src/live/profile";
import type { Row } from "../../src/live/rows";
import { loadSampleStore } from "../../src/cards/preview";
import { PillCard, PillStrip } from "../../src/pill";
import { renderCard } from "../../src/cards";
import { useLiveVersion } from "../../src/live/useLive";

// every sheet, as the build puts them all in one
import.meta.glob("../../src/**/*.css", { eager: true });

// the times each tone is drawn with: found on the page by their text
export const TIMES = { p: "1:15.111", g: "1:15.222", y: "1:15.333" } as const;
const BEST = { p: "1:14.901", g: "1:14.902", y: "1:14.903" } as const;

function row(i: number, tone: "p" | "g" | "y"): Row {
  return {
    driver: String(i + 1), gap: { text: "+" + i + ".000", quiet: false }, time: { text: TIMES[tone], best: tone === "p", tone },
    sectors: [tone, null, null], bestLap: { text: BEST[tone], tone }, interval: "", leader: i === 0, sectorTimes: ["", "", ""],
    compound: "SOFT", tyreLaps: 3, laps: 5, out: false, outIn: false, drop: false,
  };
}
const ROWS = [row(0, "p"), row(1, "g"), row(2, "y")];
const QUALI = sessionProfile({ type: "Qualifying", name: "Qualifying" });

function TowerIn({ followed }: { followed: string | null }) {
  const [focused, setFocused] = useState<string | null>(null);
  return <Tower rows={ROWS} profile={QUALI} focused={focused} setFocused={setFocused} followed={followed} byLeader={false} best={false} />;
}

export async function mount(): Promise<void> {
  localStorage.setItem("trelvane.pill.rest", "facts");
  const store = await loadSampleStore();
  document.body.style.margin = "0";
  const host = document.createElement("div");
  document.body.append(host);
  const box = { position: "relative", width: 420, height: 200, overflow: "hidden" } as const;
  const cards = ["sectors", "traps", "pace"];
  function Page() {
    useLiveVersion(store);
    const [followed, setFollowed] = useState<string | null>("4");
    const [focused, setFocused] = useState<string | null>(null);
    return (
      <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
        <section data-place="tower" className="app-screen screen-board-screen" style={{ ...box, minHeight: 0 }}><TowerIn followed={null} /></section>
        <section data-place="tower in a tile" style={box}>
          <div className="board-tile" style={{ inset: 0 }}><div className="board-tile-body"><TowerIn followed="2" /></div></div>
        </section>
        <section data-place="display" className="display-mode" style={{ ...box, background: "#000" }}>
          <div className="display-dv-tile" style={{ inset: 0 }}><TowerIn followed="1" /></div>
        </section>
        <section data-place="pill" style={{ width: 700, height: 48, display: "flex", justifyContent: "center", alignItems: "center" }}>
          <PillStrip store={store} followed={followed} host={700} window={1280} docked />
        </section>
        <section data-place="pill card" className="board-tile" style={{ position: "relative", width: 560, height: 120 }}>
          <PillCard store={store} followed={followed} fit={{ width: 560, height: 120 }} />
        </section>
        {cards.map((id) => (
          <section key={id} data-place={"card " + id} className="board-tile" style={{ position: "relative", width: 520, height: 420 }}>
            <div className="board-tile-body">
              {renderCard(id, {
                store, kind: "race", profile: store.profile(), order: store.order(), followed, setFollowed, focused, setFocused, opts: {},
                picked: [], only: [], fit: { width: 520, height: 420 }, openFull: () => {}, widget: false,
              })}
            </div>
          </section>
        ))}
      </div>
    );
  }
  createRoot(host).render(<Page />);
}

// The contrast of an element's text on what is drawn behind it: its own and its ancestors'
// backgrounds composited from the page down, colours read through a canvas (any syntax the
// browser computes: rgb(), color(srgb …), color-mix results).
export function contrastOf(el: Element): { fg: number[]; bg: number[]; ratio: number } {
  const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
  const rgba = (css: string) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = "#000";
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const chain: Element[] = [];
  for (let e: Element | null = el; e; e = e.parentElement) chain.unshift(e);
  let bg = [0, 0, 0];
  for (const e of chain) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (getComputedStyle(e).backgroundColor === "rgba(0, 0, 0, 0)") continue;
    bg = bg.map((v, i) => c[i] * c[3] + v * (1 - c[3]));
  }
  const f = rgba(getComputedStyle(el).color);
  const fg = bg.map((v, i) => f[i] * f[3] + v * (1 - f[3]));
  const lum = (c: number[]) =>
    c.map((v) => v / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return { fg: fg.map(Math.round), bg: bg.map(Math.round), ratio: (a + 0.05) / (b + 0.05) };
}
