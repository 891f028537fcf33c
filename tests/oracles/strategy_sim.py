#!/usr/bin/python3
"""Python transcriptions of the catch forecast of one chaser and the undercut simulation of one
pair, on CPython's own random.Random (text seeding, gauss with its cached second value, choice).

    /usr/bin/python3 tests/oracles/strategy_sim.py < cases.tsv > answers.tsv
    /usr/bin/python3 tests/oracles/strategy_sim.py --golden > tests/oracles/strategy_sim.tsv

A case is one tab-separated line; numbers are Python reprs, "none" an absent value.
  F  c a lap g d v s vs cov tax_a r noise tax1 tax2
  U  c a lap k g d v s vs cov b b_se xc xa xc_comp xa_comp yc ya e_soft e_medium
     c00 c01 c10 c11 deg_soft deg_soft_var deg_medium deg_medium_var deg_hard deg_hard_var
     loss nc na tax1 tax2 then one field per other car: its line times t_0..t_{k+2}, comma-separated
The answer line repeats the case and adds, for F: laps lo hi p tax_s net_s; for U: p gap_s after_s.
--golden prints the fixed cases below with their answers; --time answers the cases of stdin and
prints only the seconds the answers took (the benchmark's reference), without start-up.
"""
import math
import random
import sys

ZB = []

KB = [0.8179, 0.8165, 0.8292, 0.8565, 0.8825]
BANDS = [1.5, 2.0, 3.0, 5.0]
STOP_DEV = [-0.93, -0.63, -0.45, -0.34, -0.19, -0.07, 0.0, 0.11, 0.31, 0.55, 1.23, 2.87, 9.6]
DRAWS = 300
HORIZON = 10
PI = 0.80


def load_zb():
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, 'zb.tsv')) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            ZB.append([float(x) for x in line.rstrip('\n').split('\t')[1].split(',')])


def forecast(c, a, lap, g, d, v, s, vs, cov, tax_a, r, noise, tax1, tax2):
    rng = random.Random('catch:{}:{}:{}'.format(c, a, lap))
    beta = cov / v if v > 0 else 0.0
    s_sd = math.sqrt(max(vs - beta * cov, 0.0))
    if r is not None:
        mean = -0.0793 + 0.4095 * d + 0.4569 * r
        w = 0.4095
    else:
        mean = -0.0991 + 0.9662 * d
        w = 0.9662
    counts = [0] * (HORIZON + 1)
    for _ in range(DRAWS):
        ds = rng.gauss(d, math.sqrt(v))
        ss = s + beta * (ds - d) + rng.gauss(0, s_sd)
        base = mean + w * (ds - d) + rng.gauss(0, 0.3301)
        gap = g
        k = HORIZON
        for j in range(1, HORIZON + 1):
            tax_c = tax2 if gap < 2.0 else 0
            i = next((b for b, edge in enumerate(BANDS) if gap <= edge), 4)
            e = ZB[i][int(rng.random() * 100)] * noise * KB[i]
            gap = gap - (base + w * ss * (j - 1) - tax_c + tax_a + e)
            if gap < 1.0:
                k = j - 1
                break
        counts[k] += 1
    dist = [n / DRAWS for n in counts]
    cum = []
    acc = 0.0
    for x in dist:
        acc += x
        cum.append(acc)
    cum[-1] = 1.0

    def q(p):
        return 1 + next(k for k, x in enumerate(cum) if x >= p)

    median = q(0.5)
    lo = q((1 - PI) / 2)
    hi = q(1 - (1 - PI) / 2)
    k_net = median if median <= HORIZON else 1
    adv = mean + w * s * (k_net - 1) + tax_a
    keep = lambda x: x if x <= HORIZON else None
    return [keep(median), keep(lo), keep(hi), round(1 - dist[HORIZON], 3), round(tax1, 3), round(adv - tax1, 3)]


def undercut(c, a, lap, k, g, d0, v, s0, vs, cov, b, b_se, xc, xa, xc_comp, xa_comp, yc, ya, eff, C, deg,
             loss, nc, na, tax1, tax2, others):
    rng = random.Random('undercut:{}:{}:{}:{}'.format(c, a, lap, k))
    beta = cov / v if v > 0 else 0
    s_sd = math.sqrt(max(vs - beta * cov, 0))
    l11 = math.sqrt(max(C[0][0], 0))
    l21 = C[1][0] / l11 if l11 != 0 else 0
    l22 = math.sqrt(max(C[1][1] - l21 ** 2, 0))

    def tax(t0, j, o):
        cands = [t[j - 1] for t in others if t[j - 1] < t0]
        if o is not None and o < t0:
            cands.append(o)
        h = t0 - max(cands) if cands else 99.0
        return tax1 if h < 1.0 else tax2 if h < 2.0 else 0

    wins = 0
    total = 0.0
    for _ in range(DRAWS):
        d = rng.gauss(d0, math.sqrt(v))
        s = s0 + beta * (d - d0) + rng.gauss(0, s_sd)
        cm = rng.gauss(0, 0.056)
        bc = rng.gauss(b, b_se) + cm
        ba = bc + s
        z1 = rng.gauss(0, 1)
        z2 = rng.gauss(0, 1)
        e = [eff[0] + l11 * z1, eff[1] + l21 * z1 + l22 * z2, 0.0]
        byc = rng.gauss(deg[yc][0], math.sqrt(deg[yc][1])) + cm
        bya = byc if ya == yc else rng.gauss(deg[ya][0], math.sqrt(deg[ya][1])) + cm
        new_c = -bc * (xc + 1) + e[yc] - e[xc_comp]
        new_a = d - ba * (xa + 1) + e[ya] - e[xa_comp]
        tc, ta = g, 0.0
        for j in range(1, k + 3):
            c0, a0 = tc, ta
            if j == 1:
                lc = 0.0
            elif j == 2:
                lc = new_c + byc * 1 + loss + rng.choice(STOP_DEV)
            else:
                lc = new_c + byc * (j - 1) + tax(c0, j, a0 if j <= k else None)
            if j <= k:
                la = d + ba * (j - 1) + tax(a0, j, c0 if j >= 3 else None)
            elif j == k + 1:
                la = d + ba * k
            else:
                la = new_a + bya * 1 + loss + rng.choice(STOP_DEV)
            tc += lc + rng.gauss(0, nc)
            ta += la + rng.gauss(0, na)
        if tc < ta:
            wins += 1
        total += tc - ta
    return [round(wins / DRAWS, 3), round(g, 3), round(total / DRAWS, 3)]


def num(x):
    return None if x == 'none' else float(x)


def text(x):
    return 'none' if x is None else repr(x)


def answer(fields):
    kind = fields[0]
    if kind == 'F':
        c, a, lap = fields[1], fields[2], int(fields[3])
        g, d, v, s, vs, cov, tax_a = (float(x) for x in fields[4:11])
        r = num(fields[11])
        noise, tax1, tax2 = (float(x) for x in fields[12:15])
        return forecast(c, a, lap, g, d, v, s, vs, cov, tax_a, r, noise, tax1, tax2)
    c, a, lap, k = fields[1], fields[2], int(fields[3]), int(fields[4])
    g, d, v, s, vs, cov, b, b_se = (float(x) for x in fields[5:13])
    xc, xa, xc_comp, xa_comp, yc, ya = (int(x) for x in fields[13:19])
    f = [float(x) for x in fields[19:36]]
    eff = f[0:2]
    C = [f[2:4], f[4:6]]
    deg = [f[6:8], f[8:10], f[10:12]]
    loss, nc, na, tax1, tax2 = f[12:17]
    others = [[float(x) for x in t.split(',')] for t in fields[36:]]
    return undercut(c, a, lap, k, g, d, v, s, vs, cov, b, b_se, xc, xa, xc_comp, xa_comp, yc, ya, eff, C, deg,
                    loss, nc, na, tax1, tax2, others)


# Fixed cases of the golden table: each row names what it shows.
GOLDEN = [
    ('closing 3 s/lap from 1.5 s, no noise', 'F\t7\t12\t23\t1.5\t3.0990\t0.0\t0.0\t0.0\t0.0\t0.0\tnone\t0.0\t0.0\t0.0'),
    ('opening 3 s/lap, no noise', 'F\t7\t12\t23\t1.5\t-3.0\t0.0\t0.0\t0.0\t0.0\t0.0\tnone\t0.0\t0.0\t0.0'),
    ('slow closing from 2.4 s, no noise', 'F\t7\t12\t23\t2.4\t0.2\t0.0\t0.0\t0.0\t0.0\t0.0\tnone\t0.0\t0.0\t0.0'),
    ('typical pair with recent closing', 'F\t44\t1\t30\t3.2\t0.35\t0.04\t0.01\t0.0004\t0.001\t0.1\t0.25\t0.45\t0.4\t0.15'),
    ('far chaser, band 4, opening', 'F\t10\t2\t12\t7.9\t-0.1\t0.02\t-0.02\t0.0002\t-0.0005\t0.0\tnone\t0.6\t0.3\t0.1'),
    ('band edge 5.0, negative recent', 'F\t3\t33\t41\t5.0\t0.6\t0.09\t0.03\t0.001\t0.002\t0.4\t-0.2\t0.7\t0.4\t0.15'),
    ('undercut, no other car', 'U\t7\t12\t23\t1\t1.2\t0.3\t0.04\t0.01\t0.0004\t0.001\t0.07\t0.01\t12\t14\t1\t1\t2\t2'
     '\t-0.2\t-0.61\t1.4884\t0.0\t0.0\t0.8464\t0.071\t0.003125\t0.074\t0.0024\t0.047\t0.0042\t24.0\t0.4\t0.5\t0.4\t0.15'),
    ('undercut, soft to medium and hard, two cars around',
     'U\t16\t55\t30\t1\t3.5\t-0.2\t0.05\t0.02\t0.0005\t-0.001\t0.09\t0.02\t18\t9\t0\t2\t1\t1'
     '\t-0.35\t-0.5\t0.3\t0.05\t0.05\t0.2\t0.08\t0.001\t0.06\t0.002\t0.04\t0.003\t21.5\t0.35\t0.3\t0.5\t0.2'
     '\t-2.1,-2.0,-1.5,-1.2\t4.9,5.1,5.3,5.6'),
    ('undercut, target stays out two laps', 'U\t4\t81\t40\t2\t0.8\t0.1\t0.03\t0.0\t0.0002\t0.0\t0.05\t0.01\t20\t21\t2\t1\t1\t2'
     '\t-0.2\t-0.61\t1.0\t-0.2\t-0.2\t0.7\t0.071\t0.003\t0.074\t0.002\t0.047\t0.004\t24.0\t0.3\t0.3\t0.4\t0.15'
     '\t0.5,0.4,0.6,0.9,1.0'),
]


def main():
    load_zb()
    if sys.argv[1:] == ['--golden']:
        print('# name\tcase fields ...\tanswer fields (tests/oracles/strategy_sim.py --golden)')
        for name, case in GOLDEN:
            print(name + '\t' + case + '\t' + '\t'.join(text(x) for x in answer(case.split('\t'))))
        return
    cases = [line.rstrip('\n').split('\t') for line in sys.stdin if line.strip()]
    if sys.argv[1:] == ['--time']:
        import time
        t0 = time.perf_counter()
        for case in cases:
            answer(case)
        print(time.perf_counter() - t0)
        return
    out = ['\t'.join(text(x) for x in answer(case)) for case in cases]
    sys.stdout.write('\n'.join(out) + ('\n' if out else ''))


main()
