#!/usr/bin/env python3
"""Builds engine/data/circuit_layouts.json, the built-in outline of every circuit the circuit API's
layout records in ../shared/data/circuits/ describe, for `track` to draw a circuit that no cached
session gives an outline of (a session without car positions, offline).

Each entry has the shape of an outline catalogue entry: the record's centreline (x and y in tenths
of a metre in the position feed's frame, divided by 10 and rounded to 0.1 m), kept where it bends
(points closer than 0.5 m to the line between their neighbours are dropped), a flat height of 0 and
no speed (the record has neither), and each point's lap fraction: its distance along the record's
line from the record's first point (within a few tens of metres of the control line: Mexico City's
lies 20 m before it) over the loop's length. The
corners are the record's corner list, one per turn number (a lettered corner such as 12A is a
second marker of its turn and is left out), each at its own distance along the lap ("length").

Usage: build_layouts.py [--data DIR] [--check]
  --data DIR  the folder of <key>_<year>.json records (default: ../shared/data/circuits)
  --check     compare with the committed file instead of writing it; exit 1 when they differ
"""
import argparse
import json
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from build_catalogue import CIRCUITS  # noqa: E402  (the catalogue's circuits at their layout years)

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "engine/data/circuit_layouts.json"

# Circuits with a layout record that the turn catalogue does not list, at their layout years.
EXTRA = [
    (149, "Jeddah", 2022),
    (63, "Sakhir", 2022),
    (6, "Imola", 2022),
]

# How far a point may lie from the line between the points kept around it and still be dropped.
TOLERANCE_M = 0.5

SOURCE = (
    "Each circuit's outline from the official layout record of its layout year, as the circuit API "
    "gives it, for `track` to draw a circuit no cached session gives an outline of: the record's "
    "centreline in metres (tenths divided by 10, rounded to 0.1 m) where it bends, height 0 and no "
    "speed, lap fractions by distance from the record's first point, near the control line; corners "
    "from the official corner list at their distance along the lap. Built by "
    "tools/circuits/build_layouts.py; do not edit by hand."
)


def metres(tenths):
    # + 0.0 keeps a point on an axis from being written as -0.0.
    return round(tenths / 10, 1) + 0.0


def kept(xs, ys):
    """Indices of the points that shape the line (Douglas-Peucker, iterative), first and last kept."""
    keep = {0, len(xs) - 1}
    stack = [(0, len(xs) - 1)]
    limit = TOLERANCE_M * 10
    while stack:
        a, b = stack.pop()
        if b - a < 2:
            continue
        dx, dy = xs[b] - xs[a], ys[b] - ys[a]
        span = math.hypot(dx, dy)
        far, at = -1.0, -1
        for i in range(a + 1, b):
            if span > 0:
                d = abs(dx * (ys[i] - ys[a]) - dy * (xs[i] - xs[a])) / span
            else:
                d = math.hypot(xs[i] - xs[a], ys[i] - ys[a])
            if d > far:
                far, at = d, i
        if far > limit:
            keep.add(at)
            stack.append((a, at))
            stack.append((at, b))
    return sorted(keep)


def entry(record, name, year):
    xs, ys = list(record["x"]), list(record["y"])
    # a record that closes its loop repeats its first point at the end
    if len(xs) > 1 and math.hypot(xs[-1] - xs[0], ys[-1] - ys[0]) < 10:
        xs.pop()
        ys.pop()
    along = [0.0]
    for i in range(1, len(xs)):
        along.append(along[-1] + math.hypot(xs[i] - xs[i - 1], ys[i] - ys[i - 1]))
    loop = along[-1] + math.hypot(xs[0] - xs[-1], ys[0] - ys[-1])
    points = [[metres(xs[i]), metres(ys[i]), 0.0, None, round(along[i] / loop, 4)] for i in kept(xs, ys)]
    corners, seen = [], set()
    for c in record["corners"]:
        n = int(c["number"])
        if c.get("letter") or n in seen:
            continue
        seen.add(n)
        frac = (float(c["length"]) / loop) % 1.0
        corners.append({"label": f"C{len(corners) + 1}", "kind": "corner", "turns": str(n), "name": None,
                        "apex_frac": round(frac, 4), "min_kmh": None, "speed_class": None})
    corners.sort(key=lambda c: c["apex_frac"])
    return {"source": f"{name}, {year} layout", "driver": None, "tla": None, "lap": None, "lap_time": None,
            "points": points, "corners": corners}


def build(data):
    circuits = {}
    for key, name, year in sorted(CIRCUITS + EXTRA):
        path = data / f"{key}_{year}.json"
        try:
            record = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            raise SystemExit(f"{path}: {e}")
        if record.get("circuitKey") != key or record.get("year") != year:
            raise SystemExit(f"{path}: record is circuit {record.get('circuitKey')} of {record.get('year')}")
        if len(record.get("x", [])) != len(record.get("y", [])) or len(record.get("x", [])) < 20:
            raise SystemExit(f"{path}: the record's x and y lists do not make a line")
        circuits[str(key)] = entry(record, name, year)
    return json.dumps({"circuits": circuits, "source": SOURCE}, separators=(",", ":"), ensure_ascii=False) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=pathlib.Path, default=ROOT / "../shared/data/circuits")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    text = build(a.data)
    if a.check:
        have = OUT.read_text(encoding="utf-8") if OUT.exists() else ""
        if have != text:
            print(f"{OUT.relative_to(ROOT)}: differs from tools/circuits/build_layouts.py's output; run it", file=sys.stderr)
            return 1
        return 0
    OUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
