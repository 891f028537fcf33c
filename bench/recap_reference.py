"""The TimingData merge of a session in CPython, timed inside the process: the reference for a
recap's build.

Reads each TimingData.jsonStream given on the command line (archive lines "HH:MM:SS.mmm{json}")
and prints the seconds that json.loads of every row and the feed's deep merge to the final state
took, excluding start-up and file reading.
"""
import json
import sys
import time


def merge(base, delta):
    """The feed's delta merge: objects key by key after "_deleted"; arrays keyed by index."""
    if not isinstance(delta, dict):
        return delta
    if isinstance(base, list):
        base = {str(i): v for i, v in enumerate(base)}
    if not isinstance(base, dict):
        base = {}
    for k in delta.get("_deleted", []) if isinstance(delta.get("_deleted"), list) else []:
        base.pop(str(k), None)
    for k, v in delta.items():
        if k == "_deleted":
            continue
        base[k] = merge(base.get(k), v) if isinstance(v, dict) else v
    return base


texts = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        texts.append([l[12:] for l in f.read().decode("utf-8-sig").splitlines() if l.strip()])

start = time.perf_counter()
rows = 0
for lines in texts:
    state = None
    for line in lines:
        state = merge(state, json.loads(line))
        rows += 1
took = time.perf_counter() - start
print(f"{took:.6f} {rows}")
