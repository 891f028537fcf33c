// A team's mark rendered at four times its size and halved step by step, which keeps small
// marks crisp; renderings are cached by picture, colour and size.
import { teamLogo } from "../tables/lookups";

export const SAFE_COLOUR = /^(#[0-9a-fA-F]{3,8}|rgba?\([\d\s.,%]+\))$/;
const cache = new Map<string, Promise<HTMLCanvasElement>>();

function picture(svg: string, colour: string): Promise<HTMLImageElement> {
  const tinted = svg.replace("<svg ", `<svg color="${colour}" `);
  const url = URL.createObjectURL(new Blob([tinted], { type: "image/svg+xml" }));
  const img = new Image();
  img.src = url;
  return img.decode().then(
    () => (URL.revokeObjectURL(url), img),
    (e) => {
      URL.revokeObjectURL(url);
      throw e;
    },
  );
}

export function rendering(key: string, colour: string, px: number): Promise<HTMLCanvasElement> {
  const id = key + "|" + colour + "|" + px;
  let got = cache.get(id);
  if (!got) {
    const svg = teamLogo(key);
    got = svg
      ? picture(svg, colour).then((img) => {
          let w = px * 4;
          let c = document.createElement("canvas");
          c.width = c.height = w;
          c.getContext("2d")!.drawImage(img, 0, 0, w, w);
          while (w / 2 >= px) {
            const next = document.createElement("canvas");
            w = Math.max(px, Math.floor(w / 2));
            next.width = next.height = w;
            const g = next.getContext("2d")!;
            g.imageSmoothingQuality = "high";
            g.drawImage(c, 0, 0, w, w);
            c = next;
            if (w === px) break;
          }
          return c;
        })
      : Promise.reject(new Error("no mark for " + key));
    cache.set(id, got);
    got.catch(() => cache.delete(id));
  }
  return got;
}
