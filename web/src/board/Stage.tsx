// A card full size over the board: a modal dialog that keeps the focus within it and closes on
// Escape, the page behind it kept from scrolling.
import { useEffect, useRef, type ReactNode } from "react";
import type { CardDef } from "./registry";

export function Stage({ def, onClose, children }: { def: CardDef; onClose(): void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const prev = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    ref.current?.querySelector<HTMLElement>("button")?.focus();
    return () => void (document.body.style.overflow = prev);
  }, []);
  const key = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== "Tab") return;
    const f = [...(ref.current?.querySelectorAll<HTMLElement>("button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])") ?? [])].filter((x) => !x.hasAttribute("disabled"));
    if (f.length === 0) return;
    const i = f.indexOf(document.activeElement as HTMLElement);
    e.preventDefault();
    f[(i + (e.shiftKey ? -1 : 1) + f.length) % f.length].focus();
  };
  return (
    <div className="board-stage-veil">
      <div className="board-stage" role="dialog" aria-modal="true" aria-label={def.title} ref={ref} onKeyDown={key}>
        <header>
          <h2>{def.title}</h2>
          <button type="button" aria-label={"Close " + def.title} onClick={onClose}>Close (Esc)</button>
        </header>
        {children}
      </div>
    </div>
  );
}
