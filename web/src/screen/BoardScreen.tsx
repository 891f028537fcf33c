// The board screen for the live session, a replay and the telemetry view: the bar with the
// session's state, the transport and the tools, the tower, the map (through a slot) and the board.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from "react";
import { LiveSessionStore } from "../live/store";
import { asTrack } from "../live/track";
import { BoardView, type BoardReport } from "../board/Board";
import type { CardProps } from "../board/cardProps";
import type { Kind } from "../board/setups";
import type { Client } from "../app/root";
import { isRecording } from "../app/routes";
import { keepPlace, takeResume } from "./resume";
import type { Recording, SessionEntry } from "../app/values";
import type { ServiceClient } from "../service/client";
import { dragRegion } from "../shell/drag";
import { TRACK_FETCHING } from "../home/season";
import { FeedDelayControl } from "./FeedDelayControl";
import { PillHost } from "../pill";
import { LapComparison } from "../telemetry";
import { CountryFlag } from "../sessions/countryFlag";
import { ASKED_KEY, markAsked, wasAsked, countedPlayer, DELAY_KEY, MV_KEY, readDelay, switchOffer, syncOn, syncState, viewerClock, type Listed, type SwitchOffer } from "./delay";
import { useDisplayFollow, useDisplays, useSteering, useViewer } from "./sync";
import {
  defaultFollow,
  keyAction,
  liveSwitchTitle,
  meetingShort,
  partStarts,
  SPEEDS,
  squeezeLevel,
  squeezeStart,
  stepSpeed,
  tabOf,
  timedBar,
  TOWER_KEY,
  TOWER_MAX,
  TOWER_MIN,
  plainMessage,
  towerScale,
  towerWidth,
  viewFollow,
  type ScreenView,
} from "./state";
import { BarState, FollowToggle, MapNotice, PlayButton, TowerHead, TowerPane, useReady } from "./parts";
import { LiveProgress, ReplayProgress } from "./ProgressBar";
import { useKeyed, useSlice } from "../live/slice";
import { ScreenMap } from "./ScreenMap";
import { loadLayers, readLayers, saveLayers } from "../map/layers";
import type { MapScene } from "../map/scene";
import { useMedia, useWindowSize } from "../board/viewport";
import "./screen.css";

// The map drawn beside the tower (the screen's own by default, a stand-in in tests): the car it
// follows (drawn only with the highlight on), and the follow a click on a car asks for.
export interface MapSlotProps {
  store: LiveSessionStore;
  track: unknown;
  // the session path the circuit belongs to, for its marks
  path: string | null;
  followed: string | null;
  highlight: boolean;
  follow(car: string | null): void;
  focused: string | null;
  onScene?(scene: MapScene): void;
}

export interface BoardScreenProps {
  client: Client;
  route: "live" | "replay" | "telemetry";
  path: string | null;
  recording: Recording | null;
  sessions: SessionEntry[];
  Map?: ComponentType<MapSlotProps>;
  renderCard?(id: string, props: CardProps): ReactNode;
  telemetry?: ReactNode;
  header?: ReactNode;
  // the app's navigation bar, first in the header, and what follows the screen's name there
  nav?: ReactNode;
  picker?: ReactNode;
  favourite?: string | null;
  storage?: Storage | null;
  start?: { lap?: number; ms?: number };
  onLive?(on: boolean): void;
  // the session's recap; null: the list of every session (the live route's)
  onRecap?(path: string | null): void;
  // the archive's sessions, a download of one, and opening a session ("live" or its path)
  archive?: Listed[];
  pull?(path: string): void;
  onOpen?(to: "live" | string): void;
  // a recording the live screen followed to its end, played again from its start
  onReplay?(file: string): void;
}

// Switch offers made by themselves, once per MultiViewer session and board place in this page.
const SWITCH_ASKED = new Set<string>();
const NO_DRIVERS = new Set<string>();

const TELEMETRY_START = 86_400_000;
// A window this narrow (a phone) stacks the tower over the board, the page scrolling.
const NARROW_QUERY = "(max-width: 860px)";
const KEEP_PLACE_MS = 1000;
const TRACK_RETRY_MS = 10_000;
const VEIL_MS = 400;
const OFFER_MS = 5000;

function sessionGet(key: string): string | null {
  try {
    return globalThis.sessionStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function sessionPut(key: string, v: string): void {
  try {
    globalThis.sessionStorage?.setItem(key, v);
  } catch {
    /* asked again next time */
  }
}

function get(storage: Storage | null | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function put(storage: Storage | null | undefined, key: string, v: string): void {
  try {
    storage?.setItem(key, v);
  } catch {
    /* a full or blocked storage keeps the value for this page only */
  }
}
const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
// what the notice under the map says of a failure: the engine's words when they are plain
const failure = (plain: string) => (e: unknown) => plainMessage(errText(e), plain);
const kindOf = (f: "practice" | "qualifying" | "race"): Kind => f;

export function BoardScreen(p: BoardScreenProps) {
  const { client, route } = p;
  const live = route === "live";
  const source = live ? null : p.path;
  const [store, setStore] = useState<LiveSessionStore | null>(null);
  const [track, setTrack] = useState<unknown>(null);
  const [error, setError] = useState<string | null>(null);
  const [trackError, setTrackError] = useState<string | null>(null);
  // the path whose circuit has answered (drawn or failed): a lap is found in its lap table
  const [trackDone, setTrackDone] = useState<string | null>(null);
  // a replay the engine's restart cut off goes on where it stood, at its speed
  const [resumed] = useState(() => (route === "replay" ? takeResume(p.path) : null));
  const [speed, setSpeed] = useState(resumed ? resumed.speed : route === "replay" ? 5 : 1);
  const [startAt, setStartAt] = useState<{ lap?: number; ms?: number }>(resumed ? { ms: resumed.ms } : p.start ?? (route === "telemetry" ? { ms: TELEMETRY_START } : { lap: 1 }));
  const [again, setAgain] = useState(0);
  const [followed, setFollowed] = useState<string | null>(null);
  const [picked, setPicked] = useState(false);
  const [focused, setFocused] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(true);
  const [mapLarge, setMapLarge] = useState(false);
  const [tab, setTabState] = useState(() => (route === "telemetry" ? "telemetry" : tabOf(get(p.storage, "trelvane.tab"))));
  const [towerOn, setTowerOn] = useState(() => get(p.storage, "trelvane.tower-on") !== "off");
  const [width, setWidth] = useState(() => towerWidth(get(p.storage, TOWER_KEY)));
  const [byLeader, setByLeader] = useState(() => get(p.storage, "trelvane.tower-gap") === "leader");
  const [best, setBest] = useState(() => get(p.storage, "trelvane.tower-time") === "best");
  const [delay, setDelayState] = useState(() => readDelay(get(p.storage, DELAY_KEY)));
  const [tools, setTools] = useState<HTMLElement | null>(null);
  const [mvOn, setMvOn] = useState(() => syncOn(get(p.storage, MV_KEY)));
  const [report, setReport] = useState<BoardReport | null>(null);

  // One store per session path (replay) or per screen (live).
  useEffect(() => {
    const s = new LiveSessionStore(client as ServiceClient, null);
    setStore(s);
    setError(null);
    // for inspection from the console
    if (get(p.storage, "trelvane.probe") === "1") (globalThis as Record<string, unknown>).__kvt = s;
    let raf = 0;
    const frame = () => {
      s.tick(performance.now());
      raf = requestAnimationFrame(frame);
    };
    raf = requestAnimationFrame(frame);
    return () => {
      cancelAnimationFrame(raf);
      s.dispose();
    };
  }, [client, live ? "live" : source]);

  // Replays: a new path starts from lap 1 with following and focus reset.
  const shownSource = useRef(source);
  useEffect(() => {
    // the first path keeps the start it was opened with: no second start of the same replay
    if (shownSource.current === source) return;
    shownSource.current = source;
    setStartAt(route === "telemetry" ? { ms: TELEMETRY_START } : { lap: 1 });
    setFollowed(null);
    setPicked(false);
    setFocused(null);
  }, [source]);

  // The circuit for the shown path; the live session's retried every 10 s after a failure, a
  // replay's while the engine still downloads it.
  const livePath = useSlice(store, (st) => st.livePath, null);
  const trackPath = live ? livePath : source;
  useEffect(() => {
    setTrack(null);
    setTrackError(null);
    if (!store || trackPath === null) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const fetch = () =>
      client.call("track", { path: trackPath }).then(
        (t) => {
          if (gone) return;
          // fewer than 4 points draw no map
          const view = asTrack(t);
          const points = (t as { points?: unknown } | null)?.points;
          if (!view || !Array.isArray(points) || points.length < 4) {
            setTrackError("The circuit can't be drawn: too few points");
            setTrackDone(trackPath);
            return;
          }
          setTrackError(null);
          setTrack(t);
          store.track = view;
          store.bump();
          setTrackDone(trackPath);
        },
        (e) => {
          if (gone) return;
          setTrackError(failure("The circuit couldn't be loaded")(e));
          setTrackDone(trackPath);
          // a replay's circuit that is still downloading is asked for again as well
          if (live || (e as { code?: unknown })?.code === TRACK_FETCHING) timer = setTimeout(fetch, TRACK_RETRY_MS);
        },
      );
    void fetch();
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [store, trackPath]);

  // Live: follow the newest recording whenever its file changes.
  const file = p.recording?.file ?? null;
  useEffect(() => {
    if (!store || !live || file === null) return;
    store.follow(file).catch((e) => setError(failure("The recording couldn't be read")(e)));
  }, [store, live, file]);

  // Replay: start at the chosen point at the current speed; a lap once the circuit answered,
  // since the store finds the lap's time in the circuit's lap table.
  const waitsForLaps = startAt.lap !== undefined && startAt.ms === undefined && trackDone !== source;
  useEffect(() => {
    if (!store || live || source === null || waitsForLaps) return;
    store.start(source, startAt, route === "telemetry" ? 1 : speed).catch((e) => setError(failure("The replay couldn't start")(e)));
  }, [store, source, startAt, again, waitsForLaps]);

  useEffect(() => {
    if (store && live) store.setDelay(delay);
  }, [store, live, delay]);

  // Where the replay stands, kept for a restart of the engine.
  useEffect(() => {
    if (!store || route !== "replay" || source === null) return;
    const id = setInterval(() => {
      if (store.playing && !store.finished) keepPlace(source, store.sessionTime, store.speed);
    }, KEEP_PLACE_MS);
    return () => clearInterval(id);
  }, [store, route, source]);

  const viewer = useViewer(client);
  // the session's laps from the circuit's lap table: a replay is steered only near them
  const lapSpan = useMemo(() => lapSpanOf(track), [track]);
  const now = Date.now();
  const picture = viewerClock(viewer, now);
  const player = countedPlayer(viewer, source, live);
  const off = store && picture !== null && store.playing ? store.timeNow - picture : null;
  const liveTarget = live && mvOn && off !== null && store !== null && store.delayNow + off >= 0 && store.delayNow + off <= 90_000;
  const held = live && liveTarget;
  const sync = viewer.running
    ? { on: mvOn, state: syncState(liveTarget, picture !== null, player !== null, viewer.players.length), onOn: (on: boolean) => (setMvOn(on), put(p.storage, MV_KEY, on ? "on" : "off")) }
    : undefined;
  useSteering(store, viewer, { on: mvOn, live, source, laps: lapSpan, setDelay: setDelayState });
  // The sync offer: once per session and browser session, 5 s after MultiViewer is seen running.
  const askPath = live ? "live" : (source ?? "");
  const [offer, setOffer] = useState(false);
  useEffect(() => {
    if (!viewer.running || mvOn || wasAsked(sessionGet(ASKED_KEY), askPath)) return;
    const t = setTimeout(() => setOffer(true), OFFER_MS);
    return () => clearTimeout(t);
  }, [viewer.running, mvOn, askPath]);
  const answerOffer = (sync: boolean) => {
    sessionPut(ASKED_KEY, markAsked(sessionGet(ASKED_KEY), askPath));
    setOffer(false);
    if (sync) {
      setMvOn(true);
      put(p.storage, MV_KEY, "on");
    }
  };

  // The switch offer: by itself once per MultiViewer session and place, or when asked for.
  const place = live ? "live" : source;
  const switching = switchOffer(viewer, place, { cached: p.sessions, archive: p.archive ?? [], growing: p.recording?.growing === true });
  const [switchShown, setSwitchShown] = useState<SwitchOffer | null>(null);
  const [fetching, setFetching] = useState<string | null>(null);
  const switchKey = switching.kind === "none" ? null : switching.to + ">" + (place ?? "");
  useEffect(() => {
    if (switchKey === null || SWITCH_ASKED.has(switchKey) || offer) return;
    SWITCH_ASKED.add(switchKey);
    setSwitchShown(switching);
  }, [switchKey, offer]);
  // a fetched session opens once it is in the session list
  useEffect(() => {
    if (fetching !== null && p.sessions.some((e) => e.path === fetching)) {
      setFetching(null);
      p.onOpen?.(fetching);
    }
  }, [fetching, p.sessions]);
  const answerSwitch = (go: boolean) => {
    const s = switchShown;
    setSwitchShown(null);
    if (!go || !s || s.kind === "none") return;
    if (s.kind === "switch") p.onOpen?.(s.to);
    else {
      setFetching(s.to);
      p.pull?.(s.to);
    }
  };

  const profile = useSlice(store, (st) => st.profile(), null, sameJson);
  const parts = profile?.parts ?? NO_PARTS;
  const favourite = p.favourite ?? null;
  const firstCar = useKeyed(store, (st) => [st.screen, st.drivers, favourite], (st) => defaultFollow(st.order(), favourite, false), null);
  const shownFollow = picked ? followed : firstCar;
  const circuit = track !== null;
  const starts = useMemo(() => partStarts(track), [track]);
  const timed = useMemo(() => timedBar(track, starts), [track, starts]);
  const failed = (error ?? trackError) !== null;

  // The catching-up veil: over the map once 400 ms pass without the view ready to show cars.
  const ready = useReady(store, { live, failed, circuit, display: null });
  const [veil, setVeil] = useState(false);
  useEffect(() => {
    if (ready) {
      setVeil(false);
      return;
    }
    const t = setTimeout(() => setVeil(true), VEIL_MS);
    return () => clearTimeout(t);
  }, [ready]);

  const barRef = useRef<HTMLElement>(null);
  const squeeze = useSqueeze(barRef);

  const setTab = useCallback(
    (t: "board" | "telemetry") => {
      setTabState(t);
      put(p.storage, "trelvane.tab", t);
    },
    [p.storage],
  );
  const setSpeedTo = (n: number) => {
    setSpeed(n);
    store?.setSpeed(n).catch((e) => setError(failure("The replay didn't take the new speed")(e)));
  };
  const togglePlay = () => {
    if (!store) return;
    if (store.finished) setAgain((n) => n + 1);
    else store.pause(!store.paused).catch((e) => setError(failure("The replay didn't take the pause")(e)));
  };
  const follow = useCallback((d: string | null) => {
    setPicked(true);
    setFollowed(d);
  }, []);
  const mapFollow = useCallback(
    (car: string | null) => {
      follow(car);
      if (car !== null) setHighlight(true);
    },
    [follow],
  );

  // Page-wide keys (not in the telemetry route).
  // a qualifying part's start, on replays, when the circuit's table knows it
  const partRef = useRef((n: number) => void n);
  partRef.current = (n: number) => {
    const ms = starts.get(n);
    if (route === "replay" && ms !== undefined && parts.length >= n) setStartAt({ ms });
  };
  const playPart = useCallback((n: number) => partRef.current(n), []);
  const keys = useRef({ togglePlay, setSpeedTo, speed, setTab, profile, setStartAt, playPart });
  keys.current = { togglePlay, setSpeedTo, speed, setTab, profile, setStartAt, playPart };
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      const a = keyAction(e, route);
      if (!a) return;
      const k = keys.current;
      e.preventDefault();
      if (a === "play") k.togglePlay();
      else if (a === "slower") k.setSpeedTo(stepSpeed(k.speed, true));
      else if (a === "faster") k.setSpeedTo(stepSpeed(k.speed, false));
      else if (a === "board" || a === "telemetry") k.setTab(a);
      else k.playPart(Number(a.slice(4)));
    };
    addEventListener("keydown", on);
    return () => removeEventListener("keydown", on);
  }, [route]);

  useDisplays(client, store, shownFollow, report, towerOn);
  useDisplayFollow(client, (car) => follow(car));

  // The view a setup saves, and applying one: the map's layers go to its store and the map is
  // drawn again to take them.
  const [mapKey, setMapKey] = useState(0);
  const pageStore = (): Storage | null => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  };
  const viewFollowed = picked ? (followed ?? "") : (shownFollow ?? "");
  const screenView: ScreenView = useMemo(
    () => ({
      follow: viewFollowed,
      layers: JSON.stringify({ ...loadLayers(pageStore()), v: 2 }),
      gap: byLeader ? "leader" : "interval",
      time: best ? "best" : "last",
      tower: towerOn ? "on" : "off",
    }),
    [viewFollowed, mapKey, byLeader, best, towerOn],
  );
  const applyRef = useRef((v: Record<string, string>) => void v);
  const applyView = useCallback((v: Record<string, string>) => applyRef.current(v), []);
  applyRef.current = (v: Record<string, string>) => {
    const f = viewFollow(v.follow, store?.drivers ?? NO_DRIVERS);
    if (f !== undefined) follow(f);
    if (v.gap === "leader" || v.gap === "interval") (setByLeader(v.gap === "leader"), put(p.storage, "trelvane.tower-gap", v.gap));
    if (v.time === "best" || v.time === "last") (setBest(v.time === "best"), put(p.storage, "trelvane.tower-time", v.time));
    if (v.tower === "on" || v.tower === "off") (setTowerOn(v.tower === "on"), put(p.storage, "trelvane.tower-on", v.tower));
    if (typeof v.layers === "string") {
      let parsed: unknown = null;
      try {
        parsed = JSON.parse(v.layers);
      } catch {
        /* unreadable layers fall back to the defaults */
      }
      const next = JSON.stringify({ ...readLayers(parsed), v: 2 });
      if (next !== screenView.layers) {
        saveLayers(pageStore(), readLayers(parsed));
        setMapKey((n) => n + 1);
      }
    }
  };

  const family = profile?.family ?? "race";
  const race = family === "race";
  const stoppedAt = route === "replay" && startAt.ms === undefined ? (startAt.lap ?? null) : null;
  const replayStarts = route === "replay" ? starts : null;
  const head = useMemo(
    () => (store && profile ? <TowerHead store={store} race={race} parts={profile.parts} running={profile.part} starts={replayStarts} stoppedAt={stoppedAt} onPart={playPart} /> : null),
    [store, profile, race, replayStarts, stoppedAt, playPart],
  );
  const growing = p.recording?.growing === true;
  const Map = useMemo(() => memo(p.Map ?? ScreenMap), [p.Map]);
  const towerShown = towerOn || tab === "telemetry";
  // the telemetry tab keeps the tower as wide as the user set it: 180 px cut its times short;
  // the width and the type grow with the window
  const win = useWindowSize();
  const narrow = useMedia(NARROW_QUERY);
  const scale = towerScale(win.width, win.height);
  const towerPx = Math.round(width * scale);
  // `w` is in the tower's own pixels at scale 1
  const setWidthTo = (w: number) => {
    const v = Math.min(TOWER_MAX, Math.max(TOWER_MIN, Math.round(w)));
    setWidth(v);
    put(p.storage, TOWER_KEY, String(v));
  };
  const storage = p.storage;
  const setGap = useCallback((v: boolean) => (setByLeader(v), put(storage, "trelvane.tower-gap", v ? "leader" : "interval")), [storage]);
  const setTime = useCallback((v: boolean) => (setBest(v), put(storage, "trelvane.tower-time", v ? "best" : "last")), [storage]);
  const onSeek = useCallback((n: number, unit: "lap" | "minute") => {
    if (unit === "lap") setStartAt({ lap: n });
    else if (timed) setStartAt({ ms: timed.first + n * 60_000 });
  }, [timed]);
  const names = live ? null : isRecording(p.path) ? recordingNames(p.path, p.recording) : sessionNames(p.path, p.sessions);
  const toggleHighlight = useCallback(() => setHighlight((h) => !h), []);
  const circuitYear = yearOf((track as { source?: unknown } | null)?.source);
  const sessionYear = yearOf(trackPath);
  const shownError = error ?? trackError;
  const hasRecording = p.recording !== null;
  // The map with its overlays: the board's map tile, or beside the telemetry view.
  const mapEl = useMemo(
    () => (
      <div className="screen-map-slot">
        {store && circuit && <Map key={mapKey} store={store} track={track} path={trackPath} followed={shownFollow} highlight={highlight} follow={mapFollow} focused={focused} />}
        {shownFollow && <FollowToggle store={store} car={shownFollow} highlight={highlight} onClick={toggleHighlight} />}
        <MapNotice store={store} live={live} error={shownError} parts={parts} hasRecording={hasRecording} circuitYear={circuitYear} sessionYear={sessionYear} circuit={circuit} />
        {veil && <div className="screen-veil" role="status" aria-label="Catching up" />}
      </div>
    ),
    [Map, mapKey, store, circuit, track, trackPath, shownFollow, highlight, mapFollow, focused, toggleHighlight, live, shownError, parts, hasRecording, circuitYear, sessionYear, veil],
  );

  return (
    <main className="app-screen screen-board-screen" data-screen={route}>
      <header className={barClass(squeeze)} ref={barRef} {...dragRegion()}>
        {p.nav}
        <button type="button" className="screen-board-name" title="Its recap, among every session" onClick={() => p.onRecap?.(live ? null : p.path)}>
          {live ? (
            <>
              <i className="screen-board-live-dot" aria-hidden="true" />
              {p.recording?.name ?? "Waiting for the feed"}
            </>
          ) : names ? (
            <>
              <CountryFlag meeting={names.meeting} size={14} /> {meetingShort(names.meeting)} {names.session}
            </>
          ) : (
            "Sessions"
          )}
        </button>
        {p.picker}
        <button
          type="button"
          role="switch"
          aria-checked={live}
          className="live-switch"
          data-hint-anchor="live"
          disabled={!growing && !live}
          title={liveSwitchTitle(live, p.recording && growing ? { meeting: p.recording.meeting ?? "", name: p.recording.session ?? p.recording.name ?? "" } : null, live)}
          onClick={() => p.onLive?.(!live)}
        >
          Live
        </button>
        {live && p.recording && !growing && p.onReplay && (
          <button type="button" className="replay-rec" title={"Play " + (p.recording.name ?? "the recording") + " again from its start"} onClick={() => p.onReplay?.(p.recording!.file)}>
            Replay from the start
          </button>
        )}
        {!live && p.recording && (
          <span className="screen-live-rec">
            {p.recording.name ?? p.recording.session ?? ""}
            {p.recording.over ? " · over" : ""}
          </span>
        )}
        {route !== "telemetry" && <BarState store={store} live={live} recording={p.recording} parts={parts} held={held} />}
        {route === "replay" && (
          <>
            <PlayButton store={store} again={startAt.ms === undefined ? "lap " + (startAt.lap ?? 1) : "there"} onClick={togglePlay} />
            <button
              type="button"
              className="speed ui-num"
              aria-label={"Replay speed " + speed + "×: faster"}
              title="Faster (.), slower (, or Shift-click)"
              onClick={(e) => setSpeedTo(stepSpeed(speed, e.shiftKey))}
            >
              {speed}×
            </button>
          </>
        )}
        {live && (
          <FeedDelayControl
            ms={held && store ? store.delay : delay}
            held={held}
            sync={sync}
            onMs={(ms) => {
              setDelayState(ms);
              put(p.storage, DELAY_KEY, String(ms));
            }}
          />
        )}
        {store && tab !== "telemetry" && <PillHost store={store} followed={shownFollow} />}
        <div
          role="tablist"
          className="screen-tabs"
          onKeyDown={(e) => {
            const to = e.key === "ArrowLeft" || e.key === "Home" ? "board" : e.key === "ArrowRight" || e.key === "End" ? "telemetry" : null;
            if (!to) return;
            e.preventDefault();
            setTab(to);
            (e.currentTarget.querySelector(`[data-tab="${to}"]`) as HTMLElement | null)?.focus();
          }}
        >
          {(["board", "telemetry"] as const).map((t) => (
            <button key={t} type="button" role="tab" data-tab={t} aria-selected={tab === t} tabIndex={tab === t ? 0 : -1} onClick={() => setTab(t)}>
              {t === "board" ? "Board" : "Telemetry"}
            </button>
          ))}
        </div>
        {route === "replay" && p.path !== null && !isRecording(p.path) && p.onRecap && (
          <button type="button" className="screen-recap-tab" onClick={() => p.onRecap?.(p.path)}>
            Recap
          </button>
        )}
        {tab !== "telemetry" && (
          <button
            type="button"
            className="toggle"
            aria-label={towerOn ? "Hide the timing tower" : "Show the timing tower"}
            title={towerOn ? "Hide the timing tower" : "Show the timing tower"}
            onClick={() => {
              setTowerOn(!towerOn);
              put(p.storage, "trelvane.tower-on", towerOn ? "off" : "on");
            }}
          >
            <span className="screen-long">{towerOn ? "Hide the timing tower" : "Show the timing tower"}</span>
            <span className="screen-short">Tower</span>
          </button>
        )}
        <button type="button" className="toggle screen-find-mv" onClick={() => setSwitchShown(switching)}>
          Find a MultiViewer session
        </button>
        <div className="screen-tools" ref={setTools} />
        {p.header}
      </header>
      {route === "replay" && store && profile && <ReplayProgress store={store} race={race} total={race ? trackLaps(track) : null} timed={timed} followed={shownFollow} onSeek={onSeek} />}
      {live && store && profile && <LiveProgress store={store} race={race} starts={starts} followed={shownFollow} />}
      {offer && (
        <div className="screen-sync-offer" role="dialog" aria-label="MultiViewer is running" onKeyDown={(e) => e.key === "Escape" && answerOffer(false)}>
          <h2>MultiViewer is running</h2>
          <p>
            Sync the live board with it? The board follows MultiViewer's Live Timing, and the delay you set there.
            {picture === null && " Open Live Timing in MultiViewer to sync."}
          </p>
          <button type="button" onClick={() => answerOffer(false)}>
            Not now
          </button>
          <button type="button" autoFocus onClick={() => answerOffer(true)}>
            Sync
          </button>
        </div>
      )}
      {switchShown && (
        <div className="screen-sync-offer switch-offer" role="dialog" aria-label={switchShown.title} onKeyDown={(e) => e.key === "Escape" && answerSwitch(false)}>
          <h2>{switchShown.title}</h2>
          {switchShown.kind === "none" ? (
            <button type="button" autoFocus onClick={() => answerSwitch(false)}>
              OK
            </button>
          ) : (
            <>
              <p>{switchShown.body}</p>
              <button type="button" onClick={() => answerSwitch(false)}>
                Not now
              </button>
              <button type="button" autoFocus onClick={() => answerSwitch(true)}>
                {switchShown.kind === "switch" ? "Switch" : "Download"}
              </button>
            </>
          )}
        </div>
      )}
      <div
        className={"screen-board-body" + (narrow ? " screen-narrow" : "")}
        style={{ gridTemplateColumns: towerShown && !narrow ? `${towerPx}px 6px 1fr` : "1fr", ["--screen-tower-scale" as string]: String(scale) } as React.CSSProperties}
      >
        {towerShown && store && profile && (
          <>
            <TowerPane
              store={store}
              profile={profile}
              byLeader={byLeader}
              best={best}
              focused={focused}
              setFocused={setFocused}
              followed={shownFollow}
              setFollowed={follow}
              setByLeader={setGap}
              setBest={setTime}
              head={head}
            />
            {!narrow && <div
              role="separator"
              aria-orientation="vertical"
              aria-label="Tower width: drag, or use the arrows"
              aria-valuenow={width}
              aria-valuemin={TOWER_MIN}
              aria-valuemax={TOWER_MAX}
              tabIndex={0}
              className="screen-tower-sep"
              onKeyDown={(e) => {
                if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
                  e.preventDefault();
                  setWidthTo(width + (e.key === "ArrowRight" ? 20 : -20));
                }
              }}
              onPointerDown={(e) => {
                const x0 = e.clientX;
                const w0 = width;
                const move = (m: PointerEvent) => setWidthTo(w0 + (m.clientX - x0) / scale);
                const up = () => (removeEventListener("pointermove", move), removeEventListener("pointerup", up));
                addEventListener("pointermove", move);
                addEventListener("pointerup", up);
              }}
            />}
          </>
        )}
        <div className="screen-main">
          {tab === "telemetry" ? (
            <>
              {mapEl}
              <div className="telemetry-slot">{p.telemetry ?? (store && <LapComparison store={store} path={source ?? store.livePath} track={track} storage={p.storage} />)}</div>
            </>
          ) : store && profile ? (
            <BoardMemo
              store={store}
              kind={kindOf(family)}
              followed={shownFollow}
              setFollowed={follow}
              focused={focused}
              setFocused={setFocused}
              tools={tools}
              delayShown={live}
              view={screenView as unknown as Record<string, string>}
              applyView={applyView}
              trackPath={trackPath}
              map={mapEl}
              mapLarge={mapLarge}
              setMapLarge={setMapLarge}
              renderCard={p.renderCard}
              onReport={setReport}
            />
          ) : (
            mapEl
          )}
        </div>
      </div>
    </main>
  );
}

// The first lap's start and the last lap's end (its start and the reference lap time) in session
// ms, from the circuit's lap table.
export function lapSpanOf(track: unknown): { first: number; last: number } | null {
  const t = (track ?? {}) as { laps?: unknown; lap_time?: unknown };
  const starts = Array.isArray(t.laps) ? t.laps.map((l) => (Array.isArray(l) ? l[1] : null)).filter((v): v is number => typeof v === "number" && Number.isFinite(v)) : [];
  if (starts.length === 0) return null;
  const lap = typeof t.lap_time === "number" && Number.isFinite(t.lap_time) ? t.lap_time * 1000 : 0;
  return { first: Math.min(...starts), last: Math.max(...starts) + lap };
}

// The header bar's squeeze level: from the start the window's width gives, the first at which
// the bar's content fits it, and whether it wraps (it does not fit on one line even squeezed
// most, as on a phone); measured again on resize, on content changes and when fonts load.
function useSqueeze(ref: React.RefObject<HTMLElement | null>): Squeeze {
  const [squeeze, setSqueeze] = useState<Squeeze>({ level: 0, wrap: false });
  const shown = useRef(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const start = squeezeStart(innerWidth);
      // still fitting on one line at the level the width starts from: nothing to try
      if (shown.current === start && !el.classList.contains("screen-wrap") && el.scrollWidth <= el.clientWidth + 0.5) return;
      const was = el.className;
      const base = was.replace(/\s*\bscreen-(sq\d|wrap)\b/g, "");
      let fitted = false;
      const l = squeezeLevel(start, (n) => {
        el.className = base + (n > 0 ? " screen-sq" + n : "");
        fitted = el.scrollWidth <= el.clientWidth + 0.5;
        return { need: el.scrollWidth, have: el.clientWidth };
      });
      el.className = was;
      shown.current = l;
      setSqueeze((s) => (s.level === l && s.wrap === !fitted ? s : { level: l, wrap: !fitted }));
    };
    // at most once a frame, however many changes come
    let queued = 0;
    const later = () => {
      if (!queued) queued = requestAnimationFrame(() => ((queued = 0), measure()));
    };
    measure();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(later) : null;
    ro?.observe(el);
    // the docked pill's own text changes nothing of the bar's room
    const mo = typeof MutationObserver !== "undefined" ? new MutationObserver((list) => list.some((m) => !(m.target instanceof Node && (m.target.nodeType === 1 ? (m.target as Element) : m.target.parentElement)?.closest(".pill-dock"))) && later()) : null;
    mo?.observe(el, { childList: true, subtree: true, characterData: true });
    addEventListener("resize", later);
    void document.fonts?.ready.then(later);
    return () => {
      cancelAnimationFrame(queued);
      ro?.disconnect();
      mo?.disconnect();
      removeEventListener("resize", later);
    };
  }, []);
  return squeeze;
}
type Squeeze = { level: number; wrap: boolean };
function barClass({ level, wrap }: Squeeze): string {
  return "app-screen-bar screen-board-bar" + (level > 0 ? " screen-sq" + level : "") + (wrap ? " screen-wrap" : "");
}

function tlaOf(store: LiveSessionStore | null, d: string): string {
  const x = store?.drivers.get(d) as { tla?: string } | undefined;
  return x?.tla ?? d;
}
function yearOf(v: unknown): number | null {
  const m = typeof v === "string" ? /(?:^|\D)((?:19|20)\d\d)(?:\D|$)/.exec(v) : null;
  return m ? Number(m[1]) : null;
}

// The board, drawn again only when its props change (it follows the store by itself).
const BoardMemo = memo(BoardView);
const NO_PARTS: string[] = [];
const sameJson = (a: unknown, b: unknown) => a === b || JSON.stringify(a) === JSON.stringify(b);

// The circuit lap table's last lap: a race replay's bar ends there.
function trackLaps(track: unknown): number | null {
  const laps = (track as { laps?: unknown } | null)?.laps;
  if (!Array.isArray(laps) || laps.length === 0) return null;
  const last = laps[laps.length - 1];
  return Array.isArray(last) && typeof last[0] === "number" && Number.isFinite(last[0]) ? last[0] : null;
}

// A replayed session's meeting and session: from the session list, else from its path.
export function sessionNames(path: string | null, sessions: readonly SessionEntry[]): { meeting: string; session: string } | null {
  if (path === null || path === "") return null;
  const e = sessions.find((x) => x.path === path || x.path.replace(/\/$/, "") === path.replace(/\/$/, ""));
  if (e?.meeting && e.session) return { meeting: e.meeting, session: e.session };
  const [, meeting = "", session = ""] = path.split("/");
  const m = meeting.slice(11).replace(/_/g, " ");
  const n = session.slice(11).replace(/_/g, " ");
  return m || n ? { meeting: m, session: n } : null;
}
// A recording replayed: the newest recording's names when it is that one, else its file's name.
function recordingNames(path: string | null, rec: Recording | null): { meeting: string; session: string } | null {
  if (path === null) return null;
  if (rec && rec.file === path && (rec.meeting || rec.session || rec.name)) return { meeting: rec.meeting ?? "", session: rec.session ?? rec.name ?? "" };
  return { meeting: "", session: path.split("/").at(-1)?.replace(/\.jsonl$/, "") ?? "" };
}
export { SPEEDS };
