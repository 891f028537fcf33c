# Golden table of the UTC date-time text of millisecond instants: CPython's datetime of 10^5
# seeded random instants between years 1 and 9999 (a third of them on whole seconds, some on
# whole days and near the epoch). Run with /usr/bin/python3 from this folder; writes
# iso_ms.tsv.gz (gzip without a time stamp, so reruns give the same bytes) of "<ms>\t<text>" lines.
import datetime
import gzip
import io
import random

EPOCH = datetime.datetime(1970, 1, 1)
LO = int((datetime.datetime(1, 1, 1) - EPOCH).total_seconds() * 1000)
HI = int((datetime.datetime(9999, 12, 31, 23, 59, 59, 999000) - EPOCH).total_seconds() * 1000)


def text(ms):
    d = EPOCH + datetime.timedelta(milliseconds=ms)
    s = f"{d.year:04d}-{d.month:02d}-{d.day:02d}T{d.hour:02d}:{d.minute:02d}:{d.second:02d}"
    return s + (f".{d.microsecond:06d}Z" if d.microsecond else "Z")


rng = random.Random(20251025)
with gzip.GzipFile("iso_ms.tsv.gz", "wb", compresslevel=9, mtime=0) as gz, io.TextIOWrapper(gz, newline="\n") as f:
    for i in range(100000):
        kind = i % 6
        if kind == 0:
            ms = rng.randint(LO, HI)
        elif kind == 1:
            ms = rng.randint(LO // 1000, HI // 1000) * 1000
        elif kind == 2:
            ms = rng.randint(LO // 86400000, HI // 86400000) * 86400000 + rng.choice([0, -1, 1])
        elif kind == 3:
            ms = rng.randint(-10**6, 10**6)
        elif kind == 4:
            ms = rng.randint(-2 * 10**12, 4 * 10**12)
        else:
            ms = rng.randint(LO, HI) // 1000 * 1000 + rng.choice([1, 999, 120, 500])
        ms = min(max(ms, LO), HI)
        f.write(f"{ms}\t{text(ms)}\n")
