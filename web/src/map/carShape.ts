// A low car shape for the map's instanced cars, 5.39 × 1.80 × 1.09 m, its nose along +z, wheels
// on the ground (y = 0), centred on its footprint.
import { BoxGeometry, BufferGeometry, CylinderGeometry } from "three";
import { mergeGeometries } from "three/examples/jsm/utils/BufferGeometryUtils.js";

export const CAR_LENGTH = 5.39;
export const CAR_WIDTH = 1.8;
export const CAR_HEIGHT = 1.09;

export function carShape(): BufferGeometry {
  const parts: BufferGeometry[] = [];
  const box = (w: number, h: number, l: number, x: number, y: number, z: number) => {
    const g = new BoxGeometry(w, h, l);
    g.translate(x, y, z);
    parts.push(g);
  };
  // floor and body, the nose tapering forward
  box(1.4, 0.12, 4.6, 0, 0.12, 0);
  box(0.9, 0.45, 2.4, 0, 0.45, -0.3);
  box(0.45, 0.3, 1.6, 0, 0.3, 1.7);
  // the airbox up to the full height
  box(0.4, 0.4, 0.8, 0, 0.89, -0.4);
  // front wing and rear wing (full width)
  box(1.8, 0.06, 0.5, 0, 0.12, 2.45);
  box(1.0, 0.08, 0.45, 0, 0.95, -2.45);
  box(0.06, 0.55, 0.45, -0.5, 0.72, -2.45);
  box(0.06, 0.55, 0.45, 0.5, 0.72, -2.45);
  // wheels: 0.72 m across, 0.36 m wide, standing on the ground
  for (const [x, z, w] of [[-0.72, 1.55, 0.3], [0.72, 1.55, 0.3], [-0.72, -1.65, 0.36], [0.72, -1.65, 0.36]]) {
    const g = new CylinderGeometry(0.36, 0.36, w, 14);
    g.rotateZ(Math.PI / 2);
    g.translate(x, 0.36, z);
    parts.push(g);
  }
  // one layout for the merge: position and normal only
  for (const g of parts) {
    g.deleteAttribute("uv");
    if (g.index) {
      const ni = g.toNonIndexed();
      g.copy(ni);
      ni.dispose();
    }
  }
  const merged = mergeGeometries(parts, false)!;
  for (const g of parts) g.dispose();
  return merged;
}
