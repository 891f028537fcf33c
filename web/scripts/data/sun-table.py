#!/usr/bin/env python3
"""The sun's geometric elevation at a dozen circuits over 2026, by python3-ephem, as the outside
reference for the front end's day/night answer: every hour of every third day (centidegrees,
no refraction) and, for those days, the times the sun's centre crosses -0.8 degrees.
Writes web/test/fixtures/sun-2026.json.
    /usr/bin/python3 web/scripts/data/sun-table.py
"""
import datetime as dt
import json
import math
import os

import ephem

CIRCUITS = [
    ("Melbourne", -37.8497, 144.968),
    ("Shanghai", 31.3389, 121.22),
    ("Suzuka", 34.8431, 136.541),
    ("Sakhir", 26.0325, 50.5106),
    ("Jeddah", 21.6319, 39.1044),
    ("Miami", 25.9581, -80.2389),
    ("Monaco", 43.7347, 7.42056),
    ("Montreal", 45.5, -73.5228),
    ("Silverstone", 52.0786, -1.01694),
    ("Spa", 50.4372, 5.97139),
    ("Singapore", 1.2914, 103.864),
    ("Sao Paulo", -23.7036, -46.6997),
    ("Las Vegas", 36.1147, -115.173),
    ("Yas Marina", 24.4672, 54.6031),
]
START = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
DAYS = range(0, 365, 3)


def main():
    sun = ephem.Sun()
    out = {"start": int(START.timestamp() * 1000), "days": list(DAYS), "circuits": []}
    for name, lat, lon in CIRCUITS:
        obs = ephem.Observer()
        obs.lat, obs.lon = str(lat), str(lon)
        obs.elevation = 0
        obs.pressure = 0  # geometric: the approximation has no refraction either
        elev, cross = [], []
        for d in DAYS:
            for h in range(24):
                t = START + dt.timedelta(days=d, hours=h)
                obs.date = ephem.Date(t.replace(tzinfo=None))
                sun.compute(obs)
                elev.append(round(math.degrees(sun.alt) * 100))
            # crossings of -0.8 degrees by the centre from two hours before that day to two after it
            obs.horizon = "-0.8"
            day0 = START + dt.timedelta(days=d)
            for fn in (obs.next_rising, obs.next_setting):
                at = day0 - dt.timedelta(hours=2)
                while True:
                    obs.date = ephem.Date(at.replace(tzinfo=None))
                    try:
                        e = fn(sun, use_center=True).datetime().replace(tzinfo=dt.timezone.utc)
                    except (ephem.AlwaysUpError, ephem.NeverUpError):
                        break
                    if e > day0 + dt.timedelta(days=1, hours=2):
                        break
                    cross.append(int(e.timestamp() * 1000))
                    at = e + dt.timedelta(minutes=1)
            obs.horizon = "0"
        out["circuits"].append({"name": name, "lat": lat, "lon": lon, "elev": elev, "cross": sorted(cross)})
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "test", "fixtures", "sun-2026.json")
    with open(path, "w") as f:
        json.dump(out, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
