// "Best sectors": per driver the best clean lap, best sectors and the ideal lap ("Best 3"), in
// qualifying per part; values on the best lap's row, differences elsewhere, bars to the column's
// best.
import { useState } from "react";
import type { CardProps } from "../board/cardProps";
import type { Lap } from "../live/laps";
import { lapBook, useLiveSlice } from "../live/useLive";
import { Tip, driverHead, useTouch, type TipRow } from "../widgets/Tip";
import { allLaps, codeOf, colourOf } from "./common";
import { sectorCells, sectorColumns, sectorRows, sectorTip, sortSectors, type SectorCol } from "./timing";
import "./cards.css";

const HEAD: Record<SectorCol, string> = { lap: "Best lap", s1: "S1", s2: "S2", s3: "S3", ideal: "Best 3" };
const NAME: Record<SectorCol, string> = { lap: "Best lap", s1: "Sector 1", s2: "Sector 2", s3: "Sector 3", ideal: "Best three sectors" };

// The laps the card reads: in qualifying the current part's unless the whole session is chosen.
export function sectorLaps(p: Pick<CardProps, "store" | "kind" | "opts">): Lap[] {
  const laps = allLaps(p.store);
  if (p.kind !== "qualifying" || (p.opts.part ?? "part") !== "part") return laps;
  const part = p.store.profile().part;
  return part === null ? laps : laps.filter((l) => l.part === part);
}

export function SectorsCard(p: CardProps) {
  const { store } = p;
  useLiveSlice(store, () => [...lapBook(store), store.profile().part]);
  const touch = useTouch();
  const [tip, setTip] = useState<{ car: string; col: SectorCol; x: number; y: number } | null>(null);
  const laps = sectorLaps(p);
  const del = (l: Lap) => store.book.isDeleted(l);
  const order = (["lap", "s1", "s2", "s3"] as const).includes(p.opts.order as never) ? (p.opts.order as SectorCol) : "lap";
  let rows = sortSectors(sectorRows(laps, del), order);
  if (p.only.length > 0) rows = rows.filter((r) => p.only.includes(r.car));
  if (rows.length === 0) return <p className="card-empty">No timed laps yet</p>;
  const { ref, refs, cells } = sectorCells(rows, laps, del);
  const { cols, position } = sectorColumns(p.fit.width);
  const rowH = touch ? 44 : Math.max(24, Math.min(36, Math.floor((p.fit.height - 24) / rows.length)));
  // "To" rows name their car: the followed car in the label, the others as a third column
  const tipRows = (car: string, col: SectorCol): TipRow[] =>
    sectorTip(rows, car, col, { car: ref, values: refs }, p.followed).map((t) =>
      t.label === "To" ? { label: "To " + codeOf(store, t.against), value: t.value } : { label: t.label, value: t.value, tone: t.tone ?? null, third: t.against ? codeOf(store, t.against) : null },
    );
  return (
    <div style={{ position: "relative" }}>
      <table className="card-laplist sectors" aria-label="Best sectors">
        <thead>
          <tr>
            {position && <th>Pos</th>}
            <th />
            {cols.map((c) => <th key={c}>{HEAD[c]}</th>)}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={r.car} style={{ height: rowH }} data-car={r.car} className={r.car === p.followed ? "card-followed" : undefined} onClick={() => p.setFollowed(p.followed === r.car ? null : r.car)} onPointerEnter={() => p.setFocused(r.car)} onPointerLeave={() => p.setFocused(null)}>
              {position && <td>{i + 1}</td>}
              <td style={{ borderLeft: "3px solid " + colourOf(store, r.car), textAlign: "left" }}>{codeOf(store, r.car)}</td>
              {cols.map((c) => {
                const cell = cells.get(r.car)![c];
                return (
                  <td key={c} className={cell?.tone ? "card-tone-text-" + cell.tone : undefined} data-tone={cell?.tone ?? undefined} onPointerEnter={(e) => setTip({ car: r.car, col: c, x: e.nativeEvent.offsetX, y: (e.currentTarget as HTMLElement).offsetTop })} onPointerLeave={() => setTip(null)}>
                    {cell ? cell.text : "\u2013"}
                    {cell && r.car !== ref && <i className="sector-bar" style={{ display: "block", height: 2, width: Math.round(cell.bar * 60), background: "var(--" + (cell.tone ?? "y") + ")" }} />}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      {tip && <Tip x={tip.x} y={tip.y} head={{ ...driverHead(store.drivers.get(tip.car) ?? { tla: tip.car }), sub: NAME[tip.col] }} rows={tipRows(tip.car, tip.col)} />}
    </div>
  );
}
