// The one tooltip layer that stands in for native titles app-wide: a pointer resting 450 ms on an
// element with a title, or keyboard focus that shows a focus ring, opens the tip; focus loss,
// a press, a scroll, Escape or the pointer leaving the document closes it. While open the title
// waits in a data attribute, so the browser's own tip never shows beside it.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { TIP_DELAY_MS, tipParts, tipPlacement } from "./tips";

const PARKED = "data-tip-title";

interface Open {
  el: Element;
  text: string;
  x: number | null;
}

function titled(target: EventTarget | null): Element | null {
  let el = target instanceof Element ? target : null;
  while (el && !el.hasAttribute("title")) el = el.parentElement;
  if (!el || el instanceof SVGElement) return null;
  return (el.getAttribute("title") ?? "") === "" ? null : el;
}

export function TooltipLayer({ doc = document }: { doc?: Document }) {
  const [open, setOpen] = useState<Open | null>(null);
  const openRef = useRef<Open | null>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let pending: Element | null = null;
    const cancel = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      pending = null;
    };
    const close = () => {
      cancel();
      const o = openRef.current;
      if (!o) return;
      openRef.current = null;
      if (o.el.hasAttribute(PARKED)) {
        o.el.setAttribute("title", o.el.getAttribute(PARKED) ?? "");
        o.el.removeAttribute(PARKED);
      }
      setOpen(null);
    };
    const show = (el: Element, x: number | null) => {
      close();
      if (!el.isConnected) return;
      const text = el.getAttribute("title") ?? "";
      el.setAttribute(PARKED, text);
      el.removeAttribute("title");
      openRef.current = { el, text, x };
      setOpen(openRef.current);
    };
    const over = (e: PointerEvent) => {
      if (e.pointerType === "touch") return;
      const el = titled(e.target);
      if (el === openRef.current?.el || el === pending) return;
      close();
      if (!el) return;
      pending = el;
      const x = e.clientX;
      timer = setTimeout(() => {
        timer = null;
        pending = null;
        show(el, x);
      }, TIP_DELAY_MS);
    };
    const focusIn = (e: FocusEvent) => {
      const el = titled(e.target);
      if (el && el === e.target && el.matches(":focus-visible")) show(el, null);
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && close();
    const out = (e: MouseEvent) => {
      if (e.relatedTarget === null) close();
    };
    const opts = { capture: true } as const;
    doc.addEventListener("pointerover", over, opts);
    doc.addEventListener("focusin", focusIn, opts);
    doc.addEventListener("focusout", close, opts);
    doc.addEventListener("pointerdown", close, opts);
    doc.addEventListener("scroll", close, opts);
    doc.addEventListener("keydown", key, opts);
    doc.documentElement.addEventListener("mouseleave", close);
    doc.addEventListener("mouseout", out, opts);
    return () => {
      close();
      doc.removeEventListener("pointerover", over, opts);
      doc.removeEventListener("focusin", focusIn, opts);
      doc.removeEventListener("focusout", close, opts);
      doc.removeEventListener("pointerdown", close, opts);
      doc.removeEventListener("scroll", close, opts);
      doc.removeEventListener("keydown", key, opts);
      doc.documentElement.removeEventListener("mouseleave", close);
      doc.removeEventListener("mouseout", out, opts);
    };
  }, [doc]);

  useLayoutEffect(() => {
    const tip = tipRef.current;
    if (!open || !tip) {
      setPos(null);
      return;
    }
    const r = open.el.getBoundingClientRect();
    const view = doc.defaultView;
    setPos(
      tipPlacement(
        { left: r.left, top: r.top, width: r.width, height: r.height },
        open.x,
        { width: tip.offsetWidth, height: tip.offsetHeight },
        { width: view?.innerWidth ?? 0, height: view?.innerHeight ?? 0 },
      ),
    );
  }, [open, doc]);

  if (!open) return null;
  return (
    <div
      ref={tipRef}
      className="app-tip-layer"
      role="tooltip"
      style={pos ? { left: pos.left, top: pos.top } : { left: 0, top: 0, visibility: "hidden" }}
    >
      {tipParts(open.text).map((p, i) =>
        "text" in p ? (
          <span key={i}>{p.text}</span>
        ) : (
          <span key={i} className="app-tip-keys">
            {p.keys.map((k, j) => (
              <span key={j}>
                {j > 0 && <span className="app-tip-or"> or </span>}
                <kbd>{k}</kbd>
              </span>
            ))}
          </span>
        ),
      )}
    </div>
  );
}
