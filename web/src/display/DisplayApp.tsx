// The display web app under "/display": join by code, stay connected, and show the board of the
// session the computer plays on this screen's own pages, following the computer's playhead.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { CARD, waitingText } from "../board/registry";
import { tileLook } from "../board/paging";
import { rowOf, type Kind } from "../board/setups";
import { renderCard } from "../cards";
import { GateContext, StoreGate } from "../live/gate";
import { LiveSessionStore } from "../live/store";
import { useLiveContent } from "../live/useLive";
import { asTrack } from "../live/track";
import { ScreenMap } from "../screen/ScreenMap";
import { useSlice } from "../live/slice";
import { clockLeft, clockText, lapHead } from "../screen/state";
import { ServiceClient, type ServiceClient as Svc } from "../service/client";
import { Tower } from "../screen/Tower";
import {
  CANT_REACH_MS, DisplayLink, MANIFEST, PAGE_KEY, REMOVED_TEXT, WakeHolder, isApple, playing, type LinkEnv, type LinkState, type WakeLockLike,
} from "./link";
import { autoPer, cutPages, deviceCards, dividePage, towerRows, wantedHeight } from "./pages";
import { PillCard } from "../pill";
import { RelayClient, type RelaySocket } from "./relay";
import { titleOf } from "./DisplaysDialog";
import "./display.css";

const PAGE_CHROME_PX = 74;
const SAVE_PAGE_MS = 90;
const EDIT_SEND_MS = 400;
const MARK_MS = 700;
const TRACK_RETRY_MS = 10_000;

function safe<T>(f: () => T, fallback: T): T {
  try {
    return f();
  } catch {
    return fallback;
  }
}

export function installed(): boolean {
  return (
    safe(() => matchMedia("(display-mode: standalone)").matches || matchMedia("(display-mode: fullscreen)").matches, false) ||
    (navigator as { standalone?: boolean }).standalone === true
  );
}

// The page's head in display mode: the manifest, the home-screen icon and the app tags.
export function displayHead(doc: Document): void {
  const meta = (name: string, content: string) => {
    let m = doc.head.querySelector<HTMLMetaElement>(`meta[name="${name}"]`);
    if (!m) {
      m = doc.createElement("meta");
      m.name = name;
      doc.head.append(m);
    }
    m.content = content;
  };
  const link = (rel: string, href: string) => {
    let l = doc.head.querySelector<HTMLLinkElement>(`link[rel="${rel}"]`);
    if (!l) {
      l = doc.createElement("link");
      l.rel = rel;
      doc.head.append(l);
    }
    l.href = href;
  };
  link("manifest", MANIFEST);
  link("apple-touch-icon", "/display/apple-touch-icon.png");
  meta("apple-mobile-web-app-capable", "yes");
  meta("mobile-web-app-capable", "yes");
  meta("apple-mobile-web-app-status-bar-style", "black-translucent");
  meta("apple-mobile-web-app-title", "Trelvane");
  meta("theme-color", "#000000");
  doc.documentElement.classList.add("display-mode");
}

function browserEnv(host: string): LinkEnv {
  const loc = globalThis.location;
  return {
    open: (method, params) => ServiceClient.display(method, params, { location: { protocol: loc.protocol, host } }),
    now: () => Date.now(),
    later: (fn, ms) => {
      const t = setTimeout(fn, ms);
      return () => clearTimeout(t);
    },
    getItem: (k) => localStorage.getItem(k),
    setItem: (k, v) => localStorage.setItem(k, v),
    removeItem: (k) => localStorage.removeItem(k),
    address: () => ({ hostname: loc.hostname, port: loc.port, pathname: loc.pathname, search: loc.search, hash: loc.hash }),
    setAddress: (url) => history.replaceState(history.state, "", url),
    setManifest: (href) => document.head.querySelector<HTMLLinkElement>('link[rel="manifest"]')?.setAttribute("href", href),
    installed,
    size: () => ({ w: Math.round(innerWidth), h: Math.round(innerHeight) }),
    fetchJson: async (url, limitMs) => {
      const ctl = new AbortController();
      const t = limitMs !== null ? setTimeout(() => ctl.abort(), limitMs) : undefined;
      try {
        const res = await fetch(url, { cache: "no-store", signal: ctl.signal });
        if (!res.ok) throw new Error(String(res.status));
        return await res.json();
      } finally {
        clearTimeout(t);
      }
    },
    replacePage: (url) => location.replace(url),
    ua: navigator.userAgent,
    touchPoints: navigator.maxTouchPoints ?? 0,
  };
}

export interface DisplayAppProps {
  // the gateway's host; the page's own by default
  host?: string;
  env?: LinkEnv;
}

export function DisplayApp({ host, env }: DisplayAppProps) {
  const link = useMemo(() => new DisplayLink(env ?? browserEnv(host ?? location.host)), [env, host]);
  useEffect(() => {
    displayHead(document);
    link.start();
    const wake = () => document.visibilityState === "visible" && link.wake();
    const shown = (e: PageTransitionEvent) => e.persisted && link.wake();
    const resize = () => link.resized();
    document.addEventListener("visibilitychange", wake);
    addEventListener("online", wake);
    addEventListener("pageshow", shown);
    addEventListener("resize", resize);
    return () => {
      document.removeEventListener("visibilitychange", wake);
      removeEventListener("online", wake);
      removeEventListener("pageshow", shown);
      removeEventListener("resize", resize);
      link.dispose();
    };
  }, [link]);
  const s = useSyncExternalStore(link.subscribe, link.get);
  return (
    <div className="display-dv" data-page={s.page} data-conn={s.up ? "up" : "down"}>
      {s.page === "join" && <Join s={s} link={link} />}
      {s.page === "connecting" && (
        <div className="display-dv-idle" role="status">
          <Wordmark />
          Connecting
        </div>
      )}
      {s.page === "in" && <Inside s={s} link={link} />}
      {s.identify && (
        <div className="display-dv-identify" role="status" data-identify>
          {s.identify}
        </div>
      )}
    </div>
  );
}

const Wordmark = () => (
  <h1 className="app-wordmark">
    Trel<b>v</b>ane
  </h1>
);

function Join({ s, link }: { s: LinkState; link: DisplayLink }) {
  const [name, setName] = useState(link.storedName);
  return (
    <form
      className="display-dv-join"
      onSubmit={(e) => {
        e.preventDefault();
        void link.join(name);
      }}
    >
      <Wordmark />
      <p className="dv-lead">{s.removed ? REMOVED_TEXT : "Show Trelvane on this screen"}</p>
      <label>
        Code (Displays, on the computer)
        <input className="display-dv-code" value={s.code} autoComplete="off" autoCapitalize="characters" inputMode="text" onChange={(e) => link.setCode(e.target.value)} />
      </label>
      <label>
        Name
        <input value={name} maxLength={40} onChange={(e) => setName(e.target.value.slice(0, 40))} />
      </label>
      <button type="submit" disabled={s.code.length !== 8 || s.busy}>
        {s.busy ? "Joining…" : "Join"}
      </button>
      {s.error && (
        <p className="dv-error" role="alert">
          {s.error}
        </p>
      )}
      {!s.error && installed() && <p className="dv-note">Once only: it stays paired.</p>}
    </form>
  );
}

// The time now, drawn again every `ms` while `on`.
function useNow(ms: number, on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms, on]);
  return now;
}

function useWakeLock(on: boolean): void {
  const holder = useMemo(() => new WakeHolder((navigator as { wakeLock?: WakeLockLike }).wakeLock), []);
  useEffect(() => holder.set(on), [holder, on]);
  useEffect(() => {
    const again = () => document.visibilityState === "visible" && holder.shown();
    document.addEventListener("visibilitychange", again);
    return () => {
      document.removeEventListener("visibilitychange", again);
      holder.set(false);
    };
  }, [holder]);
}

function Inside({ s, link }: { s: LinkState; link: DisplayLink }) {
  // only the notice of a connection down for a while needs the time: a board that follows the
  // store is not drawn again every second for it
  const now = useNow(1000, !s.up);
  const on = playing(s.playhead);
  const showing = s.board;
  const [stoppedSeen, setStoppedSeen] = useState(false);
  const [sheet, setSheet] = useState<null | "settings" | "pages">(null);
  useWakeLock(on);
  useEffect(() => {
    if (on) setStoppedSeen(false);
    else if (s.seenPlaying) setStoppedSeen(true);
  }, [on, s.seenPlaying]);
  const downFor = s.up || s.downSince === null ? 0 : now - s.downSince;
  const ua = navigator.userAgent;
  // One board for the run: it stays under the notice while the connection is down and carries
  // on over the next one.
  const relay = useMemo(() => new RelayClient(), []);
  return (
    <>
      {!s.up && downFor > CANT_REACH_MS ? (
        <div className="display-dv-notice" role="alert">
          <b>Can't reach the computer</b> Is Trelvane open? Same Wi-Fi, VPN off{isApple(ua, navigator.maxTouchPoints ?? 0) ? ", Limit IP Address Tracking off" : ""}.{" "}
          <button type="button" onClick={() => link.reconnectNow()}>
            Try now
          </button>
        </div>
      ) : !s.up ? (
        <div className="display-dv-notice" role="status">
          Reconnecting
        </div>
      ) : stoppedSeen && !on && showing ? (
        <div className="display-dv-notice" role="status">
          The computer stopped the session
        </div>
      ) : null}
      {showing ? (
        <DeviceBoard s={s} link={link} relay={relay} editing={sheet === "pages"} openSheet={setSheet} />
      ) : (
        <div className="display-dv-idle" data-idle>
          <Wordmark />
          <p className="dv-name">{s.layout.name}</p>
          <p>{s.up ? "Connected to the computer" : "Reconnecting"}</p>
          <p>{s.seenPlaying ? "The session the computer plays shows here as it starts." : "Open Trelvane on the computer: the session it plays shows here."}</p>
          {!installed() && (
            <button type="button" onClick={() => setSheet("settings")}>
              Add to Home Screen
            </button>
          )}
          <button type="button" onClick={() => setSheet("settings")}>
            Settings
          </button>
        </div>
      )}
      {sheet === "settings" && <Settings s={s} link={link} playing={on} close={() => setSheet(null)} edit={() => setSheet("pages")} />}
    </>
  );
}

// The cards this screen shows, in order.
export function screenCards(s: LinkState, kind: Kind): string[] {
  const setup = s.layout.setup;
  if (s.layout.shows === "mirror") return deviceCards("mirror", null, setup ? { board: setup.board ?? null, tower: setup.tower !== false } : null, kind);
  return deviceCards("own", setup as { board?: unknown } | null, null, kind);
}

function readPage(): number {
  return safe(() => {
    const n = Number(sessionStorage.getItem(PAGE_KEY));
    return Number.isInteger(n) && n >= 0 ? n : 0;
  }, 0);
}

function useSize(): { w: number; h: number } {
  const [size, setSize] = useState(() => ({ w: innerWidth, h: innerHeight }));
  useEffect(() => {
    const f = () => setSize({ w: innerWidth, h: innerHeight });
    addEventListener("resize", f);
    return () => removeEventListener("resize", f);
  }, []);
  return size;
}

// The circuit's path: the playhead's session, or the live session's once the store knows it.
function trackPathOf(playhead: Record<string, unknown> | null, store: LiveSessionStore): string | null {
  if (playhead?.follow === true) return store.livePath;
  return typeof playhead?.path === "string" && playhead.path !== "" ? playhead.path : null;
}

// The circuit of the session shown, for the map and the store (as the desktop's board reads it);
// asked again every 10 s after a failure.
function useTrack(svc: RelayClient, store: LiveSessionStore, playhead: Record<string, unknown> | null): { track: unknown; error: string | null } {
  const path = trackPathOf(playhead, store);
  const [got, setGot] = useState<{ track: unknown; error: string | null }>({ track: null, error: null });
  useEffect(() => {
    setGot({ track: null, error: null });
    if (path === null) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () =>
      svc.call("track", { path }).then(
        (t) => {
          if (gone) return;
          const view = asTrack(t);
          // fewer than 4 points draw no map
          if (!view || view.points.length < 4) return setGot({ track: null, error: "The circuit can't be drawn: too few points" });
          store.track = view;
          store.bump();
          setGot({ track: t, error: null });
        },
        (e) => {
          if (gone) return;
          setGot({ track: null, error: e instanceof Error ? e.message : String(e) });
          timer = setTimeout(ask, TRACK_RETRY_MS);
        },
      );
    void ask();
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [svc, store, path]);
  return got;
}

function DeviceBoard({ s, link, relay, editing, openSheet }: { s: LinkState; link: DisplayLink; relay: RelayClient; editing: boolean; openSheet: (v: null | "settings" | "pages") => void }) {
  const store = useMemo(() => new LiveSessionStore(relay as unknown as Svc, null), [relay]);
  // the connection the store last mirrored over
  const mirrored = useRef(-1);
  useEffect(() => {
    let raf = 0;
    const frame = () => {
      store.tick(performance.now());
      raf = requestAnimationFrame(frame);
    };
    raf = requestAnimationFrame(frame);
    return () => {
      cancelAnimationFrame(raf);
      store.dispose();
    };
  }, [store]);
  useEffect(() => {
    relay.use(s.svc as RelaySocket | null);
    if (!s.svc || !s.playhead || !playing(s.playhead)) return;
    if (mirrored.current !== s.epoch) {
      mirrored.current = s.epoch;
      void store.mirror(s.playhead);
    } else store.adopt(s.playhead);
  }, [relay, store, s.svc, s.epoch, s.playhead]);
  useEffect(() => {
    // for inspection from the console, as on the desktop's board
    if (safe(() => localStorage.getItem("trelvane.probe"), null) === "1") (globalThis as Record<string, unknown>).__kvt = store;
  }, [store]);
  // The pages follow the session's content, not every frame of a playing replay: each tile
  // follows the store by itself, and the bar's clock by its own slice.
  useLiveContent(store);
  const { track, error: trackError } = useTrack(relay, store, s.playhead);
  const { w, h } = useSize();
  const areaH = Math.max(100, h - PAGE_CHROME_PX);
  const drivers = store.order().length;
  const profile = store.profile();
  const list = screenCards(s, profile.family);
  const pages = cutPages(list, w, areaH, s.layout.per, (id) => wantedHeight(id, drivers || 20));
  const [page, setPage] = useState(() => Math.min(readPage(), Math.max(0, pages.length - 1)));
  const firstCard = useRef<string | null>(pages[page]?.[0] ?? null);
  const scroller = useRef<HTMLDivElement>(null);
  // the scroller once drawn: the tiles watch whether they are on screen within it
  const [root, setRoot] = useState<HTMLDivElement | null>(null);
  const scrollerRef = useCallback((el: HTMLDivElement | null) => {
    scroller.current = el;
    setRoot(el);
  }, []);
  const [followed, setFollowed] = useState<string | null>(s.follow);
  useEffect(() => setFollowed(s.follow), [s.follow]);
  const [focused, setFocused] = useState<string | null>(null);
  const [byLeader, setByLeader] = useState(false);
  const [best, setBest] = useState(false);

  // after a change of size, count or list, the page holding the same first card
  const shape = w + "x" + areaH + ":" + s.layout.per + ":" + list.join(",");
  useEffect(() => {
    const at = firstCard.current ? pages.findIndex((p) => p.includes(firstCard.current as string)) : -1;
    const next = at >= 0 ? at : Math.min(page, Math.max(0, pages.length - 1));
    go(next, false);
  }, [shape]);

  const go = (n: number, smooth = true) => {
    const m = Math.max(0, Math.min(pages.length - 1, n));
    setPage(m);
    firstCard.current = pages[m]?.[0] ?? null;
    scroller.current?.scrollTo({ left: m * w, behavior: smooth ? "smooth" : "auto" });
  };
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "ArrowLeft" || e.key === "PageUp") go(page - 1);
      else if (e.key === "ArrowRight" || e.key === "PageDown") go(page + 1);
    };
    addEventListener("keydown", key);
    return () => removeEventListener("keydown", key);
  });
  const settle = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onScroll = () => {
    if (settle.current) clearTimeout(settle.current);
    settle.current = setTimeout(() => {
      const el = scroller.current;
      if (!el) return;
      const n = Math.round(el.scrollLeft / Math.max(1, w));
      setPage(n);
      firstCard.current = pages[n]?.[0] ?? null;
      safe(() => sessionStorage.setItem(PAGE_KEY, String(n)), undefined);
    }, SAVE_PAGE_MS);
  };

  const follow = useCallback(
    (car: string | null) => {
      setFollowed(car);
      link.followCar(car);
    },
    [link],
  );
  const clock = store.screen?.session as { name?: string; meeting?: string } | undefined;
  const sessionName = s.playhead?.follow === true ? "Live" : [clock?.meeting, clock?.name].filter(Boolean).join(" · ") || String(s.playhead?.path ?? "");
  const allOpts = s.layout.setup?.opts as Record<string, Record<string, string>> | undefined;
  const trackPath = trackPathOf(s.playhead, store);
  return (
    <>
      <header className="display-dv-bar">
        <span className="display-dv-session">{sessionName}</span>
        <BarClock store={store} race={profile.family === "race"} />
        {s.playhead?.paused === true && <span className="display-dv-paused">Paused</span>}
        <span className="display-dv-tools">
          <button type="button" aria-label="Edit this screen's pages" onClick={() => openSheet(editing ? null : "pages")}>
            Pages
          </button>
          <button type="button" onClick={() => openSheet("settings")}>
            Screen settings
          </button>
        </span>
      </header>
      <div
        className="display-dv-pages"
        ref={scrollerRef}
        onScroll={onScroll}
        data-pages={pages.length}
        data-conn={s.epoch}
      >
        {pages.map((ids, i) => {
          const rects = dividePage(ids, w, areaH, autoPer(w, areaH) === 1 && !(s.layout.per >= 1) ? ids.map((id) => wantedHeight(id, drivers || 20)) : null);
          const near = Math.abs(i - page) <= 1;
          return (
            <section key={i} className="display-dv-page" style={{ height: areaH }} data-page={i + 1} aria-label={"Page " + (i + 1)}>
              {ids.map((id, k) => (
                <DeviceTile
                  key={id}
                  id={id}
                  x={rects[k].x}
                  y={rects[k].y}
                  w={rects[k].w}
                  h={rects[k].h}
                  drawn={near || id === "map"}
                  root={root}
                  store={store}
                  opts={allOpts?.[id]}
                  followed={followed}
                  follow={follow}
                  focused={focused}
                  setFocused={setFocused}
                  byLeader={byLeader}
                  setByLeader={setByLeader}
                  best={best}
                  setBest={setBest}
                  track={track}
                  trackError={trackError}
                  trackPath={trackPath}
                />
              ))}
            </section>
          );
        })}
      </div>
      <nav className="display-dv-dots">
        {pages.map((ids, i) => (
          <button key={i} type="button" aria-current={i === page ? "true" : undefined} aria-label={"Page " + (i + 1) + ": " + ids.map(titleOf).join(", ")} onClick={() => go(i)} />
        ))}
      </nav>
      {editing && <PagesEditor s={s} link={link} list={list} pages={pages} store={store} w={w} h={areaH} close={() => openSheet(null)} />}
    </>
  );
}

// The lap for races, the session clock's time left otherwise, as the desktop's tower head shows:
// read at every change of the store, drawn again only when its text changes.
function barText(store: LiveSessionStore, race: boolean): string {
  const head = race ? lapHead(store.leaderLap(), store.totalLaps(), null) : null;
  if (head) return "Lap " + head.lap + " / " + head.total;
  const left = clockLeft((store.screen?.session as { clock?: unknown } | undefined)?.clock, store.timeNow);
  return left !== null ? clockText(left) + " left" : "";
}

function BarClock({ store, race }: { store: LiveSessionStore; race: boolean }) {
  const text = useSlice(store, (st) => barText(st, race), "");
  return <span className="display-dv-lap ui-num">{text}</span>;
}

const NO_OPTS: Record<string, string> = {};

interface TileProps {
  id: string;
  x: number;
  y: number;
  w: number;
  h: number;
  // drawn: on the shown page or one beside it (the map always, its scene kept)
  drawn: boolean;
  root: HTMLElement | null;
  store: LiveSessionStore;
  opts: Record<string, string> | undefined;
  followed: string | null;
  follow(car: string | null): void;
  focused: string | null;
  setFocused(d: string | null): void;
  byLeader: boolean;
  setByLeader(v: boolean): void;
  best: boolean;
  setBest(v: boolean): void;
  track: unknown;
  trackError: string | null;
  trackPath: string | null;
}

// One card's place on a page. Its card hears of the store's changes only while the tile is on
// screen (the map pauses itself the same way): a card on the page beside the shown one keeps what
// it last drew until a swipe brings it in.
const DeviceTile = memo(function DeviceTile(p: TileProps) {
  const gate = useMemo(() => new StoreGate(), []);
  const el = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const node = el.current;
    if (!node || !p.root || typeof IntersectionObserver === "undefined") return;
    // a tile just beside the scroller's edge is off screen: a pixel in from each side
    const io = new IntersectionObserver((es) => gate.setOpen(es[es.length - 1].isIntersecting), { root: p.root, rootMargin: "0px -1px" });
    io.observe(node);
    return () => {
      io.disconnect();
      gate.setOpen(true);
    };
  }, [gate, p.root, p.drawn]);
  return (
    <div ref={el} className="display-dv-tile" data-card={p.id} style={{ left: p.x, top: p.y, width: p.w, height: p.h }}>
      {p.drawn && (
        <GateContext.Provider value={gate}>
          <TileBody {...p} />
        </GateContext.Provider>
      )}
    </div>
  );
});

function TileBody(p: TileProps) {
  const { store, id } = p;
  // under the tile's gate: drawn again when the session's content changes while on screen
  const n = useLiveContent(store);
  const profile = useMemo(() => store.profile(), [store, n]);
  const order = useMemo(() => store.order(), [store, n]);
  const rows = useMemo(() => (id === "tower" ? store.rows(profile, p.byLeader) : []), [id, store, n, profile, p.byLeader]);
  const drivers = store.drivers;
  // the tower's three letters and team colour, as the desktop's
  const teamOf = useMemo(
    () => (d: string) => {
      const x = drivers.get(d) as { tla?: string; colour?: string } | undefined;
      return x ? { tla: x.tla || d, colour: x.colour ? (x.colour.startsWith("#") ? x.colour : "#" + x.colour) : "var(--muted)" } : null;
    },
    [drivers],
  );
  if (id === "pill") return <PillCard store={store} followed={p.followed} fit={{ width: p.w, height: p.h }} />;
  if (id === "tower") {
    const t = towerRows(p.w, p.h, order.length, true);
    return (
      <div className="dv-tower" data-cols={t.cols}>
        <Tower
          rows={rows}
          profile={profile}
          teams={teamOf}
          focused={p.focused}
          setFocused={p.setFocused}
          followed={p.followed}
          setFollowed={p.follow}
          byLeader={p.byLeader}
          setByLeader={p.setByLeader}
          best={p.best}
          setBest={p.setBest}
          fit={t}
        />
      </div>
    );
  }
  if (id === "map")
    return (
      <div className="display-dv-map" data-card="map">
        {p.track ? (
          <ScreenMap store={store} track={p.track} path={p.trackPath} followed={p.followed} highlight={p.followed !== null} follow={p.follow} focused={p.focused} />
        ) : (
          <p className="board-waiting">{p.trackError ?? "Loading the circuit"}</p>
        )}
      </div>
    );
  const def = CARD.get(id);
  if (!def) return null;
  if (!def.has(store)) return <p className="board-waiting">{waitingText(def, store.live)}</p>;
  const look = tileLook(def, p.w, p.h, false);
  return renderCard(id, {
    store,
    kind: profile.family,
    profile,
    order,
    followed: p.followed,
    setFollowed: p.follow,
    focused: p.focused,
    setFocused: p.setFocused,
    opts: p.opts ?? NO_OPTS,
    picked: def.one ? [p.followed ?? order[0]].filter(Boolean) : order,
    only: [],
    fit: look.content,
    openFull: () => undefined,
    widget: look.widget,
  });
}

function PagesEditor({ s, link, list, pages, store, w, h, close }: { s: LinkState; link: DisplayLink; list: string[]; pages: string[][]; store: LiveSessionStore; w: number; h: number; close: () => void }) {
  const [mark, setMark] = useState<string | null>(null);
  const send = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [draft, setDraft] = useState<string[] | null>(null);
  const shown = draft ?? list;
  useEffect(() => () => void (send.current && clearTimeout(send.current)), []);
  const change = (next: string[], moved: string | null) => {
    setDraft(next);
    link.setLocal({ shows: "own", setup: { name: s.layout.name + "'s pages", board: rowOf(next), opts: s.layout.setup?.opts ?? {} } });
    if (send.current) clearTimeout(send.current);
    send.current = setTimeout(() => link.setBoard({ name: s.layout.name + "'s pages", board: rowOf(next), opts: s.layout.setup?.opts ?? {} }), EDIT_SEND_MS);
    if (moved) {
      setMark(moved);
      setTimeout(() => setMark(null), MARK_MS);
    }
  };
  const move = (id: string, by: number) => {
    const i = shown.indexOf(id);
    const j = i + by;
    if (j < 0 || j >= shown.length) return;
    const next = [...shown];
    [next[i], next[j]] = [next[j], next[i]];
    change(next, id);
  };
  const all = ["tower", "pill", ...[...CARD.keys()].filter((id) => id !== "tower" && id !== "pill")];
  const missing = all.filter((id) => !shown.includes(id));
  const has = (id: string) => id === "tower" || id === "pill" || id === "map" || (CARD.get(id)?.has(store) ?? false);
  const shownPages = draft ? cutPages(draft, w, h, s.layout.per) : pages;
  return (
    <div className="display-dv-sheet" role="dialog" aria-label="Edit pages">
      <header>
        <b>Edit pages</b>
        <button type="button" onClick={close}>
          Done
        </button>
      </header>
      {s.layout.shows === "mirror" && <p className="dv-note">Mirroring the computer. A change here gives this screen its own pages.</p>}
      <div role="group" aria-label="Cards a page">
        Cards a page{" "}
        {[0, 1, 2, 3, 4].map((n) => (
          <button key={n} type="button" aria-pressed={s.layout.per === n} onClick={() => link.setPer(n)}>
            {n === 0 ? "Auto · " + autoPer(w, h) : n}
          </button>
        ))}
      </div>
      <h3>Pages</h3>
      <ol>
        {shownPages.map((p, i) => (
          <li key={i}>
            {p.map((id) => (
              <span key={id} className={"display-dx-card" + (mark === id ? " display-dx-marked" : "")}>
                {titleOf(id)}
                {!has(id) && <small> {CARD.get(id) ? (waitingText(CARD.get(id)!, store.live) ?? "Fills later") : "Fills later"}</small>}
                <button type="button" aria-label={"Move " + titleOf(id) + " up"} onClick={() => move(id, -1)}>
                  ↑
                </button>
                <button type="button" aria-label={"Move " + titleOf(id) + " down"} onClick={() => move(id, 1)}>
                  ↓
                </button>
                {shown.length > 1 && (
                  <button type="button" aria-label={"Take " + titleOf(id) + " off"} onClick={() => change(shown.filter((x) => x !== id), null)}>
                    ×
                  </button>
                )}
              </span>
            ))}
          </li>
        ))}
      </ol>
      <h3>Add a card</h3>
      <div>
        {missing.map((id) => (
          <button key={id} type="button" onClick={() => change([...shown, id], id)}>
            {titleOf(id)}
            {!has(id) && " later"}
          </button>
        ))}
      </div>
      {s.layout.shows === "own" && s.layout.setup && (
        <button
          type="button"
          onClick={() => {
            setDraft(null);
            link.setBoard(null);
          }}
        >
          Reset to default
        </button>
      )}
    </div>
  );
}

function Settings({ s, link, playing: on, close, edit }: { s: LinkState; link: DisplayLink; playing: boolean; close: () => void; edit: () => void }) {
  const [asking, setAsking] = useState(false);
  const ua = navigator.userAgent;
  const apple = isApple(ua, navigator.maxTouchPoints ?? 0);
  const android = /Android/.test(ua);
  const full = typeof document.documentElement.requestFullscreen === "function" && !installed();
  return (
    <div className="display-dv-sheet" role="dialog" aria-label={s.layout.name}>
      <header>
        <b>{s.layout.name}</b>
        <button type="button" onClick={close}>
          Done
        </button>
      </header>
      <div role="radiogroup" aria-label="What this screen shows">
        <b>Shows</b>
        <button type="button" role="radio" aria-checked={s.layout.shows === "own"} onClick={() => link.setShows("own")}>
          Own pages <small>Picked for this screen</small>
        </button>
        <button type="button" role="radio" aria-checked={s.layout.shows === "mirror"} onClick={() => link.setShows("mirror")}>
          Mirror <small>The computer's board, as it changes</small>
        </button>
        {on && (
          <button type="button" onClick={edit}>
            Edit pages
          </button>
        )}
      </div>
      {!installed() && (
        <div className="dv-install">
          <b>Add to Home Screen</b>
          {apple ? (
            <ol>
              <li>Tap Share ⎋</li>
              <li>Add to Home Screen</li>
              <li>Open it from there: no code needed</li>
            </ol>
          ) : android ? (
            <ol>
              <li>Tap ⋮</li>
              <li>Add to Home screen</li>
              <li>Open it from there</li>
            </ol>
          ) : (
            <p>Browser menu › Install or Add to Home Screen.</p>
          )}
        </div>
      )}
      {full && (
        <button type="button" onClick={() => (document.fullscreenElement ? void document.exitFullscreen() : void document.documentElement.requestFullscreen().catch(() => undefined))}>
          {document.fullscreenElement ? "Leave full screen" : "Full screen"}
        </button>
      )}
      <p>{android ? "Keep it on: Settings › Display › Screen timeout." : "Keep it on: Settings › Display & Brightness › Auto-Lock › Never."}</p>
      {asking ? (
        <span role="alertdialog" aria-label="Unpair?">
          <button type="button" onClick={() => void link.unpair()}>
            Unpair
          </button>
          <button type="button" onClick={() => setAsking(false)}>
            Keep
          </button>
        </span>
      ) : (
        <button type="button" onClick={() => setAsking(true)}>
          Unpair…
        </button>
      )}
    </div>
  );
}
