// The desktop application's root state: the engine connection, the account, the session list,
// the newest recording, the download queue and the calendars, and which of the four states the
// application is in. Kept outside React so every engine answer and event goes through one place
// that never throws out of a handler; the screens read it through `subscribe` and `get`.
import type { ServiceClient } from "../service/client";
import { readAuthEvent, readStatus, expiryAfter, type AccountStatus } from "./account";
import { readDownload, settledCount, type DownloadState } from "./downloads";
import type { Router } from "./routes";
import {
  REFRESH_MS,
  SEASON_FLOOR,
  afterLoad,
  readCalendar,
  readRecording,
  readSessions,
  sameRecording,
  sameSessions,
  seasonYear,
  reconnectDelay,
  type CalendarSession,
  type Recording,
  type SessionEntry,
} from "./values";

export type Phase = "connecting" | "failed" | "onboard" | "first" | "in";

export type Client = Pick<ServiceClient, "call" | "on" | "onClose" | "close">;

export interface RootState {
  phase: Phase;
  error: string | null;
  year: number;
  status: AccountStatus | null;
  sessions: SessionEntry[];
  recording: Recording | null;
  download: DownloadState | null;
  calendar: CalendarSession[];
  season: unknown[] | null;
  settings: boolean;
  displays: boolean;
  updates: boolean;
  expired: boolean;
  reconnect: boolean;
  // the shell is starting the engine again after it stopped
  restarting: boolean;
}

export interface RootDeps {
  connect: () => Promise<Client>;
  inShell: boolean;
  router: Router;
  reload: () => void;
  // the shell's ready record of the engine, or its failure ("the service stopped")
  ready?: () => Promise<unknown>;
}

const EVENTS = ["auth", "download", "season", "anywhere"];
const SHELL_ASKS = 40;
const SHELL_ASK_MS = 250;

function textOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export class AppRoot {
  private s: RootState = {
    phase: "connecting",
    error: null,
    year: SEASON_FLOOR,
    status: null,
    sessions: [],
    recording: null,
    download: null,
    calendar: [],
    season: null,
    settings: false,
    displays: false,
    updates: false,
    expired: false,
    reconnect: false,
    restarting: false,
  };
  client: Client | null = null;
  private readonly deps: RootDeps;
  private readonly listeners = new Set<() => void>();
  private refresh: ReturnType<typeof setInterval> | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;
  private yearKnown = false;
  // the ready record the page's connection was made with (in the shell)
  private record: string | null = null;

  constructor(deps: RootDeps) {
    this.deps = deps;
  }

  get = (): RootState => this.s;

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  private set(patch: Partial<RootState>): void {
    if (this.disposed) return;
    this.s = { ...this.s, ...patch };
    for (const cb of [...this.listeners]) cb();
  }

  dispose(): void {
    this.disposed = true;
    if (this.refresh) clearInterval(this.refresh);
    if (this.retry) clearTimeout(this.retry);
    this.client?.close();
  }

  async start(): Promise<void> {
    let client: Client;
    try {
      client = await this.deps.connect();
    } catch (e) {
      this.set({ phase: "failed", error: textOf(e) });
      return;
    }
    if (this.disposed) return client.close();
    this.client = client;
    if (this.deps.inShell && this.deps.ready) this.record = JSON.stringify(await this.deps.ready().catch(() => null));
    client.onClose(() => this.lost());
    client.on("auth", (p) => this.onAuth(p));
    client.on("download", (p) => this.onDownload(p));
    client.on("season", (p) => this.onSeason(p));
    await client.call("subscribe", { events: EVENTS }).catch(() => null);
    let status: AccountStatus | undefined;
    try {
      status = readStatus(await client.call("auth.status"));
    } catch (e) {
      this.set({ phase: "failed", error: textOf(e) });
      return;
    }
    if (!status) {
      this.set({ phase: "failed", error: "the service's account status has no signed_in" });
      return;
    }
    this.set({ status });
    if (status.signed_in) await this.load(null, false);
    else this.set({ phase: "onboard" });
  }

  // Reads the session list and the newest recording, then picks the first download or the screens.
  async load(path: string | null, forced: boolean): Promise<void> {
    const c = this.client;
    if (!c) return;
    if (!this.yearKnown) await this.readYear(c);
    await this.readSessions(c);
    const rec = readRecording(await c.call("recordings").catch(() => undefined));
    if (rec !== undefined) this.set({ recording: rec });
    // the first download offers the season's last meeting: earlier seasons held don't stand in for it
    const season = this.s.sessions.filter((s) => s.year === this.s.year);
    if (afterLoad(season, this.s.recording, forced, this.deps.router.route) === "first") {
      this.set({ phase: "first" });
      return;
    }
    if (path !== null) this.deps.router.navigate({ kind: "recap", path });
    this.enterIn();
    const d = readDownload(await c.call("cache.status").catch(() => undefined));
    if (d) this.setDownload(d);
  }

  private async readYear(c: Client): Promise<void> {
    try {
      const doc = await c.call("season");
      this.yearKnown = true;
      const year = seasonYear(doc);
      this.set({ year });
    } catch {
      // no season document yet: the first season the application follows
    }
  }

  private async readSessions(c: Client): Promise<void> {
    // every year's: a session of an earlier season is reached as one of this one
    const list = readSessions(await c.call("sessions").catch(() => undefined));
    if (list !== undefined && !sameSessions(list, this.s.sessions)) this.set({ sessions: list });
  }

  private enterIn(): void {
    const c = this.client;
    if (!c) return;
    this.set({ phase: "in" });
    void this.readCalendarAndList();
    void c.call("season", { year: this.s.year }).then(
      (doc) => this.takeSeason(doc),
      () => null,
    );
    if (this.refresh) clearInterval(this.refresh);
    this.refresh = setInterval(() => void this.tick(), REFRESH_MS);
  }

  private async readCalendarAndList(): Promise<void> {
    const c = this.client;
    if (!c) return;
    const [cal] = await Promise.all([c.call("cache.calendar", { year: this.s.year }).catch(() => undefined), this.readSessions(c)]);
    const sessions = readCalendar(cal);
    if (sessions) this.set({ calendar: sessions });
  }

  private async tick(): Promise<void> {
    const c = this.client;
    if (!c || this.s.phase !== "in") return;
    const rec = readRecording(await c.call("recordings").catch(() => undefined));
    if (rec !== undefined && !sameRecording(rec, this.s.recording)) this.set({ recording: rec });
    await this.readSessions(c);
  }

  private takeSeason(doc: unknown): void {
    if (!isObject(doc) || doc.year !== this.s.year || !Array.isArray(doc.calendar)) return;
    this.set({ season: doc.calendar });
  }

  private onSeason(p: unknown): void {
    if (this.s.phase === "in") this.takeSeason(p);
  }

  private onAuth(p: unknown): void {
    const e = readAuthEvent(p);
    if (!e) return;
    const patch: Partial<RootState> = { status: e.status };
    if (this.s.phase === "in") patch.expired = expiryAfter(this.s.expired, e);
    this.set(patch);
  }

  private onDownload(p: unknown): void {
    const d = readDownload(p);
    if (d) this.setDownload(d);
  }

  private setDownload(d: DownloadState): void {
    const before = settledCount(this.s.download);
    this.set({ download: d });
    if (this.s.phase === "in" && settledCount(d) !== before) void this.readCalendarAndList();
  }

  // A download asked for anywhere in the application.
  async pull(path: string): Promise<void> {
    const d = readDownload(await this.client?.call("cache.pull", { path }));
    if (d) this.setDownload(d);
  }

  signedIn(status: AccountStatus): void {
    this.set({ status });
    void this.load(null, false);
  }

  firstDone(path: string | null): void {
    void this.load(path, true);
  }

  signedOut(): void {
    const st = this.s.status;
    this.set({ phase: "onboard", settings: false, status: st ? { ...st, signed_in: false } : null });
  }

  reconnected(status: AccountStatus): void {
    this.set({ status, expired: false, reconnect: false });
  }

  flag(name: "settings" | "displays" | "updates" | "reconnect" | "restarting", value: boolean): void {
    this.set({ [name]: value });
  }

  private lost(): void {
    if (this.disposed || this.retry) return;
    if (this.deps.inShell) this.askShell(0);
    else this.attempt(0);
  }

  // In the shell a lost engine is the shell's to start again (it reloads the page then); one it
  // gave up on answers service_ready with why, which the page shows. Right after the exit the
  // shell may still hold the old record for up to half a second: asked again meanwhile.
  private askShell(n: number): void {
    const ready = this.deps.ready;
    if (!ready || this.disposed) return;
    ready().then(
      (rec) => {
        if (this.disposed) return;
        if (JSON.stringify(rec) !== this.record) return this.deps.reload();
        if (n < SHELL_ASKS) this.retry = setTimeout(() => ((this.retry = null), this.askShell(n + 1)), SHELL_ASK_MS);
      },
      (e) => this.set({ phase: "failed", error: textOf(e), restarting: false }),
    );
  }

  private attempt(n: number): void {
    this.retry = setTimeout(async () => {
      this.retry = null;
      if (this.disposed) return;
      try {
        const c = await this.deps.connect();
        c.close();
        this.deps.reload();
      } catch {
        this.attempt(n + 1);
      }
    }, reconnectDelay(n));
  }
}
