// The recap page's frame: chips, key-fact lines, the session in numbers, the section tabs that
// follow the scroll, and the panel with its kicker, note and chart. Every text from the recap is
// rendered as text.
import { createContext, Fragment, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { compoundColour, compoundLetter } from "../widgets/compounds";
import type { Ctx, Driver } from "./doc";
import { parseFact, withCars, type Fact } from "./facts";
import { shortName, fullName } from "./format";
import type { Cell } from "./numbers";

export interface PanelSpec {
  id: string;
  title: string;
  headline: string | null;
  note: string;
  foot?: string;
  wide?: boolean;
  // the body draws its own frame, or nothing (a panel whose data comes later); its headline
  // joins the section's facts once it says it has drawn (through `Shown`)
  self?: boolean;
  body: ReactNode;
}

export interface SectionSpec {
  id: string;
  label: string;
  panels: PanelSpec[];
}

export function Chip({ n, ctx }: { n: string; ctx: Ctx }) {
  const d: Driver | undefined = ctx.drivers.get(n);
  return (
    <span className="recap-chip" title={d ? fullName(d) : undefined} style={{ borderColor: d?.colour ?? undefined }}>
      <i style={{ background: d?.colour ?? "#888" }} />
      {shortName(d, n)}
    </span>
  );
}

export function TeamChip({ team, ctx }: { team: string; ctx: Ctx }) {
  const d = [...ctx.drivers.values()].find((x) => x.team === team);
  return (
    <span className="recap-chip team">
      <i style={{ background: d?.colour ?? "#888" }} />
      {team}
    </span>
  );
}

export function Compound({ c }: { c: string | null }) {
  return (
    <span className="recap-tyre" style={{ borderColor: compoundColour(c) ? `var(${compoundColour(c)})` : "#888" }} title={c ?? undefined}>
      {compoundLetter(c)}
    </span>
  );
}

// A text with its cars in braces drawn as driver chips.
export function CarText({ text, ctx }: { text: string; ctx: Ctx }) {
  return (
    <>
      {withCars(text).map((p, i) => (typeof p === "string" ? <span key={i}>{p}</span> : <Chip key={i} n={p.car} ctx={ctx} />))}
    </>
  );
}

export function FactLine({ fact, ctx, onClick }: { fact: Fact | string; ctx: Ctx; onClick?: () => void }) {
  const f = typeof fact === "string" ? parseFact(fact) : fact;
  const inner = (
    <>
      {f.label !== null ? <span className="recap-fact-label">{f.label}</span> : null}
      {f.car !== null ? <Chip n={f.car} ctx={ctx} /> : null}
      {f.team !== null ? <TeamChip team={f.team} ctx={ctx} /> : null}
      <b className="rc-fact-value">
        <CarText text={f.value} ctx={ctx} />
      </b>
      {f.note.map((p, i) => (
        <span key={i} className="recap-fact-note" data-mark={p.mark ?? undefined}>
          {p.mark === "compound" ? <Compound c={p.ref} /> : null}
          {p.mark === "up" ? <span className="recap-up">▲</span> : null}
          {p.mark === "down" ? <span className="recap-down">▼</span> : null}
          {p.mark !== "compound" ? <CarText text={p.text} ctx={ctx} /> : null}
          {(p.mark === "up" || p.mark === "down") && p.ref ? <Chip n={p.ref} ctx={ctx} /> : null}
        </span>
      ))}
    </>
  );
  return onClick ? (
    <button className="recap-fact" onClick={onClick}>
      {inner}
    </button>
  ) : (
    <div className="recap-fact">{inner}</div>
  );
}

export function NumbersRow({ cells, ctx }: { cells: Cell[]; ctx: Ctx }) {
  if (cells.length < 3) return null;
  return (
    <div className="recap-numbers" aria-label="The session in numbers">
      {cells.map((c) => {
        const lo = c.field ? Math.min(...c.field) : 0;
        const hi = c.field ? Math.max(...c.field) : 1;
        return (
          <div key={c.label} className="recap-cell" title={c.title ?? undefined}>
            <span className="recap-cell-label">{c.label}</span>
            <b className="recap-cell-value ui-num">{c.value}</b>
            {c.car ? <Chip n={c.car} ctx={ctx} /> : null}
            {c.compare ? <span className="recap-cell-compare">{c.compare}</span> : null}
            {c.field ? (
              <svg className="recap-strip" viewBox="0 0 100 8" preserveAspectRatio="none" aria-hidden="true">
                <path d={c.field.map((v) => `M${(hi > lo ? ((v - lo) / (hi - lo)) * 98 : 49).toFixed(1)} 2h2v4h-2z`).join("")} fill="var(--t3)" />
                {c.at !== null ? <rect x={hi > lo ? ((c.at - lo) / (hi - lo)) * 98 : 49} y={0} width={2} height={8} fill="var(--t1)" /> : null}
              </svg>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

// The page comes up with its facts, numbers and panel frames; each panel draws its chart right
// after, when it comes within a screen of the view (those in view at once, before the next
// frame), or one at a time while the page is idle, whichever is first. Without a
// window (the server-side render of the tests) every panel draws at once.
const idle: (() => void)[] = [];
let idleRunning = false;
function runIdle(): void {
  const next = idle.shift();
  if (!next) {
    idleRunning = false;
    return;
  }
  next();
  const ric = (globalThis as { requestIdleCallback?: (cb: () => void) => number }).requestIdleCallback;
  if (ric) ric(runIdle);
  else setTimeout(runIdle, 16);
}
function whenIdle(cb: () => void): () => void {
  idle.push(cb);
  if (!idleRunning) {
    idleRunning = true;
    setTimeout(runIdle, 0);
  }
  return () => {
    const i = idle.indexOf(cb);
    if (i >= 0) idle.splice(i, 1);
  };
}

function useDrawn(eager: boolean, ref: React.RefObject<HTMLElement | null>): boolean {
  const [on, setOn] = useState(() => eager || typeof window === "undefined" || typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const el = ref.current;
    if (on || !el) return;
    let done = false;
    const show = () => {
      if (done) return;
      done = true;
      setOn(true);
    };
    const io = new IntersectionObserver((es) => es.some((e) => e.isIntersecting) && show(), { rootMargin: "100% 0px" });
    io.observe(el);
    const cancel = whenIdle(show);
    return () => {
      done = true;
      io.disconnect();
      cancel();
    };
  }, [on, ref]);
  return on;
}

export function Panel({ p, compact = false, more, eager = true }: { p: PanelSpec; compact?: boolean; more?: string; eager?: boolean }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLElement>(null);
  const drawn = useDrawn(eager, ref);
  return (
    <section ref={ref} className={"recap-panel" + (p.wide ? " recap-wide" : "")} id={"panel-" + p.id} data-panel={p.id} data-drawn={drawn ? "" : undefined}>
      <header className="recap-kicker">
        <span>{p.title}</span>
        {p.note ? (
          <span className="recap-how" tabIndex={0} onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)} onFocus={() => setOpen(true)} onBlur={() => setOpen(false)}>
            How it's worked out
            {open ? (
              <span className="recap-how-tip" role="tooltip">
                {p.note}
                {p.foot ? <small>{p.foot}</small> : null}
              </span>
            ) : null}
          </span>
        ) : null}
      </header>
      <div className="rc-chart">{drawn ? p.body : null}</div>
      {compact && more ? <a className="recap-more">more in {more}</a> : null}
    </section>
  );
}

// Tabs that scroll their section into view; the current one is the last section whose top is
// above a third of the window.
export function currentSection(tops: readonly number[], windowHeight: number): number {
  let cur = 0;
  for (let i = 0; i < tops.length; i++) if (tops[i] < windowHeight / 3) cur = i;
  return cur;
}

// How a panel that draws itself later says it is there.
export const Shown = createContext<(id: string) => void>(() => undefined);

export function Sections({ sections, ctx, lead }: { sections: SectionSpec[]; ctx: Ctx; lead: ReactNode }) {
  const refs = useRef<(HTMLElement | null)[]>([]);
  const [cur, setCur] = useState(0);
  const [late, setLate] = useState<ReadonlySet<string>>(new Set());
  const shown = useCallback((id: string) => setLate((s) => (s.has(id) ? s : new Set([...s, id]))), []);
  useEffect(() => {
    const scroller = refs.current[0]?.closest(".rc-scroll") ?? window;
    const onScroll = () => {
      const tops = refs.current.map((el) => el?.getBoundingClientRect().top ?? Infinity);
      setCur((c) => {
        const n = currentSection(tops, window.innerHeight);
        return n === c ? c : n;
      });
    };
    scroller.addEventListener("scroll", onScroll, { passive: true });
    return () => scroller.removeEventListener("scroll", onScroll);
  }, [sections.length]);
  const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  const go = (el: Element | null | undefined) => el?.scrollIntoView({ behavior: reduced ? "auto" : "smooth", block: "start" });
  return (
    <Shown.Provider value={shown}>
      <nav className="recap-tabs" aria-label="Sections">
        {sections.map((s, i) => (
          <button key={s.id} aria-current={i === cur ? "true" : undefined} onClick={() => go(refs.current[i])}>
            {s.label}
          </button>
        ))}
      </nav>
      <div className="recap-lead">{lead}</div>
      {sections.map((s, i) => (
        <section key={s.id} className="recap-section" data-section={s.id} ref={(el) => void (refs.current[i] = el)}>
          <h2>{s.label}</h2>
          <div className="rc-section-facts">
            {s.panels
              .filter((p) => p.headline && (!p.self || late.has(p.id)))
              .map((p) => (
                <FactLine key={p.id} fact={p.headline!} ctx={ctx} onClick={() => go(document.getElementById("panel-" + p.id))} />
              ))}
          </div>
          <div className="recap-grid">
            {s.panels.map((p) => (p.self ? <Fragment key={p.id}>{p.body}</Fragment> : <Panel key={p.id} p={p} eager={false} />))}
          </div>
        </section>
      ))}
    </Shown.Provider>
  );
}
