// Boards and named setups: the board tree and card options, their validation (everything read
// from storage or a link is outside input), the setups list in browser storage with its
// migration from earlier versions, setup links, and the default boards of each session kind.
export type Kind = "practice" | "qualifying" | "race";
export const KINDS: readonly Kind[] = ["practice", "qualifying", "race"];
export const KIND_NAMES: Record<Kind, string> = { practice: "Practice", qualifying: "Qualifying", race: "Race" };
const KIND_LIST_NAMES: Record<Kind, string> = { practice: "Practice", qualifying: "Quali, SQ", race: "Race, sprint" };

export type Leaf = { id: string };
export type Split = { dir: "row" | "col"; kids: Tree[]; sizes: number[] };
export type Tree = Leaf | Split;
export type Opts = Record<string, Record<string, string>>;
export interface Own {
  name: string;
  board: Tree;
  opts: Opts;
}
export interface Screen {
  id: string;
  name: string;
  shows: "mirror" | "own";
  per: number;
  own: Own | null;
}
export interface Setup {
  id: string;
  name: string;
  board: Tree;
  opts: Opts;
  screens?: Screen[];
}

export const NAME_MAX = 40;
// A tree from a link is outside input: deeper than this it is refused rather than walked.
export const TREE_DEPTH_MAX = 64;

const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

// Whether `v` is a board tree: every node a leaf or a split of matching lists, no card twice,
// no deeper than TREE_DEPTH_MAX.
export function validTree(v: unknown): v is Tree {
  const seen = new Set<string>();
  const walk = (n: unknown, depth: number): boolean => {
    if (depth > TREE_DEPTH_MAX || !isObj(n)) return false;
    if ("id" in n) {
      if (typeof n.id !== "string" || seen.has(n.id)) return false;
      seen.add(n.id);
      return true;
    }
    if ((n.dir !== "row" && n.dir !== "col") || !Array.isArray(n.kids) || !Array.isArray(n.sizes)) return false;
    if (n.kids.length !== n.sizes.length || !n.sizes.every((s) => typeof s === "number" && Number.isFinite(s))) return false;
    return n.kids.every((k) => walk(k, depth + 1));
  };
  return walk(v, 1);
}

// The card ids of a tree in order.
export function treeCards(t: Tree): string[] {
  const out: string[] = [];
  const walk = (n: Tree) => {
    if ("id" in n) out.push(n.id);
    else n.kids.forEach(walk);
  };
  walk(t);
  return out;
}

// The flat row a board keeps its cards in.
export function rowOf(ids: readonly string[]): Split {
  return { dir: "row", kids: ids.map((id) => ({ id })), sizes: ids.map(() => 1) };
}

// Card options, or null when any entry or value has another shape.
export function asOpts(v: unknown): Opts | null {
  if (!isObj(v)) return null;
  const out: Opts = {};
  for (const [card, o] of Object.entries(v)) {
    if (!isObj(o)) return null;
    const entry: Record<string, string> = {};
    for (const [k, s] of Object.entries(o)) {
      if (typeof s !== "string") return null;
      entry[k] = s;
    }
    out[card] = entry;
  }
  return out;
}

function asName(v: unknown): string | null {
  if (typeof v !== "string") return null;
  const name = v.trim().slice(0, NAME_MAX);
  return name === "" ? null : name;
}

function asScreen(v: unknown): Screen | null {
  if (!isObj(v) || typeof v.id !== "string" || typeof v.name !== "string") return null;
  if ((v.shows !== "mirror" && v.shows !== "own") || typeof v.per !== "number" || !Number.isFinite(v.per)) return null;
  let own: Own | null = null;
  if (v.own !== null) {
    const o = v.own;
    if (!isObj(o) || typeof o.name !== "string" || !validTree(o.board)) return null;
    const opts = asOpts(o.opts);
    if (!opts) return null;
    own = { name: o.name, board: o.board, opts };
  }
  return { id: v.id, name: v.name, shows: v.shows, per: v.per, own };
}

// The setup parts a link or a stored entry holds, validated; `id` is not looked at.
export function asSetupBody(v: unknown): Omit<Setup, "id"> | null {
  if (!isObj(v)) return null;
  const name = asName(v.name);
  if (name === null || !validTree(v.board)) return null;
  const out: Omit<Setup, "id"> = { name, board: v.board, opts: asOpts(v.opts) ?? {} };
  if (Array.isArray(v.screens)) {
    const screens = v.screens.map(asScreen).filter((s): s is Screen => s !== null);
    if (screens.length > 0) out.screens = screens;
  }
  return out;
}

export function asSetup(v: unknown): Setup | null {
  if (!isObj(v) || typeof v.id !== "string") return null;
  const body = asSetupBody(v);
  return body && { id: v.id, ...body };
}

const ID_DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz";
export function newId(random: () => number = Math.random): string {
  let s = "";
  for (let i = 0; i < 8; i++) s += ID_DIGITS[Math.floor(random() * 36) % 36];
  return s;
}

// The trimmed wanted name ("Setup" when blank), or the first of "name 2", "name 3", … free.
export function uniqueName(list: readonly { name: string }[], wanted: string): string {
  const base = wanted.trim().slice(0, NAME_MAX) || "Setup";
  const taken = new Set(list.map((s) => s.name));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) {
    const tail = " " + n;
    const name = base.slice(0, NAME_MAX - tail.length) + tail;
    if (!taken.has(name)) return name;
  }
}

export function newSetup(list: readonly Setup[], name: string, board: Tree, opts: Opts, random?: () => number): Setup {
  const ids = new Set(list.map((s) => s.id));
  let id = newId(random);
  while (ids.has(id)) id = newId(random);
  return { id, name: uniqueName(list, name), board, opts };
}

// The kinds, in the order practice, qualifying, race, for which every card of the board exists.
// `kindsOf` answers null for an id it does not know: such a card is dropped at the next change,
// so it decides nothing here.
export function suits(board: Tree, kindsOf: (id: string) => readonly Kind[] | null): Kind[] {
  const cards = treeCards(board);
  return KINDS.filter((k) => cards.every((id) => kindsOf(id)?.includes(k) ?? true));
}

export function kindList(kinds: readonly Kind[]): string {
  return kinds.map((k) => KIND_LIST_NAMES[k]).join(" · ");
}

// ---- storage ----

export const SETUPS_KEY = "trelvane.setups.v1";
export const openKey = (kind: Kind) => "trelvane.setup." + kind;
export const OLD_BOARD_KEY = (kind: Kind) => "trelvane.board.v6." + kind;
export const OLD_OPTS_KEY = "trelvane.card-opts";

// What of browser storage the setups use; every call may throw (disabled storage, quota).
export interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function get(store: KeyStore, key: string): string | null {
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}
function set(store: KeyStore, key: string, value: string): void {
  try {
    store.setItem(key, value);
  } catch {
    // a full or disabled storage never stops the board: the list in memory stays current
  }
}
function remove(store: KeyStore, key: string): void {
  try {
    store.removeItem(key);
  } catch {
    // as above
  }
}
function json(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The list in a stored text: invalid entries and entries without a string id dropped.
export function parseSetups(text: string | null): Setup[] {
  const v = json(text);
  if (!Array.isArray(v)) return [];
  return v.map(asSetup).filter((s): s is Setup => s !== null);
}

// The saved setups; when the key is absent, the boards of earlier versions are migrated first.
export function readSetups(store: KeyStore, random?: () => number): Setup[] {
  const text = get(store, SETUPS_KEY);
  if (text !== null) return parseSetups(text);
  return migrate(store, random);
}

export function writeSetups(store: KeyStore, list: readonly Setup[]): void {
  set(store, SETUPS_KEY, JSON.stringify(list));
}

function migrate(store: KeyStore, random?: () => number): Setup[] {
  let board: Tree | null = null;
  for (const kind of ["race", "qualifying", "practice"] as const) {
    const v = json(get(store, OLD_BOARD_KEY(kind)));
    if (validTree(v)) {
      board = v;
      break;
    }
  }
  const list: Setup[] = [];
  if (board) {
    const opts = asOpts(json(get(store, OLD_OPTS_KEY))) ?? {};
    const s = newSetup([], "My board", board, opts, random);
    list.push(s);
    writeSetups(store, list);
    for (const k of KINDS) set(store, openKey(k), s.id);
  }
  writeSetups(store, list);
  for (const k of KINDS) remove(store, OLD_BOARD_KEY(k));
  remove(store, OLD_OPTS_KEY);
  return list;
}

// The setup open for a kind: its id when a saved setup has it, else null.
export function readOpen(store: KeyStore, kind: Kind, list: readonly Setup[]): string | null {
  const id = get(store, openKey(kind));
  return id !== null && list.some((s) => s.id === id) ? id : null;
}

export function writeOpen(store: KeyStore, kind: Kind, id: string | null): void {
  if (id === null) remove(store, openKey(kind));
  else set(store, openKey(kind), id);
}

// ---- links ----

export const LINK_HEAD = "#setup=";
const CODE_TAIL = /([A-Za-z0-9_-]{8,})$/;

function toBase64Url(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64Url(code: string): Uint8Array | null {
  if (code.length % 4 === 1) return null;
  try {
    const bin = atob(code.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (code.length % 4)) % 4));
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

// The link of a setup on the page at `base` (origin and path); screens are not part of it.
export function setupLink(base: string, s: Pick<Setup, "name" | "board" | "opts">): string {
  const body = JSON.stringify({ v: 1, name: s.name, board: s.board, opts: s.opts });
  return base + LINK_HEAD + toBase64Url(new TextEncoder().encode(body));
}

// The setup a pasted link or bare code holds, or null (the caller says "That link has no setup
// in it"). Screens in a link are dropped: a link carries none.
export function readLink(text: string): Omit<Setup, "id"> | null {
  const m = CODE_TAIL.exec(text.trim());
  if (!m) return null;
  const bytes = fromBase64Url(m[1]);
  if (!bytes) return null;
  let body: string;
  try {
    body = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
  const s = asSetupBody(json(body));
  if (!s) return null;
  delete s.screens;
  return s;
}

// ---- default boards ----

type Placed = [string, number, number, number, number, Record<string, string>?];
function defaultBoard(pages: number, cards: Placed[]): { board: Split; opts: Opts } {
  const opts: Opts = { _pages: { n: String(pages) } };
  for (const [id, x, y, w, h, extra] of cards) opts[id] = { at: [x, y, w, h].join(","), ...extra };
  return { board: rowOf(cards.map((c) => c[0])), opts };
}

export const DEFAULT_BOARDS: Record<Kind, { board: Split; opts: Opts }> = {
  race: defaultBoard(3, [
    ["map", 0, 0, 6, 8], ["circle", 6, 0, 6, 8], ["gaps", 12, 0, 12, 5], ["tyres", 12, 5, 12, 3],
    ["laps", 24, 0, 8, 5], ["pace", 32, 0, 4, 8], ["delta", 24, 5, 4, 3], ["conditions", 28, 5, 4, 3],
  ]),
  qualifying: defaultBoard(2, [
    ["map", 0, 0, 7, 8], ["sectors", 7, 0, 5, 5], ["delta", 7, 5, 5, 3], ["laps", 12, 0, 8, 5],
    ["tyres", 12, 5, 8, 3], ["traps", 20, 0, 4, 5], ["conditions", 20, 5, 4, 3],
  ]),
  practice: defaultBoard(3, [
    ["map", 0, 0, 7, 8], ["tyres", 7, 0, 5, 5], ["conditions", 7, 5, 5, 3], ["pace", 12, 0, 4, 8],
    ["laps", 16, 0, 8, 5], ["laplist", 16, 5, 8, 3], ["sectors", 24, 0, 7, 8, { show: "all" }],
    ["delta", 31, 0, 5, 3], ["traps", 31, 3, 5, 5],
  ]),
};

export const SCREEN_CARDS: Record<Kind, readonly string[]> = {
  race: ["tower", "pill", "map", "circle", "gaps", "tyres", "laps", "delta", "conditions"],
  qualifying: ["tower", "pill", "map", "sectors", "delta", "laps", "tyres", "traps", "conditions"],
  practice: ["tower", "pill", "map", "tyres", "pace", "laps", "sectors", "delta", "conditions"],
};
