#!/usr/bin/python3
"""The driver's voice model written out again in plain Python from its description, for
voice_model_test (bit-equal on the committed voice_fit.tsv) and voice_model_oracle (the table
recomputed here, and NumPy doing the same 3 000 steps on a large case).

  voice_fit.py                 writes voice_fit.tsv beside this file
  voice_fit.py --print         the same table on stdout
  voice_fit.py --numpy IN OUT  IN: uint32 n, uint32 d, n*d float64 prints, n uint8 labels;
                               OUT: d float64 w, float64 b, n float64 scores, float64 seconds
                               (the 3 000 steps alone), from NumPy's own order of summation

Summation order, the same as the engine's: every per-dimension sum (mean, variance) runs over
the rows in order from 0.0; a dot product keeps eight partial sums, term j in sum j mod 8, each
from 0.0 in ascending j, combined as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)); the bias
is added to the finished dot product (t = b + dot). The gradient of a row is r * n / (2 * class
size), the updates w - 0.05 * (gw / n + w / n) and then b - 0.05 * gb / n, left to right.

Lines (tab-separated, floats as repr):
  case   name n d
  x      label(0/1) value ... (one line per print, in order)
  mean   value ...
  std    value ...
  w      value ...
  b      value
  p      value ... (the score of each print of the case, in order)
  none   name (a case that gives no model)
"""
import math
import random
import struct
import sys
import time
import pathlib

STEPS = 3000
RATE = 0.05
MIN_STD = 1e-6


def dot(a, b):
    s = [0.0] * 8
    for j in range(min(len(a), len(b))):
        s[j % 8] += a[j] * b[j]
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]))


def logistic(t):
    try:
        e = math.exp(-t)
    except OverflowError:
        e = math.inf
    return 1.0 / (1.0 + e)


def fit(prints, labels, minimum):
    c = sum(1 for v in labels if v)
    if c < minimum or len(labels) - c < minimum:
        return None
    rows = len(prints)
    n = float(rows)
    d = len(prints[0])
    mean, std = [], []
    for j in range(d):
        s = 0.0
        for i in range(rows):
            s += prints[i][j]
        mu = s / n
        q = 0.0
        for i in range(rows):
            e = prints[i][j] - mu
            q += e * e
        mean.append(mu)
        std.append(max(math.sqrt(q / n), MIN_STD))
    z = [[(prints[i][j] - mean[j]) / std[j] for j in range(d)] for i in range(rows)]
    drivers = float(c)
    engineers = n - drivers
    w = [0.0] * d
    b = 0.0
    for _ in range(STEPS):
        gw = [0.0] * d
        gb = 0.0
        for i in range(rows):
            t = b + dot(w, z[i])
            s = logistic(t)
            r = s - 1.0 if labels[i] else s
            g = r * n / (2.0 * (drivers if labels[i] else engineers))
            gb += g
            zi = z[i]
            for j in range(d):
                gw[j] += g * zi[j]
        w = [w[j] - RATE * (gw[j] / n + w[j] / n) for j in range(d)]
        b = b - RATE * gb / n
    return mean, std, w, b


def score(model, x):
    mean, std, w, b = model
    k = min(len(x), len(w))
    return logistic(b + dot([(x[j] - mean[j]) / std[j] for j in range(k)], w))


def cases():
    """Small cases: two voices as two centres with noise, prints of unit length, rounded to five
    decimals as the print files hold them; some unbalanced, one with a dimension that never moves."""
    out = []
    for k, (n, d, drivers) in enumerate([(6, 8, 3), (7, 11, 4), (10, 16, 5), (13, 23, 4), (17, 29, 9), (20, 32, 10)]):
        rng = random.Random(6200 + k)
        centres = [[rng.gauss(0.0, 1.0) for _ in range(d)] for _ in range(2)]
        labels = [i < drivers for i in range(n)]
        rng.shuffle(labels)
        prints = []
        for lab in labels:
            v = [centres[0 if lab else 1][j] + rng.gauss(0.0, 0.8) for j in range(d)]
            if k == 3:
                v[5] = 0.25  # one dimension the same in every print: its std is the floor
            norm = math.sqrt(sum(x * x for x in v))
            prints.append([round(x / norm, 5) for x in v])
        out.append(("n%d_d%d" % (n, d), prints, labels))
    # Three drivers and two engineers: no model.
    out.append(("three_two", [[0.1 * i, 0.2] for i in range(5)], [True, True, True, False, False]))
    return out


def table():
    lines = []
    for name, prints, labels in cases():
        model = fit(prints, labels, 3)
        if model is None:
            lines.append("none\t%s" % name)
            continue
        lines.append("case\t%s\t%d\t%d" % (name, len(prints), len(prints[0])))
        for lab, x in zip(labels, prints):
            lines.append("x\t%d\t%s" % (1 if lab else 0, "\t".join(repr(v) for v in x)))
        mean, std, w, b = model
        lines.append("mean\t" + "\t".join(repr(v) for v in mean))
        lines.append("std\t" + "\t".join(repr(v) for v in std))
        lines.append("w\t" + "\t".join(repr(v) for v in w))
        lines.append("b\t" + repr(b))
        lines.append("p\t" + "\t".join(repr(score(model, x)) for x in prints))
    return "\n".join(lines) + "\n"


def numpy_fit(path_in, path_out):
    import numpy as np

    raw = pathlib.Path(path_in).read_bytes()
    n, d = struct.unpack_from("<II", raw, 0)
    x = np.frombuffer(raw, dtype="<f8", count=n * d, offset=8).reshape(n, d)
    y = np.frombuffer(raw, dtype=np.uint8, count=n, offset=8 + 8 * n * d).astype(bool)
    start = time.perf_counter()
    mean = x.mean(axis=0)
    std = np.maximum(x.std(axis=0), MIN_STD)
    z = (x - mean) / std
    c = float(y.sum())
    weight = np.where(y, n / (2.0 * c), n / (2.0 * (n - c)))
    w = np.zeros(d)
    b = 0.0
    for _ in range(STEPS):
        s = 1.0 / (1.0 + np.exp(-(b + z @ w)))
        g = (s - y) * weight
        w = w - RATE * ((z.T @ g) / n + w / n)
        b = b - RATE * g.sum() / n
    seconds = time.perf_counter() - start
    scores = 1.0 / (1.0 + np.exp(-(b + ((x - mean) / std) @ w)))
    out = np.concatenate([w, [b], scores, [seconds]]).astype("<f8")
    pathlib.Path(path_out).write_bytes(out.tobytes())


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--numpy":
        numpy_fit(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 2 and sys.argv[1] == "--print":
        sys.stdout.write(table())
    else:
        pathlib.Path(__file__).with_name("voice_fit.tsv").write_text(table())


if __name__ == "__main__":
    main()
