"""Times numpy doing the stint covariance's dense work at one size: X·A, (X·A)·Xᵀ, M = I − that,
the three lag products P_h = S_h·M (lag-1..3 neighbours within blocks of 20 rows), the 16 sums
of P_i * P_jᵀ, and the sandwich (s²A)·XᵀX·A. Arguments: n p. Prints seconds per run.
"""
import sys
import timeit

import numpy as np

n, p = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(1)
x = rng.standard_normal((n, p))
a = rng.standard_normal((p, p)) * 1e-3
pairs = [[(i, i + h) for i in range(n - h) if i // 20 == (i + h) // 20] for h in (1, 2, 3)]


def lag(pr, y):
    out = np.zeros_like(y)
    i = np.array([q[0] for q in pr])
    j = np.array([q[1] for q in pr])
    np.add.at(out, i, y[j])
    np.add.at(out, j, y[i])
    return out


def run():
    xa = x @ a
    m = np.eye(n) - xa @ x.T
    del xa
    ps = [m] + [lag(pr, m) for pr in pairs]
    lm = [np.sum(ps[i] * ps[j].T) for i in range(4) for j in range(4)]
    xtx = x.T @ x
    cov = ((0.04 * a) @ xtx) @ a
    return lm, cov


print(min(timeit.repeat(run, number=1, repeat=3)))
