// A tile's head: the title and the tools on its first line, the card's driver filter and controls
// between them when they fit there whole, else on a line of their own below (wrapping again on a
// narrow tile). Nothing in it is cut. Its height goes to `onHeight`: the board sizes the card
// under it by that.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";

const WRAP = "board-head-wrap";

export function TileHead(p: { tiny: boolean; title: ReactNode; middle: ReactNode; tools: ReactNode; onHeight?(px: number): void }) {
  const ref = useRef<HTMLElement>(null);
  const [wrap, setWrap] = useState(false);
  const onHeight = useRef(p.onHeight);
  onHeight.current = p.onHeight;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let queued = 0;
    let said = -1;
    const measure = () => {
      // on one line, each part at its whole width: whether that overflows the head
      const wrapped = el.classList.contains(WRAP);
      el.classList.remove(WRAP);
      const over = el.scrollWidth > el.clientWidth + 0.5;
      if (wrapped) el.classList.add(WRAP);
      setWrap(over);
    };
    const later = () => {
      if (!queued) queued = requestAnimationFrame(() => ((queued = 0), measure()));
    };
    const tell = () => {
      const h = Math.ceil(el.getBoundingClientRect().height);
      if (h !== said) onHeight.current?.((said = h));
    };
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => (later(), tell()));
    ro?.observe(el);
    // a chip added or a control's choice renamed
    const mo = typeof MutationObserver === "undefined" ? null : new MutationObserver(later);
    mo?.observe(el, { childList: true, subtree: true, characterData: true });
    void document.fonts?.ready.then(later);
    return () => {
      cancelAnimationFrame(queued);
      ro?.disconnect();
      mo?.disconnect();
    };
  }, []);
  return (
    <header className={"board-tile-head" + (wrap ? " " + WRAP : "")} ref={ref} style={{ minHeight: p.tiny ? 18 : 30 }}>
      <h3>{p.title}</h3>
      {p.middle !== null && <div className="board-tile-mid">{p.middle}</div>}
      <span className="board-tile-tools">{p.tools}</span>
    </header>
  );
}
