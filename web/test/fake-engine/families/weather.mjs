// weather: a forecast for a place and at most two weeks of days, hour by hour.
import { CODES, RpcError, params } from "../rpc.mjs";

const DAY = /^\d{4}-\d{2}-\d{2}$/;

export const methods = {
  weather(ctx, p) {
    params(p, ["lat", "lon", "from", "to"], ["lat", "lon", "from", "to"]);
    const { lat, lon, from, to } = p;
    if (typeof lat !== "number" || lat < -90 || lat > 90) throw new RpcError(CODES.BAD_PARAMS, "lat is -90 to 90");
    if (typeof lon !== "number" || lon < -180 || lon > 180) throw new RpcError(CODES.BAD_PARAMS, "lon is -180 to 180");
    if (!DAY.test(String(from)) || !DAY.test(String(to))) throw new RpcError(CODES.BAD_PARAMS, "from and to are dates (YYYY-MM-DD)");
    const a = Date.parse(from + "T00:00:00Z");
    const b = Date.parse(to + "T00:00:00Z");
    if (!(b >= a) || b - a > 14 * 86400e3) throw new RpcError(CODES.BAD_PARAMS, "from and to are at most two weeks apart");
    const hours = [];
    for (let t = a; t <= b + 23 * 3600e3; t += 3600e3) {
      const h = new Date(t).getUTCHours();
      hours.push({ t: new Date(t).toISOString().slice(0, 16), temp: 18 + 8 * Math.sin(((h - 9) / 24) * 2 * Math.PI), humidity: 55, wind: 9, gusts: 17, dir: 240, rain: 10, mm: 0, code: 2 });
    }
    const now = hours[0];
    return { now: { t: now.t, temp: now.temp, feels: now.temp - 1, humidity: now.humidity, wind: now.wind, gusts: now.gusts, dir: now.dir, mm: 0, code: now.code, day: true }, hours };
  },
};
