// The one-time hints: the first wanted hint whose anchor is on the page and that was never shown
// appears under its anchor, is recorded as shown, and goes on a click of the anchor or after 12 s.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { StorageLike } from "../widgets/favourite";
import { HINTS, HINTS_KEY, HINT_MS, hintPlacement, nextHint, readShown, type HintId } from "./tips";

function shownIn(storage: StorageLike | null): string[] {
  try {
    return readShown(storage?.getItem(HINTS_KEY) ?? null);
  } catch {
    return [];
  }
}

export function Hints({ wanted, storage, doc = document }: { wanted: readonly HintId[]; storage: StorageLike | null; doc?: Document }) {
  const [hint, setHint] = useState<{ id: HintId; anchor: Element } | null>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const key = wanted.join(",");
  // One hint per screen visit.
  const used = useRef(false);

  useEffect(() => {
    if (hint || used.current) return;
    const look = () => {
      const id = nextHint(wanted, shownIn(storage), (h) => doc.querySelector(HINTS[h].anchor) !== null);
      if (id === null) return false;
      const anchor = doc.querySelector(HINTS[id].anchor);
      if (!anchor) return false;
      try {
        storage?.setItem(HINTS_KEY, JSON.stringify([...shownIn(storage), id]));
      } catch {
        // shown again next time
      }
      used.current = true;
      setHint({ id, anchor });
      return true;
    };
    if (look()) return;
    // Anchors come with the screens; look again when the page changes.
    const watch = new MutationObserver(() => look() && watch.disconnect());
    watch.observe(doc.body, { childList: true, subtree: true });
    return () => watch.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, storage, doc, hint]);

  useEffect(() => {
    if (!hint) return;
    const close = () => setHint((h) => (h === hint ? null : h));
    const timer = setTimeout(close, HINT_MS);
    hint.anchor.addEventListener("click", close);
    return () => {
      clearTimeout(timer);
      hint.anchor.removeEventListener("click", close);
    };
  }, [hint]);

  useLayoutEffect(() => {
    if (!hint || !box.current) return setPos(null);
    const r = hint.anchor.getBoundingClientRect();
    const view = doc.defaultView;
    setPos(
      hintPlacement(
        { left: r.left, top: r.top, width: r.width, height: r.height },
        { width: box.current.offsetWidth, height: box.current.offsetHeight },
        { width: view?.innerWidth ?? 0, height: view?.innerHeight ?? 0 },
      ),
    );
  }, [hint, doc]);

  if (!hint) return null;
  return (
    <div ref={box} className="app-hint" data-hint={hint.id} role="status" style={pos ? { left: pos.left, top: pos.top } : { visibility: "hidden" }}>
      {HINTS[hint.id].text}
    </div>
  );
}
