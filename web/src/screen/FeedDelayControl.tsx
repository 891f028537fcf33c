// The feed-delay button and its pop-over, with the "[" and "]" keys.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { delayKey, delaySeconds, DELAY_MAX_S, DELAY_TITLE, nudgeDisabled, nudgeLabel, nudgeTitle, popoverAt, stepDelay, SYNC_TEXT, type SyncState } from "./delay";

export interface FeedDelayProps {
  ms: number;
  onMs(ms: number): void;
  held: boolean;
  sync?: { on: boolean; state: SyncState; onOn(on: boolean): void };
}

export function FeedDelayControl({ ms, onMs, held, sync }: FeedDelayProps) {
  const [open, setOpen] = useState(false);
  const [byHand, setByHand] = useState(false);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const btn = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const s = delaySeconds(ms);
  const latest = useRef({ ms, held, onMs });
  latest.current = { ms, held, onMs };

  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      const k = delayKey(e, latest.current.held);
      if (!k) return;
      e.preventDefault();
      latest.current.onMs(stepDelay(latest.current.ms, k.up, k.shift));
    };
    addEventListener("keydown", on);
    return () => removeEventListener("keydown", on);
  }, []);

  useLayoutEffect(() => {
    if (!open || !btn.current || !pop.current) return;
    const b = btn.current.getBoundingClientRect();
    setAt(popoverAt({ left: b.left, bottom: b.bottom }, pop.current.getBoundingClientRect().width, innerWidth));
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === "Escape" : !pop.current?.contains(e.target as Node) && !btn.current?.contains(e.target as Node)) {
        setOpen(false);
        setByHand(false);
      }
    };
    addEventListener("pointerdown", close);
    addEventListener("keydown", close);
    return () => (removeEventListener("pointerdown", close), removeEventListener("keydown", close));
  }, [open]);

  const syncing = sync?.on === true;
  const holds = syncing && sync!.state === "holds";
  const manual = !syncing || byHand;
  const set = (sec: number) => onMs(Math.min(DELAY_MAX_S, Math.max(0, sec)) * 1000);
  return (
    <>
      <button
        ref={btn}
        type="button"
        className={"toggle delay-btn" + (holds ? " screen-on synced" : s > 0 ? " screen-on" : "")}
        title={syncing ? SYNC_TEXT[sync!.state] : DELAY_TITLE}
        aria-expanded={open}
        onClick={() => (setOpen(!open), setByHand(false))}
      >
        {syncing ? (
          <>
            <i className={"status-dot " + (holds ? "good" : "warn")} />
            {sync!.state === "window" ? "Open Live Timing" : "MultiViewer"}
          </>
        ) : (
          "Delay"
        )}{" "}
        <span className="ui-num">{s} s</span>
      </button>
      {open && (
        <div ref={pop} className="screen-delay-pop" role="dialog" aria-label="Feed delay" style={{ position: "fixed", left: at?.left ?? 0, top: at?.top ?? 0 }}>
          {sync && (
            <div className="delay-sync">
              <label>
                <input type="checkbox" role="switch" checked={sync.on} onChange={() => sync.onOn(!sync.on)} /> Sync with MultiViewer
              </label>
              <p>{sync.on ? SYNC_TEXT[sync.state] : "Off: the delay stays where you set it"}</p>
            </div>
          )}
          <p className="delay-value ui-num">{s} s behind the feed</p>
          {syncing && !byHand && !held && (
            <button type="button" onClick={() => setByHand(true)}>
              Adjust by hand
            </button>
          )}
          {manual && (
            <>
              <input type="range" min={0} max={90} step={1} value={s} aria-label="Delay, seconds" aria-valuetext={s + " seconds"} disabled={held} list="delay-marks" onChange={(e) => set(Number(e.target.value))} />
              <datalist id="delay-marks">
                {[0, 30, 60, 90].map((v) => (
                  <option key={v} value={v} />
                ))}
              </datalist>
              <div role="group" aria-label="Nudge the delay">
                {[-5, -1, 1, 5].map((st) => (
                  <button key={st} type="button" title={nudgeTitle(st)} disabled={held || nudgeDisabled(s, st)} onClick={() => set(s + st)}>
                    {nudgeLabel(st)}
                  </button>
                ))}
              </div>
              <button type="button" disabled={held || s === 0} onClick={() => set(0)}>
                No delay
              </button>
            </>
          )}
        </div>
      )}
    </>
  );
}
