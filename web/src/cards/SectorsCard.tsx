// "Best sectors": per driver the best clean lap, best sectors and the ideal lap ("Best 3"), in
// qualifying per part; values on the best lap's row, differences elsewhere, bars to the column's
// best.
import { useState } from "react";
import type { CardProps } from "../board/Board";
import type { Lap } from "../live/laps";
import { useLiveVersion } from "../live/useLive";
import { Tip, driverHead, useTouch, type TipRow } from "../widgets/Tip";
import { allLaps, codeOf, colourOf } from "./common";
import { sectorCells, sectorColumns, sectorRows, sortSectors, type SectorCol } from "./timing";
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
  useLiveVersion(store);
  const touch = useTouch();
  const [tip, setTip] = useState<{ car: string; col: SectorCol; x: number; y: number } | null>(null);
  const laps = sectorLaps(p);
  const del = (l: Lap) => store.book.isDeleted(l);
  const order = (["lap", "s1", "s2", "s3"] as const).includes(p.opts.order as never) ? (p.opts.order as SectorCol) : "lap";
  let rows = sortSectors(sectorRows(laps, del), order);
  if (p.only.length > 0) rows = rows.filter((r) => p.only.includes(r.car));
  if (rows.length === 0) return <p className="card-empty">No timed laps yet</p>;
  const { ref, cells } = sectorCells(rows, laps, del);
  const { cols, position } = sectorColumns(p.fit.width);
  const rowH = touch ? 44 : Math.max(24, Math.min(36, Math.floor((p.fit.height - 24) / rows.length)));
  const tipRows = (car: string, col: SectorCol): TipRow[] => {
    const r = rows.find((x) => x.car === car)!;
    const v = r.values[col];
    const best = Math.min(...rows.map((x) => x.values[col] ?? Infinity));
    const holder = rows.find((x) => x.values[col] === best)?.car ?? null;
    const out: TipRow[] = [{ label: "Time", value: v === null ? "\u2013" : v.toFixed(3), tone: v === best ? "p" : null }];
    if (v !== null && holder) out.push({ label: "To the best", value: (v - best >= 0 ? "+" : "\u2212") + Math.abs(v - best).toFixed(3), third: codeOf(store, holder) });
    if (p.followed && p.followed !== car) {
      const f = rows.find((x) => x.car === p.followed)?.values[col] ?? null;
      if (v !== null && f !== null) out.push({ label: "To " + codeOf(store, p.followed), value: (v - f >= 0 ? "+" : "\u2212") + Math.abs(v - f).toFixed(3) });
    }
    const sorted = rows.map((x) => x.values[col]).filter((x): x is number => x !== null).sort((a, b) => a - b);
    if (v !== null) out.push({ label: "Place", value: "P" + (sorted.indexOf(v) + 1) + " of " + sorted.length });
    if (col === "ideal" && v !== null && r.values.lap !== null) out.push({ label: "Left in the lap", value: (r.values.lap - v).toFixed(3) });
    for (const c of ["lap", "s1", "s2", "s3", "ideal"] as SectorCol[]) if (c !== col) out.push({ label: NAME[c], value: r.values[c] === null ? "\u2013" : r.values[c]!.toFixed(3) });
    return out;
  };
  return (
    <div style={{ position: "relative" }}>
      <table className="laplist sectors" aria-label="Best sectors">
        <thead>
          <tr>
            {position && <th>Pos</th>}
            <th />
            {cols.map((c) => <th key={c}>{HEAD[c]}</th>)}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={r.car} style={{ height: rowH }} data-car={r.car} className={r.car === p.followed ? "followed" : undefined} onClick={() => p.setFollowed(p.followed === r.car ? null : r.car)} onPointerEnter={() => p.setFocused(r.car)} onPointerLeave={() => p.setFocused(null)}>
              {position && <td>{i + 1}</td>}
              <td style={{ borderLeft: "3px solid " + colourOf(store, r.car), textAlign: "left" }}>{codeOf(store, r.car)}</td>
              {cols.map((c) => {
                const cell = cells.get(r.car)![c];
                return (
                  <td key={c} className={cell?.tone ? "tone-text-" + cell.tone : undefined} data-tone={cell?.tone ?? undefined} onPointerEnter={(e) => setTip({ car: r.car, col: c, x: e.nativeEvent.offsetX, y: (e.currentTarget as HTMLElement).offsetTop })} onPointerLeave={() => setTip(null)}>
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
