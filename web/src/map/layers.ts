// The map's layers: which marks it draws, the speedometer and the key; stored under
// "trelvane.map" with `v` 2, and what the layers menu offers at a circuit.
import type { RaceMarks } from "../../data/circuits";

export interface Layers {
  sectors: boolean;
  zones: boolean;
  overtake: boolean;
  trail: boolean;
  speedo: boolean;
  key: boolean;
}
export type LayerName = keyof Layers;

export const LAYERS_KEY = "trelvane.map";
export const DEFAULT_LAYERS: Layers = { sectors: false, zones: false, overtake: false, trail: true, speedo: false, key: false };
const NAMES: LayerName[] = ["sectors", "zones", "overtake", "trail", "speedo", "key"];

// A stored value as layers: a non-object gives the defaults; each boolean is taken, a missing
// one falls back; an older value's `road` "sectors" reads as sectors on; `speedo` counts only
// from version 2.
export function readLayers(value: unknown): Layers {
  if (!value || typeof value !== "object" || Array.isArray(value)) return { ...DEFAULT_LAYERS };
  const o = value as Record<string, unknown>;
  const out = { ...DEFAULT_LAYERS };
  for (const k of NAMES) if (typeof o[k] === "boolean") out[k] = o[k] as boolean;
  if (o.sectors === undefined && o.road === "sectors") out.sectors = true;
  if (o.v !== 2) out.speedo = DEFAULT_LAYERS.speedo;
  return out;
}

export function loadLayers(storage: Pick<Storage, "getItem"> | null): Layers {
  try {
    return readLayers(JSON.parse(storage?.getItem(LAYERS_KEY) ?? "null"));
  } catch {
    return { ...DEFAULT_LAYERS };
  }
}

export function saveLayers(storage: Pick<Storage, "setItem"> | null, l: Layers): void {
  try {
    storage?.setItem(LAYERS_KEY, JSON.stringify({ ...l, v: 2 }));
  } catch {
    // storage may be off; the layers hold for this page
  }
}

export interface LayerItem {
  layer: LayerName;
  label: string;
  available: boolean;
  checked: boolean;
  title: string | null;
}

export const NO_MARKS = "This circuit's marks come with the 2026 calendar";
export const NONE_HERE = "None at this circuit";
const LABELS: Record<LayerName, string> = { sectors: "Sectors", zones: "Straight Mode", overtake: "Overtake points", trail: "Pace trail", speedo: "Speedometer", key: "Key" };

// The menu's items for a circuit's marks (null: the catalogue has none for it).
export function layerItems(layers: Layers, marks: Pick<RaceMarks, "sectors" | "zones" | "overtake"> | null): LayerItem[] {
  const has: Record<LayerName, boolean> = {
    sectors: marks !== null,
    zones: marks !== null && marks.zones.length > 0,
    overtake: marks !== null && !!marks.overtake && Number.isFinite(marks.overtake.detect) && Number.isFinite(marks.overtake.activate),
    trail: true,
    speedo: true,
    key: true,
  };
  return NAMES.map((layer) => ({
    layer,
    label: LABELS[layer],
    available: has[layer],
    checked: has[layer] && layers[layer],
    title: has[layer] ? null : marks === null ? NO_MARKS : NONE_HERE,
  }));
}

export interface KeyItem {
  label: string;
  colour: string;
}

// The key's entries for what the map shows now, when the key is on: the sectors' colours, the
// zones, the overtake points and, with a followed car's trail over a reference lap, its two
// tones.
export function keyItems(layers: Layers, marks: Pick<RaceMarks, "sectors" | "zones" | "overtake"> | null, now: { trail: boolean }): KeyItem[] {
  if (!layers.key) return [];
  const items = layerItems(layers, marks);
  const on = (l: LayerName) => items.some((i) => i.layer === l && i.checked);
  const out: KeyItem[] = [];
  if (on("sectors")) out.push({ label: "S1", colour: "var(--sector-1)" }, { label: "S2", colour: "var(--sector-2)" }, { label: "S3", colour: "var(--sector-3)" });
  if (on("zones")) out.push({ label: "Straight", colour: "var(--good)" });
  if (on("overtake")) out.push({ label: "Detection", colour: "var(--warn)" }, { label: "Activation", colour: "var(--good)" });
  if (layers.trail && now.trail) out.push({ label: "Fastest", colour: "var(--p)" }, { label: "Own best", colour: "var(--g)" });
  return out;
}
