// The board view: the board's cards as tiles on pages of twelve columns, the page strip and its
// dots, arranging (add, move, resize, replace, remove, with undo), the full-size stage, the
// single-column layout with its picker, and the setups menu in the screen's tool area. Its parts
// live beside it: `PageDots`, `Stage`, `SinglePicker`, `Glance`, `SetupsMenu`, the drivers a card
// picks (`picks.ts`) and the sizes it lays out by (`viewport.ts`).
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { LiveSessionStore } from "../live/store";
import { useLiveContent } from "../live/useLive";
import { atText, cellsOf, COLS, fillPages, pageOf, type Placement, type Rect } from "./grid";
import { CARD, controlsFor, controlValue, startSize, waitingText, type CardDef } from "./registry";
import { DEFAULT_BOARDS, KIND_NAMES, kindList, newSetup, readLink, rowOf, setupLink, suits, treeCards, uniqueName, type Kind, type Opts, type Setup } from "./setups";
import * as edit from "./edit";
import { kindsOf } from "./registry";
import { tileLook, WheelPager } from "./paging";
import { browserStorage, useSetups, type StorageHost } from "./useSetups";
import { currentScreens, putBack, type Displays } from "./screens";
import { DriverFilter } from "../cards/DriverFilter";
import { CardsPanel, flyBack } from "../cards/CardPreview";
import { FILTER_KEY, filterSet, storedFilter } from "../cards/filter";
export type { Displays };
import type { CardProps } from "./cardProps";
import { Glance } from "./Glance";
import { PageDots } from "./PageDots";
import { pickedFor } from "./picks";
import { SetupsMenu } from "./SetupsMenu";
import { SinglePicker } from "./SinglePicker";
import { Stage } from "./Stage";
import { TileHead } from "./TileHead";
import { useMedia, useRoomBelow, useWidth, useWindowHeight } from "./viewport";
import "./board.css";

export interface BoardReport {
  setup: { name: string; board: Setup["board"]; opts: Opts } | null;
  edited: boolean;
}
export interface BoardViewProps {
  store: LiveSessionStore;
  kind: Kind;
  followed: string | null;
  setFollowed(d: string | null): void;
  focused?: string | null;
  setFocused?(d: string | null): void;
  view?: Record<string, string>;
  applyView?(v: Record<string, string>): void;
  trackPath?: string | null;
  map?: ReactNode;
  mapOut?: boolean;
  setMapOut?(out: boolean): void;
  // the map opened large over the board (the screen owns the state)
  mapLarge?: boolean;
  setMapLarge?(large: boolean): void;
  tools?: HTMLElement | null;
  displays?: Displays | null;
  storage?: StorageHost;
  delayShown?: boolean;
  renderCard?(id: string, props: CardProps): ReactNode;
  onReport?(r: BoardReport): void;
  now?(): number;
}
interface Toast {
  text: string;
  undo?: () => void;
  card?: string;
}
// `tray`: a card dragged in from the cards tray, not yet on the board
type Held = { id: string; from: Rect; off: { x: number; y: number }; start: { x: number; y: number }; moved: boolean; target: Target | null; tray?: boolean };
type At = { clientX: number; clientY: number };
type Target = { kind: "swap"; id: string } | { kind: "dot"; page: number | "new" } | { kind: "place"; r: Rect };
type Stretch = { id: string; from: Rect; edges: { l: boolean; r: boolean; t: boolean; b: boolean }; r: Rect };
type Aim = { page: number; cell?: { x: number; y: number } } | { replace: string } | null;

const TOAST_MS = 8000;
const REVEAL_MS = 1200;
const HOLD_PX = 4;
const EDGE_PX = 40;
const PAGE_HOLD_MS = 450;
const TRAY_PX = 248;
const SINGLE_QUERY = "(max-width: 860px)";
// under the board: the page dots (16 px), the gap above them and a margin below
const DOTS_PX = 8 + 16 + 8;
const MAP = "map";
const VIEW_KEYS = ["follow", "layers", "gap", "time", "tower"];

const inField = (el: EventTarget | null) => el instanceof HTMLElement && (el.closest("input, textarea, select, [contenteditable=''], [contenteditable=true]") !== null);
const inDialog = (el: EventTarget | null) => el instanceof HTMLElement && el.closest("[role=dialog]") !== null;
const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
const sameView = (a: Record<string, string> | undefined, b: Record<string, string> | undefined) => VIEW_KEYS.every((k) => (a?.[k] ?? "") === (b?.[k] ?? ""));

export function BoardView(props: BoardViewProps) {
  const { store, kind, followed } = props;
  // the board follows the session's content; each card follows the store by itself
  useLiveContent(store);
  const host = useMemo(() => props.storage ?? browserStorage(), [props.storage]);
  const setups = useSetups(host, kind);
  const [unsaved, setUnsaved] = useState<edit.Board | null>(null);
  const [arranging, setArranging] = useState(false);
  const [held, setHeld] = useState<Held | null>(null);
  const [stretch, setStretch] = useState<Stretch | null>(null);
  const [aim, setAim] = useState<Aim>(null);
  const [page, setPage] = useState(0);
  const [toast, setToast] = useState<Toast | null>(null);
  const [said, setSaid] = useState("");
  const [full, setFull] = useState<string | null>(null);
  const [revealed, setRevealed] = useState<string | null>(null);
  const [complete, setComplete] = useState(false);
  const [stamps, setStamps] = useState<{ follow: number; picks: Record<string, number> }>({ follow: 0, picks: {} });
  const single = useMedia(SINGLE_QUERY);
  const winH = useWindowHeight();
  const [boxRef, boxW] = useWidth<HTMLDivElement>();
  const [mainRef, roomBelow] = useRoomBelow<HTMLDivElement>();
  // each tile head's height as drawn, where its controls took a second line
  const [heads, setHeads] = useState<Record<string, number>>({});
  const stripRef = useRef<HTMLDivElement>(null);
  const tileEls = useRef(new Map<string, HTMLElement>());
  const pager = useRef(new WheelPager());
  // the tile that gets focus back when the full-size stage closes
  const backTo = useRef<string | null>(null);
  const now = props.now ?? (() => performance.now());

  // A kind change re-reads the open setup and drops the unsaved board.
  useEffect(() => setUnsaved(null), [kind]);
  useEffect(() => setStamps((s) => ({ ...s, follow: s.follow + 1 })), [followed]);

  const open = setups.open && suits(setups.open.board, kindsOf).includes(kind) ? setups.open : null;
  const base: edit.Board = useMemo(() => (open ? { tree: open.board, opts: open.opts } : DEFAULTS[kind]), [open, kind]);
  const board = unsaved ?? base;
  const edited = unsaved !== null || (!!open?.opts._view && !sameView(open.opts._view, props.view));
  const name = open ? open.name : unsaved ? "Desktop" : null;

  useEffect(() => {
    props.onReport?.({ setup: name !== null ? { name, board: board.tree, opts: board.opts } : null, edited });
  }, [name, board, edited]);
  // An opened setup's view goes to the screen, again whenever the session changes.
  const openView = open?.opts._view;
  useEffect(() => {
    if (openView) props.applyView?.({ ...openView });
  }, [open?.id, props.trackPath]);

  // ---- which cards show, and where ----
  const allIds = edit.shownCards(board, kind).filter((id) => !(id === MAP && props.mapOut));
  const hasData = (id: string) => CARD.get(id)!.has(store);
  const everyHas = allIds.every(hasData);
  const leaderLaps = store.leaderLap();
  useEffect(() => {
    if (!complete && (everyHas || leaderLaps >= 2)) setComplete(true);
  }, [complete, everyHas, leaderLaps]);
  useEffect(() => setComplete(false), [props.trackPath]);
  const assembling = !open && !unsaved && !single && !arranging && !everyHas && leaderLaps < 2 && !complete;
  const ids = assembling ? allIds.filter(hasData) : allIds;
  useEffect(() => {
    if (assembling) wasAssembling.current = true;
    else if (wasAssembling.current) {
      wasAssembling.current = false;
      setAssembled(true);
      const t = setTimeout(() => setAssembled(false), 700);
      return () => clearTimeout(t);
    }
  }, [assembling]);
  const boardW = Math.max(0, boxW - (arranging && !single ? TRAY_PX : 0));
  // the board reaches the window's bottom, the page dots under it
  const boardH = Math.max(144, roomBelow - DOTS_PX);
  const placement: Placement = assembling
    ? edit.placeAssembling(ids, boardW, boardH, edit.place(board, [], boardW, boardH).fit)
    : edit.place(board, ids, boardW, boardH);
  const drawn = arranging || single || assembling ? placement.places : fillPages(placement.places, placement.rows);
  const pages = placement.pages;
  useEffect(() => {
    if (page > pages - 1) setPage(Math.max(0, pages - 1));
  }, [page, pages]);

  useEffect(() => {
    if (full !== null || backTo.current === null) return;
    tileEls.current.get(backTo.current)?.focus();
    backTo.current = null;
  }, [full]);

  const mapOnBoard = allIds.includes(MAP);
  useEffect(() => {
    if (props.mapLarge && (!mapOnBoard || arranging || single)) props.setMapLarge?.(false);
  }, [props.mapLarge, mapOnBoard, arranging, single]);
  // after assembling, the board fades in at half length after a half-length delay
  const [assembled, setAssembled] = useState(false);
  const wasAssembling = useRef(false);

  // ---- announcements, toasts, undo ----
  const announce = useCallback((text: string) => setSaid((s) => (s === text ? text + "\u00a0" : text)), []);
  const show = useCallback((t: Toast | null) => setToast(t), []);
  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(t);
  }, [toast]);
  useEffect(() => {
    if (!revealed) return;
    const t = setTimeout(() => setRevealed(null), REVEAL_MS);
    return () => clearTimeout(t);
  }, [revealed]);

  const apply = (o: edit.Outcome) => {
    const before = unsaved;
    setUnsaved(o.board);
    if (o.page !== undefined) setPage(o.page);
    if (o.reveal) setRevealed(o.reveal);
    announce(o.announce);
    if (o.toast) show({ text: o.toast, undo: o.undo ? () => setUnsaved(before) : undefined, card: o.reveal });
  };

  // ---- the strip's scroll ----
  const stripX = page * COLS * placement.cellW;

  // ---- keys: Escape, "[" and "]" ----
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !full) {
        if (props.mapLarge) {
          props.setMapLarge?.(false);
          return;
        }
        if (held || stretch || (aim && "replace" in aim)) {
          setHeld(null);
          setStretch(null);
          setAim(null);
          announce("Put back");
        } else if (arranging) {
          setArranging(false);
          setAim(null);
          announce("Done arranging");
        }
        return;
      }
      if ((e.key === "[" || e.key === "]") && !e.ctrlKey && !e.metaKey && !e.altKey && !props.delayShown && !inField(e.target) && !inDialog(e.target) && !full) {
        e.preventDefault();
        setPage((p) => Math.min(pages - 1, Math.max(0, p + (e.key === "]" ? 1 : -1))));
      }
    };
    addEventListener("keydown", on);
    return () => removeEventListener("keydown", on);
  }, [held, stretch, aim, arranging, full, pages, props.delayShown, props.mapLarge, announce]);

  const onWheel = (e: React.WheelEvent) => {
    if (e.target instanceof HTMLElement && e.target.closest("[data-zoom]")) return;
    const d = e.shiftKey && e.deltaX === 0 ? e.deltaY : e.deltaX;
    if (d === 0) return;
    const step = pager.current.feed(d, e.deltaMode, now());
    if (step !== 0) setPage((p) => Math.min(pages - 1, Math.max(0, p + step)));
  };

  // ---- holding and stretching ----
  const boxRect = () => stripRef.current?.parentElement?.getBoundingClientRect() ?? new DOMRect();
  const cellAt = (cx: number, cy: number) => {
    const b = boxRect();
    return { x: page * COLS + Math.floor((cx - b.left) / placement.cellW), y: Math.floor((cy - b.top) / placement.cellH) };
  };
  // null: a card from the tray outside the board (dropping it there adds nothing)
  const targetAt = (h: Held, cx: number, cy: number): Target | null => {
    const el = document.elementFromPoint(cx, cy);
    const dot = el instanceof HTMLElement ? el.closest<HTMLElement>("[data-dot]") : null;
    if (dot) return { kind: "dot", page: dot.dataset.dot === "new" ? "new" : Number(dot.dataset.dot) };
    if (h.tray && !(el instanceof HTMLElement && el.closest(".board-view"))) return null;
    const tile = el instanceof HTMLElement ? el.closest<HTMLElement>("[data-card]") : null;
    if (tile && tile.dataset.card !== h.id) return { kind: "swap", id: tile.dataset.card! };
    const c = cellAt(cx, cy);
    const w = h.from.w;
    const hh = Math.min(h.from.h, placement.rows);
    const x = Math.min(Math.max(c.x - h.off.x, page * COLS), page * COLS + COLS - w);
    const y = Math.min(Math.max(c.y - h.off.y, 0), placement.rows - hh);
    return { kind: "place", r: { x, y, w, h: hh } };
  };
  const pageTimer = useRef<{ key: string; t: ReturnType<typeof setTimeout> } | null>(null);
  const holdPaging = (key: string | null, step: () => void) => {
    if (pageTimer.current?.key === key) return;
    if (pageTimer.current) clearTimeout(pageTimer.current.t);
    pageTimer.current = null;
    if (key === null) return;
    const tick = () => {
      step();
      pageTimer.current = { key, t: setTimeout(tick, PAGE_HOLD_MS) };
    };
    pageTimer.current = { key, t: setTimeout(tick, PAGE_HOLD_MS) };
  };
  useEffect(() => {
    if (!held?.moved) holdPaging(null, () => {});
  }, [held?.moved]);

  const pressTile = (id: string, e: React.PointerEvent) => {
    if (!arranging || single || e.button !== 0) return;
    // the glance is a button only for opening the card; while arranging it moves with the tile
    if (e.target instanceof HTMLElement && e.target.closest("button:not(.board-glance), a, input, select, textarea, [data-handle]")) return;
    const r = placement.places.get(id);
    if (!r) return;
    const c = cellAt(e.clientX, e.clientY);
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    setHeld({ id, from: r, off: { x: c.x - r.x, y: c.y - r.y }, start: { x: e.clientX, y: e.clientY }, moved: false, target: null });
  };
  const moveHeld = (e: At) => {
    if (stretch) return moveStretch(e);
    if (!held) return;
    const moved = held.moved || Math.hypot(e.clientX - held.start.x, e.clientY - held.start.y) > HOLD_PX;
    if (!moved) return;
    const target = targetAt(held, e.clientX, e.clientY);
    setHeld({ ...held, moved, target });
    const b = boxRect();
    if (target?.kind === "dot" && target.page !== "new") {
      const to = target.page;
      holdPaging("dot" + to, () => setPage(to));
    } else if (held.tray && !target) holdPaging(null, () => {});
    else if (e.clientX - b.left < EDGE_PX) holdPaging("left", () => setPage((p) => Math.max(0, p - 1)));
    else if (b.right - e.clientX < EDGE_PX) holdPaging("right", () => setPage((p) => Math.min(pages - 1, p + 1)));
    else holdPaging(null, () => {});
  };
  const releaseHeld = (e: At) => {
    if (stretch) return releaseStretch();
    if (!held) return;
    holdPaging(null, () => {});
    const h = held;
    setHeld(null);
    if (h.tray) return dropFromTray(h, e);
    if (!h.moved) {
      setAim({ replace: h.id });
      announce("Pick a card to put in place of " + edit.title(h.id));
      return;
    }
    const target = targetAt(h, e.clientX, e.clientY);
    if (!target) return;
    if (target.kind === "swap") apply(edit.replace(board, kind, placement, h.id, target.id));
    else if (target.kind === "dot") apply(edit.toPage(board, kind, placement, h.id, target.page));
    else if (target.r.x !== h.from.x || target.r.y !== h.from.y) apply(edit.putAt(board, kind, placement, h.id, target.r, false));
  };
  // A card pressed in the tray is held once the pointer moves more than 4 px, at its start size
  // with the pointer in its middle; without movement the press stays a click (add or replace).
  const trayDragged = useRef(false);
  const pressTray = (id: string, e: React.PointerEvent) => {
    if (e.button !== 0 || ids.includes(id)) return;
    const [w, h] = cellsOf(startSize(CARD.get(id)!));
    const from = { x: page * COLS, y: 0, w, h: Math.min(h, placement.rows) };
    setHeld({ id, from, off: { x: Math.floor(w / 2), y: Math.floor(from.h / 2) }, start: { x: e.clientX, y: e.clientY }, moved: false, target: null, tray: true });
  };
  const dropFromTray = (h: Held, e: At) => {
    if (!h.moved) return;
    // the click that may follow this release is not a pick
    trayDragged.current = true;
    setTimeout(() => void (trayDragged.current = false), 0);
    const target = targetAt(h, e.clientX, e.clientY);
    if (!target) return;
    setAim(null);
    if (target.kind === "swap") apply(edit.replace(board, kind, placement, target.id, h.id));
    else if (target.kind === "dot") apply(edit.add(board, kind, placement, h.id, { page: target.page === "new" ? pages : target.page }));
    else apply(edit.putAt(board, kind, placement, h.id, target.r, false));
  };
  // the tray lies outside the board's view: a card from it is followed over the whole window
  useEffect(() => {
    if (!held?.tray) return;
    const move = (e: PointerEvent) => moveHeld(e);
    const up = (e: PointerEvent) => releaseHeld(e);
    addEventListener("pointermove", move);
    addEventListener("pointerup", up);
    addEventListener("pointercancel", cancelHold);
    return () => {
      removeEventListener("pointermove", move);
      removeEventListener("pointerup", up);
      removeEventListener("pointercancel", cancelHold);
    };
  });
  const pressHandle = (id: string, edges: Stretch["edges"], e: React.PointerEvent) => {
    e.stopPropagation();
    const r = placement.places.get(id);
    if (!r || e.button !== 0) return;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    setStretch({ id, from: r, edges, r });
  };
  const moveStretch = (e: At) => {
    if (!stretch) return;
    const c = cellAt(e.clientX, e.clientY);
    const f = stretch.from;
    const start = pageOf(f.x) * COLS;
    let l = f.x, r = f.x + f.w, t = f.y, b = f.y + f.h;
    if (stretch.edges.l) l = Math.min(Math.max(c.x, start), r - 1);
    if (stretch.edges.r) r = Math.max(Math.min(c.x + 1, start + COLS), l + 1);
    if (stretch.edges.t) t = Math.min(Math.max(c.y, 0), b - 1);
    if (stretch.edges.b) b = Math.max(Math.min(c.y + 1, placement.rows), t + 1);
    const next = { x: l, y: t, w: r - l, h: b - t };
    if (next.x !== stretch.r.x || next.y !== stretch.r.y || next.w !== stretch.r.w || next.h !== stretch.r.h) setStretch({ ...stretch, r: next });
  };
  const releaseStretch = () => {
    if (!stretch) return;
    const s = stretch;
    setStretch(null);
    const f = s.from;
    if (s.r.x !== f.x || s.r.y !== f.y || s.r.w !== f.w || s.r.h !== f.h) apply(edit.putAt(board, kind, placement, s.id, s.r, true));
  };
  const cancelHold = () => {
    holdPaging(null, () => {});
    setHeld(null);
    setStretch(null);
  };

  // ---- actions ----
  const addCard = (id: string) => {
    if (trayDragged.current) return;
    if (single) return apply(edit.append(board, kind, placement, id));
    if (aim && "replace" in aim) {
      const out = aim.replace;
      setAim(null);
      return apply(edit.replace(board, kind, placement, out, id));
    }
    const target = aim && "page" in aim ? aim : { page };
    setAim(null);
    apply(edit.add(board, kind, placement, id, target));
  };
  // A card on the board picked in the panel is shown: its page, the card revealed.
  const pickFromPanel = (id: string) => {
    if (trayDragged.current) return;
    const r = placement.places.get(id);
    if (ids.includes(id) && !(aim && "replace" in aim) && r && !single) {
      setPage(pageOf(r.x));
      setRevealed(id);
      return;
    }
    addCard(id);
  };
  const removeCard = (id: string) => {
    if (id === MAP) props.setMapOut?.(false);
    if (arranging && !single) flyBack(boxRef.current?.querySelector(`[data-card="${CSS.escape(id)}"]`), document.querySelector(`[data-card-item="${CSS.escape(id)}"] .card-preview-face`));
    apply(edit.remove(board, kind, placement, id));
  };
  const startReplace = (id: string) => {
    setArranging(true);
    setAim({ replace: id });
    announce("Pick a card to put in place of " + edit.title(id));
  };
  const keyNudge = (id: string, e: React.KeyboardEvent) => {
    const d: Record<string, [number, number]> = { ArrowRight: [1, 0], ArrowLeft: [-1, 0], ArrowDown: [0, 1], ArrowUp: [0, -1] };
    const step = d[e.key];
    if (!step) return;
    e.preventDefault();
    const r = placement.places.get(id)!;
    const want: [number, number] = [Math.max(1, r.w + step[0]), Math.max(1, r.h + step[1])];
    if (want[0] < r.w || want[1] < r.h) apply(edit.putAt(board, kind, placement, id, { ...r, w: want[0], h: want[1] }, true));
    else apply(edit.grow(board, kind, placement, id, want));
  };

  // ---- setups ----
  const currentView = () => Object.fromEntries(VIEW_KEYS.filter((k) => props.view?.[k] !== undefined).map((k) => [k, props.view![k]]));
  const devices = () => currentScreens(props.displays);
  const putBackScreens = (s: Setup) => void putBack(props.displays, s.screens);
  const openSetup = (s: Setup | null) => {
    const before = { id: setups.openId, unsaved };
    const wasEdited = edited;
    setups.setOpen(s ? s.id : null);
    setUnsaved(null);
    setPage(0);
    const label = s ? s.name : KIND_NAMES[kind];
    announce("Opened " + label);
    if (wasEdited)
      show({ text: "Opened " + label, undo: () => (setups.setOpen(before.id), setUnsaved(before.unsaved)) });
    if (s) putBackScreens(s);
  };
  const boardOpts = () => ({ ...board.opts, _view: currentView() });
  const saveNew = async (wanted: string) => {
    const list = setups.listRef.current;
    const s = newSetup(list, wanted, rowOf(treeCards(board.tree)), boardOpts());
    const screens = await devices();
    if (screens.length > 0) s.screens = screens;
    setups.setList([...setups.listRef.current, s]);
    setups.setOpen(s.id);
    setUnsaved(null);
    show({ text: "Saved " + s.name });
    announce("Saved " + s.name);
  };
  const saveChanges = async () => {
    if (!open) return;
    const screens = await devices();
    const next: Setup = { ...open, board: rowOf(treeCards(board.tree)), opts: boardOpts() };
    if (screens.length > 0) next.screens = screens;
    else delete next.screens;
    setups.setList(setups.listRef.current.map((x) => (x.id === open.id ? next : x)));
    setUnsaved(null);
    show({ text: "Saved " + open.name });
    announce("Saved " + open.name);
  };
  const dropChanges = () => {
    const before = unsaved;
    setUnsaved(null);
    if (open?.opts._view) props.applyView?.({ ...open.opts._view });
    show({ text: "Dropped the changes", undo: () => setUnsaved(before) });
    announce("Dropped the changes");
  };
  const rename = (s: Setup, wanted: string) => {
    const list = setups.listRef.current;
    const others = list.filter((x) => x.id !== s.id);
    const nm = uniqueName(others, wanted);
    setups.setList(list.map((x) => (x.id === s.id ? { ...x, name: nm } : x)));
  };
  const remove = (s: Setup) => {
    const list = setups.listRef.current;
    const wasOpen = setups.openId === s.id;
    setups.setList(list.filter((x) => x.id !== s.id));
    if (wasOpen) setups.setOpen(null);
    const t = "Deleted " + (s.name || "the setup");
    show({ text: t, undo: () => (setups.setList(list), wasOpen && setups.setOpen(s.id)) });
    announce(t);
  };
  const addFromLink = (text: string): boolean => {
    const body = readLink(text);
    if (!body) return false;
    const list = setups.listRef.current;
    const s = newSetup(list, body.name, body.board, body.opts);
    const ks = suits(s.board, kindsOf);
    const before = setups.openId;
    setups.setList([...list, s]);
    if (ks.includes(kind)) {
      setups.setOpen(s.id);
      setUnsaved(null);
    }
    const t = "Added " + s.name + (ks.length < 3 ? " · " + kindList(ks) : "");
    show({ text: t, undo: () => (setups.setList(setups.listRef.current.filter((x) => x.id !== s.id)), setups.setOpen(before)) });
    announce(t);
    return true;
  };
  const copyLink = async (s: Setup) => {
    const link = setupLink(location.origin + location.pathname, s);
    let ok = false;
    try {
      await navigator.clipboard.writeText(link);
      ok = true;
    } catch {
      // the clipboard refused: a hidden field selected and copied instead
      const f = document.createElement("textarea");
      f.value = link;
      f.setAttribute("readonly", "");
      f.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
      document.body.append(f);
      f.select();
      try {
        ok = document.execCommand("copy");
      } catch {
        ok = false;
      }
      f.remove();
    }
    const t = ok ? "Copied a link to " + s.name : "Couldn't copy the link";
    show({ text: t });
    announce(t);
  };
  // A start-up link: added (opened when it suits), then taken out of the address.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (!location.hash.startsWith("#setup=")) return;
    const text = location.hash;
    history.replaceState(history.state, "", location.pathname + location.search);
    if (!addFromLink(text)) show({ text: "That link has no setup in it" });
  }, []);

  // ---- card props ----
  const profile = store.profile();
  const order = store.order();
  const cardProps = (id: string, fit: { width: number; height: number }, widget: boolean): CardProps => {
    const def = CARD.get(id)!;
    const opts = board.opts[id] ?? {};
    const followNewer = (stamps.picks[id] ?? -1) < stamps.follow;
    const picked = pickedFor(def, opts, store, followed, followNewer);
    return {
      store, kind, profile, order, followed, setFollowed: props.setFollowed, focused: props.focused ?? null, setFocused: props.setFocused ?? (() => {}),
      opts, picked, only: def.filters ? filterSet(storedFilter(opts), order, picked) : [], fit, openFull: () => setFull(id), widget,
    };
  };
  const pick = (id: string, drivers: string[]) => {
    const def = CARD.get(id)!;
    const value = drivers.length > 0 ? drivers.join(",") : def.clears ? "" : "-";
    setStamps((s) => ({ ...s, picks: { ...s.picks, [id]: s.follow } }));
    setUnsaved(edit.setOption(board, id, "drivers", value));
  };
  const setControl = (id: string, key: string, value: string) => setUnsaved(edit.setOption(board, id, key, value));

  const picker = (id: string) => {
    const def = CARD.get(id)!;
    if (!def.picks) return null;
    const cp = cardProps(id, { width: 0, height: 0 }, false);
    return (
      <DriverFilter
        store={store} order={order} one={def.one} value={storedFilter(board.opts[id])} picked={cp.picked}
        setValue={(v) => setControl(id, FILTER_KEY, v)} setPicked={(ds) => pick(id, ds)}
      />
    );
  };
  const controls = (id: string, headOnly: boolean) => {
    const def = CARD.get(id)!;
    const ctls = controlsFor(def, kind).filter((c) => !headOnly || c.head);
    return (
      <>
        {ctls.map((c) => (
          <span className="board-seg" role="group" aria-label={c.label} key={c.key}>
            {!headOnly && <span className="board-seg-label">{c.label}</span>}
            {c.choices.map(([v, label]) => (
              <button type="button" key={v} aria-pressed={controlValue(c, board.opts[id]) === v} onClick={() => setControl(id, c.key, v)}>
                {label}
              </button>
            ))}
          </span>
        ))}
      </>
    );
  };

  const body = (id: string, w: number, h: number) => {
    const def = CARD.get(id)!;
    if (id === MAP) return props.map ?? null;
    const look = tileLook(def, w, h, single, heads[id]);
    if (!def.has(store)) return <p className="board-waiting">{waitingText(def, store.live)}</p>;
    const cp = cardProps(id, look.content, look.widget);
    const content = props.renderCard?.(id, cp);
    if (def.glance && (look.glance || content === undefined || content === null)) return <Glance rows={def.glance({ store, kind, followed, picked: cp.picked, opts: cp.opts })} size={look.content} onOpen={() => !arranging && setFull(id)} title={def.title} />;
    return content;
  };

  const tileClick = (id: string, e: React.MouseEvent) => {
    if (arranging || single || held) return;
    const t = e.target as HTMLElement;
    if (t.closest("button, a, input, select, textarea, [data-zoom], .board-seg")) return;
    if (getSelection()?.toString()) return;
    if (CARD.get(id)!.has(store) && id !== MAP) setFull(id);
  };

  // ---- drawing ----
  const toastShown = toast && (!toast.card || ids.includes(toast.card)) ? toast : null;
  const covered = new Set<string>();
  if (held?.target?.kind === "place") for (const id of ids) if (id !== held.id && overlapsR(placement.places.get(id), held.target.r)) covered.add(id);
  if (stretch) for (const id of ids) if (id !== stretch.id && overlapsR(placement.places.get(id), stretch.r)) covered.add(id);
  const pageCards = (p: number) => ids.filter((id) => pageOf(placement.places.get(id)!.x) === p);
  const empties: Rect[] = [];
  if (arranging && !single)
    for (let p = 0; p < pages; p++) {
      const on = pageCards(p).map((id) => placement.places.get(id)!);
      if (on.length === 0) continue;
      for (let y = 0; y < placement.rows; y++)
        for (let x = p * COLS; x < (p + 1) * COLS; x++) if (!on.some((r) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h)) empties.push({ x, y, w: 1, h: 1 });
    }
  const pxOf = (r: Rect) => {
    const left = Math.round(r.x * placement.cellW);
    const top = Math.round(r.y * placement.cellH);
    return { left, top, width: Math.round((r.x + r.w) * placement.cellW) - left, height: Math.round((r.y + r.h) * placement.cellH) - top };
  };

  const tools = props.tools ? createPortal(toolArea(), props.tools) : <div className="board-tools">{toolArea()}</div>;
  function toolArea() {
    return (
      <>
        <SetupsMenu
          kind={kind} list={setups.list} open={open} edited={edited} onOpen={openSetup} onSaveNew={saveNew} onSaveChanges={saveChanges}
          onDrop={dropChanges} onRename={rename} onDelete={remove} onCopy={copyLink} onAddLink={addFromLink}
        />
        {!single && (
          <button type="button" className="tool" data-hint-anchor="add" title={arranging ? "Done (Esc)" : "Add, move and resize cards"} aria-pressed={arranging} onClick={() => {
            setArranging(!arranging);
            setAim(null);
            if (arranging) announce("Done arranging");
          }}>
            {arranging ? "Done" : "Cards"}
          </button>
        )}
      </>
    );
  }

  if (single) {
    const sorted = [...ids].sort((a, b) => {
      const ra = placement.places.get(a)!, rb = placement.places.get(b)!;
      return pageOf(ra.x) - pageOf(rb.x) || ra.y - rb.y || ra.x - rb.x;
    });
    return (
      <div className="board board-single" ref={boxRef}>
        {tools}
        {sorted.map((id) => {
          const def = CARD.get(id)!;
          let h = def.sizes[def.start === "s" ? 0 : 1][1] * 144;
          if (def.most && def.has(store)) h = Math.min(winH - 96, def.most(store.drivers.size) + 30 + 20 + (def.picks ? 26 : 0));
          return (
            <section key={id} className="board-tile" data-card={id} style={{ height: h }} ref={(el) => void (el ? tileEls.current.set(id, el) : tileEls.current.delete(id))}>
              {tileHead(def, false)}
              <div className="board-tile-body">{body(id, Math.max(0, boxW), h)}</div>
            </section>
          );
        })}
        <SinglePicker ids={ids} store={store} kind={kind} onAdd={(id) => apply(edit.append(board, kind, placement, id))} onRemove={(id) => removeCard(id)} />
        <div className="board-sr" aria-live="polite">{said}</div>
      </div>
    );
  }

  function tileHead(def: CardDef, tiny: boolean) {
    const id = def.id;
    const isMap = id === MAP;
    const filter = !isMap && def.has(store) ? picker(id) : null;
    const head = !isMap && controlsFor(def, kind).some((c) => c.head);
    return (
      <TileHead
        tiny={tiny}
        title={def.title}
        middle={filter || head ? <>{filter}{head && controls(id, true)}</> : null}
        onHeight={(px) => setHeads((was) => (was[id] === px ? was : { ...was, [id]: px }))}
        tools={
          <>
            {isMap ? (
              <button type="button" title="Pop out into its own window" aria-label="Pop out the map" onClick={() => props.setMapOut?.(true)}>↗</button>
            ) : (
              <button type="button" title="Open it full size" aria-label={"Open " + def.title + " full size"} onClick={() => setFull(id)}>⤢</button>
            )}
            <button type="button" title="Replace with another card" aria-label={isMap ? "Replace the map" : "Replace " + def.title} onClick={() => startReplace(id)}>⇄</button>
            <button type="button" title="Remove" aria-label={isMap ? "Remove the map" : "Remove " + def.title} onClick={() => removeCard(id)}>×</button>
          </>
        }
      />
    );
  }

  const HANDLES: [string, Stretch["edges"]][] = [
    ["n", { l: false, r: false, t: true, b: false }], ["s", { l: false, r: false, t: false, b: true }],
    ["w", { l: true, r: false, t: false, b: false }], ["e", { l: false, r: true, t: false, b: false }],
    ["nw", { l: true, r: false, t: true, b: false }], ["ne", { l: false, r: true, t: true, b: false }],
    ["sw", { l: true, r: false, t: false, b: true }], ["se", { l: false, r: true, t: false, b: true }],
  ];

  return (
    <div className={"board" + (arranging ? " arranging" : "") + (assembling ? " board-assembling" : "") + (assembled ? " board-assembled" : "")} ref={boxRef} data-page={page} data-pages={pages}>
      {tools}
      <div className="board-main" ref={mainRef} style={{ height: boardH }}>
        <div className="board-view" style={{ width: boardW, height: boardH }} onWheel={onWheel} onPointerMove={(e) => !held?.tray && moveHeld(e)} onPointerUp={(e) => !held?.tray && releaseHeld(e)} onPointerCancel={() => !held?.tray && cancelHold()}>
          <div className="board-strip" ref={stripRef} style={{ width: pages * COLS * placement.cellW, transform: `translateX(${-stripX}px)`, transition: reducedMotion() ? "none" : "transform 320ms cubic-bezier(0.215, 0.61, 0.355, 1)" }}>
            {ids.map((id) => {
              const def = CARD.get(id)!;
              const r = stretch?.id === id ? stretch.r : drawn.get(id)!;
              const px = pxOf(r);
              const tiny = px.width < 100 || px.height < 100;
              return (
                <section
                  key={id}
                  className={"board-tile" + (tiny ? " board-tiny" : "") + (revealed === id ? " board-revealed" : "") + (covered.has(id) ? " board-covered" : "") + (held?.id === id && held.moved ? " board-held" : "")}
                  data-card={id}
                  data-at={atText(placement.places.get(id)!)}
                  tabIndex={-1}
                  style={{ left: px.left, top: px.top, width: px.width, height: px.height, padding: tiny ? "6px 8px" : "10px 14px" }}
                  ref={(el) => void (el ? tileEls.current.set(id, el) : tileEls.current.delete(id))}
                  onFocus={() => setPage(pageOf(r.x))}
                  onPointerDown={(e) => pressTile(id, e)}
                  onClick={(e) => tileClick(id, e)}
                >
                  {tileHead(def, tiny)}
                  <div className="board-tile-body">{body(id, px.width, px.height)}</div>
                  {arranging &&
                    HANDLES.map(([n, edges]) => (
                      <span
                        key={n}
                        data-handle={n}
                        className={"board-handle board-h-" + n}
                        role={n === "se" ? "button" : undefined}
                        tabIndex={n === "se" ? 0 : -1}
                        title={"Drag to resize · double-click for its usual size" + (n === "se" ? " · the arrows nudge it" : "")}
                        aria-label={"Resize " + def.title + ", " + r.w + " by " + r.h}
                        onPointerDown={(e) => pressHandle(id, edges, e)}
                        onDoubleClick={() => apply(edit.grow(board, kind, placement, id))}
                        onKeyDown={n === "se" ? (e) => keyNudge(id, e) : undefined}
                      />
                    ))}
                </section>
              );
            })}
            {empties.map((r) => {
              const aimed = aim && "page" in aim && aim.cell?.x === r.x && aim.cell?.y === r.y;
              return (
                <button
                  type="button"
                  key={r.x + "," + r.y}
                  className={"board-empty" + (aimed ? " board-aimed" : "")}
                  style={pxOf(r)}
                  title={aimed ? "A card from Cards goes here" : "Put the next card from Cards here"}
                  aria-label="Empty space: put the next card here"
                  onClick={() => setAim(aimed ? null : { page: pageOf(r.x), cell: { x: r.x, y: r.y } })}
                />
              );
            })}
            {Array.from({ length: pages }, (_, p) => p)
              .filter((p) => pageCards(p).length === 0)
              .map((p) => (
                <div key={"blank" + p} className="board-blank-page" style={{ left: p * COLS * placement.cellW, width: COLS * placement.cellW }}>
                  <button type="button" onClick={() => { setArranging(true); setAim({ page: p }); setPage(p); }}>Add card</button>
                  {pages > 1 && (
                    <button type="button" aria-label={"Remove page " + (p + 1)} onClick={() => apply(edit.removePage(board, kind, placement, p))}>
                      Remove this page
                    </button>
                  )}
                </div>
              ))}
            {held?.moved && held.target?.kind === "place" && (
              <div className="board-slot" style={pxOf(held.target.r)}>{held.target.r.w + " × " + held.target.r.h}</div>
            )}
            {held?.moved && held.target?.kind === "swap" && (
              <div className="board-slot" style={pxOf(placement.places.get(held.target.id)!)}>{(held.tray ? "Replace" : "Swap with") + " " + edit.title(held.target.id)}</div>
            )}
          </div>
        </div>
        {arranging && (
          <CardsPanel
            className="board-tray" style={{ width: TRAY_PX }} kind={kind} store={store} onBoard={ids} replacing={aim && "replace" in aim ? aim.replace : null}
            onPick={pickFromPanel} onPress={pressTray} onRemove={removeCard} onFresh={() => apply(edit.clear(board))}
            onCancel={() => (setAim(null), announce("Put back"))}
          />
        )}
      </div>
      <PageDots pages={pages} page={page} setPage={setPage} titles={(p) => pageCards(p).map(edit.title)} arranging={arranging} holding={!!held?.moved}
        onNew={() => apply(edit.newPage(board, kind, placement))} />
      {toastShown && (
        <div className="board-toast" role="status">
          <span>{toastShown.text}</span>
          {toastShown.undo && (
            <button type="button" onClick={() => { toastShown.undo!(); setToast(null); announce("Undone"); }}>Undo</button>
          )}
        </div>
      )}
      {props.mapLarge && mapOnBoard && (
        <div className="board-map-veil" onClick={() => props.setMapLarge?.(false)}>
          <button type="button" aria-label="Close the map" onClick={() => props.setMapLarge?.(false)}>Close (Esc)</button>
        </div>
      )}
      {full && CARD.get(full) && (
        <Stage def={CARD.get(full)!} onClose={() => { backTo.current = full; setFull(null); }}>
          {controls(full, false)}
          {picker(full)}
          <div className="stage-body">{props.renderCard?.(full, cardProps(full, { width: Math.min(innerWidth - 96, 1200), height: innerHeight - 200 }, false)) ?? body(full, innerWidth, innerHeight)}</div>
        </Stage>
      )}
      <div className="board-sr" aria-live="polite">{said}</div>
    </div>
  );
}

const DEFAULTS: Record<Kind, edit.Board> = {
  practice: { tree: DEFAULT_BOARDS.practice.board, opts: DEFAULT_BOARDS.practice.opts },
  qualifying: { tree: DEFAULT_BOARDS.qualifying.board, opts: DEFAULT_BOARDS.qualifying.opts },
  race: { tree: DEFAULT_BOARDS.race.board, opts: DEFAULT_BOARDS.race.opts },
};
const overlapsR = (a: Rect | undefined, b: Rect) => !!a && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

