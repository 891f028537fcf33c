"""Golden table of the time on straights: seeded sessions (laps and straight passes) with the
estimate, and seeded pass lists with the within-car slope, written as IEEE bits.

Run: /usr/bin/python3 tests/oracles/straighttime.py > tests/oracles/straighttime.tsv
With --stdin it reads sessions in the same layout (case, lap and pass lines) and answers each
with its est lines (the real-session differential test).

The statistics are CPython's (statistics.median, statistics.fmean, math.pow); the column sums
are written out: a column sum adds its first n mod 128 values in order from -0.0 and the rest
in 128-value blocks of 16 lanes, halved pairwise; the column median interpolates between the
middle pair, the Kahan sum only keeps a finite error term, and the compensated sum is Neumaier's.
"""
import math
import random
import statistics
import struct
import sys

ACCEL_MODEL_S = 0.072
MIN_SHARE = 0.5
MIN_SLOPE_LAPS = 3
TOW_S = 2.0
MIN_LAPS = 5
MIN_LAPS_Q = 2
PUSH = 1.05
MAD_SMALL = [1.0, 1.0, 1.196, 1.495, 1.363, 1.206, 1.200, 1.140, 1.129, 1.107]


def bits(v):
    return "" if v is None else struct.pack("<d", v).hex()


def block_sum(xs, first):
    acc = [0.0] * 16
    for run in range(8):
        for j in range(16):
            acc[j] = acc[j] + xs[first + run * 16 + j]
    width = 8
    while width >= 1:
        for j in range(width):
            acc[j] = acc[j] + acc[j + width]
        width //= 2
    return acc[0]


def pairwise(xs, first, n):
    if n == 128:
        return block_sum(xs, first)
    mid = n // 256 * 128
    return pairwise(xs, first, mid) + pairwise(xs, first + mid, n - mid)


def pl_sum(xs):
    rest = len(xs) % 128
    main = pairwise(xs, rest, len(xs) - rest) if len(xs) > rest else 0.0
    s = -0.0
    for x in xs[:rest]:
        s = s + x
    return main + s


def pl_kahan(xs):
    s, err = 0.0, 0.0
    for x in xs:
        y = x - err
        t = s + y
        e = (t - s) - y
        s = t
        if math.isfinite(e):
            err = e
    return s


def py_sum(xs):
    if not xs:
        return 0.0
    s = 0.0 + xs[0]
    c = 0.0
    for x in xs[1:]:
        t = s + x
        if abs(s) >= abs(x):
            c += (s - t) + x
        else:
            c += (x - t) + s
        s = t
    if c != 0.0 and math.isfinite(c):
        s = s + c
    return s


def pl_median(xs):
    v = sorted(xs)
    n = len(v)
    fi = (n - 1) * 0.5
    lo = int(fi)
    hi = min(lo + 1, n - 1)
    a = v[lo]
    if fi == math.floor(fi) or lo == hi:
        return a
    b = v[hi]
    if a == b:
        return a
    w = fi - lo
    return w * (b - a) + a


def pl_std(xs):
    if len(xs) < 2:
        return None
    n = len(xs)
    m = pl_sum(xs) / n
    return math.sqrt(pl_sum([(x - m) * (x - m) for x in xs]) / (n - 1))


def robust_sd(xs):
    m = statistics.median(xs)
    mad = statistics.median([abs(x - m) for x in xs])
    n = len(xs)
    f = MAD_SMALL[n] if n < len(MAD_SMALL) else n / (n - 0.8)
    return (f * 1.4826) * mad


def med_se(xs):
    return statistics.median(xs), math.sqrt(math.pi / 2) * robust_sd(xs) / math.sqrt(len(xs))


def pooled(values, min_laps):
    kept = [(d, v) for d, v in values.items() if len(v) >= min_laps]
    dof = sum(len(v) - 1 for _, v in kept)
    if dof < 3:
        return {}
    ss = py_sum([py_sum([math.pow(x - statistics.fmean(v), 2) for x in v]) for _, v in kept])
    sig = math.sqrt(ss / dof)
    return {d: (statistics.fmean(v), sig / math.sqrt(len(v)), len(v)) for d, v in kept}


def slope(rows):
    count = {}
    for d, _, _ in rows:
        count[d] = count.get(d, 0) + 1
    kept = [r for r in rows if count[r[0]] >= MIN_SLOPE_LAPS]
    per = {}
    for d, t, v in kept:
        per.setdefault(d, ([], []))
        per[d][0].append(t)
        per[d][1].append(v)
    mean = {d: (pl_kahan(ts) / len(ts), pl_kahan(vs) / len(vs)) for d, (ts, vs) in per.items()}
    dt = [t - mean[d][0] for d, t, _ in kept]
    dv = [v - mean[d][1] for d, _, v in kept]
    fit = list(range(len(kept)))
    for _ in range(2):
        sxx = pl_sum([dv[i] * dv[i] for i in fit])
        if sxx <= 0 or len(fit) < 10:
            return 0.0, 0.0
        b = pl_sum([dt[i] * dv[i] for i in fit]) / sxx
        r = [dt[i] - b * dv[i] for i in range(len(kept))]
        c = pl_median(r)
        s = 1.4826 * pl_median([abs(x - c) for x in r])
        if s == 0:
            s = pl_std(r)
            if s is None:
                s = math.nan
        fit = [i for i in range(len(kept)) if abs(r[i]) <= 3 * s]
    cars = len({kept[i][0] for i in fit})
    s2 = pl_sum([(dt[i] - b * dv[i]) * (dt[i] - b * dv[i]) for i in fit]) / max(len(fit) - cars - 1, 1)
    return b, math.sqrt(s2 / sxx)


def clear_air(laps, quali):
    # Every lap fact here has no interval: outside qualifying a clean lap is in clear air.
    if quali:
        best = {}
        for d, lap, clean, lt in laps:
            if clean and lt is not None:
                best[d] = min(best.get(d, lt), lt)
        return {(d, lap) for d, lap, clean, lt in laps if clean and lt is not None and lt <= best[d] * PUSH}
    return {(d, lap) for d, lap, clean, _ in laps if clean}


def estimate(smeas, laps, quali):
    if not smeas:
        return {}
    clear = clear_air(laps, quali)
    passes = [m for m in smeas if (m[0], m[1]) in clear and m[4] is not None and m[5] is not None
              and (m[3] is None or m[3] >= TOW_S)]
    if not passes:
        return {}
    centre = statistics.fmean if quali else statistics.median
    need = MIN_LAPS_Q if quali else MIN_LAPS
    refs = {}
    for s in sorted({m[2] for m in passes}):
        on = [m for m in passes if m[2] == s]
        drivers = {}
        for m in on:
            drivers.setdefault(m[0], []).append(m)
        ct = [centre([m[4] for m in ms]) for ms in drivers.values() if len(ms) >= need]
        cv = [centre([m[5] for m in ms]) for ms in drivers.values() if len(ms) >= need]
        if not ct:
            continue
        b, e = slope([(m[0], m[4], m[5]) for m in on])
        refs[s] = (statistics.median(ct), statistics.median(cv), b, e)
    if not refs:
        return {}
    total = py_sum([refs[s][0] for s in sorted(refs)])
    entries = {}
    offs = {}
    for d, lap, s, _, t, v in passes:
        if s not in refs:
            continue
        r, vref, b, _ = refs[s]
        e = entries.setdefault((d, lap), ([], [], []))
        e[0].append(r)
        e[1].append(t - r)
        e[2].append((t - b * (v - vref)) - r)
        offs.setdefault((d, s), []).append(v - vref)
    tv, av = {}, {}
    for (d, lap), (rs, ds, ads) in entries.items():
        R = pl_kahan(rs)
        if R >= MIN_SHARE * total:
            tv.setdefault(d, []).append((total * pl_kahan(ds)) / R)
            av.setdefault(d, []).append((total * pl_kahan(ads)) / R)
    out = {}
    for k, values in (("time", tv), ("accel", av)):
        if quali:
            est = pooled(values, MIN_LAPS_Q)
        else:
            est = {d: med_se(v) + (len(v),) for d, v in values.items() if len(v) >= MIN_LAPS}
        if not est:
            continue
        mid = statistics.fmean([e[0] for e in est.values()])
        for d, (val, se, n) in est.items():
            if k == "accel":
                extra = py_sum([math.pow(refs[s][3] * (pl_kahan(offs[(d, s)]) / len(offs[(d, s)]) if (d, s) in offs else 0.0), 2)
                                for s in sorted(refs)])
                se = math.sqrt((math.pow(se, 2) + extra) + math.pow(ACCEL_MODEL_S, 2))
            cols = out.setdefault(d, {})
            cols["straight_%s_s" % k] = val - mid
            cols["straight_%s_se" % k] = se
            cols["straight_time_laps"] = float(n)
    for d, cols in out.items():
        t, a = cols.get("straight_time_s"), cols.get("straight_accel_s")
        cols["straight_exit_s"] = t - a if t is not None and a is not None else None
    return out


def session(rng, name, quali, drivers, laps_of, straights, tow=0.1, missing=0.05, unclean=0.1, beta=-0.02, grid=False):
    """A session whose car d has an acceleration offset, a mean exit-speed offset and noise."""
    laps, smeas = [], []
    base = {s: 8.0 + 2.5 * s for s in range(1, straights + 1)}
    for d in drivers:
        acc = rng.gauss(0, 0.08)
        exit_kmh = rng.gauss(0, 4)
        for lap in range(1, laps_of(d) + 1):
            clean = rng.random() >= unclean
            lt = 78.0 + rng.random() * (5.0 if quali else 1.0) if rng.random() > 0.05 else None
            laps.append((d, lap, clean, lt))
            for s in range(1, straights + 1):
                if rng.random() < missing:
                    continue
                v = 180.0 + 10 * s + exit_kmh + rng.gauss(0, 3)
                t = base[s] + acc + beta * (v - 180.0 - 10 * s) + rng.gauss(0, 0.03)
                if grid:
                    v = float(round(v))
                    t = round(t * 8) / 8
                ahead = None if rng.random() < 0.5 else (rng.choice([1.99, 2.0]) if rng.random() < tow else 2.0 + rng.random() * 5)
                time_s = t if rng.random() >= missing else None
                v0 = v if rng.random() >= missing else None
                smeas.append((d, lap, s, ahead, time_s, v0))
    return name, quali, laps, smeas


def fmt(v):
    return "" if v is None else repr(v)


def main():
    rng = random.Random(20251025)
    cars = ["1", "10", "12", "16", "2", "22", "30", "4", "44", "55", "63", "81"]
    cases = [
        session(rng, "race_field", False, cars[:8], lambda d: 7, 3),
        session(rng, "race_short_cars", False, cars[:6], lambda d: 5 + 2 * (cars.index(d) % 3), 2, missing=0.1),
        session(rng, "race_grid_ties", False, cars[:5], lambda d: 6, 2, grid=True),
        session(rng, "race_few_passes", False, cars[:3], lambda d: 5, 2, missing=0.0, unclean=0.0),
        session(rng, "quali_field", True, cars, lambda d: 3, 3),
        session(rng, "quali_two_laps", True, cars[:4], lambda d: 2, 2, missing=0.0, unclean=0.0),
        session(rng, "quali_low_dof", True, cars[:2], lambda d: 2, 2, missing=0.0, unclean=0.0),
        session(rng, "quali_grid_ties", True, cars[:10], lambda d: 4, 2, grid=True),
    ]
    w = sys.stdout.write
    for name, quali, laps, smeas in cases:
        w("case\t%s\t%d\n" % (name, int(quali)))
        for d, lap, clean, lt in laps:
            w("lap\t%s\t%d\t%d\t%s\n" % (d, lap, int(clean), fmt(lt)))
        for d, lap, s, ahead, t, v in smeas:
            w("pass\t%s\t%d\t%d\t%s\t%s\t%s\n" % (d, lap, s, fmt(ahead), fmt(t), fmt(v)))
        for d, cols in estimate(smeas, laps, quali).items():
            for k, v in cols.items():
                w("est\t%s\t%s\t%s\n" % (d, k, bits(v)))
        w("end\n")

    # Slopes alone: a known slope with noise, outliers the trim must drop, exact residuals
    # whose MAD is 0 (the spread falls back to the standard deviation), and short lists.
    def rows_of(rng, n_cars, per, beta, sd, outliers=0, exact=False):
        rows = []
        for c in range(n_cars):
            v0 = 200 + 5 * c
            for i in range(per if isinstance(per, int) else per[c]):
                v = float(v0 + rng.randint(-6, 6)) if exact else v0 + rng.gauss(0, 4)
                t = 10.0 + 0.25 * c + beta * (v - v0) + (0 if exact else rng.gauss(0, sd))
                rows.append((cars[c], t, v))
        for _ in range(outliers):
            i = rng.randrange(len(rows))
            rows[i] = (rows[i][0], rows[i][1] + rng.choice([-1, 1]) * 0.8, rows[i][2])
        return rows

    # Each car: five equal passes, one slower and faster, one slower and slower; every car's
    # offsets are the same bits, so five residuals in seven are equal, the MAD is 0 and the
    # spread is pl_std's.
    mad_zero = []
    for c in range(4):
        t, v = 10.0 + 0.125 * c, 200.0 + 4 * c
        mad_zero += [(cars[c], t, v)] * 5 + [(cars[c], t + 0.5, v + 6), (cars[c], t + 0.25, v - 6)]
    flat = [(cars[c], 10.0 + 0.01 * i, 200.0 + c) for c in range(4) for i in range(4)]

    slopes = [
        ("mad_zero", mad_zero),
        ("sxx_zero", flat),
        ("noisy", rows_of(rng, 6, 8, -0.02, 0.03)),
        ("outliers", rows_of(rng, 8, 6, -0.015, 0.02, outliers=4)),
        ("integer_speeds", rows_of(rng, 4, 6, -0.5, 0.0, outliers=2, exact=True)),
        ("nine_kept", rows_of(rng, 4, [3, 3, 3, 2], -0.02, 0.03)),
        ("ten_kept", rows_of(rng, 4, [3, 3, 4, 2], -0.02, 0.03)),
        ("one_car", rows_of(rng, 1, 12, 0.01, 0.02)),
    ]
    for name, rows in slopes:
        w("slopecase\t%s\n" % name)
        for d, t, v in rows:
            w("row\t%s\t%s\t%s\n" % (d, repr(t), repr(v)))
        b, e = slope(rows)
        w("slope\t%s\t%s\n" % (bits(b), bits(e)))
        w("end\n")


def answer(lines):
    """Sessions from the lines, each answered with its estimate."""
    out = []
    quali, laps, smeas = False, [], []
    num = lambda t: None if t == "" else float(t)
    for line in lines:
        f = line.rstrip("\n").split("\t")
        if f[0] == "case":
            quali, laps, smeas = f[2] == "1", [], []
        elif f[0] == "lap":
            laps.append((f[1], int(f[2]), f[3] == "1", num(f[4])))
        elif f[0] == "pass":
            smeas.append((f[1], int(f[2]), int(f[3]), num(f[4]), num(f[5]), num(f[6])))
        elif f[0] == "end":
            for d, cols in estimate(smeas, laps, quali).items():
                for k, v in cols.items():
                    out.append("est\t%s\t%s\t%s\n" % (d, k, bits(v)))
            out.append("end\n")
    return "".join(out)


if __name__ == "__main__":
    if sys.argv[1:] == ["--stdin"]:
        sys.stdout.write(answer(sys.stdin))
    else:
        main()
