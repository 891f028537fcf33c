# The qualifying evolution fit in NumPy, making the same LAPACK/BLAS calls as the engine:
# per case, a design of car indicators plus the evolution and used-tyre terms that add rank,
# solved through pinv(XᵀX). Reads cases from stdin; prints one line per case with float hex.
import struct
import sys
import numpy as np


def bits(v):
    return str(struct.unpack("<Q", struct.pack("<d", float(v)))[0])


def fit(laps, min_laps, terms):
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
            cands.append(h - np.mean(h))
        if "hinge" in terms:
            cands.append(np.maximum(h - np.median(h), 0.0))
    if all(r[3] is not None for r in rows):
        cands.append(np.array([r[3] for r in rows]))
    accepted = 0
    for c in cands:
        if not np.ptp(c) > 0:
            continue
        x = np.column_stack(cols + [c])
        if np.linalg.matrix_rank(x) == x.shape[1]:
            cols.append(c)
            accepted += 1
    x = np.column_stack(cols)
    dof = n - x.shape[1]
    if dof < 3:
        return None
    y = np.array([r[1] for r in rows])
    a = np.linalg.pinv(x.T @ x)
    b = (a @ x.T) @ y
    e = y - x @ b
    sig = float(np.sqrt(np.dot(e, e) / dof))
    out = [str(accepted), bits(sig)]
    for c in cars:
        i = idx[c]
        out += [c, bits(b[i]), bits(sig * np.sqrt(a[i, i]))]
    return " ".join(out)


def opt(t):
    return None if t == "-" else float(t)


def main():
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
            r = fit(laps, min_laps, terms)
            print("absent" if r is None else r)
        else:
            laps.setdefault(p[0], []).append((opt(p[1]), opt(p[2]), opt(p[3])))


main()
