// The compare table: a row per driver with the lap picker, the gap, the throttle and brake shares,
// top speed, sectors and the speed trap, each column's best marked.
import { borderStyle } from "../widgets/lines";
import type { ReactNode } from "react";
import { lapText } from "../live/profile";
import type { Lap } from "../live/laps";
import { compoundName } from "../widgets/compounds";
import { signed } from "../widgets/numbers";
import type { Comparison } from "./compare";
import type { Look } from "./dress";

const MINUS = "\u2212";
const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export interface Cell {
  text: string;
  best: boolean;
}

// A column's cells: the best value as it is, the others as their difference to it.
export function column(values: readonly (number | null)[], higherBest: boolean, own: (v: number) => string, diff: (d: number) => string): Cell[] {
  const present = values.filter(num);
  if (present.length === 0) return values.map(() => ({ text: "", best: false }));
  const best = higherBest ? Math.max(...present) : Math.min(...present);
  return values.map((v) => {
    if (!num(v)) return { text: "", best: false };
    if (v === best) return { text: own(v), best: present.length > 1 };
    return { text: diff(Math.abs(v - best)), best: false };
  });
}

export const speedColumn = (vs: readonly (number | null)[]) => column(vs, true, (v) => String(Math.round(v)), (d) => MINUS + Math.round(d));
export const sectorColumn = (vs: readonly (number | null)[]) => column(vs, false, (v) => lapText(v), (d) => "+" + d.toFixed(3));

export interface TableRow {
  driver: string;
  tla: string;
  name: string;
  row: Lap | null;
  best: Lap | null;
  timed: number;
  place: number | null;
}

export interface CompareTableProps {
  cmp: Comparison;
  rows: TableRow[];
  looks: Map<string, Look>;
  parts: readonly string[];
  race: boolean;
  picker(driver: string): ReactNode;
  onRemove(driver: string): void;
}

export function rowTitle(r: TableRow, fastest: number, parts: readonly string[], race: boolean): string {
  const l = r.row;
  const lines = [r.name + (r.place !== null ? " · P" + r.place : "")];
  if (l) {
    const part = l.part !== null && parts[l.part - 1] ? " (" + parts[l.part - 1] + ")" : "";
    lines.push("Lap: L" + l.lap + part);
    lines.push("Time: " + lapText(l.lap_time));
    if (num(l.lap_time) && r.best && num(r.best.lap_time)) lines.push("Off their best: " + signed(l.lap_time - r.best.lap_time));
    if (l.compound) lines.push("Tyre: " + compoundName(l.compound) + (l.tyre_new === null ? "" : " · " + (l.tyre_new ? "new" : "used")));
    if (race) {
      if (num(l.position)) lines.push("Place on the lap: P" + l.position);
      if (num(l.gap_leader_s)) lines.push("To leader: " + signed(l.gap_leader_s));
    }
  }
  if (r.best) lines.push("Best lap: " + lapText(r.best.lap_time) + " (L" + r.best.lap + ")");
  lines.push("Timed laps: " + r.timed);
  void fastest;
  return lines.join("\n");
}

export function CompareTable(p: CompareTableProps) {
  const laps = p.cmp.laps;
  const byDriver = new Map(p.rows.map((r) => [r.driver, r]));
  const rows = laps.map((l) => byDriver.get(l.driver) ?? null);
  const fastest = laps[0]?.lapTime ?? 0;
  const top = speedColumn(laps.map((l) => l.top));
  const trap = speedColumn(rows.map((r) => r?.row?.speed_st ?? null));
  const sectors = [0, 1, 2].map((k) => sectorColumn(rows.map((r) => (r?.row ? [r.row.s1, r.row.s2, r.row.s3][k] : null))));
  const cell = (c: Cell, key: string) => (
    <td key={key} className={c.best ? "telemetry-best" : undefined}>
      {c.text}
    </td>
  );
  return (
    <table className="telemetry-compare-table">
      <thead>
        <tr>
          <th>Driver</th>
          <th>Lap</th>
          <th>Gap</th>
          <th title="Share of the lap at full throttle">Full</th>
          <th title="Share of the lap on the brake">Brake</th>
          <th title="Top speed, km/h">Top</th>
          <th>S1</th>
          <th>S2</th>
          <th>S3</th>
          <th>Trap</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {laps.map((l, i) => {
          const r = byDriver.get(l.driver);
          return (
            <tr key={l.driver} data-car={l.driver} title={r ? rowTitle(r, fastest, p.parts, p.race) : undefined}>
              <td className="telemetry-who">
                <i className={"telemetry-key" + (p.looks.get(l.driver)?.dashed ? " telemetry-dashed" : "")} style={{ borderColor: p.looks.get(l.driver)?.colour, borderTopStyle: borderStyle(p.looks.get(l.driver)?.line) }} />
                {l.tla}
              </td>
              <td>{p.picker(l.driver)}</td>
              <td className="telemetry-gap">{i === 0 ? "Ref" : signed(l.lapTime - fastest)}</td>
              <td>{(l.full * 100).toFixed(1) + "%"}</td>
              <td>{(l.braking * 100).toFixed(1) + "%"}</td>
              {cell(top[i], "top")}
              {sectors.map((s, k) => cell(s[i] ?? { text: "", best: false }, "s" + k))}
              {cell(trap[i] ?? { text: "", best: false }, "trap")}
              <td>
                {laps.length > 1 && (
                  <button type="button" className="telemetry-remove" aria-label={"Remove " + l.tla} title={"Remove " + l.tla} onClick={() => p.onRemove(l.driver)}>
                    ×
                  </button>
                )}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
