// The hero picture's scene, for scripts/make-hero.mjs: three liveried cars on a dark floor, lit
// as on the map, seen from ahead and to the side.
import { Color, DirectionalLight, HemisphereLight, Mesh, MeshBasicMaterial, PerspectiveCamera, PlaneGeometry, Scene, WebGLRenderer } from "three";
import { CarFleet } from "../src/map/fleet";
import { liveryFor } from "../src/map/liveries";

export async function render(w: number, h: number): Promise<string> {
  const renderer = new WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(w, h);
  document.body.appendChild(renderer.domElement);
  const scene = new Scene();
  scene.background = new Color("#000000");
  scene.add(new HemisphereLight(0xffffff, 0x3a3a3c, 0.7));
  const sun = new DirectionalLight(0xffffff, 2);
  sun.position.set(0.4, 1, 0.5);
  scene.add(sun);
  const floorGeo = new PlaneGeometry(200, 200), floorMat = new MeshBasicMaterial({ color: "#111113" });
  const floor = new Mesh(floorGeo, floorMat);
  floor.rotation.x = -Math.PI / 2;
  scene.add(floor);
  const fleet = new CarFleet(3, renderer);
  scene.add(fleet.group);
  const cars: [string, string, string, [number, number, number]][] = [
    ["McLaren", "NOR", "#e5402c", [0, 0, 0]],
    ["Ferrari", "LEC", "#f0c030", [-2.6, 0, -7.5]],
    ["Mercedes", "RUS", "#f5f5f7", [2.8, 0, -14]],
  ];
  cars.forEach(([team, code, tyre, at], k) => {
    const s = fleet.take();
    fleet.dress(s, liveryFor(team, code, null), tyre);
    fleet.set(s, at, 0.08 * (k - 1), 0, 1, true);
  });
  await fleet.ready;
  fleet.flush();
  const cam = new PerspectiveCamera(24, w / h, 0.5, 500);
  cam.position.set(7.5, 2.6, 8.5);
  cam.lookAt(-0.6, 0.35, -3.5);
  renderer.render(scene, cam);
  const url = renderer.domElement.toDataURL("image/webp", 0.86);
  fleet.dispose();
  floorGeo.dispose();
  floorMat.dispose();
  renderer.dispose();
  renderer.forceContextLoss();
  renderer.domElement.remove();
  return url;
}
