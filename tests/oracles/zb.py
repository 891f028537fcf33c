#!/usr/bin/python3
"""The provisional one-lap closing residual table ZB of the catch forecast (5 gap bands x 100 ranks).

    /usr/bin/python3 tests/oracles/zb.py > tests/oracles/zb.tsv
    /usr/bin/python3 tests/oracles/zb.py --cpp    # the rows as C++ initialisers

Only ranks 0, 1, 49, 50, 98 and 99 of each band are known; the other 470 entries are to be fitted
on a season's races. Until then each band is a monotone cubic (PCHIP) through its six entries in
normal-score space, z = inverse normal CDF of (k + 0.5) / 100, rounded to 3 decimals: a straight
line in rank would make the body nearly uniform, far wider than the central entries imply.
One row per band: band, then the 100 entries in rank order.
"""
import sys
from statistics import NormalDist

from scipy.interpolate import PchipInterpolator

RANKS = [0, 1, 49, 50, 98, 99]
GIVEN = [
    [-7.517, -4.897, 0.084, 0.108, 3.232, 5.527],
    [-5.884, -3.823, 0.207, 0.225, 2.778, 3.552],
    [-7.723, -4.347, 0.026, 0.046, 3.094, 4.135],
    [-6.281, -5.1, 0.085, 0.115, 3.868, 6.279],
    [-7.851, -5.382, 0.094, 0.121, 5.924, 8.928],
]


def table():
    z = [NormalDist().inv_cdf((k + 0.5) / 100) for k in range(100)]
    rows = []
    for given in GIVEN:
        f = PchipInterpolator([z[k] for k in RANKS], given)
        row = [round(float(f(z[k])), 3) for k in range(100)]
        for k, v in zip(RANKS, given):
            row[k] = v
        assert all(a < b for a, b in zip(row, row[1:])), 'not strictly ascending'
        rows.append(row)
    return rows


def main():
    rows = table()
    if sys.argv[1:] == ['--cpp']:
        for row in rows:
            print('    {' + ', '.join(repr(v) for v in row) + '},')
        return
    print('# band\tentries by rank 0..99 (tests/oracles/zb.py)')
    for i, row in enumerate(rows):
        print(str(i) + '\t' + ','.join(repr(v) for v in row))


main()
