// "Lap by lap": one driver's laps newest first in 25 px rows, with the columns that fit.
import { useRef } from "react";
import type { CardProps } from "../board/cardProps";
import type { Lap } from "../live/laps";
import { lapText } from "../live/profile";
import { useLiveVersion } from "../live/useLive";
import { compoundColour, compoundLetter } from "../widgets/compounds";
import { signed } from "../widgets/numbers";
import { allLaps, lapsOf } from "./common";
import { lapColumns, lapLines } from "./timing";
import "./cards.css";

const ROW = 25;

export function LaplistCard(p: CardProps) {
  const { store } = p;
  useLiveVersion(store);
  const d = p.picked[0] ?? null;
  const seen = useRef<{ car: string | null; keys: Set<string> | null }>({ car: null, keys: null });
  if (!d) return <p className="card-empty">Pick a driver</p>;
  const laps = lapsOf(store, d);
  if (laps.length === 0) return <p className="card-empty">No laps yet</p>;
  const del = (l: Lap) => store.book.isDeleted(l);
  const field: (number | null)[] = [1, 2, 3].map((k) => {
    let b: number | null = null;
    for (const l of allLaps(store)) {
      const v = l[("s" + k) as "s1"];
      if (v !== null && !del(l) && (b === null || v < b)) b = v;
    }
    return b;
  });
  const lines = lapLines(laps, del, field, store.tyre(d)?.compound ?? null);
  const cols = lapColumns(p.fit.width, p.kind === "race");
  const fit = Math.max(1, Math.floor((p.fit.height - ROW) / ROW));
  // laps that arrived since the card opened
  const keyOf = (l: Lap) => l.driver + ":" + l.lap;
  if (seen.current.car !== d || seen.current.keys === null) seen.current = { car: d, keys: new Set(laps.map(keyOf)) };
  const known = seen.current.keys!;
  return (
    <table className="card-laplist" aria-label={"Laps of " + (store.drivers.get(d)?.tla || d)}>
      <thead>
        <tr>{cols.map((c) => <th key={c}>{c}</th>)}</tr>
      </thead>
      <tbody>
        {lines.slice(0, fit).map((ln) => (
          <tr key={ln.lap.lap} className={known.has(keyOf(ln.lap)) ? undefined : "card-new"}>
            {cols.map((c) => {
              switch (c) {
                case "Lap":
                  return <td key={c}>{ln.lap.lap}</td>;
                case "Tyre":
                  return (
                    <td key={c}>
                      <span className="tyre-mark" style={{ color: "var(" + (compoundColour(ln.tyre.compound) ?? "--t2") + ")" }}>{compoundLetter(ln.tyre.compound)}</span> {ln.tyre.age}
                    </td>
                  );
                case "Time":
                  return (
                    <td key={c} className={[ln.deleted ? "card-deleted" : "", ln.note ? "card-pitlap" : "", ln.tone ? "card-tone-text-" + ln.tone : ""].filter(Boolean).join(" ") || undefined} data-tone={ln.tone ?? undefined}>
                      {lapText(ln.lap.lap_time)}
                      {ln.note && <small> {ln.note}</small>}
                    </td>
                  );
                case "To best":
                  return <td key={c}>{ln.isBest ? "Its best" : ln.toBest === null ? "" : signed(ln.toBest)}</td>;
                case "Place":
                  return <td key={c}>{ln.lap.position ? "P" + ln.lap.position : ""}</td>;
                default: {
                  const k = Number(c[1]) - 1;
                  const v = [ln.lap.s1, ln.lap.s2, ln.lap.s3][k];
                  const t = ln.sectors[k];
                  return <td key={c} className={t ? "card-tone-text-" + t : undefined}>{v === null ? "" : lapText(v)}</td>;
                }
              }
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
