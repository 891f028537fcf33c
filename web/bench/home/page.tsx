// The home benchmark's page: the home screen's season view from a document's JSON text, beside
// the reference of the same parse and React's render of the same markup with nothing left to
// work out; one frame of the circuit relief beside the canvas drawing the same projected line.
import { createElement, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { renderToStaticMarkup } from "react-dom/server";
import { SeasonView } from "../../src/home/HomeScreen";
import { drawRelief, projectRelief, reliefShape } from "../../src/home/Relief";
import { asSeason } from "../../src/home/season";
import "../../src/index.css";
import "../../src/home/home.css";

const NOW = Date.parse("2026-02-20T10:00:00Z");
const client = { call: () => new Promise<never>(() => {}) };
let root: Root | null = null;
function host(): Root {
  root?.unmount();
  document.body.replaceChildren();
  const el = document.createElement("div");
  document.body.append(el);
  return (root = createRoot(el));
}
const view = (doc: unknown) => (
  <SeasonView season={asSeason(doc)!} client={client} route={{ kind: "home", path: null }} navigate={() => {}} lastSession={null} sessions={[]} recording={null} now={() => NOW} />
);

// The markup as React elements, made once outside the timing: the same elements, nothing to compute.
function elementsOf(node: Node, key = 0): ReactNode {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  if (!(node instanceof Element)) return null;
  const props: Record<string, unknown> = { key };
  for (const a of node.attributes) {
    const name = a.name === "class" ? "className" : a.name === "for" ? "htmlFor" : a.name === "tabindex" ? "tabIndex" : a.name === "viewbox" ? "viewBox" : a.name;
    if (name === "style") continue;
    props[name] = a.value;
  }
  const kids = [...node.childNodes].map((c, i) => elementsOf(c, i));
  return createElement(node.tagName.toLowerCase(), props, ...(kids.length ? kids : []));
}
let reference: ReactNode = null;
export function prepare(text: string): number {
  const html = renderToStaticMarkup(view(JSON.parse(text)));
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  reference = createElement("div", null, ...[...tpl.content.childNodes].map((c, i) => elementsOf(c, i)));
  return tpl.content.querySelectorAll("*").length;
}

export function timeHome(text: string): { home: number; reference: number } {
  const r1 = host();
  const t0 = performance.now();
  JSON.parse(text);
  flushSync(() => r1.render(reference));
  void document.documentElement.scrollHeight;
  const t1 = performance.now();
  const r2 = host();
  const t2 = performance.now();
  const doc = JSON.parse(text);
  flushSync(() => r2.render(view(doc)));
  void document.documentElement.scrollHeight;
  const t3 = performance.now();
  return { reference: t1 - t0, home: t3 - t2 };
}

// One relief frame (the turn's projection and its drawing) and the reference (the same line
// drawn from points already projected); each frame flushed by reading a pixel back.
export function timeRelief(pointsJson: string, frames: number): { relief: number[]; reference: number[] } {
  const points = JSON.parse(pointsJson) as number[][];
  const shape = reliefShape(points);
  const w = 420, h = 240;
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  document.body.append(c);
  const ctx = c.getContext("2d")!;
  const buf = new Float64Array(points.length * 2);
  const relief: number[] = [];
  const reference: number[] = [];
  // ten frames a sample: the page's clock counts in tenths of a millisecond
  const BATCH = 10;
  const ready = projectRelief(shape, 0, w, h).slice();
  for (let f = 0; f < frames; f++) {
    const t0 = performance.now();
    for (let k = 0; k < BATCH; k++) {
      const heading = ((f * BATCH + k) * 0.094) % 360; // 360° in 64 s at 60 Hz
      drawRelief(ctx, projectRelief(shape, heading, w, h, buf), w, h, "#e8e8ea");
      ctx.getImageData(0, 0, 1, 1);
    }
    const t1 = performance.now();
    for (let k = 0; k < BATCH; k++) {
      drawRelief(ctx, ready, w, h, "#e8e8ea");
      ctx.getImageData(0, 0, 1, 1);
    }
    const t2 = performance.now();
    relief.push((t1 - t0) / BATCH);
    reference.push((t2 - t1) / BATCH);
  }
  c.remove();
  return { relief, reference };
}
