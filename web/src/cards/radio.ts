// Team radio: the followed driver's clips, their audio fetched once per clip as a blob URL, one
// shared player, and transcripts shared by every open radio card: asked again every 2.5 s while
// pending, every minute after an error, never when no key is set; a tag replaces the transcript
// for every view.
import type { LiveSessionStore } from "../live/store";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export const PENDING_MS = 2500;
export const ERROR_MS = 60_000;
export const NO_METHOD = -32601;

export interface Clip {
  t: number | null;
  utc: string | null;
  driver: string;
  path: string;
  lap: number | null;
  local: string | null;
}
export function clipsOf(radio: unknown, driver: string | null, upTo: number | null): Clip[] {
  if (!driver) return [];
  const out: Clip[] = [];
  for (const r of Array.isArray(radio) ? radio : []) {
    const o = obj(r);
    const d = typeof o.driver === "number" ? String(o.driver) : o.driver;
    if (d !== driver || typeof o.path !== "string" || o.path === "") continue;
    const t = finite(o.t) ? o.t : null;
    if (upTo !== null && t !== null && t > upTo) continue;
    out.push({ t, utc: typeof o.utc === "string" ? o.utc : null, driver, path: o.path, lap: finite(o.lap) ? o.lap : null, local: typeof o.local === "string" ? o.local : null });
  }
  return out.sort((a, b) => (b.t ?? 0) - (a.t ?? 0));
}

export interface Turn {
  from: number;
  to: number;
  text: string;
  who: "driver" | "engineer" | null;
  by: string | null;
  p: number | null;
}
export type Transcript =
  | { kind: "loading" }
  | { kind: "pending" }
  | { kind: "ready"; turns: Turn[]; voicesPending: boolean }
  | { kind: "nokey"; error: string }
  | { kind: "error"; error: string };

export function asTranscript(v: unknown): Transcript {
  const o = obj(v);
  if ("pending" in o) return { kind: "pending" };
  if (typeof o.error === "string" || o.key === false) return o.key === false ? { kind: "nokey", error: String(o.error ?? "") } : { kind: "error", error: String(o.error) };
  if (!Array.isArray(o.turns)) return { kind: "error", error: "no turns in the transcript" };
  const turns: Turn[] = [];
  for (const t of o.turns) {
    const x = obj(t);
    if (!finite(x.from) || !finite(x.to)) continue;
    turns.push({ from: x.from, to: x.to, text: typeof x.text === "string" ? x.text : "", who: x.who === "driver" || x.who === "engineer" ? x.who : null, by: typeof x.by === "string" ? x.by : null, p: finite(x.p) ? x.p : null });
  }
  return { kind: "ready", turns, voicesPending: o.voices === "pending" };
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(h: unknown): void;
}
const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

// The transcripts of one store, shared by every radio card on it.
export class Transcripts {
  private map = new Map<string, Transcript>();
  private timers = new Map<string, unknown>();
  private inFlight = new Set<string>();
  private listeners = new Set<() => void>();
  private watchers = new Map<string, number>();
  tagging = true;
  version = 0;
  constructor(private readonly ask: (method: string, params: object) => Promise<unknown>, private readonly timers_: Timers = realTimers) {}

  on(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private tell(): void {
    this.version++;
    for (const f of [...this.listeners]) f();
  }
  get(path: string, clip: string): Transcript {
    return this.map.get(path + "|" + clip) ?? { kind: "loading" };
  }
  // A card shows the clip: ask for its transcript unless it is known or on its way.
  watch(path: string, clip: string): () => void {
    const k = path + "|" + clip;
    this.watchers.set(k, (this.watchers.get(k) ?? 0) + 1);
    if (!this.map.has(k) && !this.inFlight.has(k) && !this.timers.has(k)) this.fetch(path, clip);
    return () => {
      const n = (this.watchers.get(k) ?? 1) - 1;
      if (n > 0) return void this.watchers.set(k, n);
      this.watchers.delete(k);
      const h = this.timers.get(k);
      if (h !== undefined) this.timers_.clear(h);
      this.timers.delete(k);
    };
  }
  private later(path: string, clip: string, ms: number): void {
    const k = path + "|" + clip;
    if (!this.watchers.has(k)) return;
    this.timers.set(
      k,
      this.timers_.set(() => {
        this.timers.delete(k);
        this.fetch(path, clip);
      }, ms),
    );
  }
  private fetch(path: string, clip: string): void {
    const k = path + "|" + clip;
    this.inFlight.add(k);
    this.ask("radio.transcript", { path, clip }).then(
      (r) => {
        this.inFlight.delete(k);
        const t = asTranscript(r);
        this.map.set(k, t);
        this.tell();
        if (t.kind === "pending" || (t.kind === "ready" && t.voicesPending)) this.later(path, clip, PENDING_MS);
        else if (t.kind === "error") this.later(path, clip, ERROR_MS);
      },
      (e) => {
        this.inFlight.delete(k);
        this.map.set(k, { kind: "error", error: e instanceof Error ? e.message : String(e) });
        this.tell();
        this.later(path, clip, ERROR_MS);
      },
    );
  }
  // Tag a turn's span; the answer replaces the transcript for every view. An engine without
  // the method turns tagging off.
  async tag(path: string, clip: string, from: number, to: number, who: "driver" | "engineer" | null): Promise<void> {
    try {
      const r = await this.ask("radio.tag", { path, clip, from, to, who });
      const t = asTranscript(r);
      if (t.kind === "ready") this.map.set(path + "|" + clip, t);
    } catch (e) {
      if ((e as { code?: unknown })?.code === NO_METHOD) this.tagging = false;
    }
    this.tell();
  }
  dispose(): void {
    for (const h of this.timers.values()) this.timers_.clear(h);
    this.timers.clear();
  }
}

// The next tag of a turn: choosing its current own tag again clears it.
export function nextTag(turn: Turn, choice: "driver" | "engineer"): "driver" | "engineer" | null {
  return turn.by === "you" && turn.who === choice ? null : choice;
}
export function turnTitle(t: Turn): string {
  if (!t.who) return "Who said this? Click to tag";
  const name = t.who === "driver" ? "Driver" : "Engineer";
  if (t.by === "you") return name + " \u00b7 tagged by you";
  return name + " \u00b7 guessed from the voice" + (t.p !== null ? " (" + Math.round(t.p * 100) + "%)" : "");
}

// Clip audio: base64 decoded into a blob URL cached per clip; a failed load is forgotten so the
// next press asks again.
export class ClipAudio {
  private urls = new Map<string, Promise<string>>();
  constructor(private readonly ask: (method: string, params: object) => Promise<unknown>, private readonly toUrl: (b: Blob) => string = (b) => URL.createObjectURL(b)) {}
  url(path: string, clip: string): Promise<string> {
    const k = path + "|" + clip;
    let p = this.urls.get(k);
    if (!p) {
      p = this.ask("radio.clip", { path, clip }).then((r) => {
        const o = obj(r);
        if (typeof o.data !== "string" || o.data === "") throw new Error("no audio in the answer");
        const bin = atob(o.data);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        return this.toUrl(new Blob([bytes], { type: typeof o.type === "string" ? o.type : "audio/mpeg" }));
      });
      this.urls.set(k, p);
      p.catch(() => this.urls.delete(k));
    }
    return p;
  }
  forget(path: string, clip: string): void {
    this.urls.delete(path + "|" + clip);
  }
}

const shared = new WeakMap<LiveSessionStore, { transcripts: Transcripts; audio: ClipAudio }>();
export function radioOf(store: LiveSessionStore): { transcripts: Transcripts; audio: ClipAudio } {
  let r = shared.get(store);
  if (!r) {
    const ask = (m: string, p: object) => store.ask(m, p);
    shared.set(store, (r = { transcripts: new Transcripts(ask), audio: new ClipAudio(ask) }));
  }
  return r;
}
// The one player every radio card shares.
let player: HTMLAudioElement | null = null;
export function sharedPlayer(): HTMLAudioElement | null {
  if (typeof Audio === "undefined") return null;
  return (player ??= new Audio());
}
export const mmss = (s: number) => (Number.isFinite(s) ? Math.floor(s / 60) + ":" + String(Math.floor(s % 60)).padStart(2, "0") : "0:00");
