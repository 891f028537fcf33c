// "Team radio": the followed driver's clips newest first, one shared player, transcripts with
// speaker turns that the user can tag.
import { useEffect, useState, useSyncExternalStore } from "react";
import type { CardProps } from "../board/cardProps";
import { useLiveVersion } from "../live/useLive";
import { clockOf, utcMs } from "./control";
import { finite, sessionOf } from "./common";
import { clipsOf, mmss, nextTag, radioOf, sharedPlayer, turnTitle, type Clip } from "./radio";
import "./cards.css";

const ROW = 45;

// What the shared player is doing, for every card.
let playing: { clip: string; at: number; total: number; on: boolean } | null = null;
const watchers = new Set<() => void>();
const tell = () => watchers.forEach((f) => f());
function usePlayer() {
  return useSyncExternalStore(
    (cb) => (watchers.add(cb), () => watchers.delete(cb)),
    () => playing,
    () => playing,
  );
}

function ClipRow({ p, clip, newest }: { p: CardProps; clip: Clip; newest: boolean }) {
  const { store } = p;
  const { transcripts, audio } = radioOf(store);
  const path = store.screen?.path ?? store.livePath ?? "";
  useSyncExternalStore((cb) => transcripts.on(cb), () => transcripts.version, () => transcripts.version);
  const now = usePlayer();
  const [failed, setFailed] = useState(false);
  const [menu, setMenu] = useState<number | null>(null);
  useEffect(() => transcripts.watch(path, clip.path), [path, clip.path]);
  const t = transcripts.get(path, clip.path);
  const mine = now && now.clip === clip.path;
  const press = async () => {
    const el = sharedPlayer();
    if (!el) return;
    if (mine && now.on) {
      el.pause();
      playing = { ...now, on: false };
      return tell();
    }
    try {
      setFailed(false);
      const url = await audio.url(path, clip.path);
      if (el.src !== url) el.src = url;
      el.ontimeupdate = () => {
        playing = { clip: clip.path, at: el.currentTime, total: el.duration, on: !el.paused };
        tell();
      };
      el.onended = () => {
        playing = null;
        tell();
      };
      await el.play();
      playing = { clip: clip.path, at: el.currentTime, total: el.duration, on: true };
      tell();
    } catch {
      // an unplayable clip is asked for again on the next press
      audio.forget(path, clip.path);
      setFailed(true);
    }
  };
  const ms = utcMs(clip.utc);
  const time = clip.local ?? (ms !== null ? clockOf(ms, null) : "");
  const turnsKnown = t.kind === "ready" && t.turns.some((x) => x.who !== null);
  return (
    <li className="card-radio-clip">
      <button type="button" aria-label={mine && now.on ? "Pause clip" : "Play clip"} onClick={press}>{mine && now.on ? "❚❚" : "▶"}</button>
      <span className="radio-meta">{[clip.lap !== null ? "Lap " + clip.lap : "", time].filter(Boolean).join(" \u00b7 ")}</span>
      {failed ? <span className="radio-state">Couldn't load</span> : mine ? <span className="radio-state">{mmss(now.at) + " / " + mmss(now.total)}</span> : null}
      <div className="card-radio-progress"><i style={{ width: mine && finite(now.total) && now.total > 0 ? (now.at / now.total) * 100 + "%" : 0 }} /></div>
      <div className="radio-text">
        {t.kind === "pending" || t.kind === "loading" ? <em>Transcribing</em> : null}
        {t.kind === "nokey" ? (newest ? <em>Add a Groq key in Settings for transcripts</em> : null) : null}
        {t.kind === "error" ? <em title={t.error}>No transcript</em> : null}
        {t.kind === "ready" &&
          t.turns.map((turn, i) => (
            <span key={i} className="radio-turn-wrap">
              <button type="button" className="card-radio-turn" title={turnTitle(turn)} disabled={!transcripts.tagging} onClick={() => setMenu(menu === i ? null : i)}>
                {turnsKnown && <b>{turn.who === "driver" ? "Driver" : turn.who === "engineer" ? "Engineer" : "\u2013"} </b>}
                {turn.text}
              </button>
              {menu === i && transcripts.tagging && (
                <span role="menu" aria-label="Who said this">
                  {(["driver", "engineer"] as const).map((w) => (
                    <button type="button" role="menuitem" key={w} onClick={() => (setMenu(null), transcripts.tag(path, clip.path, turn.from, turn.to, nextTag(turn, w)))}>
                      {w === "driver" ? "Driver" : "Engineer"}
                    </button>
                  ))}
                </span>
              )}
            </span>
          ))}
      </div>
    </li>
  );
}

export function RadioCard(p: CardProps) {
  const { store } = p;
  useLiveVersion(store);
  const d = p.picked[0] ?? p.followed ?? null;
  if (!d) return <p className="card-empty">Pick a driver</p>;
  const at = finite(store.sessionTime) ? store.sessionTime : null;
  const clips = clipsOf(sessionOf(store).radio, d, at);
  if (clips.length === 0) return <p className="card-empty">No radio yet</p>;
  const fit = Math.max(1, Math.floor(p.fit.height / ROW));
  return (
    <ul className="card-radio-list" aria-label={"Team radio of " + (store.drivers.get(d)?.tla || d)}>
      {clips.slice(0, fit).map((c, i) => (
        <ClipRow key={c.path} p={p} clip={c} newest={i === 0} />
      ))}
    </ul>
  );
}
