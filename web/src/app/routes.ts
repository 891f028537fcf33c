// The screen address: five route kinds read from the URL path and written back to it, mirrored in
// the browser history. Session paths travel in the URL one "/"-separated piece at a time,
// percent-encoded; a piece that does not decode is kept as it came.
import type { StorageLike } from "../widgets/favourite";

export type RouteKind = "home" | "live" | "sessions" | "replay" | "recap" | "telemetry";
export interface Route {
  kind: RouteKind;
  path: string | null;
}

export const HOME: Route = { kind: "home", path: null };
export const LAST_SESSION_KEY = "trelvane.lastSession";

function decodePiece(piece: string): string {
  try {
    return decodeURIComponent(piece);
  } catch {
    return piece;
  }
}

export function parseRoute(pathname: string): Route {
  const pieces = pathname.split("/").filter((p) => p !== "").map(decodePiece);
  const [head, ...rest] = pieces;
  const path = rest.length > 0 ? rest.join("/") : null;
  switch (head) {
    case "live":
    case "sessions":
      return pieces.length === 1 ? { kind: head, path: null } : HOME;
    case "replay":
    case "recap":
      return path === null ? HOME : { kind: head, path };
    case "telemetry":
      return { kind: "telemetry", path };
    default:
      return HOME;
  }
}

export function routeUrl(r: Route): string {
  switch (r.kind) {
    case "live":
    case "sessions":
      return "/" + r.kind;
    case "replay":
    case "recap":
    case "telemetry":
      if (r.path === null || r.path === "") return r.kind === "telemetry" ? "/telemetry" : "/";
      // a recording's file (an absolute path) travels whole, its slashes encoded
      if (r.path.startsWith("/")) return "/" + r.kind + "/" + encodeURIComponent(r.path);
      return "/" + r.kind + "/" + r.path.split("/").map(encodeURIComponent).join("/");
    default:
      return "/";
  }
}

// Where opening a session leads: "live" follows the live session; any other path opens its
// recap (from home and the recap buttons) or replays it (the sessions screen's play buttons).
export function sessionRoute(path: string, play = false): Route {
  if (path === "live") return { kind: "live", path: null };
  return { kind: play ? "replay" : "recap", path };
}

export function sameRoute(a: Route, b: Route): boolean {
  return routeUrl(a) === routeUrl(b);
}

// Session paths as the shell compares them wherever it looks one up in a list.
export function samePath(a: string | null | undefined, b: string | null | undefined): boolean {
  return typeof a === "string" && typeof b === "string" && a.normalize("NFC") === b.normalize("NFC");
}

const isDisplay = (p: string) => p === "/display" || p.startsWith("/display/");
// A recording's file rather than a session path.
export const isRecording = (p: string | null | undefined): boolean => typeof p === "string" && p.endsWith(".jsonl");

// The parts of a window the router uses; tests hand in their own.
export interface RouterHost {
  location: { pathname: string; search: string; hash: string };
  history: { pushState(data: unknown, unused: string, url: string): void; replaceState(data: unknown, unused: string, url: string): void };
  addEventListener(type: "popstate", cb: () => void): void;
  removeEventListener(type: "popstate", cb: () => void): void;
}

export class Router {
  private current: Route;
  private readonly listeners = new Set<() => void>();
  private readonly host: RouterHost;
  private readonly storage: StorageLike | null;
  private readonly onPop = () => this.reparse();

  constructor(host: RouterHost, storage: StorageLike | null) {
    this.host = host;
    this.storage = storage;
    const { pathname, search, hash } = host.location;
    this.current = parseRoute(pathname);
    // A path that names no screen (or "/replay", "/recap" alone) shows home under its own address.
    if (this.current.kind === "home" && pathname !== "/" && !isDisplay(pathname)) host.history.replaceState(null, "", "/" + search + hash);
    if (this.current.kind === "recap" || this.current.kind === "replay") this.remember(this.current);
    host.addEventListener("popstate", this.onPop);
  }

  dispose(): void {
    this.host.removeEventListener("popstate", this.onPop);
  }

  get route(): Route {
    return this.current;
  }

  navigate = (route: Route, replace = false): void => {
    if (!replace && sameRoute(route, this.current)) return;
    const url = routeUrl(route) + this.host.location.search;
    if (replace) this.host.history.replaceState(null, "", url);
    else this.host.history.pushState(null, "", url);
    this.reparse();
  };

  subscribe = (cb: () => void): (() => void) => {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  };

  getRoute = (): Route => this.current;

  // The last session a recap, replay or telemetry route named.
  lastSession(): string | null {
    try {
      const v = this.storage?.getItem(LAST_SESSION_KEY);
      return typeof v === "string" && v !== "" ? v : null;
    } catch {
      return null;
    }
  }

  private reparse(): void {
    const next = parseRoute(this.host.location.pathname);
    if (sameRoute(next, this.current)) return;
    this.current = next;
    if (next.kind === "recap" || next.kind === "replay" || next.kind === "telemetry") this.remember(next);
    for (const cb of [...this.listeners]) cb();
  }

  private remember(r: Route): void {
    // a recording replayed is no session to come back to
    if (r.path === null || isRecording(r.path)) return;
    try {
      this.storage?.setItem(LAST_SESSION_KEY, r.path);
    } catch {
      // a window without storage forgets it
    }
  }
}
