// The board benchmark's page: the layout work of a window resize (placing and filling 13 cards
// on 4 pages) beside React's commit of the same 13 tiles at the new places, in one run.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import * as edit from "../../src/board/edit";
import { fillPages, type Rect } from "../../src/board/grid";
import { CARD } from "../../src/board/registry";
import { rowOf } from "../../src/board/setups";
import "../../src/index.css";
import "../../src/board/board.css";

// Thirteen race cards over four pages; the later ones without a place, so the first-free search
// runs too.
const IDS = ["map", "circle", "gaps", "tyres", "laps", "pace", "delta", "conditions", "sectors", "traps", "control", "laplist", "radio"];
const AT: Record<string, string> = {
  map: "0,0,6,8", circle: "6,0,6,4", gaps: "12,0,12,5", tyres: "12,5,6,3", laps: "24,0,8,5", pace: "32,0,4,8",
  delta: "24,5,4,3", conditions: "28,5,4,3", sectors: "36,0,6,5", traps: "42,0,3,5",
};
const board: edit.Board = { tree: rowOf(IDS), opts: { _pages: { n: "4" }, ...Object.fromEntries(Object.entries(AT).map(([id, at]) => [id, { at }])) } };

function Tiles({ rects, cellW, cellH }: { rects: Map<string, Rect>; cellW: number; cellH: number }) {
  return (
    <div className="board">
      <div className="board-strip" style={{ width: 48 * cellW }}>
        {IDS.map((id) => {
          const r = rects.get(id)!;
          const left = Math.round(r.x * cellW);
          const top = Math.round(r.y * cellH);
          const def = CARD.get(id)!;
          return (
            <section key={id} className="board-tile" data-card={id} style={{ left, top, width: Math.round((r.x + r.w) * cellW) - left, height: Math.round((r.y + r.h) * cellH) - top }}>
              <header className="board-tile-head">
                <h3>{def.title}</h3>
                <span className="board-tile-tools">
                  <button type="button" aria-label={"Open " + def.title + " full size"}>⤢</button>
                  <button type="button" aria-label={"Replace " + def.title}>⇄</button>
                  <button type="button" aria-label={"Remove " + def.title}>×</button>
                </span>
              </header>
              <div className="board-tile-body"><p className="board-waiting">{def.fills}</p></div>
            </section>
          );
        })}
      </div>
    </div>
  );
}

const REPEAT = 20;

// `rounds` resizes between 900 and 1700 px wide: per round the layout work (placing and filling)
// and React's render and commit of the tiles at those places, each in ms.
export function run(rounds: number): { layout: number[]; commit: number[] } {
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;inset:0;overflow:hidden";
  document.body.append(host);
  const root = createRoot(host);
  const layout: number[] = [];
  const commit: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const w = 900 + ((i * 37) % 800);
    const h = 600 + ((i * 53) % 400);
    // the page's timer is coarse (0.1 ms): the layout, a pure function, is timed over REPEAT runs
    const t0 = performance.now();
    let p = edit.place(board, IDS, w, h);
    let filled = fillPages(p.places, p.rows);
    for (let k = 1; k < REPEAT; k++) {
      p = edit.place(board, IDS, w, h);
      filled = fillPages(p.places, p.rows);
    }
    const t1 = performance.now();
    const t2s = performance.now();
    flushSync(() => root.render(<Tiles rects={filled} cellW={p.cellW} cellH={p.cellH} />));
    const t2 = performance.now();
    layout.push((t1 - t0) / REPEAT);
    commit.push(t2 - t2s);
  }
  root.unmount();
  host.remove();
  return { layout, commit };
}
