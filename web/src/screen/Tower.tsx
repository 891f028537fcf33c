// The timing tower: one row per car in running order, the head switches, the marks and the
// hover card.
import { memo, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import type { Row } from "../live/rows";
import type { Profile } from "../live/profile";
import { DOUBT_TITLE, EMPTY_TOWER, heads, hoverLines, tyreAria, tyreLetter } from "./tower";
import { clickFollow } from "./state";
// the tower's own rules, wherever it is shown (a device page has no board screen)
import "./screen.css";

export interface TowerProps {
  rows: Row[];
  profile: Profile;
  teams?: (driver: string) => { tla: string; colour: string } | null;
  focused: string | null;
  setFocused(d: string | null): void;
  followed: string | null;
  setFollowed?(d: string | null): void;
  byLeader: boolean;
  setByLeader?(v: boolean): void;
  best: boolean;
  setBest?(v: boolean): void;
  doubt?: ReadonlySet<string>;
  head?: ReactNode;
  // On a device: the rows laid out to fill the card, in one column or two, each rowPx high.
  fit?: { cols: 1 | 2; rows: number; rowPx: number };
}

function Head({ p, inert }: { p: TowerProps; inert?: boolean }) {
  const h = heads(p.profile, p.byLeader, p.best);
  const race = p.profile.family === "race";
  return (
    <div className="screen-tower-head" aria-hidden={inert ? true : undefined} {...(inert ? { inert: true } : {})}>
      <span className="th-pos" />
      <span className="th-driver">Driver</span>
      {race ? (
        <button type="button" className="th-gap screen-th-gap" title={h.gap.title ?? undefined} tabIndex={inert ? -1 : undefined} onClick={() => p.setByLeader?.(!p.byLeader)}>
          {h.gap.text}
        </button>
      ) : (
        <span className="th-gap screen-th-gap">{h.gap.text}</span>
      )}
      <span className="screen-th-sectors" />
      {race ? (
        <button type="button" className="th-time screen-th-time" title={h.time.title ?? undefined} tabIndex={inert ? -1 : undefined} onClick={() => p.setBest?.(!p.best)}>
          {h.time.text}
        </button>
      ) : (
        <span className="th-time screen-th-time">{h.time.text}</span>
      )}
      <span className="th-tyre screen-th-tyre">Tyre</span>
    </div>
  );
}

// Rows slide from where they were to where they are, keyed by car number. Kept between reorders
// is the order the rows were last shown in, not their pixel places: a row starts from its old
// place as laid out now, so a row that kept its place never moves, even after the card was
// resized or something above the rows grew. The places are read once the frame is laid out, not
// in the commit: reading them there forces a layout of the whole page that the frame's own layout
// then does again. Observing the list makes its ResizeObserver report once, right after the next
// layout and before that frame is painted, so each row still starts from where it was. Orders
// that come and go before a frame is drawn were never seen: rows slide from the last one shown.
function useReorder(keys: string[]) {
  const box = useRef<HTMLOListElement>(null);
  const shown = useRef<string[]>([]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const slide = () => {
      const lis = [...el.querySelectorAll<HTMLElement>("li[data-car]")];
      const tops = lis.map((li) => li.offsetTop);
      const before = new Map(shown.current.map((car, i) => [car, i]));
      shown.current = lis.map((li) => li.dataset.car!);
      if (lis.length === 0 || typeof lis[0].animate !== "function" || matchMedia("(prefers-reduced-motion: reduce)").matches) return;
      // a place past the list's end (rows gone since) lies that many rows below its last one
      const last = lis.length - 1;
      const placeTop = (k: number) => (k <= last ? tops[k] : tops[last] + (k - last) * lis[last].offsetHeight);
      lis.forEach((li, i) => {
        const k = before.get(shown.current[i]);
        if (k === undefined || k === i) return;
        const dy = placeTop(k) - tops[i];
        if (dy !== 0) li.animate([{ transform: `translateY(${dy}px)` }, { transform: "none" }], { duration: 420, easing: "ease-out" });
      });
    };
    const view = (el.ownerDocument.defaultView ?? globalThis) as typeof globalThis;
    if (typeof view.ResizeObserver !== "function") return slide();
    const ro = new view.ResizeObserver(() => (ro.disconnect(), slide()));
    ro.observe(el);
    return () => ro.disconnect();
  }, [keys.join(",")]);
  return box;
}

export function Tower(p: TowerProps) {
  const [hover, setHover] = useState<{ car: string; x: number; y: number } | null>(null);
  const box = useReorder(p.rows.map((r) => r.driver));
  const race = p.profile.family === "race";
  const anyDrop = p.rows.some((r) => r.drop);
  const hovered = hover ? p.rows.findIndex((r) => r.driver === hover.car) : -1;
  // one set of handlers for every row, so a row draws again only when its own content changes
  const latest = useRef(p);
  latest.current = p;
  const on = useMemo<RowHandlers>(
    () => ({
      enter: (car) => latest.current.setFocused(car),
      move: (car, e) => {
        if ((e.target as HTMLElement).closest(".doubt")) setHover(null);
        else setHover({ car, x: e.clientX, y: e.clientY });
      },
      click: (car) => latest.current.setFollowed?.(clickFollow(latest.current.followed, car)),
    }),
    [],
  );
  // more cars than the card was cut for get rows of their own, never a column off the side
  const fitRows = p.fit ? Math.max(p.fit.rows, Math.ceil(p.rows.length / p.fit.cols)) : 0;
  return (
    <section className="screen-tower" aria-label="Timing tower" data-cols={p.fit?.cols} onMouseLeave={() => (p.setFocused(null), setHover(null))}>
      {p.head && <div className="screen-tower-top">{p.head}</div>}
      <Head p={p} />
      <Head p={p} inert />
      {p.rows.length === 0 ? (
        <p className="screen-tower-empty">{EMPTY_TOWER}</p>
      ) : (
        <ol
          className="screen-tower-rows"
          ref={box}
          style={p.fit ? { display: "grid", gridAutoFlow: "column", gridTemplateColumns: `repeat(${p.fit.cols}, minmax(0, 1fr))`, gridTemplateRows: `repeat(${fitRows}, ${p.fit.rowPx}px)` } : undefined}
        >
          {p.rows.map((r, i) => {
            const team = p.teams?.(r.driver) ?? null;
            return (
              <TowerRow
                key={r.driver}
                row={r}
                place={i + 1}
                tla={team?.tla ?? r.driver}
                colour={team?.colour ?? "var(--muted)"}
                race={race}
                best={p.best}
                followed={p.followed === r.driver}
                focused={p.focused === r.driver}
                cut={anyDrop && p.profile.cut !== null && i + 1 === p.profile.cut}
                doubt={p.doubt?.has(r.driver) === true}
                on={on}
              />
            );
          })}
        </ol>
      )}
      {hover && hovered >= 0 && <HoverCard row={p.rows[hovered]} place={hovered + 1} p={p} at={hover} doubt={p.doubt?.has(hover.car) === true} />}
    </section>
  );
}

interface RowHandlers {
  enter(car: string): void;
  move(car: string, e: MouseEvent): void;
  click(car: string): void;
}

interface RowProps {
  row: Row;
  place: number;
  tla: string;
  colour: string;
  race: boolean;
  best: boolean;
  followed: boolean;
  focused: boolean;
  cut: boolean;
  doubt: boolean;
  on: RowHandlers;
}

// One car's row, drawn again only when something it shows changes.
const TowerRow = memo(
  function TowerRow({ row: r, place, tla, colour, race, best, followed, focused, cut, doubt, on }: RowProps) {
    const time = race && best ? r.bestLap : r.time;
    const fastest = time.tone === "p" && time.text !== "";
    return (
      <li
        data-car={r.driver}
        className={"screen-tower-row" + (r.out ? " screen-out" : "") + (r.drop ? " drop" : "") + (followed ? " screen-followed" : "") + (focused ? " focused" : "") + (cut ? " screen-cut" : "")}
        onMouseEnter={() => on.enter(r.driver)}
        onMouseMove={(e) => on.move(r.driver, e)}
        onClick={() => on.click(r.driver)}
      >
        <span className="t-pos">P{place}</span>
        <span className="screen-t-driver">
          <i className="screen-t-dot" style={{ background: colour }} />
          <b style={followed ? { viewTransitionName: "followed-tla" } : undefined}>{tla}</b>
          {doubt && (
            <span className="doubt" role="img" aria-label={tla + "'s GPS is unreliable"} title={DOUBT_TITLE}>
              ?
            </span>
          )}
          {r.drop && <span className="screen-drop-mark" role="img" aria-label="In the drop zone" />}
        </span>
        <span className={"t-gap" + (r.gap.quiet ? " screen-quiet" : "")} key={r.gap.quiet ? "q" : r.gap.text}>
          {r.gap.text}
        </span>
        <span className="screen-t-sectors">
          {r.sectors.map((s, k) => (
            <i key={k + (s ?? "")} className={"screen-sec" + (s ? " screen-sec-" + s : "") + (s === "p" || s === "g" ? " screen-grow" : "")} />
          ))}
        </span>
        <span className={"t-time screen-t-time" + (time.tone ? " screen-tower-tone-" + time.tone : "")}>
          {time.text}
          {fastest && <span className="screen-fastest" role="img" aria-label="Fastest lap" />}
        </span>
        <span className="t-tyre screen-t-tyre" aria-label={tyreAria(r.compound, r.tyreLaps)}>
          {tyreLetter(r.compound)}
          {r.tyreLaps ?? ""}
        </span>
      </li>
    );
  },
  (a, b) =>
    a.place === b.place && a.tla === b.tla && a.colour === b.colour && a.race === b.race && a.best === b.best && a.followed === b.followed && a.focused === b.focused &&
    a.cut === b.cut && a.doubt === b.doubt && a.on === b.on && (a.row === b.row || JSON.stringify(a.row) === JSON.stringify(b.row)),
);

function HoverCard({ row, place, p, at, doubt }: { row: Row; place: number; p: TowerProps; at: { x: number; y: number }; doubt: boolean }) {
  const h = hoverLines(row, place, p.profile);
  const tla = p.teams?.(row.driver)?.tla ?? row.driver;
  return (
    <div className="screen-tower-hover" role="tooltip" style={{ left: at.x + 14, top: at.y + 10 }}>
      <div className="th-title">
        <b>{tla}</b> {h.head}
      </div>
      {h.lines.map((l) => (
        <div className="screen-th-line" key={l.label}>
          <span>{l.label}</span>
          <span className={l.tone ? "screen-tower-tone-" + l.tone : undefined}>{l.value}</span>
        </div>
      ))}
      {doubt && <div className="th-note">{DOUBT_TITLE}</div>}
    </div>
  );
}
