"""A short Python transcription of the pit-cycle churn window rule, for pitcycle_sprints_oracle.cpp.

Reads lap facts on stdin, one per line, tab-separated: driver lap position lap_time pit_in pit_out
neutral clean ('-' for none; lap_time as float.hex). Prints the churn as float.hex (or 'none')
and the number of quiet windows.
"""
import math
import statistics
import sys

SPAN, SLOW, MIN_WINDOWS = 3, 1.15, 20

rows = []
for line in sys.stdin:
    d, lap, pos, t, pin, pout, neu, clean = line.rstrip("\n").split("\t")
    rows.append((d, int(lap), None if pos == "-" else int(pos), None if t == "-" else float.fromhex(t),
                 pin == "1", pout == "1", neu == "1", clean == "1"))

clean_times = [r[3] for r in rows if r[7] and r[3] is not None and math.isfinite(r[3])]
median = statistics.median(clean_times) if clean_times else None
busy = {r[1] for r in rows if r[4] or r[5] or r[6]}
last = max(r[1] for r in rows) if rows else 0
by = {}
for r in rows:
    by.setdefault(r[0], {})[r[1]] = (r[2], r[3])

moves = []
for d, at in by.items():
    for l in at:
        if not (l >= 2 and l + SPAN <= last):
            continue
        if any(k in busy for k in range(l - 1, l + SPAN + 2)):
            continue
        if any(k not in at or at[k][0] is None for k in range(l - 1, l + SPAN + 1)):
            continue
        if median is None:
            continue
        if any(at[k][1] is None or at[k][1] > SLOW * median for k in range(l, l + SPAN + 1)):
            continue
        moves.append(at[l - 1][0] - at[l + SPAN][0])

churn = math.sqrt(sum(m * m for m in moves) / len(moves)) if len(moves) >= MIN_WINDOWS else None
print("none" if churn is None else churn.hex(), len(moves))
