// The single-column layout's card picker: the cards by group, each one's preview on the sample
// session, added to or removed from the board.
import { useState } from "react";
import type { LiveSessionStore } from "../live/store";
import { CardFace, useSampleStore } from "../cards/CardPreview";
import { CARD, CARDS, exists, waitingText } from "./registry";
import type { Kind } from "./setups";

const GROUPS = ["Widgets", "Timing", "Session"] as const;

export function SinglePicker({ ids, store, kind, onAdd, onRemove }: { ids: string[]; store: LiveSessionStore; kind: Kind; onAdd(id: string): void; onRemove(id: string): void }) {
  const [openList, setOpenList] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  const c = chosen ? CARD.get(chosen)! : null;
  const sample = useSampleStore();
  return (
    <div className="single-picker">
      <button type="button" title="Add a card to the board" onClick={() => setOpenList(!openList)}>Add card</button>
      {openList && (
        <div className="single-list">
          {GROUPS.map((g) => (
            <section key={g}>
              <h4>{g}</h4>
              {CARDS.filter((x) => x.group === g && !x.screen && exists(x.id, kind)).map((x) => (
                <button type="button" key={x.id} aria-pressed={chosen === x.id} onClick={() => setChosen(x.id)}>
                  {ids.includes(x.id) && <span aria-label="on the board">✓</span>} {x.title}
                  {ids.includes(x.id) && !x.has(store) && <i className="board-waiting-dot" aria-label="waiting for data" />}
                </button>
              ))}
            </section>
          ))}
          {c && (
            <div className="preview" aria-label={c.title + ", as it will look"}>
              <CardFace id={c.id} kind={kind} store={sample} />
              {!c.has(store) && <p className="board-waiting">{waitingText(c, store.live)}</p>}
              {ids.includes(c.id) ? (
                <button type="button" onClick={() => onRemove(c.id)}>Remove from the board</button>
              ) : (
                <button type="button" onClick={() => onAdd(c.id)}>Add to the board</button>
              )}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
