// The car section (every kind): mini-sectors, speed by corner class, corners, energy and traps.
import { arr, key, num, obj, objs, str, type Ctx, type Obj } from "./doc";
import { DASH, shortName, signed } from "./format";
import { classification } from "./race";
import { useState } from "react";
import { cornerMine, counted, leader, msAt, msTones, msTop, msWins } from "./car";
import { carColour } from "./chart";
import { Chip, type PanelSpec } from "./view";
import { Tip, type TipRow } from "../widgets/Tip";

export const CAR_TEXT =
  "Car and position data, clean laps only (qualifying: push laps without a tow). Value = driver median minus field median. Standard error in the tooltip. Purple = fastest, green = better than field, yellow = worse. A leader is shown only when ahead by more than 2 combined standard errors.";
const t = (n: string) => "{" + n + "}";
const CLASSES = [
  ["low", "Slow corners", "slow corners"],
  ["medium", "Medium corners", "medium corners"],
  ["high", "Fast corners", "fast corners"],
  ["straight", "Straights", "on the straights"],
] as const;

type Point = [number, number, number];
function outlineOf(car: Obj): Point[] {
  return arr(car.outline).filter((p): p is Point => Array.isArray(p) && p.length >= 3 && p.slice(0, 3).every((v) => typeof v === "number" && Number.isFinite(v)));
}

function Outline({ pts, colourAt, labels, onFrac }: { pts: Point[]; colourAt: (frac: number) => string; labels?: { frac: number; text: string }[]; onFrac?: (hit: { frac: number; x: number; y: number } | null) => void }) {
  const xs = pts.map((p) => p[0]);
  const ys = pts.map((p) => p[1]);
  const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const s = 280 / Math.max(x1 - x0, y1 - y0, 1);
  const X = (x: number) => 10 + (x - x0) * s;
  const Y = (y: number) => 10 + (y1 - y) * s;
  const near = (f: number) => pts.reduce((a, b) => (Math.abs(b[2] - f) < Math.abs(a[2] - f) ? b : a));
  // the outline point nearest the pointer, within 16 px of the drawn line
  const onMove = (e: React.MouseEvent<SVGSVGElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const k = 300 / Math.max(1, box.width);
    const px = (e.clientX - box.left) * k;
    const py = (e.clientY - box.top) * k;
    let best: Point | null = null;
    let bd = 16 * k;
    for (const p of pts) {
      const d = Math.hypot(X(p[0]) - px, Y(p[1]) - py);
      if (d <= bd) {
        bd = d;
        best = p;
      }
    }
    onFrac?.(best ? { frac: best[2], x: e.clientX - box.left, y: e.clientY - box.top } : null);
  };
  return (
    <svg className="recap-svg" viewBox={`0 0 300 ${20 + (y1 - y0) * s}`} width={300} role="img" aria-label="Circuit outline" onMouseMove={onFrac ? onMove : undefined} onMouseLeave={onFrac ? () => onFrac(null) : undefined}>
      {pts.slice(1).map((p, i) => (
        <line key={i} x1={X(pts[i][0])} y1={Y(pts[i][1])} x2={X(p[0])} y2={Y(p[1])} stroke={colourAt(p[2])} strokeWidth={5} strokeLinecap="round" />
      ))}
      {labels?.map((l) => {
        const p = near(l.frac);
        return (
          <text key={l.text} x={X(p[0]) + 8} y={Y(p[1]) - 6} className="recap-label">
            {l.text}
          </text>
        );
      })}
    </svg>
  );
}

type Corner = { n: number | null; turns: number[]; label: string | null; apex: number | null; cls: string | null; kmh: number | null; flat: number | null };
const TONE_COLOUR = { p: "var(--p)", g: "var(--g)", y: "var(--y)" } as const;

function MiniSectors({ doc, ctx, pts, ranked, corners }: { doc: Obj; ctx: Ctx; pts: Point[]; ranked: [string, number][]; corners: Corner[] }) {
  const ms = msWins(doc, ctx)!;
  const [driver, setDriver] = useState<string | null>(null);
  const [at, setAt] = useState<{ frac: number; x: number; y: number } | null>(null);
  const teamOf = (n: string) => ctx.drivers.get(n)?.team ?? n;
  const won = new Map(ms.rows.map((r) => [r.n, r.won]));
  const mine = driver ? msTones(doc, ctx, driver) : null;
  const colourAt = (f: number) => {
    const i = msAt(f, ms.total);
    if (mine) {
      const t = mine.tones[i];
      return t ? TONE_COLOUR[t] : "var(--map-road)";
    }
    const o = ms.owner[i];
    return o ? carColour(ctx, o) : "var(--map-road)";
  };
  const cars = [...counted(doc, ctx)];
  let tip: { x: number; y: number; head: string; rows: TipRow[] } | null = null;
  if (at) {
    const i = msAt(at.frac, ms.total);
    const lo = (i - 0.5) / ms.total;
    const hi = (i + 0.5) / ms.total;
    const inside = (a: number) => (lo < 0 ? a >= lo + 1 || a < hi : hi > 1 ? a >= lo || a < hi - 1 : a >= lo && a < hi);
    const corner = corners.find((c) => c.apex !== null && inside(c.apex));
    const top = msTop(doc, ctx, i);
    tip = {
      x: at.x,
      y: at.y,
      head: "Mini-sector " + (i + 1) + " · " + (corner ? (corner.turns.length ? "T" + corner.turns.join("–") : (corner.label ?? "")) : Math.round((i / ms.total) * 100) + "% of the lap"),
      rows: top.map((r, j) => ({ label: shortName(ctx.drivers.get(r.n), r.n), value: j === 0 ? signed(r.v) + " s" : signed(r.v - top[0].v) + " s", tone: j === 0 ? "p" : null })),
    };
  }
  return (
    <div className="recap-side">
      <div style={{ position: "relative" }}>
        <Outline pts={pts} colourAt={colourAt} labels={corners.filter((c) => c.apex !== null && c.label).map((c) => ({ frac: c.apex!, text: c.label! }))} onFrac={setAt} />
        {tip ? <Tip x={tip.x} y={tip.y} head={{ name: tip.head }} rows={tip.rows} /> : null}
      </div>
      <div>
        {ranked.map(([team, k]) => (
          <div key={team} className="rc-ms-team">
            <div className="recap-bar-row">
              <span>{team}</span>
              <span className="recap-num">{k}</span>
            </div>
            <div className="recap-ms-drivers">
              {cars
                .filter((n) => teamOf(n) === team)
                .map((n) => (
                  <span key={n} className="recap-ms-driver" data-driver={n} data-active={driver === n ? "" : undefined} onMouseEnter={() => setDriver(n)} onMouseLeave={() => setDriver(null)}>
                    <Chip n={n} ctx={ctx} /> <span className="recap-num">{won.get(n) ?? 0}</span>
                  </span>
                ))}
            </div>
          </div>
        ))}
        <div className="recap-ms-drivers">
          {cars
            .filter((n) => !ranked.some(([team]) => team === teamOf(n)))
            .map((n) => (
              <span key={n} className="recap-ms-driver" data-driver={n} data-active={driver === n ? "" : undefined} onMouseEnter={() => setDriver(n)} onMouseLeave={() => setDriver(null)}>
                <Chip n={n} ctx={ctx} /> <span className="recap-num">0</span>
              </span>
            ))}
        </div>
        <p className="rc-ms-status">
          {mine ? (
            <>
              <Chip n={driver!} ctx={ctx} /> fastest in {mine.fastest} · faster than field in {mine.faster} of {mine.total}
            </>
          ) : (
            <>
              Most for one driver: {ms.rows[0] ? <Chip n={ms.rows[0].n} ctx={ctx} /> : null}, {ms.rows[0]?.won}
            </>
          )}
        </p>
      </div>
    </div>
  );
}

// The corner table; hovering a driver adds his own difference to the field at each corner.
function Corners({ doc, ctx, corners }: { doc: Obj; ctx: Ctx; corners: Corner[] }) {
  const [driver, setDriver] = useState<string | null>(null);
  const cars = [...counted(doc, ctx)];
  const by = obj(obj(doc.car).by_corner);
  const mine = driver ? cornerMine(doc, ctx, driver) : null;
  return (
    <div>
      <div className="recap-ms-drivers">
        {cars.map((n) => (
          <span key={n} className="recap-ms-driver" data-driver={n} data-active={driver === n ? "" : undefined} onMouseEnter={() => setDriver(n)} onMouseLeave={() => setDriver(null)}>
            <Chip n={n} ctx={ctx} />
          </span>
        ))}
      </div>
      <table className="recap-table">
        <thead>
          <tr>
            <th>Turn</th>
            <th>Type</th>
            <th>km/h</th>
            <th>Flat</th>
            <th>Quickest</th>
            {driver ? <th className="rc-corner-mine">{shortName(ctx.drivers.get(driver), driver)}</th> : null}
          </tr>
        </thead>
        <tbody>
          {corners.map((c, i) => {
            const vals = cars.map((n) => ({ n, v: num(arr(by[n])[i]) })).filter((x): x is { n: string; v: number } => x.v !== null).sort((a, b) => b.v - a.v);
            const q = vals.length >= 2 && vals[0].v - vals[1].v > 0.5 ? vals[0] : null;
            const m = mine?.[i] ?? null;
            return (
              <tr key={i}>
                <td>{c.turns.length ? "T" + (c.turns.length > 1 ? c.turns[0] + "–" + c.turns[c.turns.length - 1] : c.turns[0]) : (c.label ?? DASH)}</td>
                <td>{c.cls === "slow" ? "Slow" : c.cls === "fast" ? "Fast" : c.cls === "medium" ? "Medium" : DASH}</td>
                <td className="recap-num">{c.kmh !== null ? Math.round(c.kmh) : DASH}</td>
                <td className="recap-num">{c.flat !== null ? Math.round(c.flat * 100) + "%" : ""}</td>
                <td>
                  {q ? (
                    <>
                      <Chip n={q.n} ctx={ctx} /> {signed(q.v, 1)}
                    </>
                  ) : null}
                </td>
                {driver ? (
                  <td className="recap-num rc-corner-mine" data-tone={m?.tone ?? undefined} style={m?.tone ? { color: TONE_COLOUR[m.tone] } : undefined}>
                    {m ? signed(m.v, 1) : DASH}
                  </td>
                ) : null}
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

export function carPanels(doc: Obj, ctx: Ctx): PanelSpec[] {
  const car = obj(doc.car);
  const out: PanelSpec[] = [];
  const rows = objs(car.drivers).filter((d) => key(d.n) !== null);
  const cars = counted(doc, ctx);
  const pts = outlineOf(car);
  const corners = objs(car.corners).map((c) => ({ n: num(c.n), turns: arr(c.turns).map(num).filter((v): v is number => v !== null), label: str(c.label), apex: num(c.apex), cls: str(c.cls), kmh: num(c.kmh), flat: num(c.flat) }));
  const ms = msWins(doc, ctx);
  const withMs = [...cars].filter((n) => arr(obj(car.by_ms)[n]).length > 0);
  if (ms && pts.length >= 20 && withMs.length >= 5 && withMs.length >= cars.size / 2 && ms.owner.filter(Boolean).length >= 0.8 * ms.total) {
    const teamOf = (n: string | null) => (n ? (ctx.drivers.get(n)?.team ?? n) : null);
    const teams = new Map<string, number>();
    for (const o of ms.owner) if (o) teams.set(teamOf(o)!, (teams.get(teamOf(o)!) ?? 0) + 1);
    const ranked = [...teams].sort((a, b) => b[1] - a[1]);
    out.push({
      id: "minisectors",
      title: "Mini-sector dominance",
      headline: `Most mini-sectors: [${ranked[0][0]}], ${ranked[0][1]} of ${ms.total}`,
      note: `Lap divided into ${ms.total} mini-sectors. Colour = team with the lowest median time (clean laps, clear air)${ctx.kind === "qualifying" ? ", cars in the final part only" : ""}. Hover a driver: purple = fastest, green = faster than field, yellow = slower.`,
      wide: true,
      body: <MiniSectors doc={doc} ctx={ctx} pts={pts} ranked={ranked} corners={corners} />,
    });
  }
  // speed against the field, per corner class
  const order =
    ctx.kind === "race"
      ? classification(obj(doc.race)).map((c) => c.n)
      : ctx.kind === "qualifying"
        ? objs(obj(doc.qualifying).results).map((r) => key(r.n) ?? "")
        : objs(obj(doc.practice).drivers).map((r) => key(r.n) ?? "");
  const shown = rows.filter((r) => cars.has(key(r.n)!)).sort((a, b) => {
    const ia = order.indexOf(key(a.n)!);
    const ib = order.indexOf(key(b.n)!);
    return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib);
  });
  const classes = CLASSES.filter(([k]) => shown.filter((r) => num(r[k]) !== null).length >= 3);
  if (classes.length > 0) {
    let best: { n: string; v: number; by: number; label: string } | null = null;
    for (const [k, , label] of classes) {
      const l = leader(shown.map((r) => ({ n: key(r.n)!, v: num(r[k]) ?? NaN, se: num(r[k + "_se"]) })));
      if (l && (!best || l.by > best.by)) best = { ...l, label };
    }
    out.push({
      id: "speed-field",
      title: "Speed against field",
      headline: best ? `Speed advantage: ${t(best.n)}, ${signed(best.v, 1)} km/h, ${best.label.startsWith("on") ? best.label : "in " + best.label}` : null,
      note: "Minimum speed per corner type (slow: below 120 km/h, fast: above 200 km/h) and maximum speed on straights, against field median. " + CAR_TEXT,
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Driver</th>
              {classes.map(([k, h]) => (
                <th key={k}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => (
              <tr key={key(r.n)}>
                <td>
                  <Chip n={key(r.n)!} ctx={ctx} />
                </td>
                {classes.map(([k]) => {
                  const v = num(r[k]);
                  const top = Math.max(...shown.map((x) => num(x[k]) ?? -Infinity));
                  return (
                    <td key={k} className="recap-num" data-tone={v === null ? undefined : v === top ? "p" : v >= 0 ? "g" : "y"} title={num(r[k + "_se"]) !== null ? "± " + num(r[k + "_se"])!.toFixed(1) + " km/h" : undefined}>
                      {v === null ? DASH : signed(v, 1)}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  }
  if (corners.length > 0) {
    const count = (c: string) => corners.filter((x) => x.cls === c).length;
    const by = obj(car.by_corner);
    out.push({
      id: "corners",
      title: "Corner speeds",
      headline: `Corners: ${corners.length}, ${count("slow")} slow · ${count("medium")} medium · ${count("fast")} fast`,
      note: "Corners found from the racing line, with F1 turn numbers. Value = field minimum speed (median of driver medians) and the fastest car against field. Hover a driver to see their values. " + CAR_TEXT,
      wide: true,
      body: (
        <div className="recap-side">
          {pts.length >= 20 ? <Outline pts={pts} colourAt={() => "var(--map-road)"} labels={corners.filter((c) => c.apex !== null).map((c) => ({ frac: c.apex!, text: "T" + (c.turns.length ? c.turns.join("–") : (c.label ?? "")) }))} /> : null}
          <Corners doc={doc} ctx={ctx} corners={corners} />
        </div>
      ),
    });
  }
  const clip = shown.filter((r) => num(r.clip) !== null);
  const coast = shown.filter((r) => num(r.coast) !== null);
  if (clip.length >= 3 || coast.length >= 3) {
    const top = clip.reduce<Obj | null>((a, b) => (!a || num(b.clip)! > num(a.clip)! ? b : a), null);
    out.push({
      id: "energy",
      title: "Energy deployment",
      headline: top && num(top.clip)! > 0.05 ? `Most clipping: ${t(key(top.n)!)}, ${num(top.clip)!.toFixed(1)} s/lap` : "Clipping: < 0.1 s/lap, all cars",
      note: "Clipping = time at full throttle above 200 km/h with speed decreasing (battery depleted). Lift and coast = time off throttle before braking, above 150 km/h. Mean per clean lap.",
      body: (
        <table className="recap-table" aria-label="Seconds a lap clipping and lifting and coasting">
          <thead>
            <tr>
              <th>Driver</th>
              {clip.length >= 3 ? <th>Clipping</th> : null}
              {coast.length >= 3 ? <th>Lift and coast</th> : null}
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => (
              <tr key={key(r.n)}>
                <td>
                  <Chip n={key(r.n)!} ctx={ctx} />
                </td>
                {clip.length >= 3 ? <td className="recap-num">{num(r.clip)?.toFixed(1) ?? DASH}</td> : null}
                {coast.length >= 3 ? <td className="recap-num">{num(r.coast)?.toFixed(1) ?? DASH}</td> : null}
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  }
  const traps = objs(doc.traps)
    .map((r) => ({ n: key(r.n) ?? "", top: num(r.top), median: num(r.median), laps: num(r.laps) }))
    .filter((r) => r.n !== "" && r.top !== null)
    .sort((a, b) => b.top! - a.top!);
  if (traps.length >= 3) {
    const hm = traps.reduce((a, b) => ((b.median ?? -1) > (a.median ?? -1) ? b : a));
    out.push({
      id: "trap",
      title: "Speed trap",
      headline: `Speed trap: ${t(traps[0].n)}, ${Math.round(traps[0].top!)} km/h`,
      note: `Speed trap readings, pit in and out laps excluded. Columns: maximum, median. Highest median: ${shortName(ctx.drivers.get(hm.n), hm.n)}, ${Math.round(hm.median ?? 0)} km/h.`,
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Pos</th>
              <th>Driver</th>
              <th>Top</th>
              <th>Median</th>
              <th>Laps</th>
            </tr>
          </thead>
          <tbody>
            {traps.map((r, i) => (
              <tr key={r.n}>
                <td>{i + 1}</td>
                <td>
                  <Chip n={r.n} ctx={ctx} />
                </td>
                <td className="recap-num" data-best={i === 0 ? "" : undefined}>
                  {Math.round(r.top!)}
                </td>
                <td className="recap-num" data-best={r === hm ? "" : undefined}>
                  {r.median !== null ? Math.round(r.median) : DASH}
                </td>
                <td className="recap-num">{r.laps ?? DASH}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  }
  return out;
}
