// The Displays dialog: the gateway on and off, the pairing code with its QR picture, the paired
// screens with their state, and each screen's name, what it shows, its pages and its removal.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { Client } from "../app/root";
import { CARDS } from "../board/registry";
import { rowOf } from "../board/setups";
import { Dialog } from "../home/Dialogs";
import type { StorageLike } from "../widgets/favourite";
import { DisplaysModel, pairLink, pairingPlace, type Device, type DialogState } from "./dialog";
import { BAR_PX, countdown, cutPages, deviceCards, dividePage, landscape, perOf, timeSince } from "./pages";
import { qrPicture } from "./qr";
import { RemoteAccess } from "../settings";
import "../home/home.css";
import "./display.css";

export const CARD_TITLES: ReadonlyMap<string, string> = new Map([["tower", "Timing tower"], ["pill", "The pill"], ...CARDS.map((c) => [c.id, c.title] as [string, string])]);
export const titleOf = (id: string) => CARD_TITLES.get(id) ?? id;
const MARK_MS = 700;

export interface DisplaysDialogProps {
  client: Pick<Client, "call" | "on">;
  storage: StorageLike | null;
  onClose: () => void;
  now?: () => number;
}

export function DisplaysDialog({ client, storage, onClose, now = Date.now }: DisplaysDialogProps) {
  const model = useMemo(() => new DisplaysModel(client, { storage, now }), [client, storage, now]);
  useEffect(() => {
    model.open();
    return () => model.close();
  }, [model]);
  const s = useSyncExternalStore(model.subscribe, model.get);
  const st = s.status;
  const online = st ? st.devices.filter((d) => d.online).length : 0;
  const title = (
    <span className="display-dx-head">
      <b>Displays</b>
      {st?.listening && (
        <>
          <span className="display-dx-count">{st.devices.length === 0 ? "No screens yet" : online + " of " + st.devices.length + " connected"}</span>
          <button type="button" title="Screens can't join or show the board until it's on again" onClick={() => void model.enable(false)}>
            Turn off
          </button>
        </>
      )}
    </span>
  );
  return (
    <Dialog title={title} label="Displays" onClose={onClose} className="display-dx-dialog">
      {s.alert && (
        <p className="display-dx-alert" role="alert">
          {s.alert}
        </p>
      )}
      {st && !st.listening && <Off s={s} model={model} />}
      {st?.listening && !st.page && (
        <p className="display-dx-alert dx-nopage" role="alert">
          The display page isn't built: run bash scripts/build (or npm run build in web/) and turn displays on again.
        </p>
      )}
      {st?.listening && (
        <div className="display-dx-main">
          <Rail s={s} model={model} now={now} />
          {s.selected === "add" || !st.devices.some((d) => d.id === s.selected) ? (
            <AddScreen s={s} model={model} now={now} client={client} />
          ) : (
            <ScreenPage key={s.selected} s={s} model={model} device={st.devices.find((d) => d.id === s.selected) as Device} now={now} />
          )}
        </div>
      )}
    </Dialog>
  );
}

function Off({ s, model }: { s: DialogState; model: DisplaysModel }) {
  const anyNet = s.remote.available && s.status?.lan === false;
  return (
    <section className="dx-off">
      <h2>The board on your phone, tablet or TV</h2>
      <p>{(anyNet ? "Screens on any network" : "Screens on this Wi-Fi") + " join once, with the camera, then open straight in and follow the session playing here."}</p>
      <button type="button" className="dx-primary" onClick={() => void model.enable(true)}>
        Turn on
      </button>
    </section>
  );
}

// The screen's shape divided by its cards-a-page layout.
export function Glyph({ d }: { d: Device }) {
  const { w, h } = d.screen;
  const scale = 22 / Math.max(w, h);
  const gw = w * scale;
  const gh = h * scale;
  const n = perOf(d.per, w, h - BAR_PX);
  const rects = dividePage(Array.from({ length: n }, (_, i) => "c" + i), gw, gh);
  return (
    <svg className="display-dx-glyph" width={24} height={24} viewBox={`${-(24 - gw) / 2} ${-(24 - gh) / 2} 24 24`} aria-hidden="true">
      {rects.map((r, i) => (
        <rect key={i} x={r.x + 0.5} y={r.y + 0.5} width={Math.max(0, r.w - 1)} height={Math.max(0, r.h - 1)} rx={1} />
      ))}
    </svg>
  );
}

const stateText = (d: Device, now: number) => (d.online ? "Connected" : d.seen_ms !== null ? "Seen " + timeSince(d.seen_ms, now) : "Not opened yet");

function Rail({ s, model, now }: { s: DialogState; model: DisplaysModel; now: () => number }) {
  const devices = s.status?.devices ?? [];
  return (
    <nav className="display-dx-rail" aria-label="Screens">
      {devices.map((d) => (
        <button type="button" key={d.id} className="display-dx-rail-item" aria-current={s.selected === d.id ? "true" : undefined} onClick={() => model.select(d.id)}>
          <Glyph d={d} />
          <span className={"display-dx-dot" + (d.online ? " display-dx-on" : "")} aria-hidden="true" />
          <span className="dx-name">{d.name}</span>
          <span className="display-dx-state">{stateText(d, now())}</span>
        </button>
      ))}
      <button type="button" className="display-dx-rail-item display-dx-add" aria-current={s.selected === "add" ? "true" : undefined} onClick={() => model.select("add")}>
        Add a screen
      </button>
    </nav>
  );
}

function useTick(ms: number): void {
  const [, set] = useState(0);
  useEffect(() => {
    const t = setInterval(() => set((n) => n + 1), ms);
    return () => clearInterval(t);
  }, [ms]);
}

function AddScreen({ s, model, now, client }: { s: DialogState; model: DisplaysModel; now: () => number; client: DisplaysDialogProps["client"] }) {
  useTick(1000);
  const st = s.status!;
  const place = pairingPlace(st, s.remote, s.where);
  const code = st.pairing?.code ?? null;
  const link = place.address && code ? pairLink(place.address, code) : null;
  const pic = link ? qrPicture(link) : null;
  return (
    <section className="dx-add-screen">
      {place.choice && (
        <fieldset className="dx-where">
          <legend>Where the screen is</legend>
          {(["anywhere", "wifi"] as const).map((w) => (
            <label key={w}>
              <input type="radio" name="dx-where" checked={s.where === w} onChange={() => model.setWhere(w)} />
              {w === "anywhere" ? "Anywhere" : "This Wi-Fi"}
            </label>
          ))}
        </fieldset>
      )}
      {place.remote && !place.address && (
        <div className="dx-remote">
          <h3>Screens on any network</h3>
          <RemoteAccess client={client} heading={false} />
        </div>
      )}
      <div className="display-dx-pair">
        {pic ? (
          <div className="display-dx-qr">
            <svg width={pic.side} height={pic.side} viewBox={`0 0 ${pic.side} ${pic.side}`} role="img" aria-label="Code to scan with the screen's camera" shapeRendering="crispEdges">
              <rect width={pic.side} height={pic.side} fill="#ffffff" />
              <path d={pic.d} fill="#000000" />
            </svg>
          </div>
        ) : (
          <div className="display-dx-qr display-dx-qr-empty" />
        )}
        <div className="dx-steps">
          <h3>Point the screen's camera here</h3>
          <ol>
            <li>It opens Trelvane in its browser, already paired</li>
            <li>Add it to the Home Screen: one tap opens it after that</li>
          </ol>
          <p className="dx-manual">
            No camera? Open <span className="dx-address">{place.address ?? "…"}</span> and enter <b className="display-dx-code">{code ?? "…"}</b>{" "}
            {st.pairing && <span className="dx-left ui-num">{countdown(st.pairing.left_s, now() - s.readAt)}</span>}
          </p>
          {place.remote ? (
            <details>
              <summary>Won't open?</summary>
              Any network works, through Tailscale. The first time, the address can take a few minutes to reach every network.
              {st.lan && " On this Wi-Fi, This Wi-Fi is quicker. A screen already added on the Wi-Fi joins here with this code too."}
            </details>
          ) : (
            <details>
              <summary>Won't connect?</summary>
              Same Wi-Fi, VPN off. iPhone: Settings › Wi-Fi › ⓘ › turn off Limit IP Address Tracking.
            </details>
          )}
        </div>
      </div>
    </section>
  );
}

function ScreenPage({ s, model, device: d, now }: { s: DialogState; model: DisplaysModel; device: Device; now: () => number }) {
  const [naming, setNaming] = useState(false);
  const [asking, setAsking] = useState(false);
  const [page, setPage] = useState(0);
  const [mark, setMark] = useState<string | null>(null);
  const markTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (markTimer.current && clearTimeout(markTimer.current)), []);
  const list = deviceCards(d.shows, d.own, s.status?.desk);
  const { w, h } = d.screen;
  const pages = cutPages(list, w, h - BAR_PX, d.per);
  const shown = Math.min(page, Math.max(0, pages.length - 1));

  const change = (next: string[], moved: string | null) => {
    void model.edit(d.id, { shows: "own", own: { name: d.name + "'s pages", board: rowOf(next), opts: d.own?.opts ?? {} } });
    if (moved) {
      setMark(moved);
      if (markTimer.current) clearTimeout(markTimer.current);
      markTimer.current = setTimeout(() => setMark(null), MARK_MS);
      const at = cutPages(next, w, h - BAR_PX, d.per).findIndex((p) => p.includes(moved));
      if (at >= 0) setPage(at);
    }
  };
  const move = (id: string, by: number) => {
    const i = list.indexOf(id);
    const j = i + by;
    if (j < 0 || j >= list.length) return;
    const next = [...list];
    [next[i], next[j]] = [next[j], next[i]];
    change(next, id);
  };
  const missing = [...CARD_TITLES.keys()].filter((id) => !list.includes(id));

  return (
    <section className="display-dx-screen">
      <div className="display-dx-screen-head">
        {naming ? (
          <input
            autoFocus
            maxLength={40}
            aria-label="Screen's name"
            defaultValue={d.name}
            onKeyDown={(e) => {
              if (e.key === "Enter") (e.target as HTMLInputElement).blur();
              if (e.key === "Escape") {
                e.stopPropagation();
                (e.target as HTMLInputElement).dataset.cancel = "1";
                setNaming(false);
              }
            }}
            onBlur={(e) => {
              const name = e.target.value.trim();
              if (!e.target.dataset.cancel && name !== "" && name !== d.name) void model.edit(d.id, { name });
              setNaming(false);
            }}
          />
        ) : (
          <button type="button" className="dx-rename" title="Rename" onClick={() => setNaming(true)}>
            {d.name}
          </button>
        )}
        <span className="dx-screen-state">
          <span className={"display-dx-dot" + (d.online ? " display-dx-on" : "")} aria-hidden="true" />
          {stateText(d, now()) + (d.sized ? " · " + w + " × " + h : "")}
        </span>
        <button type="button" disabled={!d.online} title={d.online ? "Shows its name on it for a few seconds" : "It isn't connected"} onClick={() => model.identify(d.id)}>
          Show its name
        </button>
        {asking ? (
          <span className="dx-confirm" role="alertdialog" aria-label="Remove it?">
            Remove it? It will need a new code.
            <button type="button" onClick={() => setAsking(false)}>
              Keep
            </button>
            <button type="button" className="dx-danger" onClick={() => void model.forget(d.id).then(() => setAsking(false))}>
              Remove
            </button>
          </span>
        ) : (
          <button type="button" onClick={() => setAsking(true)}>
            Remove
          </button>
        )}
      </div>
      <fieldset className="dx-shows">
        <legend>{"What " + d.name + " shows"}</legend>
        {(["mirror", "own"] as const).map((v) => (
          <label key={v}>
            <input type="radio" name={"dx-shows-" + d.id} checked={d.shows === v} onChange={() => void model.edit(d.id, { shows: v })} />
            {v === "mirror" ? "Same as this computer" : "Its own pages"}
          </label>
        ))}
        <p className="dx-note">
          {d.shows === "mirror"
            ? "It follows the board here, paged for its screen. Changing a page below gives it pages of its own."
            : "Cards picked for it, swiped through in this order on " + d.name + "."}
        </p>
      </fieldset>
      <Preview d={d} pages={pages} shown={shown} setPage={setPage} />
      <div className="dx-tools">
        <label>
          Add a card
          <select value="" onChange={(e) => e.target.value && change([...list, e.target.value], e.target.value)}>
            <option value="">…</option>
            {missing.map((id) => (
              <option key={id} value={id}>
                {titleOf(id)}
              </option>
            ))}
          </select>
        </label>
        <label>
          Cards a page
          <select value={String(d.per)} onChange={(e) => void model.edit(d.id, { per: Number(e.target.value) })}>
            <option value="0">Auto</option>
            {[1, 2, 3, 4].map((n) => (
              <option key={n} value={String(n)}>
                {n}
              </option>
            ))}
          </select>
        </label>
        {d.shows === "own" && d.own && (
          <button type="button" onClick={() => void model.edit(d.id, { own: null })}>
            Default pages
          </button>
        )}
      </div>
      <ol className="display-dx-pages">
        {pages.map((p, i) => (
          <li key={i} className="display-dx-page-row" data-page={i + 1}>
            <span className="dx-page-no">{i + 1}</span>
            {p.map((id) => (
              <span key={id} className={"display-dx-card" + (mark === id ? " display-dx-marked" : "")}>
                {titleOf(id)}
                <button type="button" aria-label={"Move " + titleOf(id) + " earlier"} disabled={list.indexOf(id) === 0} onClick={() => move(id, -1)}>
                  Earlier
                </button>
                <button type="button" aria-label={"Move " + titleOf(id) + " later"} disabled={list.indexOf(id) === list.length - 1} onClick={() => move(id, 1)}>
                  Later
                </button>
                {list.length > 1 && (
                  <button type="button" aria-label={"Take " + titleOf(id) + " off"} onClick={() => change(list.filter((x) => x !== id), null)}>
                    Take off
                  </button>
                )}
              </span>
            ))}
          </li>
        ))}
      </ol>
    </section>
  );
}

function Preview({ d, pages, shown, setPage }: { d: Device; pages: string[][]; shown: number; setPage: (n: number) => void }) {
  const { w, h } = d.screen;
  const wide = landscape(w, h);
  const pw = Math.min(wide ? 520 : 196, w);
  const scale = pw / w;
  const ph = h * scale;
  const bar = wide && h <= 500 ? 38 : 44;
  const dots = !(wide && h <= 500);
  const ids = pages[shown] ?? [];
  const rects = dividePage(ids, w, h - bar - (dots ? 26 : 0));
  let body: ReactNode = null;
  body = rects.map((r, i) => (
    <div key={ids[i]} className="display-dx-preview-card" style={{ left: r.x * scale, top: (r.y + bar) * scale, width: r.w * scale, height: r.h * scale }}>
      {titleOf(ids[i])}
    </div>
  ));
  return (
    <div className="dx-preview-wrap">
      <div className="display-dx-preview" style={{ width: pw, height: ph }} data-page={shown + 1}>
        <div className="display-dx-preview-bar" style={{ height: bar * scale }} />
        {body}
        {dots && <div className="display-dx-preview-dots" style={{ height: 26 * scale }} />}
      </div>
      <div className="dx-preview-nav">
        <button type="button" aria-label="Page before" disabled={shown === 0} onClick={() => setPage(shown - 1)}>
          ‹
        </button>
        <span className="ui-num">{shown + 1 + " / " + pages.length}</span>
        <button type="button" aria-label="Page after" disabled={shown >= pages.length - 1} onClick={() => setPage(shown + 1)}>
          ›
        </button>
      </div>
    </div>
  );
}
