// Settings: one modal dialog with the F1 TV account, remote screens, the team-radio key, the data
// by season, the favourite driver, the pill and About with updates. Clicking outside its box or
// "Done" closes it.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { AccountStatus } from "../app/account";
import type { DownloadState } from "../app/downloads";
import type { Client } from "../app/root";
import { appVersion, openExternal, revealFile } from "../shell/shell";
import { Favourite, type StorageLike } from "../widgets/favourite";
import {
  GROQ_CONSOLE,
  GROQ_KEY_PREFIX,
  PILL_KEYS,
  PILL_SIZES,
  accountRows,
  downloadLine,
  downloading,
  favouritePicker,
  readDrivers,
  readPill,
  readRadioKey,
  readUsage,
  seasonRows,
  shortPath,
  writePill,
  type DriversState,
  type PillPrefs,
  type RadioKey,
  type Usage,
} from "./model";
import { RemoteAccess } from "./RemoteAccess";
import { aboutOf, type Updates } from "./updates";
import "./settings.css";

type Engine = Pick<Client, "call" | "on">;

export const FINE_PRINT = "Timing data from F1's live timing feed, for personal, non-commercial use under F1 TV's terms. Not affiliated with Formula 1.";
// The 3D car model's credit (its title and author come with the model's asset).
export const CAR_MODEL_CREDIT = { title: "Trelvane 2026 car", author: "the Trelvane developers", licence: "CC BY 4.0" };
export const REVEAL_LABEL = "Show in the file manager";

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export interface SettingsProps {
  client: Engine;
  status: AccountStatus | null;
  download: DownloadState | null;
  year: number;
  updates: Updates;
  shell: boolean;
  storage: StorageLike | null;
  onClose: () => void;
  onSignedOut: () => void;
}

export function Settings(p: SettingsProps) {
  // Escape closes it, unless something inside it took the key first (a menu, a field)
  const close = useRef(p.onClose);
  close.current = p.onClose;
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && !e.defaultPrevented && close.current();
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, []);
  return (
    <div className="settings-backdrop" data-settings-dialog="" onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <div className="settings-box" role="dialog" aria-modal="true" aria-label="Settings">
        <header className="settings-head">
          <h2>Settings</h2>
          <button className="app-primary" onClick={p.onClose}>
            Done
          </button>
        </header>
        <Account client={p.client} status={p.status} onSignedOut={p.onSignedOut} />
        <RemoteAccess client={p.client} />
        <TeamRadio client={p.client} />
        <Data client={p.client} download={p.download} year={p.year} shell={p.shell} />
        <FavouriteDriver client={p.client} year={p.year} storage={p.storage} />
        <Pill storage={p.storage} />
        <About updates={p.updates} shell={p.shell} />
      </div>
    </div>
  );
}

function Section({ name, title, note, children }: { name: string; title: string; note?: string; children: ReactNode }) {
  return (
    <section className="settings-section" data-section={name}>
      <h3>{title}</h3>
      {note && <p className="settings-note">{note}</p>}
      {children}
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <span>{label}</span>
      <span>{children}</span>
    </div>
  );
}

function Account({ client, status, onSignedOut }: { client: Engine; status: AccountStatus | null; onSignedOut: () => void }) {
  const rows = accountRows(status);
  return (
    <section className="settings-section" data-section="account" aria-label="Account">
      <h3>F1 TV</h3>
      <Row label="Plan">{rows.plan}</Row>
      <Row label="Signed in until">{rows.until}</Row>
      <button
        onClick={() => {
          // whatever the engine answers, the app goes back to sign-in
          void client.call("auth.signout").catch(() => null).finally(onSignedOut);
        }}
      >
        Sign out
      </button>
    </section>
  );
}

function TeamRadio({ client }: { client: Engine }) {
  const [state, setState] = useState<RadioKey | null>(null);
  const [field, setField] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    client.call("radio.key").then(
      (v) => live && setState(readRadioKey(v) ?? null),
      () => null, // not built in this engine: the section stays hidden
    );
    return () => {
      live = false;
    };
  }, [client]);

  if (!state) return null;
  const send = async (params: object, typed: string | null) => {
    setRunning(true);
    setError(null);
    try {
      const next = readRadioKey(await client.call("radio.key", params));
      if (next) setState(next);
    } catch (e) {
      // an answer that repeats the key must not show it
      let text = messageOf(e);
      if (typed) text = text.split(typed).join("…");
      setError(text);
    } finally {
      setField("");
      setRunning(false);
    }
  };
  return (
    <Section name="radio" title="Team radio">
      {state.key ? (
        <>
          <Row label="Transcripts">{"Groq · " + (state.model ?? "")}</Row>
          <button disabled={running} onClick={() => void send({ clear: true }, null)}>
            Remove key
          </button>
        </>
      ) : (
        <>
          <p className="settings-note">Transcripts need a free Groq API key</p>
          <form
            className="settings-buttons"
            onSubmit={(e) => {
              e.preventDefault();
              const key = field.trim();
              if (key && !running) void send({ set: key }, key);
            }}
          >
            <input
              type="password"
              aria-label="Groq API key"
              placeholder={GROQ_KEY_PREFIX + "…"}
              autoComplete="off"
              spellCheck={false}
              value={field}
              onChange={(e) => setField(e.target.value)}
            />
            <button type="submit" disabled={running || field.trim() === ""}>
              {running ? "Checking" : "Add key"}
            </button>
          </form>
          <button className="settings-link" onClick={() => void openExternal("https://" + GROQ_CONSOLE).catch(() => null)}>
            {"Get a key at " + GROQ_CONSOLE}
          </button>
        </>
      )}
      {error && <p className="settings-error" role="alert">{error}</p>}
    </Section>
  );
}

function Data({ client, download, year, shell }: { client: Engine; download: DownloadState | null; year: number; shell: boolean }) {
  const [usage, setUsage] = useState<Usage | null>(null);
  const [asking, setAsking] = useState<number | null>(null);
  const busy = downloading(download);
  const done = download?.done ?? 0;

  // On open, and whenever the finished count moves while nothing downloads.
  useEffect(() => {
    if (busy) return;
    let live = true;
    client.call("cache.usage").then(
      (v) => {
        const u = readUsage(v);
        if (live && u) setUsage(u);
      },
      () => null, // the previous usage stays
    );
    return () => {
      live = false;
    };
  }, [client, done, busy]);

  const line = downloadLine(download);
  const rows = seasonRows(usage, year, download);
  const clear = async (y: number) => {
    setAsking(null);
    try {
      const u = readUsage(await client.call("cache.clear", { year: y }));
      const next = u ?? readUsage(await client.call("cache.usage"));
      if (next) setUsage(next);
    } catch {
      // the question just closes
    }
  };
  return (
    <Section name="data" title="Data">
      {line && (
        <div className="settings-download">
          <div className="settings-row">
            <span>{line.title}</span>
            <span className="ui-num">{line.count}</span>
            <button onClick={() => void client.call("cache.pause", { paused: !download!.paused }).catch(() => null)}>{line.button}</button>
          </div>
          <div className="settings-bar">
            <span style={{ width: line.progress * 100 + "%" }} />
          </div>
        </div>
      )}
      <ul className="settings-years">
        {rows.map((r) => (
          <li key={r.year} data-year={r.year}>
            <span className="ui-num">{r.year}</span>
            <span>{r.text}</span>
            {r.downloadAll && (
              <button aria-label={"Download all of " + r.year} onClick={() => void client.call("cache.season", { year: r.year }).catch(() => null)}>
                Download all
              </button>
            )}
            {r.clear && (
              <button disabled={r.clear.disabled} onClick={() => setAsking(r.year)}>
                Clear
              </button>
            )}
            {asking === r.year && (
              <span className="settings-ask" role="alertdialog">
                <button onClick={() => void clear(r.year)}>{"Delete " + r.year}</button>
                <button onClick={() => setAsking(null)}>Keep</button>
              </span>
            )}
          </li>
        ))}
      </ul>
      {usage && (
        <div className="settings-row">
          <span className="settings-path" title={usage.root}>
            {shortPath(usage.root)}
          </span>
          {shell && <button onClick={() => void revealFile(usage.root).catch(() => null)}>{REVEAL_LABEL}</button>}
        </div>
      )}
    </Section>
  );
}

function FavouriteDriver({ client, year, storage }: { client: Engine; year: number; storage: StorageLike | null }) {
  const store = useMemo(() => new Favourite(storage, typeof window !== "undefined" ? window : null), [storage]);
  const favourite = useSyncExternalStore(store.subscribe, () => store.get());
  const [drivers, setDrivers] = useState<DriversState>({ kind: "reading" });
  const [open, setOpen] = useState(false);

  useEffect(() => {
    let live = true;
    const take = (doc: unknown) => {
      const list = readDrivers(doc);
      if (live && list) setDrivers({ kind: "read", drivers: list });
    };
    const stop = client.on("season", (p) => {
      if (typeof p === "object" && p !== null && (p as { year?: unknown }).year === year) take(p);
    });
    client.call("season", { year }).then(take, () => live && setDrivers((d) => (d.kind === "read" ? d : { kind: "failed" })));
    return () => {
      live = false;
      stop();
    };
  }, [client, year]);

  const picker = favouritePicker(favourite, drivers);
  const choose = (code: string | null) => {
    store.set(code);
    setOpen(false);
  };
  return (
    <Section name="favourite" title="Favourite driver" note="Followed when a session opens, until you follow someone else.">
      <button className="settings-menu-button" aria-haspopup="menu" aria-expanded={open} disabled={picker.disabled} onClick={() => setOpen(!open)}>
        {picker.colour && <span className="settings-team-dot" style={{ background: picker.colour }} />}
        {picker.label}
      </button>
      {open && drivers.kind === "read" && (
        <ul className="settings-menu" role="menu">
          <li role="menuitem" onClick={() => choose(null)}>
            None
          </li>
          {drivers.drivers.map((d) => (
            <li key={d.code} role="menuitem" data-code={d.code} onClick={() => choose(d.code)}>
              {d.colour && <span className="settings-team-dot" style={{ background: d.colour }} />}
              <span>{d.name}</span>
              {d.team && <span className="settings-note">{d.team}</span>}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function Pill({ storage }: { storage: StorageLike | null }) {
  const [prefs, setPrefs] = useState<PillPrefs>(() => readPill(storage));
  const mine = useRef(prefs);
  mine.current = prefs;
  useEffect(() => {
    const keys: string[] = Object.values(PILL_KEYS);
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || keys.includes(e.key)) setPrefs(readPill(storage));
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [storage]);
  const change = (c: Partial<PillPrefs>) => {
    writePill(storage, c);
    // a page that can't store keeps the change in memory
    setPrefs({ ...mine.current, ...c });
  };
  return (
    <Section name="pill" title="The pill">
      <label className="settings-row">
        <span>Show the pill</span>
        <input type="checkbox" role="switch" checked={prefs.on} onChange={(e) => change({ on: e.target.checked })} />
      </label>
      <p className="settings-note">Drops in at the top of the screen when something happens. Right-click it for more.</p>
      {prefs.on && (
        <>
          <label className="settings-row">
            <span>Facts between news</span>
            <input type="checkbox" role="switch" checked={prefs.facts} onChange={(e) => change({ facts: e.target.checked })} />
          </label>
          <div className="settings-buttons" role="group" aria-label="Pill size">
            {PILL_SIZES.map((s) => (
              <button key={s.size} aria-pressed={prefs.size === s.size} onClick={() => change({ size: s.size })}>
                {s.label}
              </button>
            ))}
          </div>
        </>
      )}
    </Section>
  );
}

function About({ updates, shell }: { updates: Updates; shell: boolean }) {
  const [version, setVersion] = useState<string | null>(null);
  const s = useSyncExternalStore(updates.subscribe, updates.get);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => live && setVersion("dev"),
    );
    return () => {
      live = false;
    };
  }, []);
  const a = aboutOf(s);
  return (
    <section className="settings-section" data-section="about" aria-label="About">
      <h3 className="app-wordmark">
        Trel<b>v</b>ane
      </h3>
      <Row label="Version">{version ?? ""}</Row>
      {shell && (
        <div className="settings-buttons" data-update={s.kind}>
          {a.restart && (
            <button className="app-primary" disabled={a.restart.disabled} onClick={() => void updates.install()}>
              {a.restart.label}
            </button>
          )}
          {a.check && (
            <button disabled={a.check.disabled} onClick={() => void updates.check(true)}>
              {a.check.label}
            </button>
          )}
          {a.note && <span className={s.kind === "error" ? "settings-error" : "settings-note"}>{a.note}</span>}
        </div>
      )}
      <p className="settings-fine">{FINE_PRINT}</p>
      <p className="settings-fine">
        {"3D car model: “" + CAR_MODEL_CREDIT.title + "” by " + CAR_MODEL_CREDIT.author + ", licensed under " + CAR_MODEL_CREDIT.licence + "."}
      </p>
    </section>
  );
}
