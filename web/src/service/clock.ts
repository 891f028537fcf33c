// The engine's clock against ours, from request round trips: the offset of the sample with the
// shortest round trip among the last eight (the older one on a tie), which is the least
// disturbed by queueing on either side.

export interface ClockSample {
  rtt: number;
  off: number;
}

export const CLOCK_SAMPLES = 8;

export class ClockSkew {
  samples: ClockSample[] = [];
  skew: number | null = null;

  // send and receive are local milliseconds since the epoch, engine the engine's.
  add(send: number, receive: number, engine: unknown): void {
    if (typeof engine !== "number" || !Number.isFinite(engine)) return;
    if (!Number.isFinite(send) || !Number.isFinite(receive) || receive < send) return;
    this.samples.push({ rtt: receive - send, off: engine - (send + receive) / 2 });
    if (this.samples.length > CLOCK_SAMPLES) this.samples.splice(0, this.samples.length - CLOCK_SAMPLES);
    let best = this.samples[0];
    for (const s of this.samples) if (s.rtt < best.rtt) best = s;
    this.skew = best.off;
  }
}
