// Race control: messages turned into short labels, flag kinds, topics and car chips, and the
// message log of a store kept in step with the timing screen's control summary (its count and
// the most recent messages), with one `live.control` when the summary runs ahead of what it
// carries.
import type { LiveSessionStore } from "../live/store";

export interface Message {
  utc: string | null;
  lap: number | null;
  category: string | null;
  flag: string | null;
  scope: string | null;
  sector: number | null;
  driver: string | null;
  message: string;
}
export type FlagKind = "yellow" | "double" | "green" | "red" | "blue" | "chequered" | "bw" | "black" | "orange" | "sc" | "vsc";
export type Topic = "flags" | "limits" | "incidents" | "other";
export type Piece = string | { car: string; code: string };
export interface Parsed {
  parts: Piece[];
  flag: FlagKind | null;
  topic: Topic;
  cars: string[];
  noted: string | null;
  label: string;
  stewards: boolean;
  routine: boolean;
}

const str = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : typeof v === "string" && /^\d+$/.test(v) ? Number(v) : null);

export function asMessage(v: unknown): Message | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const driver = typeof o.driver === "number" && Number.isFinite(o.driver) ? String(o.driver) : str(o.driver);
  return {
    utc: str(o.utc), lap: num(o.lap), category: str(o.category), flag: str(o.flag), scope: str(o.scope), sector: num(o.sector), driver,
    message: typeof o.message === "string" ? o.message : "",
  };
}
export const asMessages = (v: unknown): Message[] => (Array.isArray(v) ? v.map(asMessage).filter((m): m is Message => m !== null) : []);

const FLAGS: Record<string, FlagKind> = {
  YELLOW: "yellow", "DOUBLE YELLOW": "double", GREEN: "green", CLEAR: "green", RED: "red", BLUE: "blue", CHEQUERED: "chequered",
  "BLACK AND WHITE": "bw", BLACK: "black", "BLACK AND ORANGE": "orange",
};
export const FLAG_NAMES: Record<FlagKind, string> = {
  yellow: "Yellow flag", double: "Double yellow", green: "Green flag", red: "Red flag", blue: "Blue flag", chequered: "Chequered flag",
  bw: "Black and white flag", black: "Black flag", orange: "Black and orange flag", sc: "Safety car", vsc: "Virtual safety car",
};
const word = (w: string) => new RegExp("(^|[^A-Z0-9])" + w + "($|[^A-Z0-9])");
const has = (text: string, w: string) => word(w).test(text);

function flagOf(m: Message, up: string): FlagKind | null {
  if (m.category === "SafetyCar") return has(up, "VSC") || up.includes("VIRTUAL") ? "vsc" : "sc";
  const f = m.flag ? FLAGS[m.flag.toUpperCase()] : undefined;
  if (f) return f;
  return up.startsWith("RED FLAG") ? "red" : null;
}
const INCIDENT_WORDS = ["NOTED", "PENALTY", "STEWARDS", "REPRIMAND", "NO FURTHER", "DISQUALIFIED", "SUMMONED", "WARNING"];
function topicOf(flag: FlagKind | null, up: string): Topic {
  if (flag) return "flags";
  if (has(up, "DELETED") || has(up, "REINSTATED")) return "limits";
  if (INCIDENT_WORDS.some((w) => has(up, w)) || /(^|[^A-Z])INVESTIGAT/.test(up)) return "incidents";
  return "other";
}
function labelOf(flag: FlagKind | null, topic: Topic, up: string, scope: string | null): string {
  if (flag === "green") return up.includes("CLEAR") && scope === "Track" ? "Track clear" : up.includes("CLEAR") ? "Sector clear" : "Green flag";
  if (flag) return FLAG_NAMES[flag];
  if (topic === "limits") return has(up, "REINSTATED") ? "Reinstated" : up.includes("LAP DELETED") ? "Lap deleted" : "Time deleted";
  if (topic === "incidents") {
    if (up.includes("PENALTY SERVED")) return "Penalty served";
    if (has(up, "PENALTY") || has(up, "DISQUALIFIED")) return "Penalty";
    if (has(up, "NO FURTHER") || has(up, "NO ACTION")) return "No further action";
    if (has(up, "REPRIMAND")) return "Reprimand";
    if (/(^|[^A-Z])INVESTIGAT/.test(up)) return "Investigation";
    if (has(up, "NOTED")) return "Incident noted";
    return "Stewards";
  }
  return "Race control";
}

const ABBR = new Set(["FIA", "VSC", "SC", "DRS", "DSQ", "PU", "ERS", "MGU-K", "MGU-H", "ICE", "TC", "ES", "CE", "FOM", "TV", "ID"]);
// Race control writes in capitals: words lower-cased but for abbreviations and codes such as
// T1 or S12A, "Turn 4", an en dash for " - ".
export function wording(text: string, first: boolean): string {
  let s = text.replace(/ - /g, " \u2013 ");
  s = s.replace(/[A-Za-z][A-Za-z0-9-]*/g, (w) => {
    const u = w.toUpperCase();
    if (ABBR.has(u)) return u;
    if (/^[A-Za-z]+\d+[A-Za-z]?$/.test(w)) return u;
    return w.toLowerCase();
  });
  s = s.replace(/\b(turns?) (?=\d)/g, (_, t: string) => t[0].toUpperCase() + t.slice(1) + " ");
  if (first) s = s.replace(/^(\s*)(\S)/, (_, sp: string, c: string) => sp + c.toUpperCase());
  return s;
}

const TIME = String.raw`\d{1,2}:\d{2}(?::\d{2})?`;
const NOTED_TIMES = [new RegExp(String.raw`\s*\((${TIME})\)\s*$`), new RegExp(String.raw`\s*TIMED AT (${TIME})\s*$`, "i"), new RegExp(String.raw`(\bLAP \d+) (${TIME})\b`, "i")];

export function parseMessage(m: Message, codes: ReadonlyMap<string, string> = new Map()): Parsed {
  let text = m.message.replace(/\s+/g, " ").trim();
  let stewards = false;
  const st = /^FIA STEWARDS:\s*/i.exec(text);
  if (st) {
    stewards = true;
    text = text.slice(st[0].length);
  }
  let noted: string | null = null;
  for (let k = 0; k < NOTED_TIMES.length && noted === null; k++) {
    const g = NOTED_TIMES[k].exec(text);
    if (!g) continue;
    if (k === 2) {
      noted = g[2];
      text = text.slice(0, g.index) + g[1] + text.slice(g.index + g[0].length);
    } else {
      noted = g[1];
      text = text.slice(0, g.index) + text.slice(g.index + g[0].length);
    }
  }
  const up = text.toUpperCase();
  const flag = flagOf(m, up);
  const topic = topicOf(flag, up);
  const label = labelOf(flag, topic, up, m.scope);
  // car chips
  const raw: Piece[] = [];
  const cars: string[] = [];
  const name = (n: string) => cars.includes(n) || cars.push(n);
  if (m.driver) name(m.driver);
  const CARS = /\bCARS? ((?:\d+ \([A-Z]{3}\))(?:(?:, | AND )\d+ \([A-Z]{3}\))*)/g;
  let at = 0;
  for (let g = CARS.exec(up); g; g = CARS.exec(up)) {
    const listStart = g.index + g[0].length - g[1].length;
    raw.push(text.slice(at, listStart));
    const re = /(\d+) \(([A-Z]{3})\)|(, | AND )/g;
    for (let h = re.exec(g[1]); h; h = re.exec(g[1])) {
      if (h[1]) {
        raw.push({ car: h[1], code: h[2] });
        name(h[1]);
      } else raw.push(text.substr(listStart + h.index, h[3].length));
    }
    at = listStart + g[1].length;
  }
  raw.push(text.slice(at));
  let parts = raw.filter((p) => p !== "");
  if (parts.length === 1 && typeof parts[0] === "string") {
    const o = /^(.*ORDER:)\s*((?:\d+[ ,]*)+)$/i.exec(parts[0]);
    if (o) {
      const ns = o[2].split(/[ ,]+/).filter(Boolean);
      if (ns.length > 0 && ns.every((n) => codes.has(n))) {
        parts = [o[1] + " "];
        ns.forEach((n, i) => {
          if (i > 0) parts.push(" ");
          parts.push({ car: n, code: codes.get(n)! });
          name(n);
        });
      }
    }
  }
  let firstText = true;
  parts = parts.map((p, i) => {
    if (typeof p !== "string") return p;
    const w = wording(p, firstText && i === 0);
    firstText = false;
    return w;
  });
  const routine = (flag === "green" && m.scope === "Sector") || flag === "blue";
  return { parts, flag, topic, cars, noted, label, stewards, routine };
}

// "+05:30", "-6:00", "07:00" → minutes east of UTC; anything else null.
export function offsetMinutes(v: unknown): number | null {
  if (typeof v !== "string") return null;
  const g = /^([+-])?(\d{1,2}):(\d{2})$/.exec(v.trim());
  if (!g) return null;
  const m = Number(g[2]) * 60 + Number(g[3]);
  if (Number(g[3]) > 59) return null;
  return g[1] === "-" ? -m : m;
}
// A time without a zone is UTC.
export function utcMs(v: string | null): number | null {
  if (!v) return null;
  const zoned = /(Z|[+-]\d{2}:?\d{2})$/i.test(v);
  const t = Date.parse(zoned ? v : v + "Z");
  return Number.isFinite(t) ? t : null;
}
const two = (n: number) => (n < 10 ? "0" : "") + n;
// Hours and minutes (and seconds) in the track's local time, else the viewer's.
export function clockOf(ms: number, offset: number | null, seconds = false): string {
  if (offset !== null) {
    const d = new Date(ms + offset * 60000);
    return two(d.getUTCHours()) + ":" + two(d.getUTCMinutes()) + (seconds ? ":" + two(d.getUTCSeconds()) : "");
  }
  const d = new Date(ms);
  return two(d.getHours()) + ":" + two(d.getMinutes()) + (seconds ? ":" + two(d.getSeconds()) : "");
}

// ---- the message log of a store ----

export const BEFORE_START_MS = 10_800_000;

export class ControlLog {
  key = "";
  list: Message[] = [];
  expected: number | null = null;
  start: number | null = null;
  offset: number | null = null;
  inFlight = false;
  asked: string | null = null;
  version = 0;
  private listeners = new Set<() => void>();
  constructor(private readonly store: LiveSessionStore) {}

  on(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  // Listeners hear after the current render: the log is brought in step while cards draw.
  private tell(): void {
    this.version++;
    if (this.telling) return;
    this.telling = true;
    queueMicrotask(() => {
      this.telling = false;
      for (const f of [...this.listeners]) f();
    });
  }
  private telling = false;
  private keyNow(): string {
    const s = this.store;
    return (s.runId === null ? "-" : String(s.runId)) + "|" + (s.screen?.path ?? s.livePath ?? s.status.path ?? "");
  }

  // Brings the log in step with the store's control summary.
  sync(): void {
    const key = this.keyNow();
    if (key !== this.key) {
      this.key = key;
      this.list = [];
      this.expected = null;
      this.start = null;
      this.offset = null;
      this.asked = null;
      this.tell();
    }
    const c = this.store.control();
    if (!c) return;
    const recent = asMessages(c.messages);
    const count = typeof c.count === "number" && Number.isInteger(c.count) && c.count >= 0 ? c.count : null;
    const n = this.list.length;
    if (count === null) {
      if (!sameList(this.list, recent)) {
        this.list = recent;
        this.tell();
      }
      return;
    }
    if (count === n) return;
    if (count > n && count - n <= recent.length) {
      this.list = [...this.list, ...recent.slice(recent.length - (count - n))];
      this.expected = count;
      this.tell();
      return;
    }
    if (count < n && count <= recent.length) {
      this.list = recent.slice(recent.length - count);
      this.expected = count;
      this.tell();
      return;
    }
    this.expected = count;
    this.fetch(key, count);
  }

  private fetch(key: string, count: number): void {
    const s = this.store;
    const ask = key + "#" + count;
    if (s.runId === null || this.inFlight || this.asked === ask) return;
    this.asked = ask;
    this.inFlight = true;
    const run = s.runId;
    s.ask("live.control", {}).then(
      (r) => {
        this.inFlight = false;
        const o = r && typeof r === "object" ? (r as Record<string, unknown>) : {};
        if (this.keyNow() !== key || this.key !== key || s.runId !== run || (typeof o.run === "number" && o.run !== run)) return;
        const all = asMessages(o.messages);
        this.list = this.expected !== null && all.length > this.expected ? all.slice(0, this.expected) : all;
        this.start = utcMs(typeof o.start === "string" ? o.start : null);
        this.offset = offsetMinutes(o.gmt_offset);
        this.tell();
      },
      () => {
        this.inFlight = false;
      },
    );
  }

  // What is shown: without messages more than 3 h before the session start.
  shown(): Message[] {
    if (this.start === null) return this.list;
    const from = this.start - BEFORE_START_MS;
    return this.list.filter((m) => {
      const t = utcMs(m.utc);
      return t === null || t >= from;
    });
  }
}
function sameList(a: readonly Message[], b: readonly Message[]): boolean {
  return a.length === b.length && a.every((m, i) => m.utc === b[i].utc && m.message === b[i].message);
}

const logs = new WeakMap<LiveSessionStore, ControlLog>();
export function controlLog(store: LiveSessionStore): ControlLog {
  let l = logs.get(store);
  if (!l) logs.set(store, (l = new ControlLog(store)));
  return l;
}
export const hasLog = (store: LiveSessionStore) => logs.has(store);

// The card's glance: penalties, deleted laps and times, incidents noted.
export function controlCounts(messages: readonly Message[]): { penalties: number; deleted: number; noted: number } {
  let penalties = 0, deleted = 0, noted = 0;
  for (const m of messages) {
    const l = parseMessage(m).label;
    if (l === "Penalty") penalties++;
    else if (l === "Lap deleted" || l === "Time deleted") deleted++;
    else if (l === "Incident noted") noted++;
  }
  return { penalties, deleted, noted };
}
