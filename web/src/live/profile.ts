// What kind of session a timing screen shows, and the lap-time text.
export interface Profile {
  family: "practice" | "qualifying" | "race";
  sprint: boolean;
  part: number | null;
  parts: string[];
  entries: number[];
  label: string;
  cut: number | null;
  clock: "laps" | "time";
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function entriesOf(v: unknown): number[] {
  let list: unknown[] = [];
  if (Array.isArray(v)) list = v;
  else if (v && typeof v === "object")
    list = Object.keys(v)
      .filter((k) => /^\d+$/.test(k))
      .sort((a, b) => Number(a) - Number(b))
      .map((k) => (v as Record<string, unknown>)[k]);
  return list.map(Number).filter((n) => Number.isFinite(n) && n > 0);
}

export function sessionProfile(session: unknown, path?: unknown): Profile {
  const s = (session && typeof session === "object" ? session : {}) as Record<string, unknown>;
  const type = str(s.type);
  const text = str(s.name) !== "" ? str(s.name) : str(path);
  const family = type === "Practice" || /Practice/.test(text) ? "practice"
    : type === "Qualifying" || /Qualifying|Shootout/.test(text) ? "qualifying" : "race";
  const sprint = /Sprint/.test(text);
  const part = finite(s.part) && Number.isInteger(s.part) && s.part > 0 ? s.part : null;
  const q = sprint ? "SQ" : "Q";
  const parts = family === "qualifying" ? [1, 2, 3].map((n) => q + n) : [];
  const entries = family === "qualifying" ? entriesOf(s.entries) : [];
  let label: string;
  if (family === "practice") {
    const m = /Practice[ _]?(\d)/.exec(text);
    label = m ? "FP" + m[1] : "Practice";
  } else if (family === "qualifying") label = part !== null ? q + part : q;
  else label = sprint ? "Sprint" : "Race";
  const cut = part !== null && entries.length > part ? entries[part] : null;
  return { family, sprint, part, parts, entries, label, cut, clock: family === "race" ? "laps" : "time" };
}

// The part a position was knocked out in (1 = first part), or null.
export function knockedOutPart(position: number, entries: readonly number[]): number | null {
  if (!finite(position)) return null;
  for (let n = 1; n < entries.length; n++) if (position > entries[n]) return n;
  return null;
}

// 65.123 → "1:05.123"; 59.9 → "59.900"; none → "".
export function lapText(s: unknown): string {
  if (!finite(s) || s < 0) return "";
  const ms = Math.round(s * 1000);
  if (ms < 60000) return (ms / 1000).toFixed(3);
  const m = Math.floor(ms / 60000);
  return m + ":" + ((ms - m * 60000) / 1000).toFixed(3).padStart(6, "0");
}

// "1:05.123" or "25.456" → seconds; anything else → null.
export function lapSeconds(text: unknown): number | null {
  if (typeof text !== "string") return null;
  const m = /^\s*(?:(\d+):)?(\d+(?:\.\d+)?)\s*$/.exec(text);
  if (!m) return null;
  return (m[1] ? Number(m[1]) * 60 : 0) + Number(m[2]);
}
