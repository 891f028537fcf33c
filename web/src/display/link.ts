// A display device's tie to the computer: joining by code, the stored identity and link, one
// display connection kept up (clock samples, the silence limit, waits after failures, reopening
// when shown again), and what the computer pushes. Every clock, timer, storage and page effect is
// injected. The device token goes only into `display.auth` and is never shown or logged.
import { ServiceError } from "../service/client";

export const IDENTITY_KEY = "trelvane.display";
export const PAGE_KEY = "trelvane.display.page";
export const MANIFEST = "/display/manifest.webmanifest";
export const PING_MS = 5000;
export const PINGS_AT_MS = [150, 400, 800, 1600, 3000];
export const SILENCE_MS = 12000;
export const CANT_REACH_MS = 10000;
export const KEEP_BOARD_MS = 10000;
export const FRESH_MS = 6000;
export const DROP_RETRY_MS = 300;
export const RESIZE_MS = 600;
export const IDENTIFY_MS = 4000;
export const WHERE_LIMIT_MS = 1500;
export const SEASON_FLOOR = 2026;
export const REMOVED = -32004;
export const REMOVED_TEXT = "This screen was removed on the computer.";
export const UNREACHABLE_TEXT = "Can't reach the computer. Is this screen on its Wi-Fi?";

export interface Identity {
  id: string;
  token: string;
  name?: string;
  link?: string;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
const LINK_RE = /^[A-Za-z0-9_-]{16,64}$/;

export function readIdentity(text: string | null): Identity | null {
  if (!text) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(v) || typeof v.id !== "string" || typeof v.token !== "string") return null;
  const out: Identity = { id: v.id, token: v.token };
  if (typeof v.name === "string") out.name = v.name;
  if (typeof v.link === "string") out.link = v.link;
  return out;
}

export type Start = { page: "join"; code: string; fromHash: boolean } | { page: "connecting"; link: string | null };

// Where a page load starts: a "#pair=" code, else a stored identity or a `link` query, else join.
export function startOf(hash: string, search: string, identity: Identity | null): Start {
  const m = /^#pair=([A-Za-z0-9]{4,16})$/.exec(hash);
  if (m) return { page: "join", code: m[1].toUpperCase(), fromHash: true };
  const q = new URLSearchParams(search).get("link");
  const link = q !== null && LINK_RE.test(q) ? q : null;
  if (identity || link) return { page: "connecting", link };
  return { page: "join", code: "", fromHash: false };
}

export const cleanCode = (text: string) => text.replace(/[^A-Za-z0-9]/g, "").toUpperCase().slice(0, 8);

export function defaultName(ua: string, touchPoints: number): string {
  if (/iPad/.test(ua) || (/Macintosh/.test(ua) && touchPoints > 1)) return "iPad";
  if (/iPhone/.test(ua)) return "iPhone";
  if (/Android/.test(ua)) return /Mobile/.test(ua) ? "Android phone" : "Android tablet";
  if (/smart-tv|tizen|web0s|appletv|crkey|bravia/i.test(ua)) return "TV";
  return "Display";
}

export const isApple = (ua: string, touchPoints: number) => /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && touchPoints > 1);

// The wait after the n-th failed attempt in a row.
export function retryDelay(failed: number): number {
  if (failed > 40) return 5000;
  return Math.min(2000, 400 * 2 ** Math.min(failed, 3));
}

export const numericHost = (host: string) => /^[0-9.]+$/.test(host) || host.includes(":");

// The device's season year: its document's, never below 2026.
export const seasonYear = (documentYear: number | null) => (documentYear !== null && documentYear > SEASON_FLOOR ? documentYear : SEASON_FLOOR);

// The display connection as the device uses it (ServiceClient's display client fits).
export interface DisplaySvc {
  call(method: string, params?: object): Promise<any>;
  on(event: string, cb: (p: any) => void): () => void;
  onClose(cb: () => void): () => void;
  close(): void;
  clockSample(send: number, receive: number, engine: unknown): void;
  readonly heardAt: number;
}

export interface LinkEnv {
  open(method: string, params: object): Promise<{ svc: DisplaySvc; me: unknown }>;
  now(): number;
  later(fn: () => void, ms: number): () => void;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  // the page's address: path, query and hash, and a replacement of the query and hash
  address(): { hostname: string; port: string; pathname: string; search: string; hash: string };
  setAddress(url: string): void;
  setManifest(href: string): void;
  installed(): boolean;
  size(): { w: number; h: number };
  fetchJson(url: string, limitMs: number | null): Promise<unknown>;
  replacePage(url: string): void;
  ua: string;
  touchPoints: number;
}

export interface Layout {
  name: string;
  shows: "mirror" | "own";
  setup: { name?: string; board?: unknown; opts?: unknown; tower?: unknown } | null;
  per: number;
}

export interface LinkState {
  page: "join" | "connecting" | "in";
  code: string;
  busy: boolean;
  error: string | null;
  removed: boolean;
  up: boolean;
  downSince: number | null;
  layout: Layout;
  desktop: boolean;
  seenPlaying: boolean;
  playhead: Obj | null;
  follow: string | null;
  identify: string | null;
  season: unknown;
  // the season's year: its document's once read, never below 2026
  year: number;
  // the board shows while a run plays and for 10 s after it stops
  board: boolean;
  svc: DisplaySvc | null;
  epoch: number;
}

const messageOf = (e: unknown) => (e instanceof ServiceError ? e.message : UNREACHABLE_TEXT);
const codeOf = (e: unknown) => (e instanceof ServiceError ? e.code : Number.NaN);

export function readLayout(v: unknown, before: Layout): Layout {
  if (!isObj(v)) return before;
  const setup = isObj(v.setup) ? (v.setup as Layout["setup"]) : v.setup === null ? null : before.setup;
  const per = typeof v.per === "number" && Number.isInteger(v.per) && v.per >= 0 && v.per <= 4 ? v.per : before.per;
  return {
    name: typeof v.name === "string" && v.name !== "" ? v.name : before.name,
    shows: v.shows === "own" ? "own" : v.shows === "mirror" ? "mirror" : before.shows,
    setup,
    per,
  };
}

// A run plays while the playhead has one and it has not stopped.
export const playing = (p: Obj | null) => !!p && typeof p.run === "number" && p.running !== false && p.state !== "stopped";

export class DisplayLink {
  private s: LinkState;
  private readonly listeners = new Set<() => void>();
  private identity: Identity | null;
  private failed = 0;
  private timers: (() => void)[] = [];
  private retry: (() => void) | null = null;
  private resize: (() => void) | null = null;
  private identifyOff: (() => void) | null = null;
  private heardPing = 0;
  private moved = false;
  private attempt = 0;

  constructor(private readonly env: LinkEnv) {
    let id: Identity | null = null;
    try {
      id = readIdentity(env.getItem(IDENTITY_KEY));
    } catch {
      id = null;
    }
    this.identity = id;
    this.s = {
      page: "join",
      code: "",
      busy: false,
      error: null,
      removed: false,
      up: false,
      downSince: null,
      layout: { name: id?.name ?? defaultName(env.ua, env.touchPoints), shows: "own", setup: null, per: 0 },
      desktop: false,
      seenPlaying: false,
      playhead: null,
      follow: null,
      identify: null,
      season: null,
      year: SEASON_FLOOR,
      board: false,
      svc: null,
      epoch: 0,
    };
  }

  get = (): LinkState => this.s;
  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };
  private set(p: Partial<LinkState>): void {
    this.s = { ...this.s, ...p };
    for (const cb of [...this.listeners]) cb();
  }

  get storedName(): string {
    return this.identity?.name ?? defaultName(this.env.ua, this.env.touchPoints);
  }

  start(): void {
    const a = this.env.address();
    const st = startOf(a.hash, a.search, this.identity);
    if (st.page === "join") {
      if (st.fromHash) this.env.setAddress(a.pathname + a.search);
      this.set({ page: "join", code: st.code });
      this.moveToLocal();
      return;
    }
    if (!this.identity && st.link) this.pendingLink = st.link;
    this.set({ page: "connecting" });
    this.connect();
  }

  private pendingLink: string | null = null;

  dispose(): void {
    this.keep_?.();
    this.clearTimers();
    this.retry?.();
    this.resize?.();
    this.identifyOff?.();
    this.s.svc?.close();
  }

  setCode(text: string): void {
    this.set({ code: cleanCode(text) });
  }

  async join(name: string): Promise<void> {
    if (this.s.busy || this.s.code.length !== 8) return;
    this.set({ busy: true, error: null });
    const trimmed = [...name.trim()].slice(0, 40).join("") || defaultName(this.env.ua, this.env.touchPoints);
    try {
      const { svc, me } = await this.env.open("display.pair", { code: this.s.code, name: trimmed });
      svc.close();
      const m = isObj(me) ? me : {};
      if (typeof m.id !== "string" || typeof m.token !== "string") throw new ServiceError(Number.NaN, "the computer's answer has no identity");
      this.keep({ id: m.id, token: m.token, name: typeof m.name === "string" ? m.name : trimmed, link: typeof m.link === "string" ? m.link : undefined });
      this.set({ busy: false, removed: false, page: "connecting" });
      this.failed = 0;
      this.connect();
    } catch (e) {
      this.set({ busy: false, error: messageOf(e) });
    }
  }

  private keep(id: Identity | null): void {
    this.identity = id;
    try {
      if (id) this.env.setItem(IDENTITY_KEY, JSON.stringify(id));
      else this.env.removeItem(IDENTITY_KEY);
    } catch {
      // without storage the identity lives as long as the page
    }
  }

  // One attempt to open the connection; its failure schedules the next.
  private async connect(): Promise<void> {
    this.retry?.();
    this.retry = null;
    const mine = ++this.attempt;
    const id = this.identity;
    const link = id?.link ?? this.pendingLink;
    let opened: { svc: DisplaySvc; me: unknown };
    try {
      if (id) {
        try {
          opened = await this.env.open("display.auth", { id: id.id, token: id.token });
        } catch (e) {
          if (codeOf(e) !== REMOVED || !link) throw e;
          opened = await this.env.open("display.link", { link });
          this.takeMe(opened.me, link);
        }
      } else if (link) {
        opened = await this.env.open("display.link", { link });
        this.takeMe(opened.me, link);
      } else {
        this.set({ page: "join" });
        return;
      }
    } catch (e) {
      if (mine !== this.attempt) return;
      if (codeOf(e) === REMOVED) return this.removedHere();
      return this.failedOpening();
    }
    if (mine !== this.attempt) return opened.svc.close();
    await this.opened(opened.svc, mine);
  }

  // An opening that did not reach a working connection: tried again after a back-off that grows
  // with each failure in a row.
  private failedOpening(): void {
    this.failed += 1;
    this.down();
    this.retry?.();
    this.retry = this.env.later(() => void this.connect(), retryDelay(this.failed));
  }

  private takeMe(me: unknown, link: string): void {
    const m = isObj(me) ? me : {};
    if (typeof m.id !== "string" || typeof m.token !== "string") return;
    this.pendingLink = null;
    this.keep({ id: m.id, token: m.token, name: typeof m.name === "string" ? m.name : this.identity?.name, link: typeof m.link === "string" ? m.link : link });
  }

  private down(): void {
    if (this.s.up || this.s.downSince === null) this.set({ up: false, downSince: this.s.downSince ?? this.env.now() });
  }

  private async opened(svc: DisplaySvc, mine: number): Promise<void> {
    const openedAt = this.env.now();
    this.heardPing = openedAt;
    svc.onClose(() => this.dropped(svc));
    svc.on("display.layout", (p) => this.set({ layout: readLayout(p, this.s.layout) }));
    svc.on("display.playhead", (p) => this.takePlayhead(p));
    svc.on("display.view", (p) => isObj(p) && this.set({ follow: typeof p.follow === "string" && p.follow !== "" ? p.follow : null }));
    svc.on("display.identify", (p) => this.showIdentify(isObj(p) && typeof p.name === "string" && p.name !== "" ? p.name : this.s.layout.name));
    let hello: Obj;
    try {
      const t0 = this.env.now();
      const h = await svc.call("display.hello");
      svc.clockSample(t0, this.env.now(), isObj(h) ? h.t : null);
      hello = isObj(h) ? h : {};
    } catch (e) {
      svc.close();
      if (codeOf(e) === REMOVED) return this.removedHere();
      // lost before it was up (its close is not this connection's drop): tried again as a
      // failed opening is, unless another attempt has begun meanwhile
      if (mine !== this.attempt) return;
      return this.failedOpening();
    }
    if (this.identity && !this.identity.link) {
      try {
        const r = await svc.call("display.ticket");
        if (isObj(r) && typeof r.ticket === "string") this.keep({ ...this.identity, link: r.ticket });
      } catch {
        // asked again on the next connection
      }
    }
    const link = this.identity?.link;
    if (link) {
      this.env.setManifest(MANIFEST + "?link=" + encodeURIComponent(link));
      const a = this.env.address();
      this.env.setAddress(a.pathname + "?link=" + encodeURIComponent(link) + a.hash);
    }
    const layout = readLayout(hello, this.s.layout);
    this.set({ svc, layout, desktop: hello.desktop === true, up: true, downSince: null, page: "in", removed: false, epoch: this.s.epoch + 1 });
    if ("view" in hello && isObj(hello.view) && typeof hello.view.follow === "string") this.set({ follow: hello.view.follow || null });
    this.takePlayhead(hello.playhead);
    if (this.identity && layout.name !== this.identity.name) this.keep({ ...this.identity, name: layout.name });
    this.failed = 0;
    // the engine answers the current season when asked without a year
    svc.call("season", {}).then(
      (r) => this.s.svc === svc && this.set({ season: r, year: seasonYear(isObj(r) && typeof r.year === "number" && Number.isFinite(r.year) ? r.year : null) }),
      () => undefined,
    );
    this.sendScreen(svc);
    this.schedulePings(svc, openedAt);
    this.moveToLocal();
  }

  private keep_: (() => void) | null = null;

  private takePlayhead(p: unknown): void {
    if (!isObj(p)) return;
    const on = playing(p);
    const was = playing(this.s.playhead);
    if (on) {
      this.keep_?.();
      this.keep_ = null;
    } else if (was) {
      this.keep_?.();
      this.keep_ = this.env.later(() => ((this.keep_ = null), this.set({ board: false })), KEEP_BOARD_MS);
    }
    this.set({ playhead: p, seenPlaying: this.s.seenPlaying || on, board: on || (this.s.board && this.keep_ !== null) });
  }

  private showIdentify(name: string): void {
    this.identifyOff?.();
    this.set({ identify: name });
    this.identifyOff = this.env.later(() => this.set({ identify: null }), IDENTIFY_MS);
  }

  private sendScreen(svc: DisplaySvc, per?: number): void {
    const { w, h } = this.env.size();
    svc.call("display.screen", per === undefined ? { w, h } : { w, h, per }).catch(() => undefined);
  }

  private clearTimers(): void {
    for (const off of this.timers.splice(0)) off();
  }

  private schedulePings(svc: DisplaySvc, openedAt: number): void {
    this.clearTimers();
    const ping = async () => {
      const t0 = this.env.now();
      try {
        const r = await svc.call("display.ping");
        const t1 = this.env.now();
        this.heardPing = t1;
        svc.clockSample(t0, t1, isObj(r) ? r.t : null);
      } catch {
        // a closed socket reports itself
      }
    };
    for (const at of PINGS_AT_MS) this.timers.push(this.env.later(() => void ping(), at));
    const steady = () => {
      void ping();
      this.timers.push(this.env.later(steady, PING_MS));
    };
    this.timers.push(this.env.later(steady, PINGS_AT_MS[PINGS_AT_MS.length - 1] + PING_MS));
    const watch = () => {
      if (this.env.now() - Math.max(this.heardPing, svc.heardAt) > SILENCE_MS) {
        svc.close();
        this.dropped(svc);
        return;
      }
      this.timers.push(this.env.later(watch, 1000));
    };
    this.timers.push(this.env.later(watch, 1000));
    void openedAt;
  }

  private dropped(svc: DisplaySvc): void {
    if (this.s.svc !== svc) return;
    this.clearTimers();
    this.set({ svc: null });
    this.down();
    this.retry?.();
    this.retry = this.env.later(() => void this.connect(), DROP_RETRY_MS);
  }

  private removedHere(): void {
    this.clearTimers();
    this.retry?.();
    this.retry = null;
    this.s.svc?.close();
    this.keep(null);
    this.pendingLink = null;
    this.env.setManifest(MANIFEST);
    this.env.setAddress(this.env.address().pathname);
    this.keep_?.();
    this.keep_ = null;
    this.set({ page: "join", removed: true, error: null, svc: null, up: false, downSince: null, playhead: null, board: false, code: "" });
    this.moveToLocal();
  }

  // Shown again, online again or back from the cache: nothing when heard from lately.
  wake(): void {
    if (this.s.page === "join") return;
    const svc = this.s.svc;
    if (svc && this.env.now() - Math.max(svc.heardAt, this.heardPing) <= FRESH_MS) return;
    this.failed = 0;
    this.reconnectNow();
  }

  reconnectNow(): void {
    const svc = this.s.svc;
    this.clearTimers();
    if (svc) {
      this.set({ svc: null });
      svc.close();
      this.down();
    }
    void this.connect();
  }

  resized(): void {
    this.resize?.();
    this.resize = this.env.later(() => this.s.svc && this.sendScreen(this.s.svc), RESIZE_MS);
  }

  setPer(per: number): void {
    if (this.s.svc) this.sendScreen(this.s.svc, per);
    this.set({ layout: { ...this.s.layout, per } });
  }

  setShows(shows: "mirror" | "own"): void {
    this.s.svc?.call("display.shows", { shows }).catch(() => undefined);
    this.set({ layout: { ...this.s.layout, shows } });
  }

  // An edit not sent yet: shown at once.
  setLocal(p: Partial<Layout>): void {
    this.set({ layout: { ...this.s.layout, ...p } });
  }

  // The device's own pages (null: the default ones).
  setBoard(setup: Layout["setup"]): void {
    this.s.svc?.call("display.board", { setup }).catch(() => undefined);
    this.set({ layout: { ...this.s.layout, shows: "own", setup } });
  }

  followCar(car: string | null): void {
    this.s.svc?.call("display.follow", { car: car ?? "" }).catch(() => undefined);
    this.set({ follow: car });
  }

  async unpair(): Promise<void> {
    const svc = this.s.svc;
    if (svc) await svc.call("display.unpair").catch(() => undefined);
    this.removedHere();
    this.set({ removed: false });
  }

  // Once a page load: a page opened by a numeric address moves to the computer's local name.
  private moveToLocal(): void {
    if (this.moved) return;
    const a = this.env.address();
    if (!numericHost(a.hostname) || this.env.installed()) return;
    this.moved = true;
    void (async () => {
      let local: string | null = null;
      try {
        const w = await this.env.fetchJson("/display/where.json", null);
        local = isObj(w) && typeof w.local === "string" && /^[A-Za-z0-9.-]+$/.test(w.local) ? w.local : null;
      } catch {
        return;
      }
      if (!local) return;
      const port = a.port || "80";
      try {
        await this.env.fetchJson("http://" + local + ":" + port + "/display/where.json", WHERE_LIMIT_MS);
      } catch {
        return;
      }
      const base = "http://" + local + ":" + port + "/display";
      if (this.s.page === "join") this.env.replacePage(base + (this.s.code ? "#pair=" + this.s.code : ""));
      else if (this.identity?.link) this.env.replacePage(base + "?link=" + encodeURIComponent(this.identity.link));
    })();
  }
}

// The screen wake lock, held while `on`: taken again when the page is shown (the browser lets go
// of it when hidden) and released when playing ends.
export interface WakeLockLike {
  request(type: "screen"): Promise<{ release(): Promise<void> }>;
}

export class WakeHolder {
  private lock: { release(): Promise<void> } | null = null;
  private on = false;
  constructor(private readonly wake: WakeLockLike | null | undefined) {}

  set(on: boolean): void {
    if (on === this.on) return;
    this.on = on;
    if (on) this.take();
    else this.drop();
  }

  // the page is visible again
  shown(): void {
    if (this.on) this.take();
  }

  private take(): void {
    if (!this.wake) return;
    this.wake.request("screen").then(
      (l) => {
        if (!this.on) return void l.release().catch(() => undefined);
        // one lock at a time: a lock the browser still holds goes when its successor comes
        const before = this.lock;
        this.lock = l;
        void before?.release().catch(() => undefined);
      },
      () => undefined,
    );
  }

  private drop(): void {
    const l = this.lock;
    this.lock = null;
    void l?.release().catch(() => undefined);
  }
}
