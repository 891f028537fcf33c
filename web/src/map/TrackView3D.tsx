// The board's map card: the 3D track view (its scene lives outside React and is steered through
// refs), the layers menu and key, the followed car's tag and speedometer, the zoom buttons, the
// help and the pop-out window.
import { useEffect, useMemo, useRef, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { RaceMarks } from "../../data/circuits";
import type { LiveSessionStore } from "../live/store";
import { inShell } from "../shell/bridge";
import { buildTrackModelAsync, type TrackModel, type TrackViewLike } from "../track/model";
import { keyItems, layerItems, loadLayers, saveLayers, type Layers } from "./layers";
import { MapWindow, readMapWindow, writeMapWindow, type MapWindowSettings } from "./mapWindow";
import type { ViewName } from "./presets";
import { MapScene, themeColours, type SceneMarks } from "./scene";
import { Speedometer } from "./Speedometer";
import "./map.css";

export interface TrackViewProps {
  track: TrackViewLike | null;
  store: LiveSessionStore;
  view: ViewName;
  layers: Layers;
  followed: string | null;
  follow(car: string | null): void;
  // whether the camera follows the followed car (it does unless told not to)
  chase?: boolean;
  focused?: string | null;
  // the compared cars: the others are dimmed
  compared?: readonly string[] | null;
  reset?: number;
  marshal?: (k: number) => [number, number] | null;
  // the circuit's sectors, zones and overtake points (the race's own record)
  marks?: RaceMarks | null;
  // the circuit's turn markers (the race's record, else the circuit's), for turns the track
  // view's corners do not name
  turns?: readonly { n: string; at: number }[] | null;
  // one finger scrolls the page (narrow layouts and display screens); by default below 520 px
  // wide or on a display screen
  touchScroll?: boolean;
  onReady?(scene: MapScene): void;
  // the user moved the camera away from the preset
  onMoved?(): void;
  // hovering a car (null: none)
  onFocus?(car: string | null): void;
  // a click on empty ground
  onTap?(): void;
}

const displayScreen = () => typeof location !== "undefined" && /^\/display(\/|$)/.test(location.pathname);

const marksOf = (m: RaceMarks | null | undefined, turns: TrackViewProps["turns"]): SceneMarks | null =>
  m || turns ? { sectors: m?.sectors ?? null, zones: m?.zones ?? [], overtake: m?.overtake ?? null, turns: turns ?? m?.turns ?? null } : null;

export function TrackView3D(props: TrackViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const sceneRef = useRef<MapScene | null>(null);
  const [model, setModel] = useState<TrackModel | null>(null);
  const [help, setHelp] = useState(false);
  // the car under the pointer: focused on the map itself unless the board names one
  const [hovered, setHovered] = useState<string | null>(null);
  const cb = useRef(props);
  cb.current = props;
  useEffect(() => {
    let live = true;
    buildTrackModelAsync(props.track).then((m) => live && setModel(m), () => live && setModel(null));
    return () => {
      live = false;
    };
  }, [props.track]);
  useEffect(() => {
    const el = host.current;
    if (!model || !el) return;
    const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
    const touchScroll = cb.current.touchScroll ?? (displayScreen() || (el.clientWidth > 0 && el.clientWidth < 520));
    const corners = (props.track as { corners?: unknown } | null)?.corners;
    const scene = new MapScene(el, model, props.store, { colours: themeColours(el), marshal: props.marshal, marks: marksOf(props.marks, props.turns), corners, reducedMotion: reduced, touchScroll });
    scene.onFollow = (c) => cb.current.follow(c);
    scene.onFocus = (c) => {
      setHovered(c);
      cb.current.onFocus?.(c);
    };
    scene.onTap = () => cb.current.onTap?.();
    scene.onMoved = () => cb.current.onMoved?.();
    sceneRef.current = scene;
    props.onReady?.(scene);
    return () => {
      scene.dispose();
      sceneRef.current = null;
    };
  }, [model, props.store, props.marks, props.turns]);
  const chase = props.chase !== false;
  useEffect(() => {
    const s = sceneRef.current;
    if (s && (s.followed !== props.followed || s.chasing !== (chase && !!props.followed))) s.follow(props.followed, chase);
  }, [props.followed, chase, model, props.marks, props.turns]);
  useEffect(() => {
    sceneRef.current?.setView(props.view);
  }, [props.view, props.reset, model, props.marks, props.turns]);
  const compared = props.compared ? props.compared.join(" ") : "";
  useEffect(() => {
    const s = sceneRef.current;
    if (!s) return;
    s.focused = props.focused ?? hovered;
    s.compared = compared ? new Set(compared.split(" ")) : null;
    s.setLayers({ sectors: props.layers.sectors, zones: props.layers.zones, overtake: props.layers.overtake, trail: props.layers.trail });
  }, [props.focused, hovered, compared, props.layers.sectors, props.layers.zones, props.layers.overtake, props.layers.trail, model, props.marks, props.turns]);
  const zoom = (key: string) => sceneRef.current?.renderer.domElement.dispatchEvent(new KeyboardEvent("keydown", { key }));
  const apple = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform);
  return (
    <div className="map-view" ref={host}>
      <div className="map-tools" style={{ top: "auto", bottom: 8, right: "auto", left: 8 }}>
        <button type="button" aria-label="Zoom in" title="Zoom in" onClick={() => zoom("+")}>
          +
        </button>
        <button type="button" aria-label="Zoom out" title="Zoom out" onClick={() => zoom("−")}>
          −
        </button>
        <button type="button" aria-label="How to move the map" title="How to move the map" aria-expanded={help} onClick={() => setHelp(!help)}>
          ?
        </button>
      </div>
      {help && (
        <dl className="map-help" aria-label="Map controls">
          <dt>Zoom</dt>
          <dd>{(apple ? "Command" : "Ctrl") + " + scroll"}</dd>
          <dt>Turn and tilt</dt>
          <dd>Drag</dd>
          <dt>Move</dt>
          <dd>Right-drag or Shift + drag</dd>
          <dt>Follow a car</dt>
          <dd>Click it</dd>
        </dl>
      )}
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

// A value of the store, read again whenever the store changes; the card re-renders only when it
// differs.
function useStoreValue<T>(store: LiveSessionStore, read: () => T): T {
  const [v, setV] = useState(read);
  const readRef = useRef(read);
  readRef.current = read;
  useEffect(() => {
    const check = () => setV(() => readRef.current());
    check();
    return store.subscribe(check);
  }, [store]);
  return v;
}

export interface MapCardProps extends Omit<TrackViewProps, "layers"> {
  marks: RaceMarks | null;
}

interface PipHost {
  requestWindow(o: { width: number; height: number }): Promise<Window>;
}
const pictureInPicture = (): PipHost | null => (globalThis as { documentPictureInPicture?: PipHost }).documentPictureInPicture ?? null;

// The card: the view with its menu, key, tag and speedometer, on the board or in its window.
export function MapCard(props: MapCardProps) {
  const [layers, setLayers] = useState<Layers>(() => loadLayers(storage()));
  const [menu, setMenu] = useState(false);
  const [outRoot, setOutRoot] = useState<HTMLElement | null>(null);
  const [winSet, setWinSet] = useState(() => readMapWindow(storage()));
  const shell = inShell();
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
  // In a plain browser a window kept on top is a picture-in-picture window, where there is one.
  const pip = !shell && winSet.top ? pictureInPicture() : null;
  const open = (s: MapWindowSettings) => {
    const p = !shell && s.top ? pictureInPicture() : null;
    if (p) {
      win.close();
      p.requestWindow({ width: 760, height: 540 }).then(
        (w) => setOutRoot(win.adopt(w)),
        () => setOutRoot(win.show()),
      );
      return;
    }
    const root = win.show();
    setOutRoot(root);
    if (root && shell) void win.apply(s);
  };
  const change = (s: MapWindowSettings) => {
    setWinSet(s);
    writeMapWindow(storage(), s);
    // a browser's window changes kind with its place on top; the shell's is told
    if (!shell && pictureInPicture() && s.top !== winSet.top) open(s);
    else if (shell) void win.apply(s);
  };
  const items = layerItems(layers, props.marks);
  const followed = props.followed;
  const drv = followed ? props.store.drivers.get(followed) : undefined;
  const hasDrive = useStoreValue(props.store, () => followed !== null && props.store.drive(followed) !== null);
  const hasReference = useStoreValue(props.store, () => props.store.hasReference);
  const key = keyItems(layers, props.marks, { trail: layers.trail && followed !== null && hasReference });
  const body = (
    <div className="map-card">
      <TrackView3D {...props} layers={layers} />
      <div className="map-tools">
        <button type="button" title="What the map shows" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          Layers
        </button>
        {outRoot ? (
          <>
            {(shell || pip || pictureInPicture()) && (
              <button type="button" title={winSet.top ? "Stop keeping it on top" : "Keep it on top of every window"} aria-pressed={winSet.top} onClick={() => change({ ...winSet, top: !winSet.top })}>
                Always on top
              </button>
            )}
            {shell && (
              <button type="button" title={winSet.spaces ? "Show it on this desktop only" : "Show it on every desktop, over full-screen apps too"} aria-pressed={winSet.spaces} onClick={() => change({ ...winSet, spaces: !winSet.spaces })}>
                On every desktop
              </button>
            )}
            <button type="button" title="Back on the board" onClick={() => (win.close(), setOutRoot(null))}>
              Put the map back on the board
            </button>
          </>
        ) : (
          <button type="button" title="Open the map in a window of its own" onClick={() => open(winSet)}>
            Pop out
          </button>
        )}
      </div>
      {menu && (
        <div className="map-menu" role="menu" aria-label="Layers">
          {items.map((it) => (
            <label key={it.layer} role="menuitemcheckbox" aria-checked={it.checked} aria-disabled={!it.available} title={it.title ?? undefined}>
              <input type="checkbox" checked={it.checked} disabled={!it.available} onChange={() => toggle(it.layer)} />
              <span className={"map-glyph map-glyph-" + it.layer} aria-hidden="true" />
              {it.label}
            </label>
          ))}
        </div>
      )}
      {key.length > 0 && (
        <div className="map-key" role="list" aria-label="Key">
          {key.map((k) => (
            <span key={k.label} role="listitem">
              <i style={{ background: k.colour }} />
              {k.label}
            </span>
          ))}
        </div>
      )}
      {followed && (
        <div className="map-tag">
          <i style={{ background: drv?.colour ? (drv.colour.startsWith("#") ? drv.colour : "#" + drv.colour) : "#888" }} />
          {drv?.tla || followed}
        </div>
      )}
      {layers.speedo && followed && hasDrive && <Speedometer store={props.store} car={followed} tla={drv?.tla || followed} />}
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
