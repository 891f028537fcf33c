"""Times numpy doing the stint covariance's dense work at one size: X·A, (X·A)·Xᵀ, M = I − that,
the three lag products P_h = S_h·M (lag-1..3 neighbours within blocks of 20 rows), the 16 sums
of P_i * P_jᵀ, the inverse of a bordered (p + 4)² system, Xᵀ·S_h·X and the sandwich
(s²A)·XᵀΩX·A. Arguments: n p. Prints seconds per run.
"""
import sys
import timeit

import numpy as np

n, p = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(1)
x = rng.standard_normal((n, p))
a = rng.standard_normal((p, p)) * 1e-3
border = rng.standard_normal((4, p))
pairs = [[(i, i + h) for i in range(n - h) if i // 20 == (i + h) // 20] for h in (1, 2, 3)]


idx = [(np.array([q[0] for q in pr]), np.array([q[1] for q in pr])) for pr in pairs]


def lag(ij, y):
    # Within one lag every row is a first partner at most once and a second at most once.
    i, j = ij
    out = np.zeros_like(y)
    out[i] += y[j]
    out[j] += y[i]
    return out


def run():
    xa = x @ a
    m = np.eye(n) - xa @ x.T
    del xa
    ps = [m] + [lag(ij, m) for ij in idx]
    lm = [np.sum(ps[i] * ps[j].T) for i in range(4) for j in range(4)]
    xtx = x.T @ x
    k = np.zeros((p + 4, p + 4))
    k[:p, :p] = xtx + np.eye(p)
    k[p:, :p] = border
    k[:p, p:] = border.T
    kinv = np.linalg.inv(k)
    xox = xtx.copy()
    for ij in idx:
        xox = xox + 0.1 * (x.T @ lag(ij, x))
    cov = ((0.04 * a) @ xox) @ a
    return lm, cov, kinv


print(min(timeit.repeat(run, number=1, repeat=3)))
