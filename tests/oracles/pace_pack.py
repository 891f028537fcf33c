"""Golden table of Consistency, True Pace and the stints' pace columns: seeded sessions (lap
facts, the fuel calibration and the stint model's laps and stints, each stint with its slope's
standard error) with each driver's Consistency and its standard error, True Pace, its gap, and
the two standard errors of the pace and the gap, and each stint's median fuel-corrected clean
lap, slope error and slope error with the fuel effect's, written as IEEE bits.

Run: /usr/bin/python3 tests/oracles/pace_pack.py > tests/oracles/pace_pack.tsv
With --stdin it reads sessions in the same layout (case, lap, pred and stint lines, "end") and
answers each with its cons, pace and deg lines (the differential test over real sessions); with
--stdin --time it prints only the seconds the answers took (the benchmark's reference).

Layout of a case:
  case <name> <f> <sd> <fitted 0/1>
  lap <driver> <lap> <lap time or empty> <stint or empty> <clean 0/1>
  pred <driver> <lap> <used 0/1> <residual or empty>
  stint <driver> <stint> <pooled 0/1> <slope standard error or empty>
  cons <driver> <consistency bits> <se bits>          (answers; empty for none)
  pace <driver> <pace bits> <gap bits> <se bits> <gap se bits>
  deg <driver> <stint> <median_s bits> <deg_se bits> <deg_abs_se bits>

The slope's standard error is an input (the engine's slope_ses of the fit, as the residuals
are the fit's); "deg_abs_se" is its norm with the fuel sd, from hypot_fma.py (the engine's
fused-multiply-add norm, checked to lie within one ulp of math.hypot), rounded to 4 decimals.

The statistics are CPython's (statistics.median, fmean, pstdev, math.erf, random.Random with
random.gauss and its cached second value); the compensated sum is written out (Neumaier's, the
first value added to +0.0, the compensation applied only when non-zero and finite), and max and
min keep the first argument unless the second is strictly greater or smaller.
"""
import math
import random
import statistics
import struct
import sys
import time

import hypot_fma

MIN_CLEAN = 5
BOOT = 200
CUT_SD = 3.5
TIMING_RES_S = 0.001
MAD_SMALL = [1.0, 1.0, 1.196, 1.495, 1.363, 1.206, 1.200, 1.140, 1.129, 1.107]


def bits(v):
    return "" if v is None else struct.pack("<d", v).hex()


def num(s):
    return None if s == "" else float(s)


def nsum(xs):
    xs = list(xs)
    if not xs:
        return 0.0
    s = 0.0 + xs[0]
    c = 0.0
    for x in xs[1:]:
        t = s + x
        if abs(s) >= abs(x):
            c = c + ((s - t) + x)
        else:
            c = c + ((x - t) + s)
        s = t
    if c != 0.0 and math.isfinite(c):
        s = s + c
    return s


def pmax(a, b):
    return b if b > a else a


def pmin(a, b):
    return b if b < a else a


def mad_factor(n):
    return MAD_SMALL[n] if n < len(MAD_SMALL) else n / (n - 0.8)


def trunc_var(c):
    return 1 - 2 * c * math.exp(-c * c / 2) / math.sqrt(2 * math.pi) / math.erf(c / math.sqrt(2))


def cut_inflation(c):
    phi = math.exp(-c * c / 2) / math.sqrt(2 * math.pi)
    p = math.erf(c / math.sqrt(2))
    f = trunc_var(c)
    kappa = c * 2 * phi * (c * c - 1) / p / f
    k4 = (3 * p - 2 * phi * (math.pow(c, 3) + 3 * c)) / p / (f * f)
    return (k4 - 1 + 2 * kappa + 1.36 * (kappa * kappa)) / 2


def shrunk_scale(est, rel2):
    k = len(est)
    if k < 3:
        return dict(est)
    y = {d: math.log(e) for d, e in est.items()}
    w = {d: 1 / rel2[d] for d in est}
    sw = nsum(w.values())
    mu = nsum(w[d] * y[d] for d in est) / sw
    q = nsum(w[d] * ((y[d] - mu) * (y[d] - mu)) for d in est)
    c = sw - nsum(w[d] * w[d] for d in est) / sw
    tau2 = pmax(0.0, (q - (k - 1)) / c)
    wr = {d: 1 / (rel2[d] + tau2) for d in est}
    mu = nsum(wr[d] * y[d] for d in est) / nsum(wr.values())
    return {d: math.exp(mu + tau2 / (tau2 + rel2[d]) * (y[d] - mu)) for d in est}


def by_driver(laps):
    out = {}
    for l in laps:
        out.setdefault(l["driver"], []).append(l)
    return {d: sorted(out[d], key=lambda l: l["lap"]) for d in sorted(out)}


def consistency(laps, fit):
    out = {d: (None, None) for d in by_driver(laps)}
    if fit is None:
        return out
    k_own, fitted = {}, set()
    for d, stint, pooled, _ in fit["stints"]:
        k_own[d] = k_own.get(d, 0) + 1 + (0 if pooled else 1)
        fitted.add((d, stint))
    rows = {}
    for p in fit["laps"]:
        rows[(p["driver"], p["lap"])] = p
    cars, seen = {}, set()
    for p in fit["laps"]:
        key = (p["driver"], p["lap"])
        if key in seen:
            continue
        seen.add(key)
        if rows[key]["used"]:
            cars.setdefault(p["lap"], []).append(p["driver"])
    res = {}
    for l in laps:
        r = rows.get((l["driver"], l["lap"]))
        if not l["clean"] or r is None or r["residual"] is None or l["stint"] is None:
            continue
        if (l["driver"], l["stint"]) not in fitted:
            continue
        res.setdefault(l["driver"], []).append((l["lap"], r["residual"], r["used"]))
    k2 = trunc_var(CUT_SD)
    infl = cut_inflation(CUT_SD)
    parts = {}
    for d, e in res.items():
        if len(e) < MIN_CLEAN:
            continue
        xs = [x for _, x, _ in e]
        m0 = statistics.median(xs)
        mad = statistics.median([abs(x - m0) for x in xs])
        cut = 3.5 * pmax(mad_factor(len(xs)) * 1.4826 * mad, TIMING_RES_S)
        kept = [t for t in e if abs(t[1]) <= cut]
        ms = [len(cars.get(lap, [])) for lap, _, _ in kept]
        own = k_own.get(d, 0)
        w = nsum((1 - 1 / m) * (1 - 1 / m) if used else 1.0 for (_, _, used), m in zip(kept, ms)) - own
        nu = len(kept) - own - nsum(1 / m for (_, _, used), m in zip(kept, ms) if used)
        if nu >= 3 and w >= 3:
            rss = nsum(x * x for _, x, _ in kept) / k2
            parts[d] = (rss, w, nu, [(lap, m) for (lap, _, _), m in zip(kept, ms) if m != 0])
    s2 = {d: p[0] / p[2] for d, p in parts.items()}
    cross = {}
    for _ in range(3):
        mean2 = statistics.fmean(s2.values()) if s2 else 0.0
        nxt = {}
        for d, (rss, w, nu, pl) in parts.items():
            terms = []
            for lap, m in pl:
                inner = nsum(s2[o] if o in s2 else mean2 for o in cars[lap] if o != d)
                terms.append(inner / (m * m))
            cross[d] = nsum(terms)
            nxt[d] = pmax(rss - cross[d], 0.25 * rss) / w
        s2 = nxt

    def V(d, v):
        rss, w, nu, _ = parts[d]
        a = v * w + cross[d]
        return infl * 2 * (a * a) / nu / (w * w)

    est, rel2 = {}, {}
    for d in parts:
        v = s2[d]
        if v <= 0:
            out[d] = (0.0, 0.0)
            continue
        vv = V(d, v)
        est[d] = math.sqrt(v) * (1 + vv / (8 * v * v))
        rel2[d] = vv / (4 * v * v)
    for d, s in shrunk_scale(est, rel2).items():
        out[d] = (est[d], math.sqrt(V(d, s * s)) / (2 * s))
    return out


def median_se(xs, sigma):
    if len(xs) < MIN_CLEAN:
        return None
    if sigma is None:
        m = statistics.median(xs)
        sigma = 1.4826 * statistics.median([abs(x - m) for x in xs])
    return math.sqrt(math.pi / 2) * sigma / math.sqrt(len(xs))


def median_boot(xs, signal, sigma, seed):
    if sigma is None or sigma == 0 or len(xs) < MIN_CLEAN:
        return median_se(xs, sigma), 0.0
    rng = random.Random(seed)
    meds = []
    for _ in range(BOOT):
        meds.append(statistics.median([s + rng.gauss(0.0, sigma) for s in signal]))
    return statistics.pstdev(meds), statistics.fmean(meds) - statistics.median(signal)


def fuel_corrected(t, f, lap):
    if t is None or t == 0:
        return None
    return round(t + f * lap, 3)


def true_pace(laps, f, sd, cons, fit):
    resid = {}
    if fit is not None:
        for p in fit["laps"]:
            resid[(p["driver"], p["lap"])] = p["residual"]
    rows = []
    for d, ls in by_driver(laps).items():
        clean = [l for l in ls if l["clean"]]
        fc = [v for v in (fuel_corrected(l["time"], f, l["lap"]) for l in clean) if v is not None]
        p = round(statistics.median(fc), 3) if len(clean) >= MIN_CLEAN and fc else None
        tl = [(l["time"], l["lap"]) for l in clean if l["time"] is not None and l["time"] != 0]
        xs = [t + f * lap for t, lap in tl]
        signal = []
        for x, (_, lap) in zip(xs, tl):
            r = resid.get((d, lap))
            signal.append(x - r if r is not None and r != 0 else x)
        se, shift = None, 0.0
        if p is not None and p != 0:
            se, shift = median_boot(xs, signal, cons.get(d, (None, None))[0], len(xs))
        rows.append({"driver": d, "p": p, "se": se, "shift": shift, "tl": tl})

    def pace_at(r, ff):
        return statistics.median([t + ff * lap for t, lap in r["tl"]])

    best = None
    for r in rows:
        if r["p"] is not None and r["p"] != 0:
            best = r["p"] if best is None else pmin(best, r["p"])
    bn = next((r for r in rows if best is not None and r["p"] is not None and r["p"] == best), None)
    out = []
    for r in rows:
        p = r["p"]
        gap = p - best if p is not None and p != 0 and best is not None else None
        gap_se = None
        if p is not None and r is bn:
            gap_se = 0.0
        elif p is not None and bn is not None and r["se"] is not None and bn["se"] is not None:
            g = lambda ff: pace_at(r, ff) - pace_at(bn, ff)
            ft = abs(g(f + sd) - g(f - sd)) / 2
            a, b, s = r["se"], bn["se"], r["shift"] - bn["shift"]
            gap_se = math.sqrt(a * a + b * b + s * s + ft * ft)
        out.append((r["driver"], p, gap, r["se"], gap_se))
    return out


def deg(laps, f, sd, fit):
    """Per driver and each stint on its laps: (driver, stint, median_s, deg_se, deg_abs_se)."""
    se_of = {}
    if fit is not None:
        for d, stint, _, se in fit["stints"]:
            se_of[(d, stint)] = se
    out = []
    for d, ls in by_driver(laps).items():
        for stint in sorted({l["stint"] for l in ls if l["stint"] is not None}):
            fc = [v for v in (fuel_corrected(l["time"], f, l["lap"]) for l in ls
                              if l["stint"] == stint and l["clean"]) if v is not None]
            median = round(statistics.median(fc), 3) if fc else None
            deg_se = abs_se = None
            se = se_of.get((d, stint))
            if se is not None:
                norm = hypot_fma.hypot([se, sd])
                assert hypot_fma.within_one_ulp(norm, math.hypot(se, sd)), (se, sd)
                deg_se, abs_se = round(se, 4), round(norm, 4)
            out.append((d, stint, median, deg_se, abs_se))
    return out


def answer(case):
    cons = consistency(case["laps"], case["fit"])
    lines = ["cons\t%s\t%s\t%s" % (d, bits(v[0]), bits(v[1])) for d, v in cons.items()]
    for d, p, gap, se, gse in true_pace(case["laps"], case["f"], case["sd"], cons, case["fit"]):
        lines.append("pace\t%s\t%s\t%s\t%s\t%s" % (d, bits(p), bits(gap), bits(se), bits(gse)))
    for d, stint, median, deg_se, abs_se in deg(case["laps"], case["f"], case["sd"], case["fit"]):
        lines.append("deg\t%s\t%d\t%s\t%s\t%s" % (d, stint, bits(median), bits(deg_se), bits(abs_se)))
    return lines


def case_lines(case):
    out = ["case\t%s\t%r\t%r\t%d" % (case["name"], case["f"], case["sd"], case["fit"] is not None)]
    for l in case["laps"]:
        out.append("lap\t%s\t%d\t%s\t%s\t%d" % (l["driver"], l["lap"], "" if l["time"] is None else repr(l["time"]),
                                              "" if l["stint"] is None else l["stint"], l["clean"]))
    if case["fit"] is not None:
        for p in case["fit"]["laps"]:
            out.append("pred\t%s\t%d\t%d\t%s" % (p["driver"], p["lap"], p["used"],
                                                 "" if p["residual"] is None else repr(p["residual"])))
        for d, s, pooled, se in case["fit"]["stints"]:
            out.append("stint\t%s\t%d\t%d\t%s" % (d, s, pooled, "" if se is None else repr(se)))
    return out


def read_cases(lines):
    cases = []
    for line in lines:
        f = line.rstrip("\n").split("\t")
        if f[0] == "case":
            cases.append({"name": f[1], "f": float(f[2]), "sd": float(f[3]), "laps": [],
                          "fit": {"laps": [], "stints": []} if f[4] == "1" else None})
        elif f[0] == "lap":
            cases[-1]["laps"].append({"driver": f[1], "lap": int(f[2]), "time": num(f[3]),
                                      "stint": None if f[4] == "" else int(f[4]), "clean": f[5] == "1"})
        elif f[0] == "pred":
            cases[-1]["fit"]["laps"].append({"driver": f[1], "lap": int(f[2]), "used": f[3] == "1",
                                             "residual": num(f[4])})
        elif f[0] == "stint":
            cases[-1]["fit"]["stints"].append((f[1], int(f[2]), f[3] == "1", num(f[4]) if len(f) > 4 else None))
    return cases


def synthetic(seed, drivers, laps_n, fitted=True, zero=None, sigma_scale=1.0):
    """A seeded session: drivers with their own noise, two stints each (one sometimes left out of
    the fit, some pooled), a few outliers, unused and unclean laps, a missing time."""
    rng = random.Random(seed)
    names = [str(n) for n in rng.sample([1, 2, 4, 10, 11, 14, 16, 22, 31, 44, 55, 63, 81], drivers)]
    if zero is not None and zero not in names:
        names[0] = zero
    laps, preds, stints = [], [], []
    for d in names:
        sigma = rng.uniform(0.05, 0.6) * sigma_scale
        base = 90 + rng.uniform(-1, 1)
        pit = rng.randint(laps_n // 3, 2 * laps_n // 3)
        dropped = rng.random() < 0.2
        for lap in range(1, laps_n + 1):
            stint = 1 if lap <= pit else 2
            clean = rng.random() > 0.1 and lap != 1 and lap != pit + 1
            noise = 0.0 if d == zero else rng.gauss(0.0, sigma)
            if rng.random() < 0.04:
                noise += rng.choice([-1, 1]) * rng.uniform(2, 4)
            t = round(base - 0.045 * lap + 0.05 * (lap - (pit if stint == 2 else 0)) + noise, 3)
            if rng.random() < 0.02:
                t = None
            laps.append({"driver": d, "lap": lap, "time": t, "stint": stint if rng.random() > 0.01 else None,
                         "clean": clean and t is not None})
            if clean and t is not None and not (dropped and stint == 2):
                used = abs(noise) < 3 * sigma if d != zero else True
                preds.append({"driver": d, "lap": lap, "used": used, "residual": round(noise, 12)})
            else:
                preds.append({"driver": d, "lap": lap, "used": False, "residual": None})
        stints.append((d, 1, rng.random() < 0.3))
        if not dropped:
            stints.append((d, 2, rng.random() < 0.3))
    # Slope errors from a stream of their own, so the sessions above stay as they were; the
    # noiseless driver's are exactly 0 (the norm is then the fuel sd itself).
    se_rng = random.Random(1000 + seed)
    stints = [(d, s, pooled, 0.0 if d == zero else round(se_rng.uniform(0.0005, 0.03), 6)) for d, s, pooled in stints]
    fit = {"laps": preds, "stints": stints} if fitted else None
    return {"f": round(rng.uniform(0.02, 0.06), 4), "sd": round(rng.uniform(0.003, 0.012), 4), "laps": laps,
            "fit": fit}


def golden():
    settings = [
        ("field of 10", dict(seed=1, drivers=10, laps_n=40)),
        ("field of 13", dict(seed=2, drivers=13, laps_n=57)),
        ("two drivers, no shrinkage", dict(seed=3, drivers=2, laps_n=30)),
        ("three drivers", dict(seed=4, drivers=3, laps_n=25)),
        ("no fit", dict(seed=5, drivers=6, laps_n=30, fitted=False)),
        ("short race", dict(seed=6, drivers=8, laps_n=9)),
        ("quiet field", dict(seed=7, drivers=6, laps_n=30, sigma_scale=0.01)),
        ("a noiseless driver", dict(seed=8, drivers=6, laps_n=30, zero="44")),
    ]
    out = []
    for name, options in settings:
        case = synthetic(**options)
        case["name"] = name
        out += case_lines(case) + answer(case)
    return out


def main():
    if "--stdin" in sys.argv:
        text = sys.stdin.read().split("end\n")
        cases = [case for chunk in text for case in read_cases(chunk.splitlines())]
        if "--time" in sys.argv:
            # Only the answers, timed (the benchmark's reference): no start-up, parsing or output.
            t0 = time.perf_counter()
            for case in cases:
                answer(case)
            print(time.perf_counter() - t0)
            return
        for case in cases:
            print("\n".join(answer(case)))
            print("end")
        return
    print("\n".join(golden()))


if __name__ == "__main__":
    main()
