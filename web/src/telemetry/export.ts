// The poster's settings under "trelvane.export.v2" (the byline taken over from v1 when v2 is
// missing), its shapes and widths, the byline picture's crop, and saving the PNG: through the
// shell's `save_png` in the desktop window, as a download in a browser, or to the clipboard.
import { invoke, inShell } from "../shell/bridge";

export const EXPORT_KEY = "trelvane.export.v2";
export const EXPORT_V1 = "trelvane.export.v1";
export type Shape = "page" | "16:9" | "1:1" | "4:5" | "9:16";
export const SHAPES: [Shape, string, string][] = [
  ["page", "Page", "The whole page, as tall as it needs"],
  ["16:9", "16:9", "Wide: a screen, X, YouTube"],
  ["1:1", "1:1", "Square"],
  ["4:5", "4:5", "Tall: Instagram's feed"],
  ["9:16", "9:16", "A phone's full screen: stories"],
];
export const WIDTHS = [1080, 1920, 2880, 3840];
export const MIN_WIDTH = 320;
export const MAX_WIDTH = 7680;
export const AVATAR_PX = 192;

export interface Byline {
  show: boolean;
  name: string;
  handle: string;
  avatar: string | null;
}
export interface ExportSettings {
  shape: Shape;
  width: number;
  table: boolean;
  traces: boolean;
  map: boolean;
  notes: boolean;
  byline: Byline;
}

export const defaultExport = (): ExportSettings => ({
  shape: "page", width: 2880, table: true, traces: true, map: true, notes: true,
  byline: { show: false, name: "", handle: "", avatar: null },
});

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const AVATAR = /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/=]+$/;

function asByline(v: unknown): Byline {
  const o = obj(v);
  return {
    show: o.show === true,
    name: typeof o.name === "string" ? o.name.slice(0, 80) : "",
    handle: typeof o.handle === "string" ? o.handle.slice(0, 80) : "",
    avatar: typeof o.avatar === "string" && AVATAR.test(o.avatar) ? o.avatar : null,
  };
}

export function validWidth(v: unknown): number | null {
  const n = typeof v === "string" ? Number(v.trim()) : v;
  return typeof n === "number" && Number.isInteger(n) && n >= MIN_WIDTH && n <= MAX_WIDTH ? n : null;
}

export function asExport(v: unknown, v1?: unknown): ExportSettings {
  const d = defaultExport();
  if (v === undefined || v === null) {
    if (v1 !== undefined && v1 !== null) d.byline = asByline(obj(v1).byline);
    return d;
  }
  const o = obj(v);
  if (SHAPES.some(([s]) => s === o.shape)) d.shape = o.shape as Shape;
  d.width = validWidth(o.width) ?? d.width;
  for (const k of ["table", "traces", "map", "notes"] as const) if (typeof o[k] === "boolean") d[k] = o[k] as boolean;
  d.byline = asByline(o.byline);
  return d;
}

const parse = (t: string | null | undefined): unknown => {
  if (!t) return undefined;
  try {
    return JSON.parse(t);
  } catch {
    return undefined;
  }
};

export function readExport(storage: Pick<Storage, "getItem"> | null): ExportSettings {
  try {
    return asExport(parse(storage?.getItem(EXPORT_KEY)), parse(storage?.getItem(EXPORT_V1)));
  } catch {
    return defaultExport();
  }
}
export function writeExport(storage: Pick<Storage, "setItem"> | null, s: ExportSettings): void {
  try {
    storage?.setItem(EXPORT_KEY, JSON.stringify(s));
  } catch {
    // kept for this page only
  }
}

// The poster's height for its width: the shape's ratio, or the content's own for a page.
export function posterHeight(shape: Shape, width: number, content: number): number {
  const r: Record<Exclude<Shape, "page">, number> = { "16:9": 9 / 16, "1:1": 1, "4:5": 5 / 4, "9:16": 16 / 9 };
  return shape === "page" ? Math.ceil(content) : Math.round(width * r[shape]);
}

// The byline's picture: the middle square of the image, 192 px, as a JPEG data URL.
export async function cropAvatar(file: Blob): Promise<string> {
  const bmp = await createImageBitmap(file);
  const side = Math.min(bmp.width, bmp.height);
  const c = document.createElement("canvas");
  c.width = AVATAR_PX;
  c.height = AVATAR_PX;
  const g = c.getContext("2d");
  if (!g) throw new Error("No canvas to draw on");
  g.drawImage(bmp, (bmp.width - side) / 2, (bmp.height - side) / 2, side, side, 0, 0, AVATAR_PX, AVATAR_PX);
  bmp.close();
  return c.toDataURL("image/jpeg", 0.9);
}

export type Saved = { text: string; path: string | null } | null;

// Saving: "Saved " + the file's name (with its path to show) in the shell, nothing when the
// dialog was cancelled; "Downloaded " + the name in a browser. Throws with the failure's text.
export async function savePng(bytes: Blob, name: string): Promise<Saved> {
  if (inShell()) {
    const path = await invoke("save_png", new Uint8Array(await bytes.arrayBuffer()), { "x-file-name": encodeURIComponent(name) });
    if (path === null || path === undefined) return null;
    const p = String(path);
    return { text: "Saved " + (p.split(/[\\/]/).pop() || name), path: p };
  }
  const url = URL.createObjectURL(bytes);
  try {
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  }
  return { text: "Downloaded " + name, path: null };
}

export async function copyPng(bytes: Blob): Promise<string> {
  const C = (globalThis as { ClipboardItem?: new (items: Record<string, Blob>) => unknown }).ClipboardItem;
  if (!C || !navigator.clipboard?.write) throw new Error("this browser can't copy images");
  await navigator.clipboard.write([new C({ "image/png": bytes }) as ClipboardItem]);
  return "Copied to the clipboard";
}
