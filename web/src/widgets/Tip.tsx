// Tooltips: a box placed at a point of its container (12 px right of it, or left when it would
// leave the window; above it, or below when there is no room; always inside the window), with a
// head (a colour dot or team badge, the name in bold, a quieter sub-line) and label-value rows.
// None at all on touch devices.
import { useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { SAFE_COLOUR } from "./badgeRender";
import { TeamBadge } from "./TeamBadge";
import { driverTipName, tipColumns, tipPlace, TouchSense } from "./tip";

// Whether the device counts as touch: "(hover: none)" at start and on its changes, then the kind
// of the last pointer used.
const HOVER_NONE = "(hover: none)";
let sense: TouchSense | null = null;
const watchers = new Set<() => void>();

function touchSense(): TouchSense {
  if (sense) return sense;
  const mq = typeof matchMedia === "function" ? matchMedia(HOVER_NONE) : null;
  const s = (sense = new TouchSense(mq?.matches === true));
  const changed = () => {
    for (const w of [...watchers]) w();
  };
  mq?.addEventListener("change", (e) => {
    s.touch = e.matches;
    changed();
  });
  if (typeof window !== "undefined")
    window.addEventListener(
      "pointerdown",
      (e) => {
        const was = s.touch;
        s.pointer(e.pointerType);
        if (s.touch !== was) changed();
      },
      { capture: true, passive: true },
    );
  return s;
}

export function useTouch(): boolean {
  return useSyncExternalStore(
    (cb) => {
      touchSense();
      watchers.add(cb);
      return () => watchers.delete(cb);
    },
    () => touchSense().touch,
    () => false,
  );
}

export type TipTone = "p" | "g" | "y";

export interface TipRow {
  label: ReactNode;
  value: ReactNode;
  tone?: TipTone | null;
  third?: string | null;
}

export interface TipHead {
  name: string;
  sub?: string | null;
  colour?: string | null;
  team?: string | null;
}

// The head of a driver's tip: the badge, the full name (or the code) and the sub-line.
export function driverHead(d: { first?: string | null; last?: string | null; tla?: string | null; team?: string | null; colour?: string | null }, sub?: string | null): TipHead {
  return { name: driverTipName(d), sub: sub ?? null, team: d.team ?? null, colour: d.colour ?? null };
}

function Head({ head }: { head: TipHead }) {
  return (
    <div className="ui-tip-head">
      {head.team ? (
        <TeamBadge team={head.team} colour={head.colour} size={14} />
      ) : (
        <span className="ui-tip-dot" style={{ background: head.colour && SAFE_COLOUR.test(head.colour) ? head.colour : "#888" }} />
      )}
      <b className="tip-name">{head.name}</b>
      {head.sub ? <span className="ui-tip-sub">{head.sub}</span> : null}
    </div>
  );
}

export interface TipProps {
  // the point, in the container's coordinates
  x: number;
  y: number;
  head?: TipHead | null;
  heads?: readonly string[];
  rows?: readonly TipRow[];
  children?: ReactNode;
}

// Rendered inside a positioned container; places itself in the window's terms.
export function Tip({ x, y, head = null, heads = [], rows = [], children }: TipProps) {
  const touch = useTouch();
  const ref = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    const box = el?.offsetParent ?? el?.parentElement;
    if (!el || !box) return;
    const r = box.getBoundingClientRect();
    const place = tipPlace(r.left + x, r.top + y, { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
    const next = { left: place.left - r.left, top: place.top - r.top };
    setAt((p) => (p && p.left === next.left && p.top === next.top ? p : next));
  });
  if (touch) return null;
  const cols = tipColumns(heads, rows);
  return (
    <div
      ref={ref}
      className="ui-tip"
      role="tooltip"
      data-columns={cols}
      style={{ position: "absolute", left: at?.left ?? 0, top: at?.top ?? 0, visibility: at ? "visible" : "hidden", pointerEvents: "none" }}
    >
      {head ? <Head head={head} /> : null}
      {rows.length > 0 || heads.length > 0 ? (
        <div className="ui-tip-rows" style={{ display: "grid", gridTemplateColumns: cols === 3 ? "auto auto auto" : "auto auto" }}>
          {heads.length > 0 ? (
            <>
              <span />
              {heads.slice(0, cols - 1).map((h, i) => (
                <span key={i} className="ui-tip-col">
                  {h}
                </span>
              ))}
              {cols === 3 && heads.length < 2 ? <span /> : null}
            </>
          ) : null}
          {rows.map((r, i) => (
            <div key={i} className="tip-row" style={{ display: "contents" }}>
              <span className="ui-tip-label">{r.label}</span>
              <span className="ui-tip-value" data-tone={r.tone ?? undefined}>
                {r.tone ? <i className={"ui-tip-tone ui-tip-tone-" + r.tone} aria-hidden="true" /> : null}
                {r.value}
              </span>
              {cols === 3 ? <span className="ui-tip-third">{r.third ?? ""}</span> : null}
            </div>
          ))}
        </div>
      ) : null}
      {children}
    </div>
  );
}
