"""Second implementation of the gap to the car ahead, in NumPy (np.interp per ordered pair).

Reads on stdin a first line with pace_min, then rows "driver<TAB>utc<TAB>lap<TAB>lap_frac"
(lap_frac as the shortest text of the widened float; rows without a lap or fraction are not
sent). Writes "driver<TAB>utc<TAB>repr(gap)" per key in (driver bytes, utc) order, the later
sample winning a repeated key. With --time N it computes N times and prints only the fastest
compute time in seconds (reading and writing excluded), for the benchmark.
"""
import sys
import time

import numpy as np

PACE_WIN_S = 1.0


def pace(s, c, at, w):
    lo = np.maximum(at - w, s[0])
    hi = np.minimum(at + w, s[-1])
    with np.errstate(invalid="ignore", divide="ignore"):
        v = (np.interp(hi, s, c) - np.interp(lo, s, c)) / np.maximum(hi - lo, 1e-9)
    return np.where(hi > lo, v, 0.0)


def cars_of(rows):
    rows.sort(key=lambda r: (r[0].encode(), r[1]))
    cars = []
    i = 0
    while i < len(rows):
        j = i
        while j < len(rows) and rows[j][0] == rows[i][0]:
            j += 1
        part = rows[i:j]
        utc = np.array([r[1] for r in part], dtype=np.int64)
        s = utc / 1000.0
        f = np.array([r[3] for r in part], dtype=np.float64)
        c = np.array([r[2] for r in part], dtype=np.float64) + f
        c = np.maximum.accumulate(c) + np.arange(len(part)) * 1e-9
        cars.append((rows[i][0], utc, s, f, c))
        i = j
    return cars


def gaps(cars, pace_min):
    out = []
    for t, (_, _, ts, tf, tc) in enumerate(cars):
        best = np.full(len(ts), np.inf)
        own = pace(ts, tc, ts, PACE_WIN_S)
        for e, (_, _, es, _, ec) in enumerate(cars):
            if e == t:
                continue
            q = np.floor(np.interp(ts, es, ec) - tf) + tf
            te = np.interp(q, ec, es)
            g = ts - te
            ok = (es[0] <= ts) & (ts <= es[-1]) & (q >= ec[0]) & (g >= 0)
            if pace_min != 0:
                ok &= pace(es, ec, te, PACE_WIN_S) >= pace_min * own
            upd = ok & (g < best)
            best[upd] = g[upd]
        out.append(best)
    return out


def main():
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] == "--time" else 0
    lines = sys.stdin.read().split("\n")
    pace_min = float(lines[0])
    rows = []
    for line in lines[1:]:
        if not line:
            continue
        d, u, lap, f = line.split("\t")
        rows.append((d, int(u), int(lap), float(f)))
    cars = cars_of(rows)
    if repeat:
        best = min(timed(cars, pace_min) for _ in range(repeat))
        print(repr(best))
        return
    result = gaps(cars, pace_min)
    w = sys.stdout.write
    for (d, utc, _, _, _), g in zip(cars, result):
        last = None
        keep = {}
        order = []
        for u, x in zip(utc.tolist(), g.tolist()):
            if u not in keep:
                order.append(u)
            keep[u] = x
        for u in order:
            w(f"{d}\t{u}\t{keep[u]!r}\n")


def timed(cars, pace_min):
    t0 = time.perf_counter()
    gaps(cars, pace_min)
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
