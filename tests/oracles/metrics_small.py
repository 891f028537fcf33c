# The metrics file of a small fixture of nine tables (tests/graph/tables_test.cpp builds the same
# tables), composed with CPython's json.dumps without spaces and non-ASCII kept; the generation
# time and the catalogue (tested on its own) are masked. Run with /usr/bin/python3 from this
# folder; writes metrics_small.json.
import datetime
import json
import math


def dumps(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def iso(ms):
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=ms)
    s = d.strftime("%Y-%m-%dT%H:%M:%S")
    return s + (f".{d.microsecond:06d}Z" if d.microsecond else "Z")


session = [{"path": "2025/x/", "start_utc": iso(1761400000120), "laps": 71, "x": math.nan},
           {"path": "second", "start_utc": None, "laps": None, "x": None}]
drivers = [{"driver": "1", "team": "Red\tBull \u00e9\x01", "best": -0.0, "ok": True},
           {"driver": "44", "team": None, "best": 1e16, "ok": False}]
laps = [{"a": math.inf, "b": -math.inf, "c": 1e-7, "d": 0.1 + 0.2}]
ledger = {"validated": {"driver": ["true_pace_s"]}, "metrics": {"a": [1, 2.5, None], "b": "\u00e9", "c": -3}}
doc = {
    "schema_version": "2.5",
    "generated_at": "<masked>",
    "catalog": "<catalog>",
    "metrics": ledger["metrics"],
    "session": session[0],
    "drivers": drivers,
    "stints": [],
    "laps": laps,
    "minisectors": [],
    "corners": [],
    "straights": [],
    "driver_corners": [],
    "driver_straights": [],
}
with open("metrics_small.json", "w", encoding="utf-8") as f:
    f.write(dumps(doc))
