// The speedometer's state for the followed car: readings smoothed per frame, the reference top
// revs, the shift lights and the readouts' texts.
import type { Reading } from "../live/store";

const TAU = { rpm: 80, kmh: 110, throttle: 60, brake: 45 };
const MAX_DT = 250;
const START_REF = 11500;
export const LIGHTS = 15;
const LIMITER = 0.985;
const BRAKE_ON = 50;
const revsFormat = new Intl.NumberFormat("en-GB", { maximumFractionDigits: 0 });

export interface SpeedoView {
  stale: boolean;
  kmh: string;
  rpm: string;
  gear: string;
  lit: number;
  limiter: boolean;
  throttle: number; // 0…1
  brake: boolean;
}

// The lights lit at revs r of the reference.
export const litCount = (ratio: number) => (Number.isFinite(ratio) ? Math.min(LIGHTS, Math.max(0, Math.ceil(((ratio - 0.55) / 0.435) * LIGHTS))) : 0);
export const lightColour = (i: number) => (i < 5 ? "green" : i < 10 ? "red" : "purple");
export const revsText = (rpm: number) => (Number.isFinite(rpm) ? revsFormat.format(Math.round(rpm / 10) * 10) + " rpm" : "–");

export class Speedo {
  rpm = Number.NaN;
  kmh = Number.NaN;
  throttle = Number.NaN;
  brake = Number.NaN;
  gear = Number.NaN;
  reference = START_REF;
  private last = Number.NaN;

  // One frame at page time `now` with the latest reading (null: none).
  frame(r: Reading | null, now: number): SpeedoView {
    const dt = Number.isFinite(this.last) ? Math.min(MAX_DT, Math.max(0, now - this.last)) : 0;
    this.last = now;
    if (!r) {
      this.rpm = this.kmh = this.throttle = this.brake = this.gear = Number.NaN;
      return { stale: true, kmh: "–", rpm: "–", gear: "–", lit: 0, limiter: false, throttle: 0, brake: false };
    }
    const ease = (old: number, v: number, tau: number) => (!Number.isFinite(old) ? v : old + (v - old) * (1 - Math.exp(-dt / tau)));
    this.rpm = ease(this.rpm, r.rpm, TAU.rpm);
    this.kmh = ease(this.kmh, r.kmh, TAU.kmh);
    this.throttle = ease(this.throttle, r.throttle, TAU.throttle);
    this.brake = ease(this.brake, r.brake, TAU.brake);
    this.gear = Math.min(8, Math.max(0, Math.round(r.gear)));
    if (r.rpm > this.reference) this.reference = r.rpm;
    const ratio = this.rpm / this.reference;
    return {
      stale: false,
      kmh: String(Math.round(this.kmh)),
      rpm: revsText(this.rpm),
      gear: this.gear === 0 ? "N" : String(this.gear),
      lit: litCount(ratio),
      limiter: ratio >= LIMITER,
      throttle: Math.min(1, Math.max(0, this.throttle / 100)),
      brake: this.brake >= BRAKE_ON,
    };
  }
}
