// The qualifying sections: result, sectors and laps.
import { useContext, useEffect, useState } from "react";
import { compoundColour } from "../widgets/compounds";
import { arr, isObj, key, num, obj, objs, str, type Ctx, type Obj } from "./doc";
import { DASH, lapTime, quantile, shortName, signed } from "./format";
import { Svg, XAxis, YAxis, scale, carColour, Hover, tyreText } from "./chart";
import { driverHead } from "../widgets/Tip";
import { Chip, Panel, Shown, type PanelSpec } from "./view";
import type { RecapClient } from "./source";

const t = (n: string) => "{" + n + "}";
const tc = (c: string | null) => (c ? `var(${compoundColour(c) ?? "--t3"})` : "var(--t3)");

interface Result {
  n: string;
  pos: number | null;
  q: (number | null)[];
  reached: number;
  gap: number | null;
}
function results(q: Obj): Result[] {
  return objs(q.results)
    .map((r) => ({ n: key(r.n) ?? "", pos: num(r.pos), q: arr(r.q).map(num), reached: num(r.reached) ?? 1, gap: num(r.gap) }))
    .filter((r) => r.n !== "");
}
interface Cut {
  part: number;
  margin: number;
  last_in: string | null;
  first_out: string | null;
}
function cutsOf(q: Obj): Cut[] {
  return objs(q.cuts)
    .map((c) => ({ part: num(c.part) ?? 0, margin: num(c.margin) ?? NaN, last_in: key(c.last_in), first_out: key(c.first_out) }))
    .filter((c) => c.part > 0 && Number.isFinite(c.margin));
}
const timed = (f: string) => !f.includes("o") && !f.includes("i") && !f.includes("x");

// Shown only once `telemetry` answers with both laps; any failure leaves the panel out.
function PoleLap({ client, path, laps, ctx, panel }: { client: RecapClient | null; path: string; laps: [string, number][]; ctx: Ctx; panel: PanelSpec }) {
  const [tel, setTel] = useState<Obj[] | null>(null);
  const shown = useContext(Shown);
  useEffect(() => {
    if (tel) shown(panel.id);
  }, [tel, shown, panel.id]);
  useEffect(() => {
    if (!client) return;
    let live = true;
    client
      .call("telemetry", { path, drivers: laps.map((l) => l[0]), laps: laps.map((l) => l[1]) })
      .then((a) => {
        const ls = objs(obj(a).laps ?? a);
        if (live && ls.length === 2 && ls.every((l) => Array.isArray(l.speed) && num(l.length_m) !== null)) setTel(ls);
      })
      .catch(() => null);
    return () => {
      live = false;
    };
  }, [client, path, laps]);
  if (!tel) return null;
  const n = Math.min(arr(tel[0].speed).length, arr(tel[1].speed).length);
  const len = (num(tel[0].length_m) ?? 0) / 1000;
  const W = 760;
  const x = scale(0, len, 40, W - 10);
  const sp = tel.map((l) => arr(l.speed).slice(0, n).map((v) => num(v) ?? 0));
  const ts = tel.map((l) => arr(l.t).slice(0, n).map((v) => num(v) ?? 0));
  const delta = ts[0].map((v, i) => ts[1][i] - v);
  const dm = Math.max(0.05, ...delta.map(Math.abs));
  const y = scale(Math.min(...sp.flat()), Math.max(...sp.flat()), 180, 10);
  const yd = scale(-dm, dm, 270, 200);
  const at = (i: number) => (i / Math.max(1, n - 1)) * len;
  return (
    <Panel
      p={{
        ...panel,
        self: false,
        body: (
    <Hover>
    {(show, hide) => (
    <Svg
      w={W}
      h={280}
      label="Pole lap against P2"
      onLeave={hide}
      onMove={(e) => {
        // the sample under the pointer's distance
        const b = e.currentTarget.getBoundingClientRect();
        const d = ((((e.clientX - b.left) * W) / Math.max(1, b.width) - 40) / (W - 50)) * len;
        const i = Math.round((d / Math.max(1e-9, len)) * (n - 1));
        if (!(i >= 0 && i < n)) return hide();
        const col = (k: number, f: string) => num(arr(tel[k][f])[i]);
        const fmt = (v: number | null, unit = "") => (v === null ? DASH : Math.round(v) + unit);
        show(e, {
          head: { name: at(i).toFixed(2) + " km" },
          rows: [
            { label: "Speed", value: fmt(sp[0][i]), third: fmt(sp[1][i]) },
            { label: "Gear", value: fmt(col(0, "gear")), third: fmt(col(1, "gear")) },
            { label: "Throttle", value: fmt(col(0, "throttle"), " %"), third: fmt(col(1, "throttle"), " %") },
            { label: "Between", value: signed(delta[i]) + " s", third: "" },
          ],
          heads: laps.map(([c]) => shortName(ctx.drivers.get(c), c)),
        });
      }}
    >
      <XAxis lo={0} hi={len} x={x} y0={270} fmt={(v) => v + " km"} />
      {sp.map((s, k) => (
        <polyline key={k} points={s.map((v, i) => `${x(at(i)).toFixed(1)},${y(v).toFixed(1)}`).join(" ")} fill="none" stroke={carColour(ctx, laps[k][0])} strokeDasharray={k ? "5 3" : undefined} />
      ))}
      <polyline points={delta.map((v, i) => `${x(at(i)).toFixed(1)},${yd(v).toFixed(1)}`).join(" ")} fill="none" stroke="var(--t1)" />
      <text x={4} y={yd(dm) + 8} className="recap-label">
        +{dm.toFixed(2)}
      </text>
      <text x={4} y={yd(-dm)} className="recap-label">
        −{dm.toFixed(2)}
      </text>
    </Svg>
    )}
    </Hover>
        ),
      }}
    />
  );
}

export function qualifyingPanels(doc: Obj, ctx: Ctx, client: RecapClient | null, path: string): Record<string, PanelSpec[]> {
  const q = obj(doc.qualifying);
  const rs = results(q).sort((a, b) => (a.pos ?? 99) - (b.pos ?? 99));
  const parts = num(q.parts) ?? Math.max(1, ...rs.map((r) => r.reached));
  const cuts = cutsOf(q);
  const out: Record<string, PanelSpec[]> = { result: [], sectors: [], laps: [] };
  const name = (n: string | null) => (n ? shortName(ctx.drivers.get(n), n) : DASH);
  if (rs.length > 0) {
    const gaps = rs.map((r) => r.gap).filter((g): g is number => g !== null && g < 5);
    const maxGap = Math.max(0.5, ...gaps);
    const groups: { title: string; cut: Cut | null; rows: Result[] }[] = [];
    for (let p = parts; p >= 1; p--) {
      const rows = rs.filter((r) => r.reached === p);
      if (rows.length === 0) continue;
      groups.push({ title: parts === 1 ? "Result" : p === parts ? "Q" + p : "Out in Q" + p, cut: cuts.find((c) => c.part === p) ?? null, rows });
    }
    out.result.push({
      id: "gap",
      title: "Gap to fastest",
      headline: null,
      note: parts > 1 ? "Best lap against the fastest lap in the driver's last part. Parts are not compared (track evolution). " + cuts.map((c) => `Q${c.part} cut margin: ${c.margin.toFixed(3)} s`).join(" · ") + "." : "Best lap against the fastest lap.",
      body: (
        <div className="rc-gaps">
          {groups.map((g) => (
            <div key={g.title} className="recap-group">
              <b>{g.title}</b>
              {g.cut ? <span title={`${name(g.cut.last_in)} through by ${g.cut.margin.toFixed(3)} s over ${name(g.cut.first_out)}`}> Cut by {g.cut.margin.toFixed(3)} s</span> : null}
              {g.rows.map((r) => (
                <div key={r.n} className="recap-bar-row">
                  <span className="recap-num">{r.pos ?? DASH}</span>
                  <Chip n={r.n} ctx={ctx} />
                  {r.gap === null ? (
                    <span>No time</span>
                  ) : r.gap === 0 ? (
                    <span className="recap-num">{lapTime(r.q[r.reached - 1])}</span>
                  ) : (
                    <span className="recap-bar" style={{ width: Math.min(100, (r.gap / maxGap) * 100) + "%", background: carColour(ctx, r.n) }}>
                      <span className="recap-num">{signed(r.gap) + (r.gap > maxGap ? " ›" : "")}</span>
                    </span>
                  )}
                </div>
              ))}
            </div>
          ))}
        </div>
      ),
    });
    const fastest = Array.from({ length: parts }, (_, i) => Math.min(...rs.map((r) => r.q[i] ?? Infinity)));
    const closest = cuts.reduce<Cut | null>((a, b) => (!a || b.margin < a.margin ? b : a), null);
    out.result.push({
      id: "classification",
      title: "Classification",
      headline: closest ? `Closest cut: ${closest.margin.toFixed(3)} s, Q${closest.part}` : null,
      note: "Best time per part. Purple = fastest in part. Value on a line = cut margin (last in to first out).",
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Pos</th>
              <th>Driver</th>
              {parts === 1 ? <th>Time</th> : Array.from({ length: parts }, (_, i) => <th key={i}>Q{i + 1}</th>)}
              <th>Gap</th>
            </tr>
          </thead>
          <tbody>
            {rs.map((r, i) => {
              const cut = cuts.find((c) => c.last_in === r.n);
              return (
                <tr key={r.n}>
                  <td>{r.pos ?? DASH}</td>
                  <td>
                    <Chip n={r.n} ctx={ctx} />
                  </td>
                  {Array.from({ length: parts }, (_, k) => (
                    <td key={k} className="recap-num" data-tone={r.q[k] !== null && r.q[k] === fastest[k] ? "p" : undefined} data-dim={k + 1 > r.reached ? "" : undefined}>
                      {lapTime(r.q[k])}
                    </td>
                  ))}
                  <td className="recap-num">
                    {i === 0 ? "" : r.gap !== null ? signed(r.gap) : DASH}
                    {cut ? <small title={`Q${cut.part} cut: ${cut.margin.toFixed(3)} s between the last through and the first out`}> {cut.margin.toFixed(3)}</small> : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      ),
    });
  }
  const pen = penaltiesPanelQ(doc, ctx);
  if (pen) out.result.push(pen);
  // sector delta to pole
  const lapsOf = (n: string) => ctx.laps.get(n) ?? [];
  const matching = (n: string, time: number | null) => (time === null ? null : lapsOf(n).find((l) => l.t !== null && Math.abs(l.t - time) < 0.0005) ?? null);
  const pole = rs[0];
  const poleLap = pole ? matching(pole.n, pole.q[parts - 1] ?? null) : null;
  if (pole && poleLap && poleLap.s.length === 3 && poleLap.s.every((v) => v !== null)) {
    const rows = rs
      .slice(1, 6)
      .map((r) => ({ r, lap: matching(r.n, r.q[r.reached - 1] ?? null) }))
      .filter((x) => x.lap && x.lap.s.length === 3 && x.lap.s.every((v) => v !== null));
    if (rows.length > 0) {
      const loss = rows.map((x) => x.lap!.s.map((v, i) => v! - poleLap.s[i]!));
      const maxLoss = Math.max(0.05, ...loss.flat().map(Math.abs));
      const p2 = loss[0];
      const worst = p2.indexOf(Math.max(...p2));
      out.sectors.push({
        id: "sector-delta",
        title: "Sector delta to pole",
        headline: `Largest delta to pole: S${worst + 1}, P2 to P6`,
        note: "P2 to P6 best " + (parts > 1 ? "Q" + parts + " " : "") + "lap against the pole lap, per sector. Yellow = slower, green = faster.",
        body: (
          <table className="recap-table">
            <thead>
              <tr>
                <th>Driver</th>
                {poleLap.s.map((v, i) => (
                  <th key={i}>
                    S{i + 1} <small>{lapTime(v)}</small>
                  </th>
                ))}
                <th>Lap</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((x, k) => (
                <tr key={x.r.n}>
                  <td>
                    <Chip n={x.r.n} ctx={ctx} />
                  </td>
                  {loss[k].map((d, i) => (
                    <td key={i} className="recap-num">
                      <span className="recap-delta" data-tone={d > 0 ? "y" : "g"} style={{ width: (Math.abs(d) / maxLoss) * 50 + "%" }} />
                      {signed(d)}
                    </td>
                  ))}
                  <td className="recap-num">{signed(x.lap!.t! - poleLap.t!)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ),
      });
    }
  }
  const mates = objs(q.teammates)
    .map((m) => ({ team: str(m.team) ?? "", ahead: key(m.ahead) ?? "", behind: key(m.behind) ?? "", gap: num(m.gap), part: num(m.part) }))
    .filter((m) => m.ahead && m.behind && m.gap !== null)
    .sort((a, b) => a.gap! - b.gap!);
  if (mates.length > 0) {
    const sorted = mates.map((m) => m.gap!).sort((a, b) => a - b);
    const top = Math.max(0.3, quantile(sorted, 0.85) ?? 0);
    out.sectors.push({
      id: "teammates",
      title: "Teammate gaps",
      headline: `Closest teammates: ${t(mates[0].ahead)}, ${mates[0].gap!.toFixed(3)} s, ahead of ${t(mates[0].behind)}`,
      note: "Gap in the last part both drivers ran. Sorted closest first.",
      body: (
        <div>
          {mates.map((m) => (
            <div key={m.team} className="recap-bar-row">
              <Chip n={m.ahead} ctx={ctx} /> over <Chip n={m.behind} ctx={ctx} />
              <span className="recap-bar" style={{ width: Math.min(100, (m.gap! / top) * 100) + "%", background: carColour(ctx, m.ahead) }}>
                <span className="recap-num">{m.gap!.toFixed(3) + (m.gap! > top ? " ›" : "")}</span>
              </span>
              <span>Q{m.part ?? "?"}</span>
            </div>
          ))}
        </div>
      ),
    });
  }
  const sectors = objs(q.sectors)
    .map((s) => ({ n: key(s.n) ?? "", s: arr(s.s).map(num), ideal: num(s.ideal), best: num(s.best), lost: num(s.lost), top: num(s.top_speed) }))
    .filter((s) => s.n !== "" && s.ideal !== null)
    .sort((a, b) => a.ideal! - b.ideal!);
  const field = arr(q.field_sectors).map(num);
  if (sectors.length > 0 && field.length === 3 && field.every((v) => v !== null)) {
    const med = [0, 1, 2].map((i) => quantile(sectors.map((s) => s.s[i]).filter((v): v is number => v !== null).sort((a, b) => a - b), 0.5));
    const topSpeed = Math.max(...sectors.map((s) => s.top ?? 0));
    out.sectors.push({
      id: "ideal",
      title: "Best sectors and ideal lap",
      headline: `Best ideal lap: ${t(sectors[0].n)}, ${lapTime(sectors[0].ideal)}`,
      note: "Best time per sector against session best (" + field.map((v, i) => "S" + (i + 1) + " " + lapTime(v)).join(" · ") + "). Purple = best, green = faster than field median, yellow = slower. Sorted by ideal lap.",
      wide: true,
      body: (
        <table className="recap-table">
          <thead>
            <tr>
              <th>Driver</th>
              <th>S1</th>
              <th>S2</th>
              <th>S3</th>
              <th>Ideal</th>
              <th>Best</th>
              <th>Lost</th>
              <th>km/h</th>
            </tr>
          </thead>
          <tbody>
            {sectors.map((s, k) => (
              <tr key={s.n}>
                <td>
                  <Chip n={s.n} ctx={ctx} />
                </td>
                {[0, 1, 2].map((i) => {
                  const v = s.s[i];
                  const tn = v === null ? undefined : v <= field[i]! ? "p" : med[i] !== null && v <= med[i]! ? "g" : "y";
                  return (
                    <td key={i} className="recap-num" data-tone={tn} title={lapTime(v)}>
                      {v === null ? DASH : signed(v - field[i]!)}
                    </td>
                  );
                })}
                <td className="recap-num" data-best={k === 0 ? "" : undefined}>
                  {lapTime(s.ideal)}
                </td>
                <td className="recap-num">{lapTime(s.best)}</td>
                <td className="recap-num">{s.lost !== null ? "+" + s.lost.toFixed(3) : DASH}</td>
                <td className="recap-num" data-best={s.top !== null && s.top === topSpeed ? "" : undefined}>
                  {s.top !== null ? Math.round(s.top) : DASH}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ),
    });
  }
  // track evolution
  const all = [...ctx.laps].flatMap(([n, ls]) => ls.filter((l) => l.t !== null && l.e !== null && timed(l.f)).map((l) => ({ n, l })));
  if (all.length >= 5) {
    const best = Math.min(...all.map((x) => x.l.t!));
    const sorted = all.map((x) => x.l.t!).sort((a, b) => a - b);
    const hi = Math.min(1.07 * best, (quantile(sorted, 0.9) ?? best) + 0.5);
    const lo = best - 0.3;
    const t0 = Math.min(...all.map((x) => x.l.e! - x.l.t!)) - 60;
    const mins = (e: number) => (e - t0) / 60;
    const shown = all.filter((x) => x.l.t! <= hi).sort((a, b) => a.l.e! - b.l.e!);
    const maxM = Math.max(...shown.map((x) => mins(x.l.e!)));
    const W = 760;
    const H = 276;
    const x = scale(0, maxM, 50, W - 10);
    const y = scale(lo, hi, H - 36, 10);
    let run = Infinity;
    const step: string[] = [];
    for (const s of shown) if (s.l.t! < run) step.push(`${x(mins(s.l.e!)).toFixed(1)},${y((run = s.l.t!) === Infinity ? hi : Math.min(hi, run)).toFixed(1)}`);
    const partBests = Array.from({ length: parts }, (_, i) => Math.min(...all.filter((a) => a.l.q === i + 1).map((a) => a.l.t!)));
    const fastPart = partBests.indexOf(Math.min(...partBests));
    const starts = arr(q.part_starts).map((p) => (Array.isArray(p) ? [num(p[0]), num(p[1])] : isObj(p) ? [num(p.part), num(p.time)] : [null, null])).filter((p) => p[0] !== null && p[1] !== null && p[0]! > 1);
    out.laps.push({
      id: "evolution",
      title: "Track evolution",
      headline: fastPart > 0 && Number.isFinite(partBests[0]) ? `Track evolution: −${(partBests[0] - partBests[fastPart]).toFixed(1)} s, by Q${fastPart + 1}` : null,
      note: "Timed laps by end time, coloured by compound. Purple step = session best.",
      wide: true,
      body: (
        <Hover>
        {(show, hide) => (
        <Svg w={W} h={H} label="Track evolution">
          <YAxis lo={lo} hi={hi} y={y} x0={50} x1={W - 10} fmt={(v) => lapTime(v)} count={4} />
          <XAxis lo={0} hi={maxM} x={x} y0={H - 36} fmt={(v) => v + " min"} />
          {starts.map((p) => (
            <line key={p[0]} x1={x(mins(p[1]!))} x2={x(mins(p[1]!))} y1={10} y2={H - 36} stroke="var(--hair-strong)" strokeDasharray="3 3" />
          ))}
          {shown.map((s, i) => (
            <circle
              key={i}
              cx={x(mins(s.l.e!))}
              cy={y(s.l.t!)}
              r={2.2}
              fill={tc(s.l.c)}
              onMouseEnter={(e) =>
                show(e, {
                  head: driverHead(ctx.drivers.get(s.n) ?? { tla: s.n }),
                  rows: [
                    { label: "Lap " + s.l.l, value: "" },
                    { label: "Lap time", value: lapTime(s.l.t) + " (" + signed(s.l.t! - best) + ")", tone: s.l.t === best ? "p" : null },
                    { label: "Tyre", value: tyreText(s.l.c, s.l.a) },
                  ],
                })
              }
              onMouseLeave={hide}
            />
          ))}
          {/* over the dots, but the best lap under it stays hoverable */}
          <polyline points={step.join(" ")} fill="none" stroke="var(--p)" strokeWidth={1.5} pointerEvents="none" />
          {/* the key: the compounds seen, and the session best */}
          {[...new Set(shown.map((s) => s.l.c).filter((c): c is string => c !== null))].map((c, i) => (
            <g key={c} transform={`translate(${60 + i * 90} ${H - 4})`}>
              <circle cx={0} cy={-3} r={3} fill={tc(c)} />
              <text x={6} y={0} className="recap-label">
                {c.toLowerCase()}
              </text>
            </g>
          ))}
          <g transform={`translate(${W - 110} ${H - 4})`}>
            <line x1={-6} x2={6} y1={-3} y2={-3} stroke="var(--p)" strokeWidth={1.5} />
            <text x={10} y={0} className="recap-label">
              Session best
            </text>
          </g>
        </Svg>
        )}
        </Hover>
      ),
    });
  }
  if (rs.length >= 2) {
    const [a, b] = rs;
    const la = matching(a.n, a.q[a.reached - 1] ?? null);
    const lb = matching(b.n, b.q[b.reached - 1] ?? null);
    if (la && lb && client) {
      const d = lb.t! - la.t!;
      const panel: PanelSpec = {
        id: "pole-lap",
        title: "Pole lap against P2",
        headline: `Pole lap delta: ${t(a.n)}, ${signed(-d)} s, ahead of ${t(b.n)}`,
        note: `Speed (km/h) by lap distance. Below: time delta. Rising = ${shortName(ctx.drivers.get(a.n), a.n)} gains.`,
        wide: true,
        body: null,
      };
      // its headline waits for the chart: no fact line points at a hidden panel
      out.laps.push({ ...panel, self: true, body: <PoleLap client={client} path={path} laps={[[a.n, la.l], [b.n, lb.l]]} ctx={ctx} panel={panel} /> });
    }
  }
  const starts = arr(q.part_starts).map((p) => (Array.isArray(p) ? [num(p[0]), num(p[1])] : [null, null]));
  const lastStart = starts.find((p) => p[0] === parts)?.[1] ?? null;
  if (parts > 1 && lastStart !== null) {
    const rows = rs
      .map((r) => ({ r, laps: (ctx.laps.get(r.n) ?? []).filter((l) => l.q === parts && l.t !== null && l.e !== null && timed(l.f)) }))
      .filter((x) => x.laps.length > 0 && x.r.q[parts - 1] !== null);
    if (rows.length >= 2) {
      const lastCounted = rows.filter((x) => Math.abs(x.laps[x.laps.length - 1].t! - x.r.q[parts - 1]!) < 0.0005).length;
      const maxM = Math.max(...rows.flatMap((x) => x.laps.map((l) => (l.e! - lastStart) / 60)));
      const W = 520;
      const x = scale(0, Math.max(1, maxM), 4, W - 70);
      out.laps.push({
        id: "q-runs",
        title: "Q" + parts + " runs",
        headline: `Best lap on final run: ${lastCounted} of ${rows.length} drivers`,
        note: `Timed laps in Q${parts} by end time, coloured by compound. Ring = counted lap. Out and in laps excluded.`,
        body: (
          <Hover>
          {(show, hide) => (
          <table className="recap-table">
            <tbody>
              {rows.map(({ r, laps }, k) => (
                <tr key={r.n}>
                  <td>
                    <Chip n={r.n} ctx={ctx} />
                  </td>
                  <td>
                    <svg viewBox={`0 0 ${W} 12`} width={W} height={12}>
                      {laps.map((l) => {
                        const counted = Math.abs(l.t! - r.q[parts - 1]!) < 0.0005;
                        const card = {
                          head: driverHead(ctx.drivers.get(r.n) ?? { tla: r.n }),
                          rows: [
                            { label: "Lap " + l.l, value: "" },
                            { label: "Lap time", value: lapTime(l.t) + (counted ? ", counted" : "") },
                            { label: "Tyre", value: tyreText(l.c, l.a) },
                          ],
                        };
                        return counted ? (
                          <circle key={l.l} cx={x((l.e! - lastStart) / 60)} cy={6} r={4} fill="none" stroke={k === 0 ? "var(--p)" : tc(l.c)} strokeWidth={2} pointerEvents="all" onMouseEnter={(e) => show(e, card)} onMouseLeave={hide} />
                        ) : (
                          <circle key={l.l} cx={x((l.e! - lastStart) / 60)} cy={6} r={2.5} fill={tc(l.c)} onMouseEnter={(e) => show(e, card)} onMouseLeave={hide} />
                        );
                      })}
                      <text x={W - 2} y={10} textAnchor="end" className="recap-label">
                        {lapTime(r.q[parts - 1])}
                      </text>
                    </svg>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          )}
          </Hover>
        ),
      });
    }
  }
  return out;
}

import { penaltiesPanel } from "./panelsRace";
const penaltiesPanelQ = (doc: Obj, ctx: Ctx) => penaltiesPanel(doc, ctx, false);
