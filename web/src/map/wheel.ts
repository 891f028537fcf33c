// Whether a wheel turn over the map is the page's: the map zooms only where nothing around it
// would scroll that way.

// Whether a wheel turn of deltaY over `el` would scroll something around it: the nearest
// ancestor (or the page) with room left that way.
export function scrollsPage(el: HTMLElement, deltaY: number): boolean {
  if (deltaY === 0) return false;
  const doc = el.ownerDocument;
  const view = doc.defaultView;
  for (let p: HTMLElement | null = el.parentElement; p; p = p.parentElement) {
    const oy = view ? view.getComputedStyle(p).overflowY : "";
    const scroller = p === doc.scrollingElement || oy === "auto" || oy === "scroll";
    if (!scroller || p.scrollHeight <= p.clientHeight + 1) continue;
    if (deltaY > 0 ? p.scrollTop + p.clientHeight < p.scrollHeight - 1 : p.scrollTop > 0) return true;
  }
  return false;
}
