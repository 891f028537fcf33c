// The screen's map: the map card over the shown session's circuit, with the circuit's marks, the
// camera's 2D/3D choice and a Recentre once the user moved the view.
import { useEffect, useMemo, useRef, useState } from "react";
import { circuitMarksOf, marshalSectorSpan, raceMarksOf } from "../tables/lookups";
import type { TrackViewLike } from "../track/model";
import { MapCard } from "../map/TrackView3D";
import { keyAction } from "../map/keys";
import type { MapScene } from "../map/scene";
import type { MapSlotProps } from "./BoardScreen";
import { recentreTitle, viewOf, type Camera } from "./state";

export function ScreenMap(p: MapSlotProps) {
  const [camera, setCamera] = useState<Camera>("3D");
  const [moved, setMoved] = useState(false);
  const scene = useRef<MapScene | null>(null);
  const [sceneAt, setSceneAt] = useState(0);
  const view = viewOf(camera, p.track);
  const marks = useMemo(() => raceMarksOf(p.path), [p.path]);
  const marshal = useMemo(() => {
    const rec = circuitMarksOf(p.path);
    return (k: number) => marshalSectorSpan(rec, k);
  }, [p.path]);
  const shown = p.highlight ? p.followed : null;
  const movedOnce = useRef(false);
  movedOnce.current = moved;

  // A drag, a wheel turn, the zoom buttons or the map's own keys move the view; "0" puts it back.
  useEffect(() => {
    const s = scene.current;
    if (!s) return;
    const onStart = () => !movedOnce.current && setMoved(true);
    const onKey = (e: KeyboardEvent) => {
      const a = keyAction(e.key);
      if (a) setMoved(!("reset" in a));
    };
    const canvas = s.renderer.domElement;
    s.controls.addEventListener("start", onStart);
    canvas.addEventListener("keydown", onKey);
    p.onScene?.(s);
    return () => {
      s.controls.removeEventListener("start", onStart);
      canvas.removeEventListener("keydown", onKey);
    };
  }, [sceneAt]);
  useEffect(() => setMoved(false), [view, shown]);

  const recentre = () => {
    const s = scene.current;
    if (!s) return;
    s.renderer.domElement.dispatchEvent(new KeyboardEvent("keydown", { key: "0" }));
    // behind the followed car again: the chase starts over from its heading
    if (shown) s.follow(shown);
    setMoved(false);
  };
  const tla = (p.followed && (p.store.drivers.get(p.followed) as { tla?: string } | undefined)?.tla) || p.followed || "";

  return (
    <div className="screen-map">
      <MapCard
        track={p.track as TrackViewLike}
        store={p.store}
        view={view}
        followed={shown}
        follow={p.follow}
        focused={p.focused}
        marks={marks}
        marshal={marshal}
        onReady={(s) => {
          scene.current = s;
          setSceneAt((n) => n + 1);
        }}
      />
      <div className="screen-camera-tools">
        <div role="group" aria-label="Camera" className="screen-camera">
          {(["2D", "3D"] as const).map((c) => (
            <button key={c} type="button" aria-pressed={camera === c} onClick={() => setCamera(c)}>
              {c}
            </button>
          ))}
        </div>
        {moved && (
          <button type="button" className="recentre" title={recentreTitle(shown, tla)} onClick={recentre}>
            Recentre
          </button>
        )}
      </div>
    </div>
  );
}
