// The sessions screen (routes "sessions" and "recap"): the season's weekends down the side, the
// chosen weekend's picker above its recap, and a session's actions (replay, telemetry, or its
// download with a progress ring). Another year's weekends come from the archive's calendar.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { DownloadState } from "../app/downloads";
import { samePath, type Route } from "../app/routes";
import { listed, type CalendarSession, type Recording, type SessionEntry } from "../app/values";
import { RecapPage } from "../recap/RecapPage";
import type { RecapClient } from "../recap/source";
import { WeekendPage, type WeekendSession } from "../recap/Weekend";
import { CountryFlag } from "./countryFlag";
import { NavBar } from "./NavBar";
import { downloadButton, pickerEnabled, pickerTitle } from "./picker";
import {
  buildWeekends, clampYear, downloadProgress, findWeekends, listNote, moveChoice, pastWeekends, pathYear, readSeasonCalendar,
  shortSessionName, yearBounds, yearButtons, type ArchiveEntry, type Item, type Weekend,
} from "./weekends";
import "../home/home.css";

const fmt = (o: Intl.DateTimeFormatOptions) => {
  const f = new Intl.DateTimeFormat(undefined, o);
  return (ms: number) => (Number.isFinite(ms) ? f.format(ms) : "");
};
const dayTime = fmt({ weekday: "short", hour: "2-digit", minute: "2-digit" });
const dayMonth = fmt({ day: "numeric", month: "short", timeZone: "UTC" });
const whenText = (w: Weekend) => (w.soon ? "Coming up" : w.when ? dayMonth(Date.parse(`${w.when}T12:00:00Z`)) : "");

export interface SessionsProps {
  client: RecapClient & { call(method: string, params?: object): Promise<unknown> };
  route: Route;
  navigate: (r: Route, replace?: boolean) => void;
  lastSession: string | null;
  year: number; // the season's
  sessions: readonly SessionEntry[];
  calendar: readonly CalendarSession[];
  season: unknown[] | null;
  download: DownloadState | null;
  recording: Recording | null;
  canFollow: boolean;
  pull: (path: string) => void;
  controls?: ReactNode;
  now?: () => number;
}

// A session path's weekend path: its first two pieces.
const weekendPathOf = (path: string) => path.split("/").filter(Boolean).slice(0, 2).join("/");
const isSessionPath = (path: string) => path.split("/").filter(Boolean).length >= 3;

// The weekend a path points at: one of its items, or a weekend path one of them sits under.
function weekendOf(list: readonly Weekend[], path: string | null): Weekend | null {
  if (!path) return null;
  const wp = weekendPathOf(path);
  return list.find((w) => w.items.some((it) => samePath(it.path, path) || (isSessionPath(it.path) && samePath(weekendPathOf(it.path), wp)))) ?? null;
}
const weekendPath = (w: Weekend) => {
  const it = w.items.find((x) => isSessionPath(x.path));
  return it ? weekendPathOf(it.path) : null;
};

type YearState = { kind: "loading" } | { kind: "failed" } | { kind: "in"; entries: ArchiveEntry[]; cached: Set<string> };

export function SessionsScreen(p: SessionsProps) {
  const clock = p.now ?? Date.now;
  // a minute's tick: sessions move from coming up to waiting, and the next round on, with time
  const [, tick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => tick((n) => n + 1), 60_000);
    return () => clearInterval(id);
  }, []);
  const now = clock();
  const routePath = p.route.kind === "recap" ? p.route.path : null;
  // the years the data root holds sessions of, and the address's own: each is honoured
  const heldKey = [...new Set(p.sessions.map((s) => s.year)), pathYear(routePath) ?? p.year].join(",");
  const bounds = useMemo(() => yearBounds(p.year, now, heldKey.split(",").map(Number)), [p.year, heldKey, Math.floor(now / 86_400_000)]);
  const [year, setYear] = useState(() => clampYear(pathYear(routePath) ?? pathYear(p.lastSession) ?? p.year, bounds));
  useEffect(() => {
    const y = pathYear(routePath);
    if (y !== null) setYear(clampYear(y, bounds));
  }, [routePath]);
  const other = year !== p.year;
  const [yearState, setYearState] = useState<YearState>({ kind: "loading" });
  useEffect(() => {
    if (!other) return;
    let live = true;
    setYearState({ kind: "loading" });
    p.client.call("cache.calendar", { year }).then(
      (a) => {
        if (!live) return;
        const list = Array.isArray((a as { sessions?: unknown } | null)?.sessions) ? ((a as { sessions: unknown[] }).sessions) : null;
        if (!list) return setYearState({ kind: "failed" });
        const entries: ArchiveEntry[] = [];
        const cached = new Set<string>();
        for (const e of list) {
          const o = e as Record<string, unknown> | null;
          if (!o || typeof o.path !== "string") continue;
          entries.push({ path: o.path, meeting: typeof o.meeting === "string" ? o.meeting : null, session: typeof o.session === "string" ? o.session : null, start: typeof o.start === "string" ? o.start : null });
          if (o.cached === true) cached.add(o.path);
        }
        setYearState({ kind: "in", entries, cached });
      },
      () => live && setYearState({ kind: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [other, year, p.client]);

  const seasonCal = useMemo(() => readSeasonCalendar(p.season), [p.season]);
  const weekends = useMemo<Weekend[]>(() => {
    // another year's weekends are all past: a live recording marks nothing there
    if (other) {
      if (yearState.kind === "in") return pastWeekends(yearState.entries);
      // the archive's calendar unread (offline): that year's downloaded sessions
      return yearState.kind === "failed" ? pastWeekends(p.sessions.filter((s) => s.year === year).map((s) => ({ path: s.path, meeting: s.meeting, session: s.session, start: s.date }))) : [];
    }
    return buildWeekends({
      downloaded: p.sessions.filter((s) => s.year === p.year),
      archive: p.calendar.map((c) => ({ path: c.path, meeting: c.meeting, session: c.session, start: c.start, state: c.state ?? null })),
      download: p.download,
      calendar: seasonCal,
      recording: p.recording,
      canFollow: p.canFollow,
      now,
    });
    // the clock moves items from coming up to waiting; the list is rebuilt with each input
  }, [other, year, yearState, p.sessions, p.calendar, p.download, seasonCal, p.recording, p.canFollow, Math.floor(now / 60_000)]);

  const [search, setSearch] = useState("");
  const circuitOf = (w: Weekend) => {
    const day = Date.parse(`${w.key}T00:00:00Z`);
    const rounds = Array.isArray(p.season) ? (p.season as Record<string, unknown>[]) : [];
    const r = rounds.find((x) => typeof x?.date === "string" && Math.abs(Date.parse(`${x.date.slice(0, 10)}T00:00:00Z`) - day) <= 3 * 86_400_000);
    return typeof r?.circuit === "string" ? r.circuit : null;
  };
  const shown = findWeekends(weekends, search, circuitOf);
  const downloaded = (path: string) => listed(p.sessions, path) || (yearState.kind === "in" && other && yearState.cached.has(path));

  // The choice: the route's path; else the last session of this year when listed; else the newest weekend that ran.
  const [picked, setPicked] = useState<string | null>(null);
  const fromRoute = weekendOf(weekends, routePath);
  const fromLast = pathYear(p.lastSession) === year ? weekendOf(weekends, p.lastSession) : null;
  const chosen = fromRoute ?? weekends.find((w) => w.key === picked) ?? fromLast ?? weekends.find((w) => w.ran) ?? null;
  const chosenPath = fromRoute ? routePath : chosen === fromLast && fromLast ? (isSessionPath(p.lastSession!) ? p.lastSession : weekendPath(fromLast)) : chosen ? weekendPath(chosen) : null;

  const choose = (w: Weekend) => {
    const wp = weekendPath(w);
    setPicked(w.key);
    if (wp) p.navigate({ kind: "recap", path: wp }, true);
    else if (routePath) p.navigate({ kind: "sessions", path: null }, true);
  };
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-current="true"]')?.scrollIntoView?.({ block: "nearest" });
  }, [chosen?.key]);

  const buttons = yearButtons(year, bounds);
  const note = listNote(other ? (yearState.kind === "in" ? "in" : yearState.kind) : "in", year, search, shown.length);
  return (
    <main className="app-screen sessions" data-screen={p.route.kind}>
      <header className="app-screen-bar home-bar">
        <NavBar route={p.route} lastSession={p.lastSession} sessions={p.sessions} go={(r) => p.navigate(r)} />
        {p.controls}
      </header>
      <div className="home-sessions-body">
        <aside className="home-side" aria-label="Weekends">
          <div className="home-side-year">
            {buttons?.prev ? (
              <button type="button" title={buttons.prev.title} aria-label={buttons.prev.aria} onClick={() => setYear(buttons.prev!.year)}>
                ‹
              </button>
            ) : buttons ? <span /> : null}
            <b>{year}</b>
            {buttons?.next ? (
              <button type="button" title={buttons.next.title} aria-label={buttons.next.aria} onClick={() => setYear(buttons.next!.year)}>
                ›
              </button>
            ) : buttons ? <span /> : null}
          </div>
          <input type="search" placeholder="Find a circuit" aria-label="Find a circuit" value={search} onChange={(e) => setSearch(e.target.value)} />
          {note && (
            <p className="home-side-note" role={other && yearState.kind === "loading" ? "status" : undefined}>
              {other && yearState.kind === "loading" && <span className="app-spinner" aria-hidden="true" />}
              {note}
            </p>
          )}
          <ol
            ref={list}
            onKeyDown={(e) => {
              const keys = shown.map((w) => w.key);
              const to = moveChoice(keys, chosen?.key ?? null, e.key);
              if (!["ArrowUp", "ArrowDown", "Home", "End"].includes(e.key) || to === null) return;
              e.preventDefault();
              const w = shown.find((x) => x.key === to)!;
              choose(w);
              list.current?.querySelector<HTMLElement>(`[data-key="${to}"]`)?.focus();
            }}
          >
            {shown.map((w) => {
              const liveNow = w.items.some((it) => it.get === "live");
              return (
                <li key={w.key}>
                  <button type="button" data-key={w.key} aria-current={w === chosen ? "true" : undefined} className={w.ran ? undefined : "home-dim"} onClick={() => choose(w)}>
                    <CountryFlag meeting={w.meeting} size={18} />
                    <span>{w.title}</span>
                    {liveNow ? (
                      <small className="home-live">
                        <i className="home-live-dot" aria-hidden="true" />
                        Live now
                      </small>
                    ) : (
                      <small>{whenText(w)}</small>
                    )}
                  </button>
                </li>
              );
            })}
          </ol>
        </aside>
        <section className="home-pane">
          {chosen && <WeekendPane {...p} weekend={chosen} path={chosenPath} downloaded={downloaded} />}
        </section>
      </div>
    </main>
  );
}

function noteOf(it: Item): string | null {
  if (it.get === "live") return "Live now";
  if (it.get === "soon") return it.start !== null ? `Starts ${dayTime(it.start)}` : "Starts soon";
  if (it.get === "wait") return "Not in F1's archive yet";
  return null;
}

// A ring of the share done, for the download button.
export function ProgressRing({ share }: { share: number }) {
  const r = 6;
  const c = 2 * Math.PI * r;
  const v = Math.max(0, Math.min(1, share));
  return (
    <svg className="home-download-ring" viewBox="0 0 16 16" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(v * 100)}>
      <circle cx="8" cy="8" r={r} fill="none" stroke="var(--hair-strong)" strokeWidth="2" />
      <circle cx="8" cy="8" r={r} fill="none" stroke="currentColor" strokeWidth="2" strokeDasharray={`${(v * c).toFixed(2)} ${c.toFixed(2)}`} transform="rotate(-90 8 8)" />
    </svg>
  );
}

function WeekendPane(p: SessionsProps & { weekend: Weekend; path: string | null; downloaded: (path: string) => boolean }) {
  const w = p.weekend;
  const wp = weekendPath(w);
  const current = p.path && isSessionPath(p.path) ? w.items.find((it) => samePath(it.path, p.path)) ?? null : null;
  const open = (it: Item) => (it.get === "live" ? p.navigate({ kind: "live", path: null }) : p.navigate({ kind: "recap", path: it.path }));
  const sessions: WeekendSession[] = w.items.filter((it) => isSessionPath(it.path) || noteOf(it)).map((it) => ({ path: it.path, name: it.session, note: noteOf(it) }));
  return (
    <>
      <nav className="home-weekend-picker" aria-label={`${w.title}: the weekend and its sessions`}>
        <button type="button" aria-pressed={!current} disabled={!wp} onClick={() => wp && p.navigate({ kind: "recap", path: wp })}>
          Weekend
        </button>
        {w.items.map((it) => (
          <button key={it.path} type="button" aria-pressed={current === it} disabled={!pickerEnabled(it)} title={pickerTitle(it, dayTime)} onClick={() => open(it)}>
            {shortSessionName(it.session)}
          </button>
        ))}
      </nav>
      {current ? (
        <>
          <SessionActions {...p} item={current} />
          <RecapPage client={p.client} path={current.path} />
        </>
      ) : wp ? (
        <WeekendPage client={p.client} path={wp} sessions={sessions} meeting={w.meeting} onOpen={(path) => p.navigate({ kind: "recap", path })} />
      ) : (
        <p className="screen-note">{w.meeting}: nothing has run yet.</p>
      )}
    </>
  );
}

function SessionActions(p: SessionsProps & { item: Item; downloaded: (path: string) => boolean }) {
  const it = p.item;
  if (p.downloaded(it.path)) {
    return (
      <div className="home-actions">
        <button type="button" className="app-primary" onClick={() => p.navigate({ kind: "replay", path: it.path })}>
          Replay
        </button>
        <button type="button" title="Its laps, driver against driver: speed, throttle, brake, gear" onClick={() => p.navigate({ kind: "telemetry", path: it.path })}>
          Telemetry
        </button>
      </div>
    );
  }
  if (it.get === "soon" || it.get === "live" || it.get === "wait") return null;
  const b = downloadButton(it.get);
  const active = p.download?.active && samePath(p.download.active.path, it.path) ? p.download.active : null;
  return (
    <div className="home-actions">
      <button
        type="button"
        title="Downloads the session's full timing and car data, to replay it on the board"
        aria-busy={b.busy || undefined}
        disabled={b.busy}
        onClick={() => p.pull(it.path)}
      >
        {it.get === "downloading" && <ProgressRing share={downloadProgress(active)} />}
        {b.label}
      </button>
      <span className="home-actions-note">{b.note}</span>
    </div>
  );
}
