#!/usr/bin/python3
"""Writes stint_fit.tsv: one small stint-model fit solved with NumPy, for model_test.

Run with Debian's /usr/bin/python3 (NumPy 1.24): /usr/bin/python3 tests/oracles/stint_fit.py
Three cars, five stints (three with their own slope, two HARD stints on one pooled slope),
laps 2 to 13, a fuel line of 0.05 s/lap and a small fixed wiggle for noise. All stints share
at least two laps, so the fit has one lap block and one slope group: the constraints are the
row-weighted mean of the lap effects on the fuel line, and their row-weighted trend equal to
-0.05 s/lap. The bordered normal equations are solved by numpy.linalg.solve; a slope's standard
error is sigma times the root of its diagonal entry of the bordered matrix's inverse.

Lines (tab-separated, floats as repr):
  row    driver lap stint compound tyre_age lap_time
  fit    fuel n params sigma
  stint  driver stint pooled base_s deg_s_per_lap deg_se
"""
import pathlib

import numpy as np

OUT = pathlib.Path(__file__).with_name("stint_fit.tsv")
FUEL = 0.05

# (driver, stint, compound, first lap, laps, first age, base s, slope s/lap)
STINTS = [
    ("1", 1, "MEDIUM", 2, 8, 3, 91.20, 0.061),
    ("1", 2, "HARD", 10, 4, 1, 91.85, 0.035),
    ("44", 1, "MEDIUM", 2, 12, 1, 91.05, 0.048),
    ("7", 1, "SOFT", 2, 5, 3, 90.70, 0.092),
    ("7", 2, "HARD", 7, 4, 1, 91.60, 0.035),
]

rows = []
for k, (drv, st, comp, first, n, age0, base, slope) in enumerate(STINTS):
    for i in range(n):
        lap, age = first + i, age0 + i
        wiggle = 0.03 * ((lap * 7 + k * 3) % 5 - 2) + 0.004 * ((lap * lap + k) % 7 - 3)
        t = round(base + slope * age - FUEL * (lap - 7) + wiggle, 3)
        rows.append((drv, lap, st, comp, age, t))

keys = sorted({(r[0], r[2]) for r in rows})
count = {key: sum(1 for r in rows if (r[0], r[2]) == key) for key in keys}
span = {key: max(r[4] for r in rows if (r[0], r[2]) == key) - min(r[4] for r in rows if (r[0], r[2]) == key) for key in keys}
own = [key for key in keys if count[key] >= 5 and span[key] >= 4]
compound = {key: next(r[3] for r in sorted(rows, key=lambda r: r[1]) if (r[0], r[2]) == key) for key in keys}
pooled = sorted({compound[key] for key in keys if key not in own})
laps = sorted({r[1] for r in rows})
col = {}
for key in keys:
    col[("a", key)] = len(col)
for key in own:
    col[("b", key)] = len(col)
for c in pooled:
    col[("bc", c)] = len(col)
for lap in laps:
    col[("g", lap)] = len(col)
p = len(col)


def slope_col(key):
    return col[("b", key)] if key in own else col[("bc", compound[key])]


X = np.zeros((len(rows), p))
y = np.array([r[5] for r in rows])
for i, (drv, lap, st, comp, age, t) in enumerate(rows):
    key = (drv, st)
    X[i, col[("a", key)]] = 1.0
    X[i, slope_col(key)] = age
    X[i, col[("g", lap)]] = 1.0

n_l = np.array([sum(1 for r in rows if r[1] == lap) for lap in laps], dtype=float)
lap_arr = np.array(laps, dtype=float)
lbar = (n_l * lap_arr).sum() / n_l.sum()
C = np.zeros((2, p))
d = np.zeros(2)
for j, lap in enumerate(laps):
    C[0, col[("g", lap)]] = n_l[j]
    C[1, col[("g", lap)]] = n_l[j] * (lap - lbar)
d[0] = -FUEL * (n_l * (lap_arr - lbar)).sum()
d[1] = -FUEL * (n_l * (lap_arr - lbar) ** 2).sum()

K = np.block([[X.T @ X, C.T], [C, np.zeros((2, 2))]])
theta = np.linalg.solve(K, np.concatenate([X.T @ y, d]))[:p]
e = y - X @ theta
dof = len(rows) - (p - 2)
sigma = np.sqrt((e @ e) / dof)
kinv = np.linalg.inv(K)
# No residual beyond the outlier cut, so the refit keeps every row and the first solve stands.
assert np.abs(e).max() <= 3.0 * 1.4826 * np.median(np.abs(e - np.median(e))), "a row beyond the cut"

lines = ["\t".join(["row", r[0], str(r[1]), str(r[2]), r[3], str(r[4]), repr(r[5])]) for r in rows]
lines.append("\t".join(["fit", repr(FUEL), str(len(rows)), str(p - 2), repr(float(sigma))]))
for key in keys:
    j = slope_col(key)
    lines.append("\t".join(["stint", key[0], str(key[1]), "0" if key in own else "1", repr(float(theta[col[("a", key)]])),
                            repr(float(theta[j])), repr(float(sigma * np.sqrt(kinv[j, j])))]))
OUT.write_text("\n".join(lines) + "\n")
