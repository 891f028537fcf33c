// The navigation bar every screen carries: Home, Sessions and Telemetry. Plain clicks move
// inside the app; a click with a modifier, or another button, follows the link as the browser would.
import type { MouseEvent } from "react";
import { routeUrl, type Route } from "../app/routes";
import { telemetryTarget } from "./weekends";

export interface NavProps {
  route: Route;
  lastSession: string | null;
  sessions: readonly { path: string; session: string | null }[];
  go: (r: Route) => void;
}

const plain = (e: MouseEvent) => e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey;

// The Telemetry link's route: the current session screen's path, else the last session's.
export function telemetryRoute(route: Route, lastSession: string | null, sessions: NavProps["sessions"]): Route {
  const own = route.kind === "recap" || route.kind === "replay" || route.kind === "telemetry" ? route.path : null;
  return { kind: "telemetry", path: telemetryTarget(own ?? lastSession, sessions) };
}

export function NavBar({ route, lastSession, sessions, go }: NavProps) {
  const tele = telemetryRoute(route, lastSession, sessions);
  const links: { label: string; title: string; to: Route; on: boolean }[] = [
    { label: "Home", title: "Home", to: { kind: "home", path: null }, on: route.kind === "home" },
    { label: "Sessions", title: "Every session: its recap, its replay", to: { kind: "sessions", path: null }, on: route.kind === "sessions" || route.kind === "recap" || route.kind === "replay" },
    { label: "Telemetry", title: "Telemetry: any session's laps, driver against driver", to: tele, on: route.kind === "telemetry" },
  ];
  return (
    <nav className="home-navbar" aria-label="Trelvane">
      {links.map((l) => (
        <a
          key={l.label}
          href={routeUrl(l.to)}
          title={l.title}
          aria-current={l.on ? "page" : undefined}
          className={l.on ? "home-on" : undefined}
          onClick={(e) => {
            if (!plain(e)) return;
            e.preventDefault();
            go(l.to);
          }}
        >
          {l.label}
        </a>
      ))}
    </nav>
  );
}
