// The desktop application's root: the splash while connecting, sign-in, the first download, then
// the screen the route names with the header controls and the root's overlays.
import { createContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { ServiceClient } from "../service/client";
import { inShell, invoke } from "../shell/bridge";
import { markRestart, takeRestarted } from "../screen/resume";
import { dragRegion } from "../shell/drag";
import { onAppEvent } from "../shell/shell";
import type { StorageLike } from "../widgets/favourite";
import { Onboarding } from "../signin/Onboarding";
import { HomeScreen } from "../home/HomeScreen";
import { NavBar } from "../sessions/NavBar";
import { DownloadCard, SessionPicker } from "../sessions/SessionPicker";
import { SessionsScreen } from "../sessions/SessionsScreen";
import { BoardScreen } from "../screen/BoardScreen";
import { renderCard } from "../cards";
import { downloadChip } from "./downloads";
import { FirstDownload } from "./FirstDownload";
import { Hints } from "./Hints";
import { DisplaysDialog } from "../display/DisplaysDialog";
import { AppRoot, type Client, type RootState } from "./root";
import { Router, type Route } from "./routes";
import { TooltipLayer } from "./TooltipLayer";
import { listed } from "./values";
import { wantedHints } from "./tips";
import { Settings, UpdateNotice, Updates, shellUpdater } from "../settings";

// The season calendar every screen shares.
export const SeasonContext = createContext<unknown[] | null>(null);
export const RouteContext = createContext<{ route: Route; navigate: (r: Route, replace?: boolean) => void } | null>(null);

export const SETTINGS_TITLE = "Settings (Ctrl+,)";

function safeStorage(): StorageLike | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export interface AppProps {
  connect?: () => Promise<Client>;
  shell?: boolean;
  storage?: StorageLike | null;
  reload?: () => void;
}

// Ctrl+comma (Command-comma on a Mac keyboard) opens Settings.
export const isSettingsKey = (e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }) =>
  e.key === "," && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;

function localStore(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

const connectDesktop = () => ServiceClient.connect();
const RESTARTED_MS = 10_000;
const reloadPage = () => location.reload();
const pageStorage = safeStorage();

export function App({ connect = connectDesktop, shell = inShell(), storage = pageStorage, reload = reloadPage }: AppProps) {
  const router = useMemo(() => new Router(window, storage), [storage]);
  const root = useMemo(() => new AppRoot({ connect, inShell: shell, router, reload, ready: shell ? () => invoke("service_ready") : undefined }), [connect, shell, router, reload]);
  // the engine was started again by the shell before this page loaded: said for a while
  const [restarted, setRestarted] = useState(() => takeRestarted() !== null);
  useEffect(() => {
    if (!restarted) return;
    const t = setTimeout(() => setRestarted(false), RESTARTED_MS);
    return () => clearTimeout(t);
  }, [restarted]);
  const updates = useMemo(() => new Updates(shell ? shellUpdater() : null, () => root.flag("settings", true)), [root, shell]);
  const s = useSyncExternalStore(root.subscribe, root.get);
  const route = useSyncExternalStore(router.subscribe, router.getRoute);

  useEffect(() => {
    void root.start();
    const onKey = (e: KeyboardEvent) => {
      if (!isSettingsKey(e)) return;
      e.preventDefault();
      root.flag("settings", true);
    };
    window.addEventListener("keydown", onKey);
    const stops = [
      updates.start(),
      () => window.removeEventListener("keydown", onKey),
      onAppEvent("settings", () => root.flag("settings", true)),
      // the engine stopped: the shell starts it again and reloads this page
      onAppEvent("service-restarting", () => {
        markRestart(Date.now());
        root.flag("restarting", true);
      }),
      onAppEvent("updates", () => {
        root.flag("updates", true);
        void updates.check(true);
      }),
    ];
    return () => {
      for (const stop of stops) stop();
      root.dispose();
      router.dispose();
    };
  }, [root, router, updates]);

  let body: ReactNode;
  if (s.phase === "connecting" || s.phase === "failed")
    body = (
      <main className="app-splash" data-splash={s.phase}>
        <h1 className="app-wordmark" {...dragRegion()}>
          Trel<b>v</b>ane
        </h1>
        {s.phase === "connecting" ? (
          <p className="app-splash-state" role="status">
            <span className="app-spinner" aria-hidden="true" />
            Connecting
          </p>
        ) : (
          <p className="app-splash-state app-splash-failed" role="alert">
            {s.error}
          </p>
        )}
      </main>
    );
  else if (s.phase === "onboard" && root.client) body = <Onboarding client={root.client} status={s.status} onDone={(st) => root.signedIn(st)} />;
  else if (s.phase === "first" && root.client) body = <FirstDownload client={root.client} year={s.year} onDone={(p) => root.firstDone(p)} />;
  else if (s.phase === "in") body = <Screens s={s} root={root} route={route} router={router} />;

  return (
    <RouteContext.Provider value={{ route, navigate: router.navigate }}>
      <SeasonContext.Provider value={s.season}>
        <div
          className="app"
          data-app={s.phase}
          data-route={route.kind}
          data-settings={s.settings ? "open" : undefined}
          data-displays={s.displays ? "open" : undefined}
          data-updates={s.updates ? "asked" : undefined}
        >
          {body}
          {s.phase === "in" && <Overlays s={s} root={root} />}
          {(s.restarting || restarted) && (
            <div className="app-expiry-notice service-notice" role="status">
              <span>{s.restarting ? "The service stopped: starting it again" : "The service stopped and was started again"}</span>
            </div>
          )}
          {/* an update may be what a failing start or sign-in needs: the notice is not kept for the screens */}
          <UpdateNotice updates={updates} growing={s.recording?.growing === true} settingsOpen={s.settings} />
          {s.phase === "in" && s.settings && root.client && (
            <Settings
              client={root.client}
              status={s.status}
              download={s.download}
              year={s.year}
              updates={updates}
              shell={shell}
              storage={storage}
              onClose={() => root.flag("settings", false)}
              onSignedOut={() => root.signedOut()}
            />
          )}
          <TooltipLayer />
        </div>
      </SeasonContext.Provider>
    </RouteContext.Provider>
  );
}

export function HeaderControls({ s, root }: { s: RootState; root: AppRoot }) {
  const chip = downloadChip(s.download);
  return (
    <div className="app-header-controls">
      {chip && (
        <button className="download-chip ui-num" aria-label={chip.label} title={chip.title} onClick={() => root.flag("settings", true)}>
          {chip.text}
        </button>
      )}
      <button className="header-button" title="Displays: the board on other screens" onClick={() => root.flag("displays", true)}>
        Displays
      </button>
      <button className="header-button" title={SETTINGS_TITLE} onClick={() => root.flag("settings", true)}>
        Settings
      </button>
    </div>
  );
}

// The board screens until they land: the navigation bar, the screen's name and the header controls.
function Placeholder({ screen, name, s, root, nav, bar, children }: { screen: string; name: string; s: RootState; root: AppRoot; nav: ReactNode; bar?: ReactNode; children?: ReactNode }) {
  return (
    <main className="app-screen" data-screen={screen}>
      <header className="app-screen-bar" {...dragRegion()}>
        {nav}
        <span className="app-screen-name">{name}</span>
        {bar}
        <HeaderControls s={s} root={root} />
      </header>
      <div className="app-screen-body">{children}</div>
    </main>
  );
}

function Screens({ s, root, route, router }: { s: RootState; root: AppRoot; route: Route; router: Router }) {
  const telemetryTarget =
    route.kind === "telemetry" && route.path === null && s.sessions.length > 0
      ? listed(s.sessions, router.lastSession())
        ? router.lastSession()
        : s.sessions[0].path
      : null;
  useEffect(() => {
    if (telemetryTarget !== null) router.navigate({ kind: "telemetry", path: telemetryTarget }, true);
  }, [telemetryTarget, router]);

  const pull = (path: string) => void root.pull(path).catch(() => null);
  const lastSession = router.lastSession();
  const nav = <NavBar route={route} lastSession={lastSession} sessions={s.sessions} go={(r) => router.navigate(r)} />;
  const controls = <HeaderControls s={s} root={root} />;
  const client = root.client;
  if (!client) return null;
  switch (route.kind) {
    case "home":
      return (
        <HomeScreen
          client={client}
          route={route}
          navigate={router.navigate}
          lastSession={lastSession}
          sessions={s.sessions}
          recording={s.recording}
          controls={controls}
          storage={pageStorage}
        />
      );
    case "sessions":
    case "recap":
      return (
        <SessionsScreen
          client={client}
          route={route}
          navigate={router.navigate}
          lastSession={lastSession}
          year={s.year}
          sessions={s.sessions}
          calendar={s.calendar}
          season={s.season}
          download={s.download}
          recording={s.recording}
          canFollow={s.status?.signed_in === true}
          pull={pull}
          controls={controls}
        />
      );
    case "live":
    case "replay":
      if (!root.client) return null;
      return (
        <>
          <BoardScreen
            key={route.kind}
            client={root.client}
            route={route.kind}
            path={route.kind === "replay" ? route.path : null}
            recording={s.recording}
            sessions={s.sessions}
            renderCard={renderCard}
            storage={localStore()}
            nav={nav}
            header={controls}
            onLive={(on) => router.navigate(on ? { kind: "live", path: null } : { kind: "replay", path: router.lastSession() ?? s.sessions[0]?.path ?? null })}
            onRecap={(path) => router.navigate(path === null ? { kind: "sessions", path: null } : { kind: "recap", path })}
            archive={s.calendar}
            pull={pull}
            onOpen={(to) => router.navigate(to === "live" ? { kind: "live", path: null } : { kind: "replay", path: to })}
            onReplay={(file) => router.navigate({ kind: "replay", path: file })}
          />
          <Hints wanted={wantedHints(s.recording?.growing === true)} storage={pageStorage} />
        </>
      );
    case "telemetry": {
      const picker = <SessionPicker path={route.path} sessions={s.sessions} archive={s.calendar} download={s.download} navigate={router.navigate} pull={pull} />;
      if (route.path === null)
        return (
          <Placeholder screen="telemetry" name="Telemetry" s={s} root={root} nav={nav} bar={picker}>
            {s.sessions.length === 0 && (
              <p className="screen-note">
                Download a session in{" "}
                <a
                  href="/sessions"
                  onClick={(e) => {
                    e.preventDefault();
                    router.navigate({ kind: "sessions", path: null });
                  }}
                >
                  Sessions
                </a>{" "}
                to read its telemetry.
              </p>
            )}
          </Placeholder>
        );
      return listed(s.sessions, route.path) ? (
        root.client ? (
          <BoardScreen client={root.client} route="telemetry" path={route.path} recording={s.recording} sessions={s.sessions} renderCard={renderCard} storage={localStore()} nav={nav} picker={picker} header={controls} />
        ) : null
      ) : (
        <Placeholder screen="download" name="Telemetry" s={s} root={root} nav={nav} bar={picker}>
          <DownloadCard path={route.path} archive={s.calendar} download={s.download} pull={pull} />
        </Placeholder>
      );
    }
  }
}

function Overlays({ s, root }: { s: RootState; root: AppRoot }) {
  return (
    <>
      {s.displays && root.client && <DisplaysDialog client={root.client} storage={pageStorage} onClose={() => root.flag("displays", false)} />}
      {s.expired && !s.reconnect && (
        <div className="app-expiry-notice" role="alert">
          <span>F1 TV sign-in has run out</span>
          <button onClick={() => root.flag("reconnect", true)}>Reconnect</button>
        </div>
      )}
      {s.reconnect && root.client && (
        <div className="app-overlay reconnect">
          <Onboarding client={root.client} status={s.status} reconnect onDone={(st) => root.reconnected(st)} onNotNow={() => root.flag("reconnect", false)} />
        </div>
      )}
    </>
  );
}
