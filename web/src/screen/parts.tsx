// The board screen's parts that follow the store, each reading only the slice it draws: the
// state text, the play button, the notice and the veil over the map, the follow toggle, the
// tower with its head.
import { memo, useMemo, useRef, type ReactNode } from "react";
import type { LiveSessionStore } from "../live/store";
import type { Profile } from "../live/profile";
import type { Recording } from "../app/values";
import { useGpsDoubts } from "../track/gpsWatch";
import { Tower } from "./Tower";
import { sameList, useEvery, useKeyed, useSlice } from "../live/slice";
import { clockLeft, clockText, factsOf, lapHead, liveState, notice, PartMemory, replayState, shownState, stoppedRun, type StateText } from "./state";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});

const sameState = (a: StateText | null, b: StateText | null) => a === b || (a !== null && b !== null && a.text === b.text && a.kind === b.kind);

// The session's state in the bar (live and replay), first match wins.
export function stateOf(s: LiveSessionStore, live: boolean, hasRecording: boolean, parts: readonly string[], memory?: PartMemory): StateText | null {
  const screen = s.screen;
  const read = factsOf(screen, parts);
  const facts = memory ? memory.see(read, s.resets) : read;
  if (!live) return replayState(facts);
  const session = obj(screen?.session);
  const waiting = screen && screen.waiting === true ? { meeting: String(session.meeting ?? ""), name: String(session.name ?? "") } : null;
  return liveState({ recording: hasRecording, screen, waiting, facts });
}

export function BarState(p: { store: LiveSessionStore | null; live: boolean; recording: Recording | null; parts: readonly string[]; held: boolean }) {
  const memory = useRef<{ store: LiveSessionStore | null; m: PartMemory } | null>(null);
  if (!memory.current || memory.current.store !== p.store) memory.current = { store: p.store, m: new PartMemory() };
  const m = memory.current.m;
  const state = useSlice(p.store, (s) => stateOf(s, p.live, p.recording !== null, p.parts, m), p.live ? stateOf0(p.recording !== null) : null, sameState);
  const bar = shownState(state, p.held);
  if (!bar) return null;
  return (
    <span className={"screen-state-text screen-state-" + bar.kind} role="status">
      {bar.text}
    </span>
  );
}
// Before the store exists.
const stateOf0 = (hasRecording: boolean): StateText => (hasRecording ? { text: "Reading the recording", kind: "idle" } : { text: "No recording: run kvt-engine live", kind: "idle" });

// The play button of a replay: "Play again" after the end, else "Pause" while playing, else
// "Play"; disabled until the replay plays or has finished.
export function PlayButton(p: { store: LiveSessionStore | null; again: string; onClick(): void }) {
  const st = useSlice(p.store, (s) => (s.finished ? "end" : s.playing ? (s.paused ? "paused" : "playing") : "waiting"), "waiting");
  const aria = st === "end" ? "Play again" : st === "playing" ? "Pause" : "Play";
  const title = st === "end" ? "Play again from " + p.again : st === "playing" ? "Pause (space)" : st === "paused" ? "Play (space)" : "Catching up";
  return (
    <button type="button" className="play" disabled={st === "waiting"} aria-label={aria} title={title} onClick={p.onClick}>
      {st === "end" ? "↻" : st === "playing" ? "❚❚" : "▶"}
    </button>
  );
}

export interface NoticeFacts {
  live: boolean;
  error: string | null;
  parts: readonly string[];
  hasRecording: boolean;
  circuitYear: number | null;
  sessionYear: number | null;
  circuit: boolean;
}

const stopOf = (st: { error: string | null } | null) => ({ stopped: st !== null, stopError: st?.error ?? null });

// The notice under the map, read again once a second for the silence it counts.
export function MapNotice(p: { store: LiveSessionStore | null } & NoticeFacts) {
  useEvery(1000);
  const msg = useSlice(
    p.store,
    (s) =>
      notice({
        error: p.error,
        lost: s.lost,
        playing: s.playing,
        paused: s.paused,
        ended: s.finished,
        quietMs: s.quietMs,
        live: p.live,
        stateKind: p.live ? (stateOf(s, true, p.hasRecording, p.parts)?.kind ?? null) : null,
        livePath: s.livePath,
        screenKnown: s.screen !== null,
        circuitYear: p.circuitYear,
        sessionYear: p.sessionYear,
        ...stopOf(p.live ? null : stoppedRun(s.status)),
        circuit: p.circuit,
      }),
    null,
  );
  return msg ? <p className="screen-map-notice">{msg}</p> : null;
}

// Whether the view is ready to show cars: live; an error; or the replay's circuit loaded and the
// store ended or playing (on positions, or on the session time of a session without them). A display also waits for its link and for being in step.
export function useReady(store: LiveSessionStore | null, o: { live: boolean; failed: boolean; circuit: boolean; display: { up: boolean } | null }): boolean {
  return useSlice(
    store,
    (s) => {
      if (o.display && (!o.display.up || !s.synced)) return false;
      return o.live || o.failed || (o.circuit && (s.finished || (s.playing && (s.hasPositions || s.blind))));
    },
    false,
  );
}

// The follow toggle beside the map: keeps the car, turns the highlight off and on.
export function FollowToggle(p: { store: LiveSessionStore | null; car: string; highlight: boolean; onClick(): void }) {
  const tla = useSlice(p.store, (s) => (s.drivers.get(p.car) as { tla?: string } | undefined)?.tla || p.car, p.car);
  return (
    <button
      type="button"
      className="toggle screen-follow-toggle"
      title={p.highlight ? "Stop following " + tla + ": the speedo and the highlight go too" : "Follow " + tla + " again"}
      onClick={p.onClick}
    >
      {p.highlight ? "Following" : "Follow"}
    </button>
  );
}

export interface TowerPaneProps {
  store: LiveSessionStore;
  profile: Profile;
  byLeader: boolean;
  best: boolean;
  focused: string | null;
  setFocused(d: string | null): void;
  followed: string | null;
  setFollowed(d: string | null): void;
  setByLeader(v: boolean): void;
  setBest(v: boolean): void;
  head: ReactNode;
}

// The tower: its rows built again only when the screen, the laps or the drivers change.
export const TowerPane = memo(function TowerPane(p: TowerPaneProps) {
  const { store, profile, byLeader } = p;
  const rows = useKeyed(store, (s) => [s.screen, s.panelsVersion, s.drivers, profile, byLeader], (s) => s.rows(profile, byLeader), []);
  const drivers = useSlice(store, (s) => s.drivers, store.drivers);
  const teams = useMemo(
    () => (d: string) => {
      const x = drivers.get(d) as { tla?: string; colour?: string } | undefined;
      return x ? { tla: x.tla || d, colour: x.colour ? (String(x.colour).startsWith("#") ? x.colour : "#" + x.colour) : "var(--muted)" } : null;
    },
    [drivers],
  );
  const doubt = useGpsDoubts(store);
  return (
    <Tower
      rows={rows}
      profile={profile}
      teams={teams}
      focused={p.focused}
      setFocused={p.setFocused}
      followed={p.followed}
      setFollowed={p.setFollowed}
      byLeader={byLeader}
      setByLeader={p.setByLeader}
      best={p.best}
      setBest={p.setBest}
      doubt={doubt}
      head={p.head}
    />
  );
});

// The head's clock (the time left for timed sessions, every 250 ms while the clock runs; the lap
// for races) and the session's parts, the running one marked; on a replay a part with a known
// start plays from there.
export const TowerHead = memo(function TowerHead(p: {
  store: LiveSessionStore;
  race: boolean;
  parts: readonly string[];
  running: number | null;
  starts: ReadonlyMap<number, number> | null;
  // a replay not playing yet: its chosen start lap
  stoppedAt: number | null;
  onPart(n: number): void;
}) {
  const { store } = p;
  const lap = useSlice(store, (s) => (p.race ? lapHead(s.leaderLap(), s.totalLaps(), s.playing ? null : p.stoppedAt) : null), null, (a, b) => a?.lap === b?.lap && a?.total === b?.total);
  const clock = useSlice(store, (s) => (p.race ? null : obj(s.screen?.session).clock), null);
  useEvery(250, !p.race && obj(clock).running === true);
  let text: ReactNode = null;
  if (lap) {
    text = (
      <span className="tower-clock ui-num">
        Lap {lap.lap} / {lap.total}
      </span>
    );
  } else if (!p.race) {
    const left = clockLeft(clock, store.timeNow);
    if (left !== null) text = <span className="tower-clock ui-num">{clockText(left)} left</span>;
  }
  return (
    <>
      {text}
      {p.parts.length > 0 && (
        <span className="screen-tower-parts">
          {p.parts.map((name, i) => {
            const n = i + 1;
            const cls = "screen-tower-part" + (p.running === n ? " screen-running" : "");
            const current = p.running === n ? ("step" as const) : undefined;
            return p.starts?.has(n) ? (
              <button key={name} type="button" className={cls} aria-current={current} title={"Play from the start of " + name} onClick={() => p.onPart(n)}>
                {name}
              </button>
            ) : (
              <span key={name} className={cls} aria-current={current}>
                {name}
              </span>
            );
          })}
        </span>
      )}
    </>
  );
}, (a, b) => a.store === b.store && a.race === b.race && sameList(a.parts, b.parts) && a.running === b.running && a.starts === b.starts && a.stoppedAt === b.stoppedAt && a.onPart === b.onPart);
