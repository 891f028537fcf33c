# The qualifying evolution fit in NumPy, making the same LAPACK/BLAS calls as the engine:
# per case, a design of car indicators plus the evolution and used-tyre terms that add rank,
# solved through pinv(XᵀX). Reads cases from stdin; prints one line per case: the accepted terms,
# how far the closest rank decision lay from matrix_rank's threshold (smallest singular value
# over the tolerance, or its inverse, whichever is larger; inf when none was close to a call),
# then sig, each car's level and error, and the terms' coefficients as the bits of the doubles.
import struct
import sys
import time
import numpy as np


def bits(v):
    return str(struct.unpack("<Q", struct.pack("<d", float(v)))[0])


def fit(laps, min_laps, terms, margins=True):
    # laps: car -> [(value or None, hours or None, used or None)] in input order
    rows = [(c, v, h, u) for c, ls in laps.items() if len(ls) >= min_laps for (v, h, u) in ls if v is not None]
    # rows: (car, value, hours or None, used or None) in input order
    if not rows:
        return None
    cars = sorted({r[0] for r in rows})
    idx = {c: i for i, c in enumerate(cars)}
    n = len(rows)
    cols = []
    for c in cars:
        cols.append(np.array([1.0 if r[0] == c else 0.0 for r in rows]))
    cands = []
    if all(r[2] is not None for r in rows):
        h = np.array([r[2] for r in rows])
        if "line" in terms:
            cands.append(("line", h - np.mean(h)))
        if "hinge" in terms:
            cands.append(("hinge", np.maximum(h - np.median(h), 0.0)))
    if all(r[3] is not None for r in rows):
        cands.append(("used", np.array([r[3] for r in rows])))
    accepted = []
    margin = float("inf")
    for name, c in cands:
        if not np.ptp(c) > 0:
            continue
        x = np.column_stack(cols + [c])
        if margins and x.shape[1] <= x.shape[0]:
            # matrix_rank's own threshold, to see how close the decision was
            s = np.linalg.svd(x, compute_uv=False)
            tol = s.max() * max(x.shape) * np.finfo(float).eps
            if s.min() > 0:
                ratio = s.min() / tol
                margin = min(margin, max(ratio, 1.0 / ratio))
        if np.linalg.matrix_rank(x) == x.shape[1]:
            cols.append(c)
            accepted.append(name)
    x = np.column_stack(cols)
    dof = n - x.shape[1]
    if dof < 3:
        return None
    y = np.array([r[1] for r in rows])
    a = np.linalg.pinv(x.T @ x)
    b = (a @ x.T) @ y
    e = y - x @ b
    sig = float(np.sqrt(np.dot(e, e) / dof))
    out = [",".join(accepted) or "-", repr(margin), bits(sig)]
    for c in cars:
        i = idx[c]
        out += [c, bits(b[i]), bits(sig * np.sqrt(a[i, i]))]
    out += [bits(v) for v in b[len(cars):]]
    return " ".join(out)


def opt(t):
    return None if t == "-" else float(t)


def main():
    # --time N: fit the first case N times and print the seconds per fit (the benchmark's
    # counterpart; reading excluded, the margin's extra SVDs left out).
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] == "--time" else 0
    laps = {}
    terms = []
    min_laps = 0
    for line in sys.stdin:
        p = line.split()
        if not p:
            continue
        if p[0] == "case":
            min_laps = int(p[1])
            terms = p[2:]
            laps = {}
        elif p[0] == "end":
            if repeat:
                t0 = time.perf_counter()
                for _ in range(repeat):
                    fit(laps, min_laps, terms, margins=False)
                print(repr((time.perf_counter() - t0) / repeat))
                return
            r = fit(laps, min_laps, terms)
            print("absent" if r is None else r)
        else:
            laps.setdefault(p[0], []).append((opt(p[1]), opt(p[2]), opt(p[3])))


main()
