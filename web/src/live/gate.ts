// A gate on the store's change notices for the views under it: while shut they hear nothing and
// keep what they last drew; opened, they hear at once of any change they missed. A device page
// shuts the gate of a card whose tile is off screen, so cards on pages beside the shown one do
// no work until a swipe brings them in.
import { createContext, useContext } from "react";

type Subscribe = (cb: () => void) => () => void;

export class StoreGate {
  private isOpen = true;
  private missed = false;
  private readonly listeners = new Set<() => void>();
  private readonly made = new WeakMap<Subscribe, Subscribe>();

  get open(): boolean {
    return this.isOpen;
  }

  setOpen(on: boolean): void {
    if (on === this.isOpen) return;
    this.isOpen = on;
    if (on && this.missed) {
      this.missed = false;
      for (const cb of [...this.listeners]) cb();
    }
  }

  // `subscribe` passed through the gate; the same function for the same source, so React does
  // not subscribe again at every render.
  through(subscribe: Subscribe): Subscribe {
    let f = this.made.get(subscribe);
    if (!f) {
      f = (cb) => {
        const heard = () => {
          if (this.isOpen) cb();
          else this.missed = true;
        };
        this.listeners.add(cb);
        const off = subscribe(heard);
        return () => {
          this.listeners.delete(cb);
          off();
        };
      };
      this.made.set(subscribe, f);
    }
    return f;
  }
}

export const GateContext = createContext<StoreGate | null>(null);

// The store's `subscribe` as the views here hear it: through the nearest gate, if any.
export function useGated(subscribe: Subscribe): Subscribe {
  const gate = useContext(GateContext);
  return gate ? gate.through(subscribe) : subscribe;
}
