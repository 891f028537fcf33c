#!/usr/bin/env python3
"""Builds engine/data/circuits.json, the built-in circuit catalogue, from the circuit API's layout
records in ../shared/data/circuits/ (relative to the repository root).

Each circuit's markers are the record's corners in their order: n is the corner number (a lettered
corner such as 12A is a second marker of turn 12), x and y the corner's trackPosition in tenths of a
metre divided by 10 and rounded to 0.1 m. The records carry no names; the names, directions and
kinds below are the published ones tied to Silverstone's turn numbers, and no other circuit gets
any. length_km, the official lap length, comes from engine/data/circuits_official.json (matched by
the live-timing circuit key) and sets a sprint's fuel distance.

Usage: build_catalogue.py [--data DIR] [--check]
  --data DIR  the folder of <key>_<year>.json records (default: ../shared/data/circuits)
  --check     compare with the committed file instead of writing it; exit 1 when they differ
"""
import argparse
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "engine/data/circuits.json"
OFFICIAL = ROOT / "engine/data/circuits_official.json"

# Live-timing circuit key, name and layout year of every circuit the catalogue holds.
CIRCUITS = [
    (2, "Silverstone", 2022),
    (4, "Hungaroring", 2021),
    (7, "Spa-Francorchamps", 2021),
    (10, "Melbourne", 2022),
    (15, "Catalunya", 2023),
    (19, "Spielberg", 2022),
    (22, "Monte Carlo", 2022),
    (23, "Montreal", 2022),
    (39, "Monza", 2021),
    (46, "Suzuka", 2025),
    (49, "Shanghai", 2019),
    (55, "Zandvoort", 2021),
    (61, "Singapore", 2023),
    (144, "Baku", 2022),
    (151, "Miami", 2022),
    (9, "Austin", 2021),
    (65, "Mexico City", 2021),
    (14, "Interlagos", 2023),
    (152, "Las Vegas", 2023),
    (150, "Losail", 2023),
    (70, "Yas Marina Circuit", 2021),
]

# Published names, directions and kinds by turn number; only where a source ties them to the number.
LABELS = {
    2: {
        1: {"name": "Abbey", "dir": "R", "kind": "flat-out"},
        2: {"name": "Farm"},
        3: {"name": "Village", "dir": "R", "kind": "slow"},
        4: {"name": "The Loop", "kind": "slow"},
        5: {"name": "Aintree"},
        6: {"name": "Brooklands", "dir": "L"},
        7: {"name": "Luffield", "dir": "R", "kind": "slow"},
        8: {"name": "Woodcote", "dir": "R"},
        9: {"name": "Copse", "kind": "fast"},
        10: {"name": "Maggotts", "kind": "fast"},
        12: {"name": "Becketts", "kind": "fast"},
        14: {"name": "Chapel"},
        15: {"name": "Stowe"},
        16: {"name": "Vale"},
        17: {"name": "Club"},
        18: {"name": "Club"},
    },
}

SOURCE = (
    "Turn numbers and marker positions (metres, in the position feed's frame) from the official corner "
    "list of each circuit's layout year, as the circuit API's layout record gives it: trackPosition in "
    "tenths of a metre divided by 10 and rounded to 0.1 m; a lettered corner (1A, 12A) is a second marker "
    "of its turn. Names, directions and kinds only where a published source ties them to the turn number, "
    "never inferred: Silverstone's. length_km is the official lap length. Built by "
    "tools/circuits/build_catalogue.py; do not edit by hand."
)


def metres(tenths):
    # + 0.0 keeps a marker on an axis from being written as -0.0.
    return round(tenths / 10, 1) + 0.0


def lap_lengths():
    """Official lap length in km by live-timing circuit key."""
    out = {}
    for entry in json.loads(OFFICIAL.read_text(encoding="utf-8"))["circuits"].values():
        key = entry.get("key")
        if key is None:
            m = re.search(r"/circuits/(-?\d+)/", entry.get("mv", ""))
            key = int(m.group(1)) if m else None
        if key is not None and "length_km" in entry:
            out[int(key)] = entry["length_km"]
    return out


def build(data):
    lengths = lap_lengths()
    circuits = {}
    for key, name, year in CIRCUITS:
        path = data / f"{key}_{year}.json"
        try:
            record = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            raise SystemExit(f"{path}: {e}")
        if record.get("circuitKey") != key or record.get("year") != year:
            raise SystemExit(f"{path}: record is circuit {record.get('circuitKey')} of {record.get('year')}")
        labels = LABELS.get(key, {})
        turns, lettered = [], []
        for c in record["corners"]:
            n = int(c["number"])
            t = {"n": n, "x": metres(c["trackPosition"]["x"]), "y": metres(c["trackPosition"]["y"])}
            t.update(labels.get(n, {}))
            turns.append(t)
            if c.get("letter"):
                lettered.append(f"{n}{c['letter']}")
        entry = {"circuit": name, "layout_year": year}
        if key in lengths:
            entry["length_km"] = lengths[key]
        entry["turns"] = turns
        if lettered:
            entry["notes"] = "corners " + ", ".join(lettered) + " of the corner list are second markers of their turns"
        circuits[str(key)] = entry
    return json.dumps({"source": SOURCE, "circuits": circuits}, indent=1, ensure_ascii=False) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=pathlib.Path, default=ROOT / "../shared/data/circuits")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    text = build(a.data)
    if a.check:
        have = OUT.read_text(encoding="utf-8") if OUT.exists() else ""
        if have != text:
            print(f"{OUT.relative_to(ROOT)}: differs from tools/circuits/build_catalogue.py's output; run it", file=sys.stderr)
            return 1
        return 0
    OUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
