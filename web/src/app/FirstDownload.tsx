// The first download: the latest meeting of the season's calendar, one button per session, and
// the picked session's download until the engine lists it with its metrics.
import { useCallback, useEffect, useRef, useState } from "react";
import { samePath } from "./routes";
import type { Client } from "./root";
import { pickedView, readDownload, type DownloadState } from "./downloads";
import { firstOffer, listed, pathNames, readCalendar, readSessions, type CalendarSession } from "./values";
import { reasonSentence } from "../widgets/messages";

const textOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function startText(start: string | null): string {
  if (start === null) return "";
  const d = new Date(start);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
}

type Cal = { kind: "reading" } | { kind: "failed"; error: string } | { kind: "read"; sessions: CalendarSession[] };

export function FirstDownload({ client, year, onDone }: { client: Client; year: number; onDone: (path: string | null) => void }) {
  const [cal, setCal] = useState<Cal>({ kind: "reading" });
  const [picked, setPicked] = useState<string | null>(null);
  const [download, setDownload] = useState<DownloadState | null>(null);
  const [pullError, setPullError] = useState<string | null>(null);
  const finished = useRef(false);
  const pickedRef = useRef<string | null>(null);

  const finish = useCallback(
    (path: string | null) => {
      if (finished.current) return;
      finished.current = true;
      onDone(path);
    },
    [onDone],
  );

  const readCal = useCallback(async () => {
    setCal({ kind: "reading" });
    try {
      const sessions = readCalendar(await client.call("cache.calendar", { year }));
      setCal(sessions ? { kind: "read", sessions } : { kind: "failed", error: "the calendar's answer has no sessions" });
    } catch (e) {
      setCal({ kind: "failed", error: textOf(e) });
    }
  }, [client, year]);

  useEffect(() => void readCal(), [readCal]);

  // Each state of the queue: once the picked session is no longer the one downloading, ask
  // whether it is listed with its metrics.
  const take = useCallback(
    async (d: DownloadState) => {
      const p = pickedRef.current;
      if (p === null || finished.current) return;
      setDownload(d);
      if (d.active && samePath(d.active.path, p)) return;
      const list = readSessions(await client.call("sessions", { year }).catch(() => undefined), year);
      if (list && listed(list, p)) finish(p);
    },
    [client, year, finish],
  );

  useEffect(
    () =>
      client.on("download", (params) => {
        const d = readDownload(params);
        if (d) void take(d);
      }),
    [client, take],
  );

  const pull = async (path: string) => {
    pickedRef.current = path;
    setPicked(path);
    setPullError(null);
    try {
      await client.call("subscribe", { events: ["download"] }).catch(() => null);
      const d = readDownload(await client.call("cache.pull", { path }));
      if (d) await take(d);
    } catch (e) {
      setPullError(textOf(e));
    }
  };

  const notNow = (
    <button className="app-link" onClick={() => finish(null)}>
      Not now
    </button>
  );

  if (picked !== null) {
    const names = pathNames(picked);
    const v = pickedView(download, picked);
    const error = pullError ?? v.error;
    return (
      <main className="app-first" data-first="downloading">
        <h1>{names.meeting}</h1>
        <p className="app-first-sub">{names.session}</p>
        <div className={"app-first-bar" + (v.pulse ? " app-pulse" : "")} role="progressbar" aria-valuemin={0} aria-valuemax={1} aria-valuenow={v.progress}>
          <span style={{ width: v.progress * 100 + "%" }} />
        </div>
        <p className="app-first-line">
          <span className="first-state">{pullError !== null ? "Couldn't download it" : v.line}</span>
          {v.detail !== null && pullError === null && <span className="first-detail ui-num"> {v.detail}</span>}
        </p>
        {v.waiting && pullError === null && (
          <>
            <p>It downloads once F1 has written it</p>
            <div className="app-first-actions">{notNow}</div>
          </>
        )}
        {error !== null && error !== "" && (
          <>
            <p className="app-first-error" role="alert">
              {reasonSentence(error, "The download didn't finish.")}
            </p>
            <div className="app-first-actions">
              <button className="app-primary" onClick={() => void pull(picked)}>
                Try again
              </button>
              {notNow}
            </div>
          </>
        )}
      </main>
    );
  }

  if (cal.kind === "reading")
    return (
      <main className="app-first" data-first="reading">
        <span className="app-spinner" aria-hidden="true" />
        <p>Reading the {year} calendar</p>
      </main>
    );
  if (cal.kind === "failed")
    return (
      <main className="app-first" data-first="failed">
        <p className="app-first-error" role="alert">
          {"Couldn't read the " + year + " calendar"}
        </p>
        <p className="app-first-line">{reasonSentence(cal.error, "Check the connection and try again.")}</p>
        <div className="app-first-actions">
          <button className="app-primary" onClick={() => void readCal()}>
            Try again
          </button>
          {notNow}
        </div>
      </main>
    );
  const offer = firstOffer(cal.sessions);
  const last = cal.sessions[cal.sessions.length - 1];
  return (
    <main className="app-first" data-first="pick">
      <h1>{last ? (last.meeting ?? pathNames(last.path).meeting) : String(year)}</h1>
      <p className="app-first-sub">{last ? "Download a session to analyse" : "Nothing run yet"}</p>
      <div className="app-first-sessions">
        {offer.map((s) => (
          <button key={s.path} data-path={s.path} onClick={() => void pull(s.path)}>
            <span className="first-name">{s.session ?? pathNames(s.path).session}</span>
            <span className="app-first-date">{startText(s.start)}</span>
          </button>
        ))}
      </div>
      <div className="app-first-actions">{notNow}</div>
    </main>
  );
}
