// The race sections: pace, strategy, tyres and positions.
import { useState } from "react";
import { compoundColour } from "../widgets/compounds";
import { num, obj, objs, key, spellLabel, type Ctx, type Obj } from "./doc";
import { DASH, lapTime, median, plural, quantile, shortName, signed, jitter, spread } from "./format";
import { calls, classification, limits, raceTrace, undercuts, winningStrategy, type Classified } from "./race";
import { Svg, YAxis, XAxis, scale, carColour, dash, Dots, useCard, type Card } from "./chart";
import { Chip, Compound, type PanelSpec } from "./view";
import { Tip, driverHead } from "../widgets/Tip";
import { useSize } from "../widgets/size";

export const CLEAN_TEXT = "Clean laps exclude lap 1, pit in and out laps, SC and VSC laps, and deleted laps.";
const t = (n: string) => "{" + n + "}";
const tc = (c: string | null) => (c ? `var(${compoundColour(c) ?? "--t3"})` : "var(--t3)");

function winnerOf(cls: Classified[]): Classified | null {
  return cls.find((c) => c.pos === 1) ?? null;
}

// The line nearest a point of the chart within `reach` px: its car and lap.
export function nearestLine(lines: Map<string, { px: number; py: number; l: number }[]>, x: number, y: number, reach = 24): { n: string; l: number } | null {
  let best: { n: string; l: number; d: number } | null = null;
  for (const [n, pts] of lines)
    for (let i = 0; i < pts.length; i++) {
      const d = Math.hypot(pts[i].px - x, pts[i].py - y);
      if (d <= reach && (!best || d < best.d)) best = { n, l: pts[i].l, d };
    }
  return best ? { n: best.n, l: best.l } : null;
}

function RaceTrace({ ctx, tr, top8, pits }: { ctx: Ctx; tr: NonNullable<ReturnType<typeof raceTrace>>; top8: string[]; pits: Map<string, { lap: number; compound: string | null }[]> }) {
  const [all, setAll] = useState(false);
  const [hover, setHover] = useState<{ n: string; l: number; x: number; y: number } | null>(null);
  const vals = [...tr.lines.values()].flat().map((p) => p.v).sort((a, b) => a - b);
  const maxLap = Math.max(...[...tr.lines.values()].flat().map((p) => p.l));
  const hi = Math.max(2, vals[vals.length - 1] + 2);
  const lo = all ? (quantile(vals, 0.02) ?? 0) - 2 : vals[0] - 2;
  // as wide as its panel (drawn smaller below 760 px), a little taller as it widens
  const [box, size] = useSize<HTMLDivElement>();
  const W = Math.max(760, size.width);
  const H = Math.round(Math.min(440, Math.max(300, W / 3.2)));
  const x = scale(1, maxLap, 40, W - 50);
  const y = scale(lo, hi, H - 20, 10);
  const bold = new Set(all ? [...tr.lines.keys()] : top8);
  const screen = new Map([...tr.lines].map(([n, pts]) => [n, pts.map((p) => ({ px: x(p.l), py: y(Math.max(lo, p.v)), l: p.l }))]));
  const onMove = (e: React.MouseEvent<SVGSVGElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const k = W / Math.max(1, box.width);
    const px = (e.clientX - box.left) * k;
    const py = (e.clientY - box.top) * k;
    const hit = nearestLine(screen, px, py, 24 * k);
    setHover(hit ? { ...hit, x: e.clientX - box.left, y: e.clientY - box.top } : null);
  };
  const hovered = hover ? (ctx.laps.get(hover.n) ?? []).find((l) => l.l === hover.l) : null;
  const hv = hover ? tr.lines.get(hover.n)?.find((p) => p.l === hover.l)?.v : undefined;
  return (
    <>
      <div className="recap-tools" role="group" aria-label="Show">
        <button aria-pressed={!all} onClick={() => setAll(false)}>
          Top 8
        </button>
        <button aria-pressed={all} onClick={() => setAll(true)}>
          All
        </button>
      </div>
      <div ref={box} style={{ position: "relative" }}>
      <Svg w={W} h={H} label="Race trace" onMove={onMove} onLeave={() => setHover(null)}>
        {ctx.spells.map((s, i) => (
          <g key={i}>
            <rect x={x(s.from - 0.5)} y={10} width={Math.max(2, x(s.to + 0.5) - x(s.from - 0.5))} height={H - 30} fill="var(--hover)" />
            <text x={x(s.from)} y={20} className="recap-band">
              {spellLabel(s.kind)}
            </text>
          </g>
        ))}
        <YAxis lo={lo} hi={hi} y={y} x0={40} x1={W - 50} fmt={(v) => (v > 0 ? "+" : "") + v.toFixed(0)} />
        <XAxis lo={1} hi={maxLap} x={x} y0={H - 20} fmt={(v) => String(v)} />
        {[...tr.lines].map(([n, pts]) => (
          <polyline
            key={n}
            data-car={n}
            points={pts.map((p) => `${x(p.l).toFixed(1)},${y(Math.max(lo, p.v)).toFixed(1)}`).join(" ")}
            fill="none"
            stroke={carColour(ctx, n)}
            strokeWidth={bold.has(n) || hover?.n === n ? 1.8 : 1}
            strokeOpacity={bold.has(n) || hover?.n === n ? 1 : 0.3}
            strokeDasharray={dash(ctx, n)}
          />
        ))}
        {[...pits].flatMap(([n, ps]) =>
          ps.map((p) => {
            const pt = tr.lines.get(n)?.find((q) => q.l === p.lap);
            if (!pt) return null;
            const cx = x(p.lap);
            const cy = y(Math.max(lo, pt.v));
            return <path key={n + "@" + p.lap} d={`M${cx.toFixed(1)} ${(cy - 4).toFixed(1)}l3.5 6h-7z`} fill={tc(p.compound)} opacity={bold.has(n) ? 1 : 0.4} />;
          }),
        )}
      </Svg>
      {hover && hv !== undefined ? (
        <Tip
          x={hover.x}
          y={hover.y}
          head={driverHead(ctx.drivers.get(hover.n) ?? { tla: hover.n })}
          rows={[
            { label: "Lap " + hover.l, value: "" },
            { label: "Against the reference", value: signed(hv, 1) + " s" },
            { label: "Place", value: hovered?.p != null ? "P" + hovered.p : DASH },
            { label: "Tyre", value: hovered?.c ? hovered.c.toLowerCase() + (hovered.a !== null ? ", " + hovered.a + " laps old" : "") : DASH },
          ]}
        />
      ) : null}
      </div>
    </>
  );
}

function cleanLaps(ctx: Ctx, n: string) {
  return (ctx.laps.get(n) ?? []).filter((l) => l.t !== null && l.f.includes("c") && !l.f.includes("x") && l.l > 1);
}

function RacePace({ ctx, pace, cls }: { ctx: Ctx; pace: Obj[]; cls: Classified[] }) {
  const [box, size] = useSize<HTMLDivElement>();
  const card = useCard();
  const narrow = size.width < 480;
  const all = pace.flatMap((p) => cleanLaps(ctx, key(p.n) ?? "").map((l) => l.t!)).sort((a, b) => a - b);
  if (all.length === 0) return null;
  const lo = (quantile(all, 0.005) ?? 0) - 0.15;
  const hi = (quantile(all, 0.97) ?? 0) + 0.15;
  const W = 520;
  const row = 18;
  const x = scale(lo, hi, 60, W - 10);
  return (
    <div ref={box}>
    <div ref={card.ref} style={{ position: "relative" }}>
    <table className="recap-table">
      <thead>
        <tr>
          <th>Driver</th>
          <th />
          <th>Mean</th>
          {narrow ? null : <th>Gap</th>}
          <th>Fin</th>
        </tr>
      </thead>
      <tbody>
        {pace.map((p, i) => {
          const n = key(p.n) ?? "";
          const laps = cleanLaps(ctx, n).filter((l) => l.t! >= lo && l.t! <= hi);
          const ts = laps.map((l) => l.t!).sort((a, b) => a - b);
          const off = jitter(laps.map((l) => x(l.t!)), 3);
          const c = cls.find((c) => c.n === n);
          const head = driverHead(ctx.drivers.get(n) ?? { tla: n });
          const rowCard: Card | null =
            ts.length > 0
              ? {
                  head,
                  rows: [
                    { label: "Mean", value: lapTime(p.mean) },
                    { label: "Median", value: lapTime(num(p.median) ?? quantile(ts, 0.5)) },
                    { label: "Middle 80%", value: lapTime(quantile(ts, 0.1)) + " – " + lapTime(quantile(ts, 0.9)) },
                  ],
                }
              : null;
          // on a lap dot (within 4 px of it along the row) its lap, else the row's spread
          const onMove = (e: React.MouseEvent<SVGSVGElement>) => {
            const r = e.currentTarget.getBoundingClientRect();
            const px = ((e.clientX - r.left) * W) / Math.max(1, r.width);
            let hit: (typeof laps)[number] | null = null;
            let bd = 4;
            for (const l of laps) {
              const d = Math.abs(x(l.t!) - px);
              if (d <= bd) {
                bd = d;
                hit = l;
              }
            }
            card.show(
              e,
              hit
                ? {
                    head,
                    rows: [
                      { label: "Lap " + hit.l, value: "" },
                      { label: "Lap time", value: lapTime(hit.t) },
                      { label: "Tyre", value: hit.c ? hit.c.toLowerCase() + (hit.a !== null ? ", " + hit.a + " laps old" : "") : DASH },
                    ],
                  }
                : rowCard,
            );
          };
          return (
            <tr key={n} onMouseMove={(e) => (e.target instanceof Element && e.target.closest("svg") ? undefined : card.show(e, rowCard))} onMouseLeave={card.hide}>
              <td>
                <Chip n={n} ctx={ctx} />
              </td>
              <td>
                <svg viewBox={`0 0 ${W} ${row}`} width={W} height={row} className="rc-row-svg" onMouseMove={onMove}>
                  {ts.length > 3 ? (
                    <>
                      <line x1={x(quantile(ts, 0.1)!)} x2={x(quantile(ts, 0.9)!)} y1={row / 2} y2={row / 2} stroke={carColour(ctx, n)} />
                      <rect x={x(quantile(ts, 0.25)!)} y={row / 2 - 4} width={x(quantile(ts, 0.75)!) - x(quantile(ts, 0.25)!)} height={8} fill={carColour(ctx, n)} opacity={0.5} />
                      <line x1={x(num(p.mean) ?? 0)} x2={x(num(p.mean) ?? 0)} y1={2} y2={row - 2} stroke="var(--t1)" strokeWidth={2} />
                    </>
                  ) : null}
                  <Dots pts={laps.map((l, j) => ({ x: x(l.t!), y: row / 2 + off[j] * 3, key: tc(l.c) }))} r={1.6} />
                </svg>
              </td>
              <td className="recap-num" data-best={i === 0 ? "" : undefined}>
                {lapTime(p.mean)}
              </td>
              {narrow ? null : <td className="recap-num">{i === 0 ? "" : signed(num(p.gap) ?? NaN)}</td>}
              <td>{c ? (c.dnf || c.pos === null ? "DNF" : "P" + c.pos) : DASH}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
    {card.tip}
    </div>
    </div>
  );
}

function Strategy({ ctx, cls, total, timeText }: { ctx: Ctx; cls: Classified[]; total: number; timeText: string | null }) {
  const [all, setAll] = useState(false);
  const card = useCard();
  const rows = all ? cls : cls.slice(0, 10);
  const W = 300;
  const x = scale(0, total, 0, W);
  const showTotal = !ctx.spells.some((s) => s.to >= total * 0.8);
  return (
    <div ref={card.ref} style={{ position: "relative" }}>
      <table className="recap-table rc-strategy">
        <thead>
          <tr>
            <th>Pos</th>
            <th>Driver</th>
            <th title="Places gained from the grid">Grid</th>
            <th>Time</th>
            <th>
              <svg viewBox={`0 0 ${W} 12`} width={W} height={12}>
                {ctx.spells.map((s, i) => (
                  <g key={i}>
                    <rect x={x(s.from - 1)} width={Math.max(2, x(s.to) - x(s.from - 1))} y={0} height={12} fill="var(--hover)" />
                    <text x={x(s.from - 1) + 1} y={10} className="recap-band">
                      {spellLabel(s.kind)}
                    </text>
                  </g>
                ))}
                {showTotal ? (
                  <text x={W} y={10} textAnchor="end" className="recap-band">
                    Lap {total}
                  </text>
                ) : null}
              </svg>
            </th>
            <th>Stops</th>
            <th>Best</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((c) => (
            <tr key={c.n} onMouseMove={(e) => card.show(e, e.target instanceof Element && e.target.closest("rect") ? null : rowCard(ctx, c))} onMouseLeave={card.hide}>
              <td>{c.dnf ? DASH : (c.pos ?? DASH)}</td>
              <td>
                <Chip n={c.n} ctx={ctx} />
              </td>
              <td className="recap-num">{c.grid === 0 ? "Pit" : c.gained !== null ? signed(c.gained, 0).replace("\u00b10", "0") : DASH}</td>
              <td className="recap-num">
                {c.dnf ? "DNF" : c.pos === 1 ? (timeText ?? raceTime(c.time)) : c.gap_laps ? "+" + c.gap_laps + plural(c.gap_laps, " lap", " laps") : c.gap_s !== null ? signed(c.gap_s) : DASH}
              </td>
              <td>
                <svg viewBox={`0 0 ${W} 12`} width={W} height={12}>
                  {c.stints.slice(1).map((s) => (
                    <text key={"p" + s.n} x={x(s.from - 1)} y={11} textAnchor="middle" className="recap-pitlap">
                      {s.from - 1}
                    </text>
                  ))}
                  {c.stints.map((s) => (
                    <rect key={s.n} x={x(s.from - 1) + 1} width={Math.max(1, x(s.to) - x(s.from - 1) - 2)} y={2} height={8} rx={2} fill={tc(s.compound)} opacity={s.new === false ? 0.45 : 1} onMouseMove={(e) => (e.stopPropagation(), card.show(e, stintCard(ctx, c.n, s)))} />
                  ))}
                </svg>
              </td>
              <td className="recap-num">{c.stops ?? c.pits.length}</td>
              <td className="recap-num" data-best={c.n === cls.find((x) => x.best !== null && x.best === Math.min(...cls.filter((y) => y.best !== null).map((y) => y.best!)))?.n ? "" : undefined}>
                {lapTime(c.best)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {cls.length > 10 ? (
        <button className="recap-toggle" onClick={() => setAll((a) => !a)}>
          {all ? "Top 10" : "All " + cls.length}
        </button>
      ) : null}
      {card.tip}
    </div>
  );
}

type Stint = Classified["stints"][number];
export function stintCard(ctx: Ctx, n: string, s: Stint): Card {
  return {
    head: driverHead(ctx.drivers.get(n) ?? { tla: n }),
    rows: [
      { label: "Tyre", value: (s.compound ? s.compound.toLowerCase() : DASH) + (s.new === false ? ", used" : "") },
      { label: "Laps", value: s.from + "–" + s.to + " (" + s.laps + ")" },
      ...(s.age !== null && s.age > 0 ? [{ label: "Age at start", value: String(s.age) }] : []),
      ...(s.deg !== null ? [{ label: "Wear", value: signed(s.deg) + " s/lap" }] : []),
    ],
  };
}

export function rowCard(ctx: Ctx, c: Classified): Card {
  return {
    head: driverHead(ctx.drivers.get(c.n) ?? { tla: c.n }),
    rows: [
      ...(c.grid !== null ? [{ label: "Grid", value: c.grid > 0 ? "P" + c.grid : "Pit lane" }] : []),
      ...(c.laps !== null ? [{ label: "Laps", value: String(c.laps) }] : []),
      ...(c.led ? [{ label: "Laps led", value: String(c.led) }] : []),
      ...(c.overtakes !== null ? [{ label: "Overtakes", value: String(c.overtakes) }] : []),
      ...(c.best_lap !== null ? [{ label: "Fastest lap", value: lapTime(c.best) + ", lap " + c.best_lap }] : []),
      ...c.pits.map((p, i) => ({ label: "Stop " + (i + 1), value: (p.stop !== null ? p.stop.toFixed(1) + " s" : DASH) + ", lap " + p.lap })),
    ],
  };
}

// A race time: hours, minutes and seconds past the hour, else the lap-time form.
function raceTime(t: number | null): string {
  if (t === null) return DASH;
  if (t < 3600) return lapTime(t);
  const h = Math.floor(t / 3600);
  const rest = lapTime(t - h * 3600);
  return h + ":" + (rest.indexOf(":") === 1 ? "0" + rest : rest);
}

const gapWord = (g: number) => (Math.abs(g) < 0.05 ? "level" : Math.abs(g).toFixed(1) + (g < 0 ? " ahead" : " behind"));

function LapChart({ ctx, top8, grid }: { ctx: Ctx; top8: Set<string>; grid: Map<string, number> }) {
  const cars = [...ctx.laps].filter(([, l]) => l.length > 0);
  if (cars.length === 0) return null;
  const maxLap = Math.max(...cars.map(([, l]) => l[l.length - 1].l));
  const maxP = Math.max(...cars.flatMap(([, l]) => l.map((x) => x.p ?? 0)), cars.length);
  const W = 760;
  const H = 20 + maxP * 14;
  const x = scale(0, maxLap, 30, W - 40);
  const y = scale(1, maxP, 12, H - 12);
  // from the grid (lap 0); the end labels spread so none covers another
  const lines = cars.map(([n, laps]) => {
    const pts = laps.filter((l) => l.p !== null).map((l) => [l.l, l.p!] as const);
    const g = grid.get(n);
    return { n, pts: g !== undefined && g > 0 ? [[0, g] as const, ...pts] : pts };
  });
  const ends = lines.filter((l) => l.pts.length > 0);
  const labelY = spread(
    ends.map((l) => y(l.pts[l.pts.length - 1][1])),
    11,
    6,
    H - 4,
  );
  return (
    <Svg w={W} h={H} label="Lap chart">
      <XAxis lo={0} hi={maxLap} x={x} y0={H - 14} fmt={(v) => String(v)} />
      {lines.map(({ n, pts }) => (
        <polyline
          key={n}
          points={pts.map(([l, p]) => `${x(l).toFixed(1)},${y(p).toFixed(1)}`).join(" ")}
          fill="none"
          stroke={carColour(ctx, n)}
          strokeWidth={top8.has(n) ? 2 : 1}
          strokeOpacity={top8.has(n) ? 1 : 0.45}
          strokeDasharray={dash(ctx, n)}
        />
      ))}
      {ends.map(({ n, pts }, i) => (
        <text key={n} x={x(pts[pts.length - 1][0]) + 4} y={labelY[i] + 3} className="recap-label">
          {shortName(ctx.drivers.get(n), n)}
        </text>
      ))}
    </Svg>
  );
}

function Degradation({ ctx, stints, fuel }: { ctx: Ctx; stints: { n: string; s: Classified["stints"][number] }[]; fuel: number }) {
  const by = new Map<string, typeof stints>();
  for (const x of stints) if (x.s.compound) (by.get(x.s.compound) ?? by.set(x.s.compound, []).get(x.s.compound)!).push(x);
  const card = useCard();
  if (by.size === 0) return null;
  const W = 240;
  const H = 160;
  return (
    <div className="recap-multiples" ref={card.ref} style={{ position: "relative" }} onMouseLeave={card.hide}>
      {[...by].map(([c, list]) => {
        const pts = list.flatMap(({ n, s }) => {
          const laps = cleanLaps(ctx, n).filter((l) => l.l >= s.from && l.l <= s.to);
          const t0 = laps.length ? laps[0].t! + fuel * (laps[0].l - 1) : 0;
          return laps.map((l) => ({ n, s, k: l.l - s.from, t: l.t! + fuel * (l.l - 1), d: l.t! + fuel * (l.l - 1) - t0 }));
        });
        if (pts.length < 3) return null;
        const ts = pts.map((p) => p.t).sort((a, b) => a - b);
        const lo = quantile(ts, 0.02)!;
        const hi = quantile(ts, 0.98)!;
        const maxK = Math.max(...pts.map((p) => p.k), 1);
        const x = scale(0, maxK, 34, W - 6);
        const y = scale(lo - 0.2, hi + 0.2, H - 18, 6);
        const degs = list.map((l) => l.s.deg).filter((d): d is number => d !== null);
        const m = median(degs);
        const y0 = median(pts.filter((p) => p.k < 3).map((p) => p.t)) ?? ts[0];
        return (
          <div key={c} className="recap-multiple">
            <b>
              <Compound c={c} /> {list.length} {plural(list.length, "stint", "stints")}
            </b>
            <Svg
              w={W}
              h={H}
              label={"Tyre degradation, " + c}
              onMove={(e) => {
                // the nearest drawn point within 8 px
                const r = e.currentTarget.getBoundingClientRect();
                const k = W / Math.max(1, r.width);
                const px = (e.clientX - r.left) * k;
                const py = (e.clientY - r.top) * k;
                let hit: (typeof pts)[number] | null = null;
                let bd = 8 * k;
                for (const p of pts) {
                  if (p.t < lo - 0.2 || p.t > hi + 0.2) continue;
                  const dd = Math.hypot(x(p.k) - px, y(p.t) - py);
                  if (dd <= bd) {
                    bd = dd;
                    hit = p;
                  }
                }
                card.show(e, hit ? degCard(ctx, hit) : null);
              }}
            >
              <YAxis lo={lo - 0.2} hi={hi + 0.2} y={y} x0={34} x1={W - 6} fmt={(v) => lapTime(v)} count={3} />
              <XAxis lo={0} hi={maxK} x={x} y0={H - 18} fmt={(v) => String(v)} count={4} />
              <Dots pts={pts.filter((p) => p.t >= lo - 0.2 && p.t <= hi + 0.2).map((p) => ({ x: x(p.k), y: y(p.t), key: p.n }))} r={1.4} fill={(n) => carColour(ctx, n)} opacity={0.6} />
              {m !== null ? <line x1={x(0)} x2={x(maxK)} y1={y(y0)} y2={y(y0 + m * maxK)} stroke="var(--t1)" strokeWidth={2} /> : null}
            </Svg>
          </div>
        );
      })}
      {card.tip}
    </div>
  );
}

export function degCard(ctx: Ctx, p: { n: string; s: Stint; k: number; d: number }): Card {
  return {
    head: driverHead(ctx.drivers.get(p.n) ?? { tla: p.n }, "Stint " + p.s.n + ", laps " + p.s.from + "–" + p.s.to),
    rows: [
      { label: "Into the stint", value: p.k + plural(p.k, " lap", " laps") },
      { label: "From its start", value: signed(p.d) + " s" },
      { label: "Stint's wear", value: p.s.deg !== null ? signed(p.s.deg) + " s/lap" : DASH },
    ],
  };
}

export function racePanels(doc: Obj, ctx: Ctx): Record<string, PanelSpec[]> {
  const race = obj(doc.race);
  const cls = classification(race);
  const winner = winnerOf(cls);
  const top8 = cls.filter((c) => !c.dnf && c.pos !== null).slice(0, 8).map((c) => c.n);
  const total = num(race.total_laps) ?? Math.max(0, ...cls.map((c) => c.laps ?? 0));
  const out: Record<string, PanelSpec[]> = { pace: [], strategy: [], tyres: [], positions: [] };
  if (winner && ctx.laps.get(winner.n)?.length) {
    const tr = raceTrace(winner.n, ctx);
    if (tr)
      out.pace.push({
        id: "trace",
        title: "Race trace",
        headline: null,
        note: `Gap to a reference car at ${shortName(ctx.drivers.get(winner.n), winner.n)}'s average green-flag lap (${lapTime(tr.mean)}). Pit stops included. Up = faster. Triangle = pit stop, coloured by the new compound. ${CLEAN_TEXT} Under SC, the reference uses the winner's actual laps.`,
        wide: true,
        body: (
          <RaceTrace
            ctx={ctx}
            tr={tr}
            top8={top8}
            pits={new Map(cls.map((c) => [c.n, c.pits.map((p) => ({ lap: p.lap, compound: c.stints.find((s) => s.from === p.lap + 1)?.compound ?? null }))]))}
          />
        ),
      });
  }
  const pace = objs(race.pace).filter((p) => key(p.n) !== null && num(p.mean) !== null);
  if (pace.length >= 2) {
    const [a, b] = pace;
    out.pace.push({
      id: "pace",
      title: "Race pace",
      headline: `Race pace margin: ${t(key(a.n)!)}, ${((num(b.gap) ?? 0) - (num(a.gap) ?? 0)).toFixed(3)} s/lap, ahead of ${t(key(b.n)!)}`,
      note: "Clean laps only. Dot = 1 lap, coloured by compound. Bar = middle 50% of laps, in the team's colour. Line = middle 80%. Tick = mean. Sorted by mean.",
      wide: true,
      body: <RacePace ctx={ctx} pace={pace} cls={cls} />,
    });
  }
  if (cls.length > 0) {
    const w = winner ?? cls[0];
    const stops = w.stops ?? w.pits.length;
    const top = cls.filter((c) => !c.dnf).slice(0, 10);
    out.strategy.push({
      id: "strategy",
      title: "Result and tyre strategy",
      headline: winningStrategy(cls),
      note: `Stints by compound. Gap = pit stop. Faded = used set. Top ${top.length}: ${top.filter((c) => (c.stops ?? c.pits.length) === stops).length} used the winner's stop count.`,
      wide: true,
      body: <Strategy ctx={ctx} cls={cls} total={total} timeText={typeof race.time_text === "string" ? race.time_text : null} />,
    });
  }
  const cases = undercuts(cls, ctx);
  if (cases.length > 0) {
    const good = cases.filter((c) => c.worked);
    const best = good.map((c) => ({ c, p: cls.find((x) => x.n === c.behind)?.pos ?? 99 })).sort((a, b) => a.p - b.p)[0]?.c;
    out.strategy.push({
      id: "undercut",
      title: "Undercut and overcut",
      headline: `Undercuts and overcuts that worked: ${good.length} of ${cases.length}`,
      note: (best ? `Best: ${shortName(ctx.drivers.get(best.behind), best.behind)} ${best.kind.toLowerCase()} on ${shortName(ctx.drivers.get(best.ahead), best.ahead)}, lap ${best.lap}. ` : "") + "Pairs within 3.5 s at the first stop, second stop within 8 laps. Arrow = gap before the first stop to gap 1 lap after the second stop. Right of centre = ahead.",
      foot: "Gaps from lap end times. Stops under SC or VSC are marked.",
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Lap</th>
              <th>Who on whom</th>
              <th />
              <th />
              <th>Place</th>
            </tr>
          </thead>
          <tbody>
            {cases.map((c) => {
              const x = scale(8, -8, 0, 160);
              const clamp = (g: number) => Math.max(-8, Math.min(8, g));
              return (
                <tr key={c.behind + c.ahead + c.lap}>
                  <td>{c.lap}</td>
                  <td>
                    <Chip n={c.behind} ctx={ctx} /> on <Chip n={c.ahead} ctx={ctx} />
                  </td>
                  <td>{c.kind + (c.neutral ? ", neutral" : "")}</td>
                  <td>
                    <svg viewBox="0 0 160 12" width={160} height={12} aria-label={gapWord(c.before) + " to " + gapWord(c.after)}>
                      <line x1={80} x2={80} y1={0} y2={12} stroke="var(--hair-strong)" />
                      <line x1={x(clamp(c.before))} x2={x(clamp(c.after))} y1={6} y2={6} stroke={c.worked ? "var(--good)" : "var(--t3)"} strokeWidth={2} />
                      <circle cx={x(clamp(c.after))} cy={6} r={3} fill={c.worked ? "var(--good)" : "var(--t3)"} />
                    </svg>
                  </td>
                  <td>{c.worked ? "gained" : "kept"}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ),
    });
  }
  const stops = cls.flatMap((c) => c.pits.filter((p) => p.stop !== null && p.stop > 0).map((p) => ({ n: c.n, p })));
  if (stops.length > 0) {
    stops.sort((a, b) => a.p.stop! - b.p.stop!);
    const top = stops.slice(0, 10);
    const lo = Math.floor(top[0].p.stop! * 10) / 10 - 0.2;
    const hi = top[top.length - 1].p.stop! + 0.25;
    const x = scale(lo, hi, 4, 156);
    out.strategy.push({
      id: "pits",
      title: "Pit stops",
      headline: `Fastest pit stop: ${t(top[0].n)}, ${top[0].p.stop!.toFixed(1)} s`,
      note: `Top 10 of ${stops.length} stops, by stationary time. Second value = pit lane time.`,
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Driver</th>
              <th />
              <th>Stop</th>
              <th>Lap</th>
              <th>Lane</th>
            </tr>
          </thead>
          <tbody>
            {top.map(({ n, p }, i) => (
              <tr key={n + p.lap}>
                <td>
                  <Chip n={n} ctx={ctx} />
                </td>
                <td>
                  <svg viewBox="0 0 160 10" width={160} height={10}>
                    <circle cx={x(p.stop!)} cy={5} r={3.5} fill={carColour(ctx, n)} />
                  </svg>
                </td>
                <td className="recap-num" data-best={i === 0 ? "" : undefined}>
                  {p.stop!.toFixed(1)}
                </td>
                <td>{p.lap}</td>
                <td className="recap-num">{p.lane !== null ? p.lane.toFixed(1) + " s" : DASH}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  }
  const regret = objs(obj(doc.car).drivers)
    .map((d) => ({ n: key(d.n) ?? "", v: num(d.regret) }))
    .filter((d): d is { n: string; v: number } => d.n !== "" && d.v !== null)
    .sort((a, b) => b.v - a.v);
  if (regret.length >= 3)
    out.strategy.push({
      id: "pit-timing",
      title: "Pit stop timing",
      headline: regret[0].v >= 1 ? `Largest pit timing loss: ${t(regret[0].n)}, ${regret[0].v.toFixed(1)} s` : "Pit timing loss: < 1 s, all cars",
      note: "Time lost against the best stop lap within 10 green-flag laps before or after (in hindsight), from the car's own clean-air pace. 0 = optimal lap.",
      body: (
        <table className="recap-table" aria-label="Time lost to pit timing">
          <thead>
            <tr>
              <th>Driver</th>
              <th>Time lost</th>
            </tr>
          </thead>
          <tbody>
            {regret.map((r) => (
              <tr key={r.n}>
                <td>
                  <Chip n={r.n} ctx={ctx} />
                </td>
                <td className="recap-num">{Math.round(r.v)} s</td>
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  const pen = penaltiesPanel(doc, ctx, true);
  if (pen) out.strategy.push(pen);
  const stints = cls.flatMap((c) => c.stints.map((s) => ({ n: c.n, s })));
  const fuel = num(race.fuel_s_per_lap) ?? 0;
  if (stints.some((x) => x.s.laps >= 3))
    out.tyres.push({
      id: "deg",
      title: "Tyre degradation",
      headline: null,
      note: `Lap time against tyre age, clean laps, fuel-corrected (${fuel.toFixed(3)} s/lap). Bold line = compound median.`,
      wide: true,
      body: <Degradation ctx={ctx} stints={stints} fuel={fuel} />,
    });
  if ([...ctx.laps.values()].some((l) => l.some((x) => x.p !== null)))
    out.positions.push({
      id: "lapchart",
      title: "Lap chart",
      headline: null,
      note: "Position at the end of each lap, from the grid. Bold = top 8 finishers.",
      wide: true,
      body: <LapChart ctx={ctx} top8={new Set(top8)} grid={new Map(cls.filter((c) => c.grid !== null).map((c) => [c.n, c.grid!]))} />,
    });
  return out;
}

export function penaltiesPanel(doc: Obj, ctx: Ctx, race: boolean): PanelSpec | null {
  const cs = calls(doc.stewards);
  const lim = limits(doc.stewards);
  if (cs.length === 0 && lim.length === 0) return null;
  const pens = cs.filter((c) => c.penalty).length;
  const del = lim.reduce((a, b) => a + b.count, 0);
  return {
    id: "penalties",
    title: "Penalties and track limits",
    headline: `Penalties: ${pens}, ${del} ${plural(del, "lap", "laps")} deleted`,
    note: "Race control decisions, latest status only. Track-limit strike = lap time deleted.",
    body: (
      <div className="rc-penalties">
        {cs.length > 0 ? (
          <table className="recap-table">
            <tbody>
              {cs.map((c, i) => (
                <tr key={i} data-dim={c.dim ? "" : undefined}>
                  <td>{c.n ? <Chip n={c.n} ctx={ctx} /> : null}</td>
                  <td>{c.what}</td>
                  <td>{c.why}</td>
                  {race ? <td>{c.lap !== null ? "Lap " + c.lap : ""}</td> : null}
                </tr>
              ))}
            </tbody>
          </table>
        ) : null}
        {lim.length > 0 ? (
          <div className="recap-limits">
            <b>Deleted laps</b>
            {lim.map((l) => (
              <div key={l.n} title={l.count + " " + plural(l.count, "lap", "laps") + " deleted"}>
                <Chip n={l.n} ctx={ctx} />
                <span className="recap-marks">{"×".repeat(Math.min(12, l.count)) + (l.count > 12 ? "+" : "")}</span>
                <span className="recap-num">{l.count}</span>
              </div>
            ))}
          </div>
        ) : null}
      </div>
    ),
  };
}
