// The board's map card: the 3D track view (its scene lives outside React and is steered through
// refs), the layers menu and key, the followed car's tag and speedometer, the zoom buttons and
// the pop-out window.
import { useEffect, useMemo, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { RaceMarks } from "../../data/circuits";
import type { LiveSessionStore } from "../live/store";
import { buildTrackModelAsync, type TrackModel, type TrackViewLike } from "../track/model";
import { layerItems, loadLayers, saveLayers, type Layers } from "./layers";
import { MapWindow, readMapWindow, writeMapWindow } from "./mapWindow";
import type { ViewName } from "./presets";
import { MapScene, themeColours } from "./scene";
import { Speedometer } from "./Speedometer";
import "./map.css";

export interface TrackViewProps {
  track: TrackViewLike | null;
  store: LiveSessionStore;
  view: ViewName;
  layers: Layers;
  followed: string | null;
  follow(car: string | null): void;
  focused?: string | null;
  reset?: number;
  marshal?: (k: number) => [number, number] | null;
  onReady?(scene: MapScene): void;
}

export function TrackView3D(props: TrackViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const sceneRef = useRef<MapScene | null>(null);
  const [model, setModel] = useState<TrackModel | null>(null);
  const followRef = useRef(props.follow);
  followRef.current = props.follow;
  useEffect(() => {
    let live = true;
    buildTrackModelAsync(props.track).then((m) => live && setModel(m), () => live && setModel(null));
    return () => {
      live = false;
    };
  }, [props.track]);
  useEffect(() => {
    if (!model || !host.current) return;
    const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
    const scene = new MapScene(host.current, model, props.store, { colours: themeColours(), marshal: props.marshal, reducedMotion: reduced });
    scene.onFollow = (c) => followRef.current(c);
    sceneRef.current = scene;
    props.onReady?.(scene);
    return () => {
      scene.dispose();
      sceneRef.current = null;
    };
  }, [model, props.store]);
  useEffect(() => {
    const s = sceneRef.current;
    if (s && s.followed !== props.followed) s.follow(props.followed);
  }, [props.followed, model]);
  useEffect(() => {
    sceneRef.current?.setView(props.view);
  }, [props.view, props.reset, model]);
  useEffect(() => {
    const s = sceneRef.current;
    if (s) (s.focused = props.focused ?? null), (s.trailOn = props.layers.trail);
  }, [props.focused, props.layers.trail, model]);
  const zoom = (key: string) => sceneRef.current?.renderer.domElement.dispatchEvent(new KeyboardEvent("keydown", { key }));
  return (
    <div className="map-view" ref={host}>
      <div className="map-tools" style={{ top: "auto", bottom: 8, right: "auto", left: 8 }}>
        <button type="button" aria-label="Zoom in" onClick={() => zoom("+")}>
          +
        </button>
        <button type="button" aria-label="Zoom out" onClick={() => zoom("−")}>
          −
        </button>
      </div>
    </div>
  );
}

const storage = (): Storage | null => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

export interface MapCardProps extends Omit<TrackViewProps, "layers"> {
  marks: RaceMarks | null;
}

// The card: the view with its menu, key, tag and speedometer, on the board or in its window.
export function MapCard(props: MapCardProps) {
  const [layers, setLayers] = useState<Layers>(() => loadLayers(storage()));
  const [menu, setMenu] = useState(false);
  const [outRoot, setOutRoot] = useState<HTMLElement | null>(null);
  const [winSet, setWinSet] = useState(() => readMapWindow(storage()));
  const win = useMemo(
    () =>
      new MapWindow(
        {
          open: (u, n, f) => window.open(u, n, f),
          every: (ms, fn) => {
            const id = setInterval(fn, ms);
            return () => clearInterval(id);
          },
          document,
          onUnload: (fn) => {
            window.addEventListener("pagehide", fn);
            return () => window.removeEventListener("pagehide", fn);
          },
        },
        () => setOutRoot(null),
      ),
    [],
  );
  useEffect(() => () => win.close(), [win]);
  const toggle = (k: keyof Layers) => {
    const next = { ...layers, [k]: !layers[k] };
    setLayers(next);
    saveLayers(storage(), next);
  };
  const items = layerItems(layers, props.marks);
  const drv = props.followed ? props.store.drivers.get(props.followed) : undefined;
  const hasDrive = props.followed !== null && props.store.drive(props.followed) !== null;
  const body = (
    <div className="map-card">
      <TrackView3D {...props} layers={layers} />
      <div className="map-tools">
        <button type="button" title="What the map shows" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          Layers
        </button>
        {outRoot ? (
          <>
            <button type="button" title={winSet.top ? "Stop keeping it on top" : "Keep it on top of every window"} aria-pressed={winSet.top} onClick={() => {
              const s = { ...winSet, top: !winSet.top };
              setWinSet(s);
              writeMapWindow(storage(), s);
            }}>
              Always on top
            </button>
            <button type="button" title="Back on the board" onClick={() => (win.close(), setOutRoot(null))}>
              Put the map back on the board
            </button>
          </>
        ) : (
          <button type="button" title="Open the map in a window of its own" onClick={() => setOutRoot(win.show())}>
            Pop out
          </button>
        )}
      </div>
      {menu && (
        <div className="map-menu" role="menu" aria-label="Layers">
          {items.map((it) => (
            <label key={it.layer} role="menuitemcheckbox" aria-checked={it.checked} aria-disabled={!it.available} title={it.title ?? undefined}>
              <input type="checkbox" checked={it.checked} disabled={!it.available} onChange={() => toggle(it.layer)} />
              {it.label}
            </label>
          ))}
        </div>
      )}
      {props.followed && (
        <div className="map-tag">
          <i style={{ background: drv?.colour || "#888" }} />
          {drv?.tla || props.followed}
        </div>
      )}
      {layers.speedo && props.followed && hasDrive && <Speedometer store={props.store} car={props.followed} tla={drv?.tla || props.followed} />}
    </div>
  );
  // In its window the card is a root of its own: the window's events reach only its own root.
  const popRoot = useRef<Root | null>(null);
  useEffect(() => {
    if (!outRoot) return;
    const r = createRoot(outRoot);
    popRoot.current = r;
    return () => {
      popRoot.current = null;
      // unmounted after this render pass: React does not unmount a root during another's render
      queueMicrotask(() => r.unmount());
    };
  }, [outRoot]);
  useEffect(() => {
    popRoot.current?.render(body);
  });
  if (outRoot) return <div className="map-docked">The map is in its own window</div>;
  return body;
}
