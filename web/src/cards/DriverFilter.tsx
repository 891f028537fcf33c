// The driver filter of a card ("Drivers on this card"): the menu, the picked drivers' chips and
// "Add a driver".
import { useState } from "react";
import type { LiveSessionStore } from "../live/store";
import { teamSeconds } from "../widgets/numbers";
import { codeOf, colourOf } from "./common";
import { addPick, asFilter, FILTERS, MOST_PICKED, removePick } from "./filter";

export interface DriverFilterProps {
  store: LiveSessionStore;
  value: unknown;
  setValue(v: string): void;
  picked: string[];
  setPicked(p: string[]): void;
  one?: boolean;
}

export function DriverFilter({ store, value, setValue, picked, setPicked, one = false }: DriverFilterProps) {
  const [adding, setAdding] = useState(false);
  const f = asFilter(value);
  const drivers = [...store.drivers.values()];
  const shared = teamSeconds(picked.map((d) => ({ driver: d, team: store.drivers.get(d)?.team, colour: store.drivers.get(d)?.colour })));
  const add = (d: string) => {
    setPicked(addPick(picked, d, one));
    setAdding(false);
  };
  return (
    <div className="driver-filter" role="group" aria-label="Drivers on this card">
      {!one && (
        <select aria-label="Drivers on this card" value={f} onChange={(e) => setValue(e.currentTarget.value)}>
          {FILTERS.map(([v, l]) => (
            <option key={v} value={v}>{l}</option>
          ))}
        </select>
      )}
      <span className="filter-chips">
        {picked.map((d) => {
          const team = store.drivers.get(d)?.team ?? "";
          const title = codeOf(store, d) + " \u00b7 " + team + (picked.length > 1 ? ". Click to remove" : "");
          return one ? (
            <button type="button" key={d} className="filter-chip" style={{ borderLeftColor: colourOf(store, d) }} aria-label={codeOf(store, d) + ": change driver"} title={title} onClick={() => setAdding(true)}>
              {codeOf(store, d)}
            </button>
          ) : (
            <button type="button" key={d} className={"filter-chip" + (shared.has(d) ? " shared" : "")} style={{ borderLeftColor: colourOf(store, d) }} aria-label={"Remove " + codeOf(store, d)} title={title} onClick={() => setPicked(removePick(picked, d))}>
              {codeOf(store, d)}
            </button>
          );
        })}
        {(one ? picked.length === 0 : picked.length < MOST_PICKED) && (
          <button type="button" className="filter-add" onClick={() => setAdding(!adding)}>Add a driver</button>
        )}
      </span>
      {adding && (
        <div className="filter-menu" role="menu">
          {drivers.map((d) => (
            <button type="button" role="menuitem" key={d.driver} disabled={!one && picked.includes(d.driver)} onClick={() => add(d.driver)}>
              {d.tla || d.driver}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
