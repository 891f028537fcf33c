// What the home screen asks the engine for and how often: the season document with its events,
// the next round's forecast, and the circuit drawing while the circuit downloads. Each takes
// the client and the timers, so the schedule is checked with fake ones.
import { asForecast, type Forecast } from "./weather";
import { viewPoints, type TrackViewLike, type ViewPoint } from "../track/model";
import { asSeason, SEASON_WAITING, TRACK_FETCHING, TRACK_RETRY_MS, type Season } from "./season";

export interface Caller {
  call(method: string, params?: object): Promise<unknown>;
  on?(event: string, cb: (payload: unknown) => void): () => void;
}
export interface Timers {
  setTimeout(cb: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
  setInterval(cb: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}
const realTimers: Timers = {
  setTimeout: (cb, ms) => setTimeout(cb, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (cb, ms) => setInterval(cb, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
};

const codeOf = (e: unknown): number | null => {
  const c = (e as { code?: unknown } | null)?.code;
  return typeof c === "number" ? c : null;
};

export const SEASON_FAILED = "The season couldn't be read";
// The one line of a season the engine can't read (the results API unreachable, say).
export const unreachable = (reason: string) => "season data unreachable: " + reason;
export type SeasonState = { kind: "waiting" } | { kind: "failed"; text: string } | { kind: "in"; season: Season };

// The season: asked once, then every "season" event replaces it. A document not built yet
// (-32004) keeps the screen waiting; a read that failed ({year, error} as the event, any other
// code as the answer) is said with its reason once no season is shown.
export function watchSeason(c: Caller, onState: (s: SeasonState) => void): () => void {
  let stopped = false;
  let shown = false;
  const take = (doc: unknown) => {
    if (stopped) return;
    const error = (doc as { error?: unknown } | null)?.error;
    if (typeof error === "string") {
      if (!shown) onState({ kind: "failed", text: unreachable(error) });
      return;
    }
    const season = asSeason(doc);
    if (season) {
      shown = true;
      onState({ kind: "in", season });
    } else if (!shown) onState({ kind: "failed", text: SEASON_FAILED });
  };
  const off = c.on?.("season", take);
  void c.call("subscribe", { events: ["season"] }).catch(() => null);
  c.call("season").then(take, (e) => {
    if (stopped || shown) return;
    const reason = (e as { message?: unknown } | null)?.message;
    onState(codeOf(e) === SEASON_WAITING ? { kind: "waiting" } : { kind: "failed", text: typeof reason === "string" && reason !== "" ? unreachable(reason) : SEASON_FAILED });
  });
  return () => {
    stopped = true;
    off?.();
  };
}

export const WEATHER_EVERY_MS = 300_000;
export interface WeatherRound { lat?: unknown; lon?: unknown; sessions?: unknown; date?: unknown }

// The days the forecast covers: the first and the last session's start dates, else the race day.
export function weatherParams(r: WeatherRound): { lat: number; lon: number; from: string; to: string } | null {
  const lat = r.lat;
  const lon = r.lon;
  if (typeof lat !== "number" || typeof lon !== "number" || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  const days: string[] = [];
  for (const s of Array.isArray(r.sessions) ? r.sessions : []) {
    const start = (s as { start?: unknown } | null)?.start;
    if (typeof start === "string" && /^\d{4}-\d\d-\d\d/.test(start)) days.push(start.slice(0, 10));
  }
  if (days.length === 0 && typeof r.date === "string" && /^\d{4}-\d\d-\d\d/.test(r.date)) days.push(r.date.slice(0, 10));
  if (days.length === 0) return null;
  days.sort();
  return { lat, lon, from: days[0]!, to: days[days.length - 1]! };
}

// The forecast: asked at once and every five minutes; a failure empties the hours (before any
// answer they stay unknown). A round without coordinates asks nothing.
export function watchWeather(c: Caller, r: WeatherRound, onForecast: (f: Forecast) => void, t: Timers = realTimers): () => void {
  const params = weatherParams(r);
  if (!params) return () => {};
  let stopped = false;
  const ask = () => {
    c.call("weather", params).then(
      (a) => !stopped && onForecast(asForecast(a)),
      () => !stopped && onForecast({ now: null, hours: [] }),
    );
  };
  ask();
  const id = t.setInterval(ask, WEATHER_EVERY_MS);
  return () => {
    stopped = true;
    t.clearInterval(id);
  };
}

// The circuit drawing: more than 10 points or none; while the circuit downloads (-32010) it is
// asked again every 10 s, any other failure leaves "No map of this circuit yet".
export function watchTrack(c: Caller, params: { path: string; circuit?: string }, onTrack: (a: { points: ViewPoint[]; view: TrackViewLike } | null) => void, t: Timers = realTimers): () => void {
  let stopped = false;
  let timer: unknown = null;
  const ask = () => {
    timer = null;
    c.call("track", params).then(
      (a) => {
        if (stopped) return;
        const view = (a && typeof a === "object" ? a : {}) as TrackViewLike;
        const pts = viewPoints(view);
        onTrack(pts.length > 10 ? { points: pts, view } : null);
      },
      (e) => {
        if (stopped) return;
        if (codeOf(e) === TRACK_FETCHING) timer = t.setTimeout(ask, TRACK_RETRY_MS);
        else onTrack(null);
      },
    );
  };
  ask();
  return () => {
    stopped = true;
    if (timer !== null) t.clearTimeout(timer);
  };
}
