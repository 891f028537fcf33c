// The board's page dots, moved between with the arrow keys, Home and End; while arranging, the
// button that makes a new page.
import { useRef } from "react";

export function PageDots({ pages, page, setPage, titles, arranging, holding, onNew }: { pages: number; page: number; setPage(p: number): void; titles(p: number): string[]; arranging: boolean; holding: boolean; onNew(): void }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const key = (e: React.KeyboardEvent, p: number) => {
    const to = e.key === "ArrowRight" ? p + 1 : e.key === "ArrowLeft" ? p - 1 : e.key === "Home" ? 0 : e.key === "End" ? pages - 1 : null;
    if (to === null) return;
    e.preventDefault();
    const t = Math.min(pages - 1, Math.max(0, to));
    setPage(t);
    refs.current[t]?.focus();
  };
  return (
    <nav className="board-page-dots" aria-label="Pages">
      {pages > 1 &&
        Array.from({ length: pages }, (_, p) => (
          <button
            type="button" key={p} ref={(el) => void (refs.current[p] = el)} data-dot={p}
            className={"board-dot-button" + (p === page ? " board-on" : "")} aria-current={p === page ? "page" : undefined}
            aria-label={"Page " + (p + 1) + " of " + pages} title={["Page " + (p + 1), ...titles(p)].join(" · ")}
            tabIndex={p === page ? 0 : -1} onClick={() => setPage(p)} onKeyDown={(e) => key(e, p)}
          />
        ))}
      {arranging && (
        <button type="button" data-dot="new" className="new-page" title={holding ? "Onto a new page" : undefined} onClick={onNew}>
          New page
        </button>
      )}
    </nav>
  );
}
