#!/usr/bin/env python3
"""Alternating medians of the pace card's "All" ranking, transcribed plainly.

stdin: JSON, a list of fields, each [[car, compound, time], ...]; stdout: JSON, for each field
{"car": {...}, "compound": {...}, "base": name, "pace": {car: median of its times moved onto
the base compound}}.
"""
import json
import statistics
import sys


def field(laps):
    res = [float(t) for _, _, t in laps]
    cars, comps = {}, {}
    for i, (c, k, _) in enumerate(laps):
        cars.setdefault(c, []).append(i)
        comps.setdefault(k, []).append(i)
    car_part = {c: 0.0 for c in cars}
    comp_part = {k: 0.0 for k in comps}
    for _ in range(10):
        for groups, parts in ((cars, car_part), (comps, comp_part)):
            for k, idx in groups.items():
                m = statistics.median([res[i] for i in idx])
                parts[k] += m
                for i in idx:
                    res[i] -= m
    base = max(comps, key=lambda k: (len(comps[k]), -list(comps).index(k)))
    moved = {}
    for c, k, t in laps:
        moved.setdefault(c, []).append(float(t) - comp_part[k] + comp_part[base])
    pace = {c: statistics.median(xs) for c, xs in moved.items()}
    return {"car": car_part, "compound": comp_part, "base": base, "pace": pace}


def main():
    json.dump([field(laps) for laps in json.load(sys.stdin)], sys.stdout)


if __name__ == "__main__":
    main()
