"""A NumPy transcription of the stint covariance and of the lap autocorrelation, for the
bit-for-bit comparison in stint_cov_numpy_oracle.cpp. NumPy's products go through the same
reference BLAS routines (dsyrk for a matrix with its own transpose, dgemm, dgemv, ddot, dgesv).

Usage: stint_cov_transcribe.py IN OUT. IN holds tab-separated records:
  sigma <f>            banded <0|1>
  row driver lap stint compound age gap        ('-' for none)
  pred driver lap used residual               ('-' for none)
  stint driver stint deg_se pooled
  acf laps(comma) ages(comma) u(comma)        one stint of lap_acf's input
OUT gets: 'v' and the covariance values, 'rho', 's2', then 'acf' and the 8 correlations, as
float.hex texts (or 'none').
"""
import math
import statistics
import sys

import numpy as np

COV_LAGS = 3


def hexes(xs):
    return " ".join(float(x).hex() for x in xs)


class Uf:
    def __init__(self):
        self.p = {}

    def find(self, k):
        self.p.setdefault(k, k)
        while self.p[k] != k:
            self.p[k] = self.p[self.p[k]]
            k = self.p[k]
        return k

    def join(self, a, b):
        self.p[self.find(a)] = self.find(b)


def blocks(by_stint):
    uf = Uf()
    for key, rows in by_stint.items():
        for r in rows:
            uf.join(("lap", r["lap"]), ("stint", key))
    sets = {}
    for key, rows in by_stint.items():
        for r in rows:
            sets.setdefault(uf.find(("lap", r["lap"])), set()).add(r["lap"])
    return sorted(sorted(s) for s in sets.values())


def slope_groups(by_stint, own, comp_of):
    keys = list(by_stint)
    uf = Uf()
    for k in keys:
        uf.find(k)
    on_lap = {}
    for k in keys:
        for r in by_stint[k]:
            on_lap.setdefault(r["lap"], []).append(k)
    count = {}
    for lap, ks in on_lap.items():
        for i in range(len(ks)):
            for j in range(i + 1, len(ks)):
                count[(ks[i], ks[j])] = count.get((ks[i], ks[j]), 0) + 1
    for (a, b), c in count.items():
        if c >= 2:
            uf.join(a, b)
    for k in keys:
        if k in own:
            continue
        first = next(f for f in keys if f not in own and comp_of[f] == comp_of[k])
        uf.join(k, first)
    groups = {}
    for k in keys:
        groups.setdefault(uf.find(k), []).append(k)
    return sorted(groups.values())


def field(r):
    g = r["gap"]
    if g is None or g > 2.0:
        return []
    if g < 1.0:
        return [("tax<1", 1.0)]
    return [("tax1-2", 1.0)]


def lag_apply(pairs, y):
    out = np.zeros_like(y)
    for i, j in pairs:
        out[i] += y[j]
    for i, j in pairs:
        out[j] += y[i]
    return out


def stint_cov(rows, preds, stints, sigma, banded):
    by_lap = {}
    for r in rows:
        by_lap[(r["driver"], r["lap"])] = r
    used = [(by_lap[(p["driver"], p["lap"])], p["res"]) for p in preds
            if p["used"] and (p["driver"], p["lap"]) in by_lap and p["res"] is not None]
    used.sort(key=lambda u: (u[0]["driver"].encode(), u[0]["lap"]))
    n = len(used)
    lr = [dict(u[0]) for u in used]
    for r in lr:
        r["cov"] = [(k, v) for k, v in field(r) if v != 0.0] if banded else []
    fitted = {(s["driver"], s["stint"]): s for s in stints}
    by_stint = {}
    for r in lr:
        by_stint.setdefault((r["driver"], r["stint"]), []).append(r)
    assert len(by_stint) == len(fitted) and all(k in fitted for k in by_stint)
    keys = sorted(by_stint, key=lambda k: (k[0].encode(), k[1]))
    own = {k for k in by_stint if not fitted[k]["pooled"]}
    comp_of = {k: (rs[0]["compound"] or "UNKNOWN") for k, rs in by_stint.items()}
    col, p = {}, 0
    for k in keys:
        col[("a", k)] = p; p += 1
    for k in keys:
        if k in own:
            col[("b", k)] = p; p += 1
    for c in sorted({comp_of[k] for k in keys if k not in own}, key=str.encode):
        col[("bc", c)] = p; p += 1
    for lap in sorted({r["lap"] for r in lr}):
        col[("g", lap)] = p; p += 1
    for name in sorted({c for r in lr for c, _ in r["cov"]}, key=str.encode):
        col[("c", name)] = p; p += 1
    slope = lambda k: col[("b", k)] if k in own else col[("bc", comp_of[k])]
    x = np.zeros((n, p))
    for i, r in enumerate(lr):
        k = (r["driver"], r["stint"])
        x[i, col[("a", k)]] = 1.0
        x[i, slope(k)] = float(r["age"])
        x[i, col[("g", r["lap"])]] = 1.0
        for name, v in r["cov"]:
            x[i, col[("c", name)]] = v
    n_l = {}
    for r in lr:
        n_l[r["lap"]] = n_l.get(r["lap"], 0) + 1
    cons = []
    for block in blocks(by_stint):
        c = np.zeros(p)
        for lap in block:
            c[col[("g", lap)]] = float(n_l[lap])
        cons.append(c)
    for group in slope_groups(by_stint, own, comp_of):
        w = {}
        for k in group:
            for r in by_stint[k]:
                w[r["lap"]] = w.get(r["lap"], 0) + 1
        gbar = sum(l * c for l, c in w.items()) / sum(w.values())
        if not math.fsum(c * math.pow(l - gbar, 2) for l, c in w.items()) > 0:
            continue
        c = np.zeros(p)
        for lap, cnt in w.items():
            c[col[("g", lap)]] = cnt * (lap - gbar)
        cons.append(c)
    xtx = x.T @ x
    q = p + len(cons)
    k_mat = np.zeros((q, q))
    k_mat[:p, :p] = xtx
    for ci, c in enumerate(cons):
        k_mat[p + ci, :p] = c
        k_mat[:p, p + ci] = c
    a = np.ascontiguousarray(np.linalg.inv(k_mat)[:p, :p])
    at = {(r["driver"], r["stint"], r["lap"]): i for i, r in enumerate(lr)}
    pairs = [None] + [[(i, at[(r["driver"], r["stint"], r["lap"] + h)]) for i, r in enumerate(lr)
                       if (r["driver"], r["stint"], r["lap"] + h) in at] for h in range(1, COV_LAGS + 1)]
    m = np.eye(n) - (x @ a) @ x.T
    e = np.array([u[1] for u in used])
    r_vec = [np.dot(e, e)] + [np.dot(e, lag_apply(pairs[h], e)) for h in range(1, COV_LAGS + 1)]
    ps = [m] + [lag_apply(pairs[h], m) for h in range(1, COV_LAGS + 1)]
    lm = np.array([[np.add.reduce(np.multiply(ps[i], ps[j].T, order="C").ravel()) for j in range(4)]
                   for i in range(4)])
    try:
        xs = np.linalg.solve(lm, np.array(r_vec))
    except np.linalg.LinAlgError:
        xs = np.array([r_vec[0] / np.sum(np.diagonal(m).copy()), 0.0, 0.0, 0.0])
    s2 = xs[0] if xs[0] > 0 else math.pow(sigma, 2)
    rho = [xs[h] / s2 for h in range(1, 4)]
    tot = math.fsum(abs(v) for v in rho)
    if tot > 0.5:
        rho = [(v * 0.5) / tot for v in rho]
    xox = np.zeros((p, p))
    for h in range(1, COV_LAGS + 1):
        xox = xox + rho[h - 1] * (x.T @ lag_apply(pairs[h], x))
    xox = xox + xtx
    cov = ((s2 * a) @ xox) @ a
    g = np.zeros((2 * len(keys), p))
    for i, k in enumerate(keys):
        g[2 * i, col[("a", k)]] = 1.0
        g[2 * i, slope(k)] = statistics.fmean([float(r["age"]) for r in by_stint[k]])
        g[2 * i + 1, slope(k)] = 1.0
    v = (g @ cov) @ g.T
    return v.ravel(), rho, s2


def decaying(r):
    blocks = []
    for x in r:
        blocks.append([x, 1.0])
        while len(blocks) >= 2 and blocks[-2][0] < blocks[-1][0]:
            m2, n2 = blocks.pop()
            m1, n1 = blocks[-1]
            blocks[-1] = [(m1 * n1 + m2 * n2) / (n1 + n2), n1 + n2]
    out = []
    for m, w in blocks:
        out += [m if m > 0.0 else 0.0] * int(w)
    return out


def lap_acf(stints):
    t = [0.0] * 9
    c = [[0.0] * 9 for _ in range(9)]
    used = 0
    for laps, ages, u in stints:
        n = len(laps)
        if n < 6 or max(ages) == min(ages):
            continue
        z = np.column_stack([np.ones(n), np.array(ages)])
        xz = np.linalg.solve(z.T @ z, np.ascontiguousarray(z.T))
        m = np.eye(n) - z @ xz
        ls = []
        for k in range(9):
            s = np.zeros((n, n))
            for i in range(n):
                for j in range(n):
                    if laps[j] == laps[i] + k:
                        s[i, j] = 1.0
            ls.append(s)
        ts = [None] + [ls[j] + np.ascontiguousarray(ls[j].T) for j in range(1, 9)]
        uu = np.array(u)
        for k in range(9):
            t[k] += float(np.dot(uu @ ls[k], uu)) + 0.0
            pk = ls[k] @ m
            c[k][0] += float(np.sum(np.diagonal(pk).copy()))
            for j in range(1, 9):
                c[k][j] += float(np.sum(np.diagonal((pk @ ts[j]) @ m).copy()))
        used += n
    if used < 60 or t[0] <= 0:
        return [0.0] * 8
    a = np.array([[t[k] * c[0][j] - t[0] * c[k][j] for j in range(1, 9)] for k in range(1, 9)])
    b = np.array([t[0] * c[k][0] - t[k] * c[0][0] for k in range(1, 9)])
    try:
        rho = np.linalg.solve(a, b)
    except np.linalg.LinAlgError:
        return [0.0] * 8
    return [v if not (0.8 < v) else 0.8 for v in decaying([float(v) for v in rho])]


def main():
    rows, preds, stints, acf = [], [], [], []
    sigma, banded = 0.0, False
    opt = lambda s, f: None if s == "-" else f(s)
    for line in open(sys.argv[1]):
        f = line.rstrip("\n").split("\t")
        if f[0] == "sigma":
            sigma = float.fromhex(f[1])
        elif f[0] == "banded":
            banded = f[1] == "1"
        elif f[0] == "row":
            rows.append({"driver": f[1], "lap": int(f[2]), "stint": int(f[3]), "compound": opt(f[4], str),
                         "age": int(f[5]), "gap": opt(f[6], float.fromhex)})
        elif f[0] == "pred":
            preds.append({"driver": f[1], "lap": int(f[2]), "used": f[3] == "1", "res": opt(f[4], float.fromhex)})
        elif f[0] == "stint":
            stints.append({"driver": f[1], "stint": int(f[2]), "deg_se": float.fromhex(f[3]), "pooled": f[4] == "1"})
        elif f[0] == "acf":
            acf.append(([int(v) for v in f[1].split(",")], [float.fromhex(v) for v in f[2].split(",")],
                        [float.fromhex(v) for v in f[3].split(",")]))
    v, rho, s2 = stint_cov(rows, preds, stints, sigma, banded)
    with open(sys.argv[2], "w") as out:
        out.write("v " + hexes(v) + "\n")
        out.write("rho " + hexes(rho) + "\n")
        out.write("s2 " + hexes([s2]) + "\n")
        out.write("acf " + hexes(lap_acf(acf)) + "\n")


main()
