// The driver filter of a card ("Drivers on this card"): the menu, the picked drivers' chips and
// "Add a driver". A card that shows one driver has no menu and one chip that changes it.
import { useEffect, useRef, useState } from "react";
import type { LiveSessionStore } from "../live/store";
import { borderStyle } from "../widgets/lines";
import { codeOf, colourOf, linesOf } from "./common";
import { addPick, asFilter, FILTERS, MOST_PICKED, removePick, type Filter } from "./filter";

export interface DriverFilterProps {
  store: LiveSessionStore;
  value: unknown;
  setValue(v: Filter): void;
  picked: readonly string[];
  setPicked(p: string[]): void;
  one?: boolean;
  // the running order, for the list of drivers to add
  order?: readonly string[];
}

export function DriverFilter({ store, value, setValue, picked, setPicked, one = false, order = [] }: DriverFilterProps) {
  const [adding, setAdding] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!adding) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // the menu closes first; the card or stage around it keeps the next Escape
      e.stopPropagation();
      setAdding(false);
    };
    const away = (e: PointerEvent) => !box.current?.contains(e.target as Node) && setAdding(false);
    addEventListener("keydown", key, true);
    addEventListener("pointerdown", away, true);
    return () => {
      removeEventListener("keydown", key, true);
      removeEventListener("pointerdown", away, true);
    };
  }, [adding]);
  const f = asFilter(value);
  const drivers = [...order.filter((d) => store.drivers.has(d)), ...[...store.drivers.keys()].filter((d) => !order.includes(d))];
  const styles = linesOf(store, picked);
  const add = (d: string) => {
    setPicked(addPick(picked, d, one));
    setAdding(false);
  };
  const full = !one && picked.length >= MOST_PICKED;
  return (
    <div className="card-driver-filter" role="group" aria-label="Drivers on this card" ref={box}>
      {!one && (
        <select aria-label="Drivers on this card" value={f} onChange={(e) => setValue(asFilter(e.currentTarget.value))}>
          {FILTERS.map(([v, l]) => (
            <option key={v} value={v}>{l}</option>
          ))}
        </select>
      )}
      <span className="card-filter-chips">
        {picked.map((d) => {
          const team = store.drivers.get(d)?.team ?? "";
          const code = codeOf(store, d);
          const title = code + " \u00b7 " + team + (!one && picked.length > 1 ? ". Click to remove" : "");
          return one ? (
            <button type="button" key={d} className="card-filter-chip" style={{ borderLeftColor: colourOf(store, d) }} aria-label={code + ": change driver"} aria-expanded={adding} title={title} onClick={() => setAdding(!adding)}>
              {code}
            </button>
          ) : (
            <button type="button" key={d} className={"card-filter-chip" + (styles.get(d) ? " card-shared" : "")} style={{ borderLeftColor: colourOf(store, d), borderLeftStyle: borderStyle(styles.get(d)) }} aria-label={"Remove " + code} title={title} onClick={() => setPicked(removePick(picked, d))}>
              {code}
            </button>
          );
        })}
        {(one ? picked.length === 0 : true) && (
          // at most four picked: a further pick is ignored, so the button says so rather than hides
          <button type="button" className="card-filter-add" aria-expanded={adding} disabled={full} title={full ? "Four drivers at most" : undefined} onClick={() => setAdding(!adding)}>Add a driver</button>
        )}
      </span>
      {adding && (
        <div className="card-filter-menu" role="menu" aria-label="Add a driver">
          {drivers.map((d) => (
            <button type="button" role="menuitem" key={d} disabled={!one && picked.includes(d)} aria-current={one && picked[0] === d ? true : undefined} onClick={() => add(d)}>
              <i className="ui-dot" style={{ background: colourOf(store, d) }} />
              {codeOf(store, d)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
