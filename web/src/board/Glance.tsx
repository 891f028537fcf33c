// A card's glance: its few figures in a tile too small for the card, sized to fit, opening the
// card full size.
import { fitGlance } from "./paging";
import type { GlanceRow } from "./registry";

export function Glance({ rows, size, onOpen, title }: { rows: GlanceRow[]; size: { width: number; height: number }; onOpen(): void; title: string }) {
  const fit = fitGlance(rows, size.width, size.height);
  return (
    <button type="button" className="board-glance" style={{ fontSize: fit.size }} title={fit.title ?? undefined} aria-label={"Open " + title + " full size"} onClick={onOpen}>
      {fit.rows.map((row, i) => (
        <span className="board-glance-row" key={i}>
          {row.map((it) => (
            <span className="board-glance-item" key={it.label}>
              {fit.labels && <span className="board-glance-label">{it.label}</span>}
              <span className={"board-glance-value" + (it.tone ? " board-glance-" + it.tone : "")}>
                {it.dot && <i className="ui-dot" style={{ background: it.dot.startsWith("--") ? `var(${it.dot})` : it.dot }} />}
                {it.value}
              </span>
            </span>
          ))}
        </span>
      ))}
    </button>
  );
}
