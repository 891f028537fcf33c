"""A NumPy transcription of strategy regret from the kept windows on: the shrinkage targets, the
keys, the covariance and its eigen-decomposition, the fuel shift, the targets' rows, the seeded
draws in Z, zf, zt order, the drawn paces and each window's regret. NumPy's products and eigh go
through the same reference BLAS and LAPACK routines, so the engine must match it to the bit.

Usage: regret_transcribe.py IN OUT [REPEAT]. IN holds tab-separated records (doubles as
float.hex texts):
  lap <n>
  stint driver stint m xbar m_var b b_se compound pooled
  cov keys(driver:stint,...) v(comma)          the snapshot's covariance, when it has one
  lo|hi driver stint m b                       the stints of the fits at f - sd and f + sd
  window driver lap age_in age_out stint_in stint_out ks(comma) laps(comma)
OUT gets one line per quantity: a name and its values as float.hex texts. With REPEAT, the
computation runs that many times and the mean seconds per run is printed (the benchmark).
"""
import math
import statistics
import sys
import time
import zlib

import numpy as np

REGRET_DRAWS = 400
DEG_TAU_FLOOR = 0.005


def pysum(xs):
    """The engine's sum: Neumaier compensation, the first value added to +0.0."""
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


def pymax(a, b):
    return b if b > a else a


def max0(x):
    return np.where(np.isnan(x) | (x > 0), x, 0.0)


def read(path):
    snap = {"stints": {}, "cov": None, "lo": {}, "hi": {}, "windows": [], "has_lo": False, "has_hi": False}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if f[0] == "lap":
            snap["lap"] = int(f[1])
        elif f[0] == "stint":
            snap["stints"][(f[1], int(f[2]))] = dict(
                m=float.fromhex(f[3]), xbar=float.fromhex(f[4]), m_var=float.fromhex(f[5]),
                b=float.fromhex(f[6]), b_se=float.fromhex(f[7]), compound=f[8], pooled=f[9] == "1")
        elif f[0] == "cov":
            keys = [(k.split(":")[0], int(k.split(":")[1])) for k in f[1].split(",")]
            v = np.array([float.fromhex(x) for x in f[2].split(",")]).reshape(2 * len(keys), 2 * len(keys))
            snap["cov"] = (keys, v)
        elif f[0] in ("lo", "hi"):
            snap["has_" + f[0]] = True
            if len(f) > 1:
                snap[f[0]][(f[1], int(f[2]))] = (float.fromhex(f[3]), float.fromhex(f[4]))
        elif f[0] == "window":
            snap["windows"].append(dict(
                driver=f[1], lap=int(f[2]), age_in=int(f[3]), age_out=int(f[4]), stints=(int(f[5]), int(f[6])),
                ks=[int(x) for x in f[7].split(",")], laps=[int(x) for x in f[8].split(",")]))
    return snap


def deg_targets(snap):
    groups = {}
    for key, p in snap["stints"].items():
        if not p["pooled"] and p["b_se"] > 0:
            groups.setdefault(p["compound"], []).append(key)
    out = {}
    for comp, keys in groups.items():
        n = len(keys)
        if n < 3:
            continue
        st = snap["stints"]
        w = [1 / math.pow(st[k]["b_se"], 2) for k in keys]
        ww = pysum(w)
        mu = pysum([wk * st[k]["b"] for wk, k in zip(w, keys)]) / ww
        cov = snap["cov"]
        if cov is not None and all(k in cov[0] for k in keys):
            ckeys, v = cov
            d = 2 * len(ckeys)
            g = np.zeros(d)
            for wk, k in zip(w, keys):
                g[2 * ckeys.index(k) + 1] = wk / ww
            ve = []
            for k in keys:
                h = -g
                h[2 * ckeys.index(k) + 1] += 1
                ve.append(float((h[None, :] @ v @ h[:, None])[0, 0]))
        else:
            ve = [math.pow(st[k]["b_se"], 2) - 1 / ww for k in keys]
        kappa = 1 - 2 / n + pysum([wk * wk for wk in w]) / math.pow(ww, 2)
        dev = [math.pow(st[k]["b"] - mu, 2) for k in keys]
        tau2 = pymax((statistics.fmean(dev) - statistics.fmean(ve)) / kappa, math.pow(DEG_TAU_FLOOR, 2))
        out[comp] = (dict(zip(keys, w)), tau2)
    return out


def shrink(p, targets):
    t = targets.get(p["compound"])
    if t is None or p["pooled"] or not p["b_se"] > 0:
        return 1.0
    return t[1] / (t[1] + math.pow(p["b_se"], 2))


def regret(snap):
    out = {}
    targets = deg_targets(snap)
    wins = snap["windows"]
    st = snap["stints"]
    keyset = set()
    for w in wins:
        keyset.add((w["driver"], w["stints"][0]))
        keyset.add((w["driver"], w["stints"][1]))
    for comp, (ws, tau2) in targets.items():
        keyset.update(ws)
    keys = [k for k in sorted(keyset) if k in st]
    S, D = len(keys), 2 * len(keys)
    idx = {k: i for i, k in enumerate(keys)}
    theta = np.array([x for k in keys for x in (st[k]["m"], st[k]["b"])])
    cov = snap["cov"]
    if cov is not None and all(k in cov[0] for k in keys):
        sel = [s for k in keys for s in (2 * cov[0].index(k), 2 * cov[0].index(k) + 1)]
        V = cov[1][np.ix_(sel, sel)]
    else:
        V = np.diag([x for k in keys for x in (st[k]["m_var"], math.pow(st[k]["b_se"], 2))])
    W = (V + V.T) / 2
    vals, vecs = np.linalg.eigh(W)
    L = vecs * np.sqrt(max0(vals))
    dtheta = np.zeros(D)
    lo, hi = snap["lo"], snap["hi"]
    if snap["has_lo"] and snap["has_hi"] and all(k in lo and k in hi for k in keys):
        dtheta = np.array([x for k in keys for x in ((hi[k][0] - lo[k][0]) / 2, (hi[k][1] - lo[k][1]) / 2)])
    comps = sorted(targets)
    C = len(comps)
    M = np.zeros((C, D))
    for i, c in enumerate(comps):
        ws = targets[c][0]
        ww = pysum(list(ws.values()))
        for k, wk in ws.items():
            if k in idx:
                M[i, 2 * idx[k] + 1] = wk / ww
    f = np.array([shrink(st[k], targets) for k in keys])
    tau = np.array([math.sqrt(targets[st[k]["compound"]][1]) if fi < 1 else 0.0 for k, fi in zip(keys, f)])
    comp = np.array([comps.index(st[k]["compound"]) if fi < 1 else 0 for k, fi in zip(keys, f)], dtype=np.int64)
    xbar = np.array([st[k]["xbar"] for k in keys])

    def pace(P, z=None):
        m = P[:, 0::2]
        b = P[:, 1::2]
        mu = (P @ M.T)[:, comp] if C > 0 else np.zeros_like(b)
        bs = np.where(f < 1, (1 - f) * mu + f * b, b)
        if z is not None:
            bs = bs + (1 - f) * tau * z
        return m, max0(bs)

    first = keys[0]
    text = "regret:{}:{}:('{}', {})".format(snap["lap"], len(wins), first[0], first[1])
    seed = zlib.crc32(text.encode())
    rng = np.random.default_rng(seed)
    Z = rng.standard_normal((REGRET_DRAWS, D))
    zf = rng.standard_normal(REGRET_DRAWS)
    zt = rng.standard_normal((REGRET_DRAWS, S))
    eps = Z @ L.T
    P = (theta[None, :] + eps) + zf[:, None] * dtheta[None, :]
    m_f, b_f = pace(P, zt)
    _, b0 = pace(theta[None, :])
    b0 = b0[0]
    out.update(keys=keys, seed=[float(seed)], theta=theta, w=W.ravel(), values=vals, vectors=vecs.ravel(),
               l=L.ravel(), dtheta=dtheta, mt=M.ravel(), z=Z.ravel(), zf=zf, zt=zt.ravel(), eps=eps.ravel(),
               m_f=m_f.ravel(), b_f=b_f.ravel(), b0=b0)
    results = []
    for w in wins:
        n, ks, laps = w["lap"], w["ks"], w["laps"]
        sums = np.array([[sum(1 for l in laps if l <= k), sum(w["age_in"] + l - n for l in laps if l <= k),
                          sum(1 for l in laps if l > k), sum(w["age_out"] + l - k - 1 for l in laps if l > k)]
                         for k in ks], dtype=np.float64)
        ko, kn = (w["driver"], w["stints"][0]), (w["driver"], w["stints"][1])
        po, pn = st[ko], st[kn]
        io, inn = idx[ko], idx[kn]

        def old(a):
            return po["m"] + b0[io] * (a - po["xbar"])

        def new(a):
            return pn["m"] + b0[inn] * (a - pn["xbar"])

        T = [pysum([old(float(w["age_in"] + l - n)) if l <= k else new(float(w["age_out"] + l - k - 1))
                    for l in laps]) for k in ks]
        best = 0
        for i in range(len(T)):
            if T[i] < T[best]:
                best = i
        at = ks.index(n)
        r_hat = T[at] - T[best]
        bo, bn = b_f[:, io], b_f[:, inn]
        co = m_f[:, io] - bo * xbar[io]
        cn = m_f[:, inn] - bn * xbar[inn]
        TT = co[:, None] * sums[None, :, 0] + bo[:, None] * sums[None, :, 1] + cn[:, None] * sums[None, :, 2] \
            + bn[:, None] * sums[None, :, 3]
        rstar = TT[:, at] - TT.min(axis=1)
        results.append((ks[best], 2 * r_hat - np.mean(rstar), np.std(rstar), rstar))
    return out, results


def main():
    snap = read(sys.argv[1])
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if repeat:
        t0 = time.perf_counter()
        for _ in range(repeat):
            regret(snap)
        print("%.6f" % ((time.perf_counter() - t0) / repeat))
    out, results = regret(snap)
    with open(sys.argv[2], "w") as fh:
        fh.write("keys\t" + ",".join("%s:%d" % k for k in out.pop("keys")) + "\n")
        for name, xs in out.items():
            fh.write(name + "\t" + " ".join(float(x).hex() for x in np.ravel(xs)) + "\n")
        for i, (best, rs, se, draws) in enumerate(results):
            fh.write("r%d\t%s\n" % (i, " ".join(float(x).hex() for x in [best, rs, se, *draws])))


if __name__ == "__main__":
    main()
