// Where a replay stood, kept in the page's session storage so a replay the shell's restart of the
// engine cut off (the shell reloads the page) starts again there, at its speed. Written while
// the replay plays; marked when the shell says the engine is being started again; taken once.
export const RESUME_KEY = "trelvane.resume";
export const RESTARTED_KEY = "trelvane.restarted";

export interface Resume {
  path: string;
  ms: number;
  speed: number;
  // set when the shell said the engine is being started again
  restart?: boolean;
}

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function storage(): Store | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

function read(s: Store | null): Resume | null {
  try {
    const v = JSON.parse(s?.getItem(RESUME_KEY) ?? "null");
    if (!v || typeof v !== "object" || typeof v.path !== "string" || !Number.isFinite(v.ms) || !Number.isFinite(v.speed)) return null;
    return { path: v.path, ms: v.ms, speed: v.speed, restart: v.restart === true };
  } catch {
    return null;
  }
}

function write(s: Store | null, key: string, v: string | null): void {
  try {
    if (v === null) s?.removeItem(key);
    else s?.setItem(key, v);
  } catch {
    // a full or blocked storage: the replay starts from its beginning after a restart
  }
}

// The replay's place now; a restart already marked keeps its mark (the page goes away next).
export function keepPlace(path: string, ms: number, speed: number, s: Store | null = storage()): void {
  if (!Number.isFinite(ms) || ms < 0) return;
  const was = read(s);
  if (was?.restart) return;
  write(s, RESUME_KEY, JSON.stringify({ path, ms: Math.round(ms), speed }));
}

// The shell is starting the engine again: the place kept is taken after the reload, and the
// page says it restarted.
export function markRestart(now: number, s: Store | null = storage()): void {
  const was = read(s);
  if (was) write(s, RESUME_KEY, JSON.stringify({ ...was, restart: true }));
  write(s, RESTARTED_KEY, String(now));
}

// The place to start a replay of `path` at after a restart, taken once.
export function takeResume(path: string | null, s: Store | null = storage()): Resume | null {
  const r = read(s);
  if (!r?.restart || path === null || r.path !== path) return null;
  write(s, RESUME_KEY, null);
  return r;
}

// When the engine was last started again (ms of the wall clock), taken once.
export function takeRestarted(s: Store | null = storage()): number | null {
  let v: string | null = null;
  try {
    v = s?.getItem(RESTARTED_KEY) ?? null;
  } catch {
    return null;
  }
  write(s, RESTARTED_KEY, null);
  const n = v === null ? Number.NaN : Number(v);
  return Number.isFinite(n) ? n : null;
}
