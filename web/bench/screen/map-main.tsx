// The map card alone, built as the application is; its scene kept for the benchmark to read.
import { mount } from "./map-page";
import "../../src/index.css";

const q = new URLSearchParams(location.search);
await mount(q.get("path")!, Number(q.get("lap")), (s) => ((window as unknown as { __scene: unknown }).__scene = s));
