// The board screen's outside links: MultiViewer's state polled every second, and the desktop's
// board, follow and clock marks shared with the display devices.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../app/root";
import type { BoardReport } from "../board/Board";
import type { LiveSessionStore } from "../live/store";
import { readViewer, type Viewer } from "./delay";

export const VIEWER_POLL_MS = 1000;
export const CLOCK_MARK_MS = 500;
const NOT_RUNNING: Viewer = { running: false, clock: null, players: [] };

// A failed call (an engine without it answers -32000) counts as not running.
export function useViewer(client: Client): Viewer {
  const [v, setV] = useState<Viewer>(NOT_RUNNING);
  useEffect(() => {
    let gone = false;
    const poll = () =>
      client.call("multiviewer", {}).then(
        (r) => !gone && setV(readViewer(r)),
        () => !gone && setV((old) => (old.running ? NOT_RUNNING : old)),
      );
    void poll();
    const t = setInterval(poll, VIEWER_POLL_MS);
    return () => {
      gone = true;
      clearInterval(t);
    };
  }, [client]);
  return v;
}

// The board shared with displays: the setup with the tower switch; with no setup, a "Desktop"
// board when the tower is off, else nothing.
export function sharedBoard(report: BoardReport | null, tower: boolean): unknown {
  const setup = report?.setup ?? null;
  if (setup) return { ...setup, tower };
  return tower ? null : { name: "Desktop", board: null, opts: {}, tower: false };
}

export function useDisplays(client: Client, store: LiveSessionStore | null, follow: string | null, report: BoardReport | null, tower: boolean) {
  const quiet = () => null;
  useEffect(() => {
    client.call("displays.share", {}).catch(quiet);
  }, [client]);
  useEffect(() => {
    client.call("displays.share", { view: { follow: follow ?? "" } }).catch(quiet);
  }, [client, follow]);
  const board = JSON.stringify(sharedBoard(report, tower));
  useEffect(() => {
    client.call("displays.share", { board: JSON.parse(board) }).catch(quiet);
  }, [client, board]);
  // clock marks every 500 ms and at once when the run or the pause changes
  const last = useRef<{ run: number | null; paused: boolean } | null>(null);
  useEffect(() => {
    if (!store) return;
    const send = () => {
      const m = store.clockMark();
      if (m) client.call("displays.clock", m).catch(quiet);
    };
    const t = setInterval(send, CLOCK_MARK_MS);
    const off = store.subscribe(() => {
      const now = { run: store.runId, paused: store.paused };
      if (last.current && (last.current.run !== now.run || last.current.paused !== now.paused)) send();
      last.current = now;
    });
    return () => {
      clearInterval(t);
      off();
    };
  }, [client, store]);
}

// A "display.follow" notification names the car to follow.
export function useDisplayFollow(client: Client, follow: (car: string) => void) {
  const f = useRef(follow);
  f.current = follow;
  useEffect(
    () =>
      client.on("display.follow", (p: unknown) => {
        const car = (p as { car?: unknown } | null)?.car;
        if (typeof car === "string" && car !== "") f.current(car);
      }),
    [client],
  );
}
