// The practice sections: laps, programme and long runs.
import { compoundColour, COMPOUNDS } from "../widgets/compounds";
import { arr, key, num, obj, objs, str, type Ctx, type Obj } from "./doc";
import { DASH, lapTime, median, shortName, signed } from "./format";
import { Svg, XAxis, scale, carColour, dash, Dots, Hover } from "./chart";
import { driverHead } from "../widgets/Tip";
import { Chip, Compound, type PanelSpec } from "./view";
import { penaltiesPanel } from "./panelsRace";

export const LONG_TEXT = "Long run = 5 or more laps at steady pace on one set. Not fuel-corrected (fuel loads are not published).";
export const MIN_LONG_RUNS = 6;
const t = (n: string) => "{" + n + "}";
const tc = (c: string | null) => (c ? `var(${compoundColour(c) ?? "--t3"})` : "var(--t3)");

export interface LongRun {
  n: string;
  compound: string | null;
  laps: number;
  mean: number;
  gap: number | null;
  sd: number | null;
  slope: number | null;
  stint: number | null;
  points: [number, number, number][];
}
export function longRuns(p: Obj): LongRun[] {
  return objs(p.long)
    .map((l) => ({
      n: key(l.n_car) ?? "",
      compound: str(l.compound),
      laps: num(l.n) ?? 0,
      mean: num(l.mean) ?? NaN,
      gap: num(l.gap),
      sd: num(l.sd),
      slope: num(l.slope),
      stint: num(l.stint),
      points: arr(l.laps).filter((x): x is [number, number, number] => Array.isArray(x) && x.length >= 2 && x.every((v) => typeof v === "number" && Number.isFinite(v))),
    }))
    .filter((l) => l.n !== "" && Number.isFinite(l.mean))
    .sort((a, b) => a.mean - b.mean);
}

interface Best {
  n: string;
  best: number;
  gap: number | null;
  laps: number | null;
  top: number | null;
  compound: string | null;
  age: number | null;
}
function bests(p: Obj): Best[] {
  return objs(p.drivers)
    .map((d) => ({ n: key(d.n) ?? "", best: num(d.best) ?? NaN, gap: num(d.gap), laps: num(d.laps), top: num(d.top_speed), compound: str(d.best_compound), age: num(d.best_age) }))
    .filter((d) => d.n !== "" && Number.isFinite(d.best))
    .sort((a, b) => a.best - b.best);
}

function Slope({ ctx, left, right, label, lt, rt }: { ctx: Ctx; left: string[]; right: string[]; label: string; lt: string; rt: string }) {
  const cars = left.filter((n) => right.includes(n));
  const H = 24 + cars.length * 16;
  const W = 360;
  const y = (i: number) => 20 + i * 16;
  return (
    <Svg w={W} h={H} label={label}>
      <text x={90} y={10} textAnchor="middle" className="recap-label">
        {lt}
      </text>
      <text x={270} y={10} textAnchor="middle" className="recap-label">
        {rt}
      </text>
      {cars.map((n) => {
        const a = left.filter((x) => cars.includes(x)).indexOf(n);
        const b = right.filter((x) => cars.includes(x)).indexOf(n);
        const bold = Math.abs(a - b) >= 3;
        const nm = shortName(ctx.drivers.get(n), n);
        return (
          <g key={n}>
            <line x1={110} x2={250} y1={y(a)} y2={y(b)} stroke={carColour(ctx, n)} strokeWidth={bold ? 2.4 : 1} strokeDasharray={dash(ctx, n)} />
            <text x={104} y={y(a) + 3} textAnchor="end" className="recap-label">
              P{a + 1} {nm}
            </text>
            <text x={256} y={y(b) + 3} className="recap-label">
              P{b + 1} {nm}
            </text>
          </g>
        );
      })}
    </Svg>
  );
}
export { Slope };

export function practicePanels(doc: Obj, ctx: Ctx): Record<string, PanelSpec[]> {
  const p = obj(doc.practice);
  const out: Record<string, PanelSpec[]> = { laps: [], programme: [], long: [] };
  const bs = bests(p);
  const runs = longRuns(p);
  if (bs.length > 0) {
    const mostLaps = Math.max(...bs.map((b) => b.laps ?? 0));
    const topSpeed = Math.max(...bs.map((b) => b.top ?? 0));
    out.laps.push({
      id: "best",
      title: "Best laps",
      headline: null,
      note: "Fastest lap per driver. Columns: compound, tyre age, laps, speed trap.",
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Pos</th>
              <th>Driver</th>
              <th>Best</th>
              <th>Gap</th>
              <th>Tyre</th>
              <th>Laps</th>
              <th>km/h</th>
            </tr>
          </thead>
          <tbody>
            {bs.map((b, i) => (
              <tr key={b.n}>
                <td>{i + 1}</td>
                <td>
                  <Chip n={b.n} ctx={ctx} />
                </td>
                <td className="recap-num" data-best={i === 0 ? "" : undefined}>
                  {lapTime(b.best)}
                </td>
                <td className="recap-num">{i === 0 ? "" : signed(b.best - bs[0].best)}</td>
                <td>
                  <Compound c={b.compound} /> {b.age ?? ""}
                </td>
                <td className="recap-num" data-best={b.laps === mostLaps ? "" : undefined}>
                  {b.laps ?? DASH}
                </td>
                <td className="recap-num" data-best={b.top !== null && b.top === topSpeed ? "" : undefined}>
                  {b.top !== null ? Math.round(b.top) : DASH}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  }
  const pen = penaltiesPanel(doc, ctx, false);
  if (pen) out.laps.push(pen);
  // run plan
  const order = bs.map((b) => b.n);
  const duration = num(p.duration_s);
  const byComp = new Map<string, number>();
  const plans = order.map((n) => {
    const ls = (ctx.laps.get(n) ?? []).filter((l) => l.e !== null);
    const clean = ls.filter((l) => l.f.includes("c") && l.t !== null).map((l) => l.t!);
    const med = median(clean) ?? 100;
    const list: { from: number; to: number; c: string | null; laps: number }[] = [];
    let cur: (typeof list)[number] | null = null;
    let prevEnd = -Infinity;
    for (const l of ls) {
      if (l.c) byComp.set(l.c, (byComp.get(l.c) ?? 0) + 1);
      const start = l.e! - (l.t ?? med);
      if (!cur || l.f.includes("o") || l.c !== cur.c || start - prevEnd > 60) {
        cur = { from: start, to: l.e!, c: l.c, laps: 0 };
        list.push(cur);
      }
      cur.to = l.f.includes("i") && l.t === null ? Math.min(l.e!, prevEnd + 1.25 * med) : l.e!;
      cur.laps += 1;
      prevEnd = l.e!;
    }
    return { n, list };
  });
  if (plans.some((x) => x.list.length > 0)) {
    const end = duration ?? Math.max(...plans.flatMap((x) => x.list.map((r) => r.to)));
    const W = 600;
    const x = scale(0, end / 60, 4, W - 4);
    const longStarts = runs.map((r) => (r.points.length ? (ctx.laps.get(r.n)?.find((l) => l.l === r.points[0][0])?.e ?? null) : null)).filter((v): v is number => v !== null);
    const most = bs.reduce<Best | null>((a, b) => (!a || (b.laps ?? 0) > (a.laps ?? 0) ? b : a), null);
    out.programme.push({
      id: "run-plan",
      title: "Run plan",
      headline: runs.length >= MIN_LONG_RUNS && longStarts.length ? `Long runs start: minute ${Math.round((median(longStarts) ?? 0) / 60)}` : most ? `Most laps: ${t(most.n)}, ${most.laps}` : null,
      note: "Runs from pit exit to pit entry, coloured by compound. Thick bar = long run. X axis = minutes from start. Laps by compound: " + [...byComp].map(([c, k]) => c.toLowerCase() + " " + k).join(", ") + ".",
      wide: true,
      body: (
        <table className="recap-table">
          <tbody>
            {plans.map(({ n, list }) => {
              const lr = runs.find((r) => r.n === n);
              return (
                <tr key={n}>
                  <td>
                    <Chip n={n} ctx={ctx} />
                  </td>
                  <td>
                    <svg viewBox={`0 0 ${W} 12`} width={W} height={12}>
                      {list.map((r, i) => {
                        const thick = lr !== undefined && r.c === lr.compound && r.laps >= lr.laps / 2 && lr.laps >= 5;
                        return <rect key={i} x={x(r.from / 60)} width={Math.max(1.5, x(r.to / 60) - x(r.from / 60))} y={thick ? 1 : 4} height={thick ? 10 : 4} rx={2} fill={tc(r.c)} />;
                      })}
                    </svg>
                  </td>
                </tr>
              );
            })}
          </tbody>
          <tfoot>
            <tr>
              <td />
              <td>
                <svg viewBox={`0 0 ${W} 16`} width={W} height={16}>
                  <XAxis lo={0} hi={end / 60} x={x} y0={0} fmt={(v) => String(v)} />
                </svg>
              </td>
            </tr>
          </tfoot>
        </table>
      ),
    });
  }
  if (runs.length >= MIN_LONG_RUNS) {
    const withBest = runs.filter((r) => order.includes(r.n));
    if (withBest.length >= 3) {
      const left = order.filter((n) => withBest.some((r) => r.n === n));
      const right = withBest.map((r) => r.n);
      const lead = right[0];
      const bestPlace = left.indexOf(lead) + 1;
      let headline: string;
      if (bestPlace === 1) {
        const moves = left.map((n) => ({ n, a: left.indexOf(n) + 1, b: right.indexOf(n) + 1 })).filter((m) => Math.abs(m.a - m.b) >= 3).sort((x, y) => Math.abs(y.a - y.b) - Math.abs(x.a - x.b));
        headline = moves.length ? `Largest move, best lap to long run: ${t(moves[0].n)}, P${moves[0].a} → P${moves[0].b}` : `Fastest on both: ${t(lead)}`;
      } else headline = `Long-run leader: ${t(lead)}, P${bestPlace} → P1`;
      out.long.push({
        id: "slope",
        title: "Best lap against long-run pace",
        headline,
        note: "Left: position by best lap. Right: position by long-run average. Bold = 3 or more positions moved. Compounds differ. " + LONG_TEXT,
        body: <Slope ctx={ctx} left={left} right={right} label="Best lap against long-run pace" lt="One lap" rt="Long run" />,
      });
    }
    const comps = COMPOUNDS.filter((c) => runs.some((r) => r.compound === c));
    if (comps.length > 0) {
      out.long.push({
        id: "long-deg",
        title: "Tyre degradation",
        headline: null,
        note: "Lap time against laps into the run, all long runs. Bold line = compound median slope. Not fuel-corrected.",
        wide: true,
        body: (
          <div className="recap-multiples">
            {comps.map((c) => {
              const rs = runs.filter((r) => r.compound === c && r.points.length > 0);
              const pts = rs.flatMap((r) => r.points.map((p, i) => ({ r, n: r.n, k: i, t: p[1], d: p[1] - r.points[0][1] })));
              if (pts.length === 0) return null;
              const lo = Math.min(...pts.map((p) => p.t));
              const hi = Math.max(...pts.map((p) => p.t));
              const maxK = Math.max(1, ...pts.map((p) => p.k));
              const x = scale(0, maxK, 6, 234);
              const y = scale(lo - 0.2, hi + 0.2, 140, 6);
              const m = median(rs.map((r) => r.slope).filter((v): v is number => v !== null));
              const y0 = median(pts.filter((p) => p.k === 0).map((p) => p.t)) ?? lo;
              return (
                <div key={c} className="recap-multiple">
                  <b>
                    <Compound c={c} /> {rs.length}
                  </b>
                  <Hover>
                    {(show, hide) => (
                      <Svg
                        w={240}
                        h={150}
                        label={"Long-run degradation, " + c}
                        onMove={(e) => {
                          // the nearest point within 8 px
                          const b = e.currentTarget.getBoundingClientRect();
                          const f = 240 / Math.max(1, b.width);
                          const px = (e.clientX - b.left) * f;
                          const py = (e.clientY - b.top) * f;
                          let hit: (typeof pts)[number] | null = null;
                          let bd = 8 * f;
                          for (const p of pts) {
                            const dd = Math.hypot(x(p.k) - px, y(p.t) - py);
                            if (dd <= bd) {
                              bd = dd;
                              hit = p;
                            }
                          }
                          show(
                            e,
                            hit
                              ? {
                                  head: driverHead(ctx.drivers.get(hit.n) ?? { tla: hit.n }, "Stint " + (hit.r.stint ?? DASH)),
                                  rows: [
                                    { label: "Into the run", value: hit.k + (hit.k === 1 ? " lap" : " laps") },
                                    { label: "From its start", value: signed(hit.d) + " s" },
                                    { label: "Run's slope", value: hit.r.slope !== null ? signed(hit.r.slope) + " s/lap" : DASH },
                                  ],
                                }
                              : null,
                          );
                        }}
                        onLeave={hide}
                      >
                        <Dots pts={pts.map((p) => ({ x: x(p.k), y: y(p.t), key: p.n }))} r={1.6} fill={(n) => carColour(ctx, n)} />
                        {m !== null ? <line x1={x(0)} x2={x(maxK)} y1={y(y0)} y2={y(y0 + m * maxK)} stroke="var(--t1)" strokeWidth={2} /> : null}
                      </Svg>
                    )}
                  </Hover>
                </div>
              );
            })}
          </div>
        ),
      });
    }
    if (runs.length >= 2) {
      const [a] = runs;
      const next = runs.find((r) => r !== a && r.compound === a.compound);
      const lo = runs[0].mean - 0.25;
      const hi = runs[runs.length - 1].mean + 0.25;
      const W = 600;
      const x = scale(lo, hi, 70, W - 10);
      out.long.push({
        id: "long-pace",
        title: "Long-run pace",
        headline: `Fastest long run: ${t(a.n)}, ${lapTime(a.mean)}, ${a.compound ?? "?"}`,
        note: "Main long run per car, average lap. 1 row per compound. Larger dot = longer run." + (next ? ` Next on ${(a.compound ?? "").toLowerCase()}: ${shortName(ctx.drivers.get(next.n), next.n)}, ${signed(next.mean - a.mean)} s.` : "") + " " + LONG_TEXT,
        wide: true,
        body: (
          <Hover>
          {(show, hide) => (
          <Svg w={W} h={24 + comps.length * 40} label="Long-run pace">
            {comps.map((c, k) => {
              const rs = runs.filter((r) => r.compound === c);
              const off = rs.map((r, i) => (i > 0 && Math.abs(x(r.mean) - x(rs[i - 1].mean)) < 30 ? (i % 2 ? -8 : 8) : 0));
              return (
                <g key={c}>
                  <text x={4} y={30 + k * 40} className="recap-label">
                    {c.toLowerCase()}
                  </text>
                  {rs.map((r, i) => (
                    <g key={r.n}>
                      <circle
                        cx={x(r.mean)}
                        cy={26 + k * 40 + off[i]}
                        r={2 + r.laps / 3}
                        fill={carColour(ctx, r.n)}
                        onMouseEnter={(e) =>
                          show(e, {
                            head: driverHead(ctx.drivers.get(r.n) ?? { tla: r.n }, "Stint " + (r.stint ?? DASH)),
                            rows: [
                              { label: "Average", value: lapTime(r.mean) },
                              { label: "Tyre", value: c.toLowerCase() },
                              { label: "Laps", value: String(r.laps) },
                              { label: "Spread", value: r.sd !== null ? "SD " + r.sd.toFixed(3) + " s" : DASH },
                              { label: "Slope", value: r.slope !== null ? signed(r.slope) + " s/lap" : DASH },
                            ],
                          })
                        }
                        onMouseLeave={hide}
                      />
                      <text x={x(r.mean)} y={14 + k * 40 + off[i]} textAnchor="middle" className="recap-label">
                        {shortName(ctx.drivers.get(r.n), r.n)}
                      </text>
                    </g>
                  ))}
                </g>
              );
            })}
          </Svg>
          )}
          </Hover>
        ),
      });
    }
    const steady = runs.filter((r) => r.laps >= 5 && r.sd !== null).sort((a, b) => a.sd! - b.sd!);
    out.long.push({
      id: "long-table",
      title: "Long runs",
      headline: steady.length ? `Most consistent long run: ${t(steady[0].n)}, SD ${steady[0].sd!.toFixed(3)} s` : null,
      note: "Main long run per driver, sorted by average. Columns: compound, laps, average, gap, SD, slope. " + LONG_TEXT,
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Driver</th>
              <th>Tyre</th>
              <th>Laps</th>
              <th>Average</th>
              <th>Gap</th>
              <th>SD</th>
              <th title="Not fuel-corrected">s/lap</th>
            </tr>
          </thead>
          <tbody>
            {runs.map((r, i) => (
              <tr key={r.n}>
                <td>
                  <Chip n={r.n} ctx={ctx} />
                </td>
                <td>
                  <Compound c={r.compound} />
                </td>
                <td className="recap-num">{r.laps}</td>
                <td className="recap-num" data-best={i === 0 ? "" : undefined}>
                  {lapTime(r.mean)}
                </td>
                <td className="recap-num">{i === 0 ? "" : signed(r.mean - runs[0].mean)}</td>
                <td className="recap-num">{r.sd !== null ? r.sd.toFixed(3) : DASH}</td>
                <td className="recap-num" title="Not fuel-corrected">
                  {r.slope !== null ? signed(r.slope) : DASH}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  }
  return out;
}
