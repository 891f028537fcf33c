// "Race control": the message log newest first, with flag marks, short labels, car chips and the
// lap and time of each message.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { CardProps } from "../board/cardProps";
import type { LiveSessionStore } from "../live/store";
import { useLiveVersion } from "../live/useLive";
import { Tip, type TipRow } from "../widgets/Tip";
import { clockOf, controlLog, parseMessage, utcMs, type FlagKind, type Message, type Parsed, type Topic } from "./control";
import { colourOf } from "./common";
import "./cards.css";

const FLAG_COLOUR: Partial<Record<FlagKind, string>> = {
  yellow: "var(--y)", double: "var(--y)", green: "var(--g)", red: "var(--crit)", blue: "#3b82f6", chequered: "var(--t1)", bw: "var(--t1)", black: "#000", orange: "#f97316",
};
const ROW = 22;

export function useControlLog(store: LiveSessionStore) {
  const log = controlLog(store);
  useLiveVersion(store);
  useSyncExternalStore((cb) => log.on(cb), () => log.version, () => log.version);
  useEffect(() => log.sync());
  log.sync();
  return log;
}

function Mark({ flag }: { flag: FlagKind | null }) {
  if (flag === "sc" || flag === "vsc") return <span className="card-rc-badge" style={{ background: "var(--warn)", color: "#000" }}>{flag === "sc" ? "SC" : "VSC"}</span>;
  if (!flag) return <span className="card-rc-badge" />;
  return <span className="rc-flag" style={{ display: "inline-block", width: 10, height: 8, background: FLAG_COLOUR[flag] ?? "var(--t2)" }} aria-hidden="true" />;
}

export function ControlCard(p: CardProps) {
  const { store } = p;
  const log = useControlLog(store);
  const [tip, setTip] = useState<{ i: number; x: number; y: number } | null>(null);
  const list = useRef<HTMLOListElement>(null);
  // a row that would not show whole (a long message wraps) is hidden, and so is every row after it
  useLayoutEffect(() => {
    let over = false;
    for (const li of list.current?.children ?? []) {
      const el = li as HTMLElement;
      over ||= el.offsetTop + el.offsetHeight > p.fit.height;
      el.style.visibility = over ? "hidden" : "";
    }
  });
  // messages there when the card first drew stay still; later ones slide in
  const seen = useRef<Set<string> | null>(null);
  const show = (["flags", "incidents", "limits"] as const).includes(p.opts.show as never) ? (p.opts.show as Topic) : "all";
  const codes = new Map([...store.drivers.values()].map((d) => [d.driver, d.tla]));
  const all = log.shown();
  const parsed = all.map((m) => ({ m, p: parseMessage(m, codes) })).reverse();
  const rows = show === "all" ? parsed : parsed.filter((r) => r.p.topic === show);
  const keyOf = (m: Message) => m.utc + "|" + m.message;
  if (seen.current === null && all.length > 0) seen.current = new Set(all.map(keyOf));
  if (all.length === 0) return <p className="card-empty">No messages yet</p>;
  if (rows.length === 0) return <p className="card-empty">No messages of this kind yet</p>;
  const hasLap = rows.some((r) => r.m.lap !== null);
  const showTime = !hasLap || p.fit.width >= 250;
  const fit = Math.max(1, Math.floor(p.fit.height / ROW));
  const timeOf = (m: Message, seconds = false) => {
    const t = utcMs(m.utc);
    return t === null ? "" : clockOf(t, log.offset, seconds);
  };
  const tipRows = (m: Message, q: Parsed): TipRow[] => {
    const out: TipRow[] = [];
    if (q.stewards) out.push({ label: "From", value: "FIA stewards" });
    if (m.sector !== null) out.push({ label: "Track sector", value: String(m.sector) });
    if (q.noted) out.push({ label: q.topic === "limits" ? "Lap set" : q.topic === "incidents" ? "Incident" : "Timed", value: q.noted });
    for (const c of q.cars) {
      const d = store.drivers.get(c);
      out.push({ label: d ? (d.first + " " + d.last).trim() || "Car " + c : "Car " + c, value: (d?.tla ?? "") + " #" + c });
    }
    return out;
  };
  return (
    <div style={{ position: "relative" }}>
      <ol className="card-rc-log" aria-label="Race control messages" ref={list}>
        {rows.slice(0, fit).map(({ m, p: q }, i) => {
          const firstOfLap = hasLap && (i === 0 || rows[i - 1].m.lap !== m.lap);
          const marked = q.cars.includes(p.followed ?? "\u0000") || q.cars.includes(p.focused ?? "\u0000");
          return (
            <li
              key={i} className={["card-rc-row", seen.current?.has(keyOf(m)) ? "" : "card-rc-new", q.routine ? "card-routine" : "", marked ? "card-marked" : "", firstOfLap && i > 0 ? "card-lap-start" : ""].filter(Boolean).join(" ")}
              onPointerEnter={(e) => setTip({ i, x: e.nativeEvent.offsetX, y: (e.currentTarget as HTMLElement).offsetTop })} onPointerLeave={() => setTip(null)}
            >
              {hasLap && <span className="card-rc-lap">{firstOfLap && m.lap !== null ? "L" + m.lap : ""}</span>}
              {showTime && <span className="card-rc-time">{timeOf(m)}</span>}
              <Mark flag={q.flag} />
              <span className="rc-text">
                {q.parts.map((part, k) =>
                  typeof part === "string" ? (
                    <span key={k}>{part}</span>
                  ) : (
                    <button
                      type="button" key={k} className="card-rc-car" style={{ borderLeftColor: colourOf(store, part.car) }}
                      aria-label={(() => {
                        const d = store.drivers.get(part.car);
                        const name = d ? (d.first + " " + d.last).trim() : part.code;
                        return (name || part.code) + (p.followed === part.car ? ", followed" : "");
                      })()}
                      onPointerEnter={() => p.setFocused(part.car)} onPointerLeave={() => p.setFocused(null)}
                      onClick={() => p.setFollowed(p.followed === part.car ? null : part.car)}
                    >
                      {part.code}
                    </button>
                  ),
                )}
              </span>
            </li>
          );
        })}
      </ol>
      {tip && rows[tip.i] && (
        <Tip x={tip.x} y={tip.y} head={{ name: [rows[tip.i].p.label, rows[tip.i].m.lap !== null ? "Lap " + rows[tip.i].m.lap : "", timeOf(rows[tip.i].m, true)].filter(Boolean).join(" \u00b7 ") }} rows={tipRows(rows[tip.i].m, rows[tip.i].p)} />
      )}
    </div>
  );
}
