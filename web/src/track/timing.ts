// One circuit's placement and lap timing driven from the live session store, frame by frame:
// every car placed at the display time and timed through the track points, each lap_completed
// the store applies passed on (its end in feed time), and the lap traces and GPS trust attached
// to the store for the cards and the board. The 3D track view owns one per circuit.
import type { LiveSessionStore } from "../live/store";
import { CarPlacement } from "./placement";
import type { TrackModel } from "./model";
import { LapTraces } from "./traces";

export class TrackTiming {
  readonly placement: CarPlacement;
  readonly traces: LapTraces;
  private seenLaps = new Map<string, number>();
  private readonly out = new Float64Array(3);
  private resets = Number.NaN;

  constructor(
    readonly store: LiveSessionStore,
    readonly model: TrackModel,
  ) {
    this.placement = new CarPlacement(model, (d, t) => store.drive(d, t)?.kmh ?? null);
    this.traces = new LapTraces(model);
    store.lapTiming = { splits: this.traces, cuts: this.traces.cuts ?? undefined };
    store.trust = this.placement.trust;
  }

  // Places and times every car at the store's clock; `each` sees every placed car's point.
  frame(each?: (driver: string, point: Float64Array) => void): void {
    const store = this.store;
    const t = store.clock;
    // a jump in the store (a new run or a seek) starts the cars afresh
    if (store.resets !== this.resets) {
      if (!Number.isNaN(this.resets)) {
        this.placement.clear();
        this.traces.clear();
        this.seenLaps.clear();
      }
      this.resets = store.resets;
    }
    if (!Number.isFinite(t)) return;
    for (const d of store.drivers.keys()) {
      const rows = store.samples.get(d);
      if (rows && this.placement.at(d, rows, t, this.out, store.inPit(d), store.pitOut(d))) {
        this.traces.at(d, this.placement.where(d), t);
        each?.(d, this.out);
      }
      const hist = store.book.history.get(d) ?? [];
      for (let i = this.seenLaps.get(d) ?? 0; i < hist.length; i++) {
        const l = hist[i];
        if (l.t_end === null || l.pit_in || !Number.isFinite(store.sessionAt)) continue;
        const end = l.t_end + store.sessionAt;
        this.traces.line(d, end, l.lap_time, [l.s1, l.s2]);
        this.traces.join(d, end);
      }
      this.seenLaps.set(d, hist.length);
    }
    if (store.lapTiming) store.lapTiming.cuts = this.traces.cuts ?? undefined;
  }

  dispose(): void {
    if (this.store.lapTiming?.splits === this.traces) this.store.lapTiming = null;
    if (this.store.trust === this.placement.trust) this.store.trust = null;
  }
}
