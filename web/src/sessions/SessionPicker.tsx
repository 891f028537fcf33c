// The telemetry screen's session picker and the download card of a session not downloaded.
// The menu groups the downloaded sessions and the archive's started ones by meeting, newest
// meeting first; a session that has just come in carries "Downloaded" for 2.4 s.
import { useEffect, useMemo, useRef, useState } from "react";
import type { DownloadState } from "../app/downloads";
import { samePath, type Route } from "../app/routes";
import { listed, pathNames, type CalendarSession, type SessionEntry } from "../app/values";
import { CountryFlag } from "./countryFlag";
import { downloadCard, DownloadedMarks, DOWNLOADED_MARK_MS, menuItem } from "./picker";
import { downloadGet, downloadProgress, type Get } from "./weekends";

export interface MenuEntry { path: string; meeting: string; session: string; time: number; downloaded: boolean; get: Get }
export interface MenuGroup { meeting: string; latest: number; items: MenuEntry[] }

// The archive's local start times carry no zone: read as UTC they still order the sessions.
const timeOf = (v: string | null | undefined): number => {
  if (!v) return Number.NaN;
  const t = Date.parse(/(Z|[+-]\d\d:?\d\d)$/.test(v) ? v : `${v}Z`);
  return Number.isFinite(t) ? t : Number.NaN;
};
const dateOf = (path: string): number => timeOf(path.split("/")[2]?.slice(0, 10) ?? null);

export function menuGroups(sessions: readonly SessionEntry[], archive: readonly CalendarSession[], d: DownloadState | null, now: number): MenuGroup[] {
  const entries: MenuEntry[] = [];
  for (const s of sessions) {
    const n = pathNames(s.path);
    const fromArchive = archive.find((a) => samePath(a.path, s.path));
    const t = timeOf(fromArchive?.start) || dateOf(s.path);
    entries.push({ path: s.path, meeting: s.meeting ?? n.meeting, session: s.session ?? n.session, time: Number.isFinite(t) ? t : 0, downloaded: true, get: "none" });
  }
  for (const a of archive) {
    if (listed(sessions, a.path)) continue;
    const t = timeOf(a.start);
    if (!(t <= now)) continue;
    const n = pathNames(a.path);
    entries.push({ path: a.path, meeting: a.meeting ?? n.meeting, session: a.session ?? n.session, time: t, downloaded: false, get: downloadGet(a.path, a.state, d) });
  }
  const byMeeting = new Map<string, MenuGroup>();
  for (const e of entries) {
    const key = e.path.split("/").slice(0, 2).join("/");
    let g = byMeeting.get(key);
    if (!g) byMeeting.set(key, (g = { meeting: e.meeting, latest: -Infinity, items: [] }));
    g.items.push(e);
    g.latest = Math.max(g.latest, e.time);
  }
  const groups = [...byMeeting.values()];
  for (const g of groups) g.items.sort((a, b) => a.time - b.time || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return groups.sort((a, b) => b.latest - a.latest);
}

export interface PickerProps {
  path: string | null;
  sessions: readonly SessionEntry[];
  archive: readonly CalendarSession[];
  download: DownloadState | null;
  navigate: (r: Route, replace?: boolean) => void;
  pull: (path: string) => void;
  now?: () => number;
}

export function SessionPicker(p: PickerProps) {
  const clock = p.now ?? Date.now;
  const [open, setOpen] = useState(false);
  const [, redraw] = useState(0);
  const marks = useRef(new DownloadedMarks());
  useEffect(() => {
    marks.current.update(p.sessions.map((s) => s.path), clock());
    redraw((n) => n + 1);
    const t = setTimeout(() => redraw((n) => n + 1), DOWNLOADED_MARK_MS + 50);
    return () => clearTimeout(t);
  }, [p.sessions]);
  const groups = useMemo(() => menuGroups(p.sessions, p.archive, p.download, clock()), [p.sessions, p.archive, p.download, open]);
  const names = p.path ? pathNames(p.path) : null;
  const chosen = p.path ? groups.flatMap((g) => g.items).find((e) => samePath(e.path, p.path)) : null;
  const active = p.download?.active ?? null;
  return (
    <div className="home-session-picker">
      <button type="button" title="The session to read" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {p.path ? (
          <>
            <CountryFlag meeting={chosen?.meeting ?? names?.meeting} size={16} /> {chosen?.meeting ?? names?.meeting} · {chosen?.session ?? names?.session}
          </>
        ) : (
          "Pick a session"
        )}
      </button>
      {open && (
        <div role="menu" aria-label="Session" onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
          {groups.map((g) => (
            <div role="group" key={g.meeting + g.latest} aria-label={g.meeting}>
              <b>{g.meeting}</b>
              {g.items.map((e) => {
                if (e.downloaded)
                  return (
                    <button
                      key={e.path}
                      type="button"
                      role="menuitemradio"
                      aria-checked={samePath(e.path, p.path)}
                      onClick={() => {
                        setOpen(false);
                        p.navigate({ kind: "telemetry", path: e.path });
                      }}
                    >
                      {e.session}{" "}
                      {marks.current.marked(e.path, clock()) && <span className="home-picker-mark">Downloaded</span>}
                    </button>
                  );
                const pct = e.get === "downloading" && active && samePath(active.path, e.path) ? downloadProgress(active) * 100 : null;
                const m = menuItem(e.session, e.get, pct);
                return (
                  <button key={e.path} type="button" role="menuitem" title={m.title} onClick={() => (e.get === "download" || e.get === "failed") && p.pull(e.path)}>
                    {e.session}{" "}
                    <span className="home-picker-mark">{m.label}</span>
                  </button>
                );
              })}
            </div>
          ))}
          {p.archive.length === 0 && (
            <a
              href="/sessions"
              role="menuitem"
              onClick={(ev) => {
                ev.preventDefault();
                setOpen(false);
                p.navigate({ kind: "sessions", path: null });
              }}
            >
              More to download in Sessions
            </a>
          )}
        </div>
      )}
    </div>
  );
}

// The telemetry of a session not downloaded: its state and the way to download it.
export function DownloadCard({ path, archive, download, pull, now = Date.now }: { path: string; archive: readonly CalendarSession[]; download: DownloadState | null; pull: (path: string) => void; now?: () => number }) {
  const entry = archive.find((a) => samePath(a.path, path)) ?? null;
  const names = pathNames(path);
  const get = downloadGet(path, entry?.state, download);
  const start = timeOf(entry?.start);
  const started = entry !== null && (!Number.isFinite(start) || start <= now());
  const active = download?.active && samePath(download.active.path, path) ? download.active : null;
  const progress = downloadProgress(active);
  const card = downloadCard(get, entry !== null, started, progress);
  return (
    <section className="home-download-card" aria-label="Download card">
      <h2>
        <CountryFlag meeting={entry?.meeting ?? names.meeting} size={20} /> {entry?.meeting ?? names.meeting} · {entry?.session ?? names.session}
      </h2>
      <p role="status">{card.status}</p>
      {card.bar && (
        <div className="home-download-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress * 100)}>
          <i style={{ width: `${Math.round(progress * 100)}%` }} />
        </div>
      )}
      {card.action && (
        <button type="button" className="app-primary" onClick={() => pull(path)}>
          {card.action}
        </button>
      )}
    </section>
  );
}
