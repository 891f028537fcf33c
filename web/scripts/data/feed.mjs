// Reading a session's recorded feed files (archive layout: "HH:MM:SS.mmm" then JSON per line;
// ".z" topics deflated and base64ed) for the data scripts.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { inflateRawSync } from "node:zlib";

export function feedSession(dir) {
  const lines = (f) => readFileSync(join(dir, f), "utf8").replace(/^\uFEFF/, "").split("\n").filter((l) => l.length > 12);
  return {
    dir,
    lines,
    // Samples of one car in stream ms between from and to (with 5 s either side read): each
    // message's entries are dated by their own UTC stamps relative to the message's last one.
    samples(file, pick, from, to) {
      const out = [];
      for (const l of lines(file)) {
        const at = ms(l.slice(0, 12));
        if (at < from - 5000 || at > to + 5000) continue;
        const body = zipped(l);
        const list = body.Position ?? body.Entries ?? [];
        if (list.length === 0) continue;
        const last = Date.parse(list[list.length - 1].Timestamp ?? list[list.length - 1].Utc);
        for (const e of list) {
          const v = pick(e);
          if (v) out.push([at - (last - Date.parse(e.Timestamp ?? e.Utc)), v]);
        }
      }
      return out.sort((a, b) => a[0] - b[0]);
    },
  };
}

export const ms = (t) => {
  const [h, m, s] = t.split(":");
  return Math.round((Number(h) * 3600 + Number(m) * 60 + Number(s)) * 1000);
};

export const zipped = (l) => JSON.parse(inflateRawSync(Buffer.from(JSON.parse(l.slice(12)), "base64")).toString("utf8"));

// One car's positions in metres (x, y, z) over [from, to], the feed's (0, 0) gaps left out.
export function carPositions(feed, driver, from, to) {
  return feed
    .samples("Position.z.jsonStream", (e) => {
      const c = e.Entries?.[driver];
      return c && !(c.X === 0 && c.Y === 0) ? [c.X / 10, c.Y / 10, c.Z / 10] : null;
    }, from, to)
    .filter(([t]) => t >= from && t <= to);
}

// The car's speed (km/h, channel 2) nearest in time to t, from its CarData samples.
export function speedLookup(feed, driver, from, to) {
  const car = feed.samples("CarData.z.jsonStream", (e) => e.Cars?.[driver]?.Channels?.["2"] ?? null, from, to);
  return (t) => {
    let best = null;
    for (const [ct, v] of car) if (!best || Math.abs(ct - t) < Math.abs(best[0] - t)) best = [ct, v];
    return best ? best[1] : null;
  };
}
