// A card's face on the sample race (or a sketch of its kind), drawn at 360 × 216 and scaled to
// 216 × 130; and the cards panel of the board's editor.
import { memo, useEffect, useState } from "react";
import type { CardProps } from "../board/cardProps";
import { CARD, CARDS, exists, waitingText, type CardDef } from "../board/registry";
import type { Kind } from "../board/setups";
import type { LiveSessionStore } from "../live/store";
import { codeOf, colourOf } from "./common";
import { renderCard } from "./index";
import { loadSampleStore, sketch, SKETCHED } from "./preview";
import "./cards.css";

export const FACE = { width: 360, height: 216 };
export const THUMB = { width: 216, height: 130 };
const TONES = ["var(--p)", "var(--g)", "var(--y)", "var(--t3, #666)"];

export function useSampleStore(): LiveSessionStore | null {
  const [s, set] = useState<LiveSessionStore | null>(null);
  useEffect(() => {
    let on = true;
    loadSampleStore().then((x) => on && set(x), () => {});
    return () => void (on = false);
  }, []);
  return s;
}

export function Sketch({ kind }: { kind: string }) {
  const shapes = sketch(kind);
  return (
    <svg className="sketch" width={FACE.width} height={FACE.height} aria-hidden="true" data-sketch={kind}>
      {shapes.map((s, i) => {
        const c = TONES[s.tone % TONES.length];
        if (s.kind === "rect") return <rect key={i} x={s.a[0]} y={s.a[1]} width={s.a[2]} height={s.a[3]} rx={2} fill={c} />;
        if (s.kind === "circle") return <circle key={i} cx={s.a[0]} cy={s.a[1]} r={s.a[2]} fill={s.a[2] > 20 ? "none" : c} stroke={c} strokeWidth={2} />;
        if (s.kind === "line") return <rect key={i} x={s.a[0]} y={s.a[1]} width={s.a[2]} height={8} rx={4} fill={c} />;
        const d = s.a.reduce((acc, v, k) => acc + (k % 2 === 0 ? (k === 0 ? "M" : "L") + v.toFixed(1) : " " + v.toFixed(1)), "");
        return <path key={i} d={d} fill="none" stroke={c} strokeWidth={2} />;
      })}
    </svg>
  );
}

function MapFace({ store }: { store: LiveSessionStore }) {
  const pts = store.track?.points ?? [];
  if (pts.length < 2) return <Sketch kind="map" />;
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const p of pts) (x0 = Math.min(x0, p[0])), (x1 = Math.max(x1, p[0])), (y0 = Math.min(y0, p[1])), (y1 = Math.max(y1, p[1]));
  const k = Math.min((FACE.width - 40) / (x1 - x0 || 1), (FACE.height - 40) / (y1 - y0 || 1));
  const X = (x: number) => 20 + (x - x0) * k;
  const Y = (y: number) => FACE.height - 20 - (y - y0) * k;
  const leader = store.order()[0] ?? null;
  return (
    <svg width={FACE.width} height={FACE.height} aria-hidden="true">
      <path d={pts.map((p, i) => (i === 0 ? "M" : "L") + X(p[0]).toFixed(1) + " " + Y(p[1]).toFixed(1)).join("") + "Z"} fill="none" stroke="var(--t3, #666)" strokeWidth={3} />
      {[...store.drivers.keys()].map((d) => {
        const p = store.positionAt(d, store.time);
        return p ? <circle key={d} cx={X(p.x)} cy={Y(p.y)} r={4} fill={colourOf(store, d)} /> : null;
      })}
      {leader &&
        (() => {
          const p = store.positionAt(leader, store.time);
          return p ? <text x={X(p.x) + 6} y={Y(p.y) - 6} fill="var(--t1)" fontSize={12}>{codeOf(store, leader)}</text> : null;
        })()}
    </svg>
  );
}

const noop = () => {};
function faceProps(store: LiveSessionStore, def: CardDef, kind: Kind, fit: { width: number; height: number }, widget: boolean): CardProps {
  const order = store.order();
  return {
    store, kind, profile: store.profile(), order, followed: null, setFollowed: noop, focused: null, setFocused: noop, opts: {},
    picked: def.picks ? order.slice(0, def.one ? 1 : 3) : [], only: [], fit, openFull: noop, widget,
  };
}

// The face of a card: the sample's when it can show it, else the sketch of its kind. The sample
// store stands still, so a face is drawn again only when its card, kind or store changes, not
// with every move of the board around the panel.
export const CardFace = memo(function CardFace({ id, kind = "race", store }: { id: string; kind?: Kind; store: LiveSessionStore | null }) {
  const def = CARD.get(id);
  let inner;
  let scale = THUMB.width / FACE.width;
  if (!def || !store || id === "delta") inner = <Sketch kind={(SKETCHED as readonly string[]).includes(id) ? id : "control"} />;
  else if (id === "map") inner = <MapFace store={store} />;
  else if (!def.has(store)) inner = <Sketch kind={id} />;
  else if (def.widget) {
    const natural = { width: 180, height: Math.min(def.most?.(20) ?? 108, 150) };
    scale = Math.min(1.25, THUMB.width / natural.width, THUMB.height / natural.height);
    inner = <div style={{ width: natural.width, height: natural.height }}>{renderCard(id, faceProps(store, def, kind, natural, true))}</div>;
  } else inner = renderCard(id, faceProps(store, def, kind, FACE, false)) ?? <Sketch kind={id} />;
  return (
    <div className="card-preview-face" aria-hidden="true" style={{ width: THUMB.width, height: THUMB.height }}>
      <div className="card-face" style={{ width: FACE.width, height: FACE.height, transform: `scale(${scale})` }} inert>
        {inner}
      </div>
    </div>
  );
});

export interface CardsPanelProps {
  kind: Kind;
  store: LiveSessionStore;
  onBoard: readonly string[];
  replacing: string | null;
  onPick(id: string): void;
  onRemove(id: string): void;
  onFresh(): void;
  onCancel(): void;
  // a press that may become a drag onto the board
  onPress?(id: string, e: React.PointerEvent): void;
  className?: string;
  style?: React.CSSProperties;
}
const GROUPS = ["Widgets", "Timing", "Session"] as const;
export const FLY_MS = 520;

export function actionLabel(def: CardDef, o: { replacing: string | null; onBoard: boolean; waiting: string | null }): string {
  const name = o.replacing ? CARD.get(o.replacing)?.title ?? o.replacing : null;
  let t: string;
  if (name && o.onBoard) t = def.title + ": swap places with " + name;
  else if (name) t = def.title + ": put it in place of " + name;
  else if (o.onBoard) t = def.title + ": show it on the board";
  else t = def.title + ": drag it onto the board, or click to put it where it fits";
  return o.waiting ? t + " \u00b7 " + o.waiting : t;
}

// A card taken off the board flies from its tile back into its thumbnail in the panel.
export function flyBack(from: Element | null | undefined, to: Element | null | undefined): void {
  if (!from || !to || typeof document === "undefined") return;
  if (typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches) return;
  const a = from.getBoundingClientRect();
  const b = to.getBoundingClientRect();
  if (!(a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0)) return;
  const ghost = document.createElement("div");
  ghost.className = "card-fly-back";
  ghost.setAttribute("aria-hidden", "true");
  ghost.style.cssText = `position:fixed;left:${a.left}px;top:${a.top}px;width:${a.width}px;height:${a.height}px;transform-origin:0 0;pointer-events:none;z-index:50`;
  document.body.append(ghost);
  const to2 = `translate(${b.left - a.left}px, ${b.top - a.top}px) scale(${b.width / a.width}, ${b.height / a.height})`;
  const done = () => ghost.remove();
  if (typeof ghost.animate !== "function") return done();
  const run = ghost.animate([{ transform: "none", opacity: 0.9 }, { transform: to2, opacity: 0.3 }], { duration: FLY_MS, easing: "cubic-bezier(0.2, 0, 0, 1)" });
  run.onfinish = done;
  run.oncancel = done;
}

export function CardsPanel(p: CardsPanelProps) {
  const sample = useSampleStore();
  const replacingName = p.replacing ? CARD.get(p.replacing)?.title ?? p.replacing : null;
  return (
    <aside className={"card-cards-panel" + (p.className ? " " + p.className : "")} style={p.style} aria-label="Cards">
      <h3>{replacingName ? "Replace " + replacingName : "Cards"}</h3>
      {replacingName ? (
        <button type="button" className="card-panel-top" title="Keep it (Esc)" onClick={p.onCancel}>Cancel</button>
      ) : (
        <button type="button" className="card-panel-top" title="Take every card off the board, to build from a blank page" disabled={p.onBoard.length === 0} onClick={p.onFresh}>Start fresh</button>
      )}
      {GROUPS.map((g) => (
        <section key={g}>
          <h4>{g}</h4>
          {CARDS.filter((c) => c.group === g && !c.screen && exists(c.id, p.kind)).map((c) => {
            const on = p.onBoard.includes(c.id);
            const waiting = !c.has(p.store) ? waitingText(c, p.store.live) : null;
            return (
              <div key={c.id} className={"card-item" + (on ? " card-placed" : "")} data-card-item={c.id}>
                {/* the face holds a live card (with its own buttons, inert here): the item is a
                    button by role, since a button element may not hold others */}
                <div
                  role="button" tabIndex={0} className="card-item-pick" data-tray={c.id} aria-label={actionLabel(c, { replacing: p.replacing, onBoard: on, waiting })}
                  onClick={() => p.onPick(c.id)} onPointerDown={p.onPress ? (e) => p.onPress!(c.id, e) : undefined}
                  onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), p.onPick(c.id))}
                >
                  <CardFace id={c.id} kind={p.kind} store={sample} />
                  <span className="card-item-title">
                    {c.title}
                    {on && (waiting ? <i className="board-waiting-dot" aria-label="waiting for data" /> : <span className="item-on" aria-label="on the board">✓</span>)}
                  </span>
                </div>
                {on && <button type="button" className="card-item-off" aria-label={"Take " + c.title + " off the board"} onClick={() => p.onRemove(c.id)}>Take it off the board</button>}
              </div>
            );
          })}
        </section>
      ))}
    </aside>
  );
}
