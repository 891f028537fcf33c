"""Race-control rows of raw RaceControlMessages streams, parsed with CPython's re module.

The second implementation behind tests/tables/rcm_oracle.cpp: the same eight patterns run by
CPython's own regular-expression engine (Unicode \\d and \\w, lazy repetition, `$` as the end).
Usage: rcm.py STREAM_FILE...  Prints one JSON line per row, in stream order, per file:
[kind, driver, tla, detail, reason, turn, value, lap, message] (the message's stream time is
left out). A file's rows are preceded by the line "# FILE".
"""
import json
import re
import sys

TL = re.compile(r"CAR (\d+) \((\w{3})\) (?:TIME ([\d:.]+) DELETED|(LAP) DELETED) - TRACK LIMITS AT TURN (\d+)(?: LAP (\d+))?")
PEN = re.compile(r"(?:^|: )(PENALTY SERVED - )?(\w[^:]*? PENALTY) FOR CARS? ([^-]+?) - (.+?)(?: \(\d|$)")
SECONDS = re.compile(r"(\d+) SECOND")
INCIDENT = re.compile(r"INCIDENT INVOLVING CARS? .+? (NOTED|UNDER INVESTIGATION|NO FURTHER ACTION|REVIEWED NO FURTHER "
                      r"INVESTIGATION|NO INVESTIGATION NECESSARY|WILL BE INVESTIGATED AFTER THE (?:RACE|SESSION|SPRINT))(?: +- *(.+?))?(?: \(\d|$)")
CAR = re.compile(r"CARS? ((?:\d+ +\(\w{3}\)(?: *,| +AND)? *)+)")
CAR_N = re.compile(r"(\d+) +\((\w{3})\)")
TURN = re.compile(r"TURN (\d+)")
REASON = re.compile(r" - (.+?)(?: \(\d|$)")
# `$` of the patterns means the very end of the text, as in the engine.
PEN, INCIDENT, REASON = (re.compile(p.pattern.replace("|$)", "|\\Z)")) for p in (PEN, INCIDENT, REASON))


def int_of(s):
    if not re.fullmatch(r"[+-]?[0-9]+", s, re.ASCII):
        return 0
    v = int(s)
    return v if -2**63 <= v < 2**63 else 0


def parse_time(s):
    s = s.strip()
    if not s:
        return None
    total = 0.0
    for i, p in enumerate(reversed(s.split(":"))):
        if not p.isascii():  # the engine's number reader takes ASCII digits only
            return None
        try:
            total += float(p) * 60**i
        except ValueError:
            return None
    return round(total, 3)


def str_of(v):
    if v is None:
        return "None"
    if isinstance(v, bool):
        return "True" if v else "False"
    return str(v)


def float_of(v):
    if isinstance(v, bool):
        return float(v)
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, str):
        try:
            return float(v)
        except ValueError:
            return None
    return None


def cars_of(msg):
    m = CAR.search(msg)
    return CAR_N.findall(m.group(1)) if m else []


def parse_rcm(m):
    msg = m.get("Message")
    msg = (msg if isinstance(msg, str) and msg else "").strip()
    cat, flag = m.get("Category"), m.get("Flag")
    tm = TURN.search(msg)
    turn = int_of(tm.group(1)) if tm else None

    def row(kind, driver=None, tla=None, detail=None, reason=None, value=None, lap=None, turn=turn):
        return [kind, driver, tla, detail, reason, turn, value, lap, msg]

    g = TL.search(msg)
    if g:
        return [row("track_limits", g.group(1), g.group(2), "lap deleted" if g.group(4) else "time deleted", None,
                    parse_time(g.group(3)) if g.group(3) is not None else None,
                    int_of(g.group(6)) if g.group(6) is not None else None, int_of(g.group(5)))]
    g = PEN.search(msg)
    if g:
        what = g.group(2)
        s = SECONDS.search(what)
        secs = float(int_of(s.group(1))) if s else None
        kind = "penalty_served" if g.group(1) else "penalty"
        return [row(kind, n, c, what, g.group(4), secs) for n, c in CAR_N.findall(g.group(3))]
    g = INCIDENT.search(msg)
    if g:
        d = g.group(1).lower().replace("reviewed ", "").replace(" the race", "").replace(" the session", "").replace(" the sprint", "")
        return [row("incident", n, c, d, g.group(2)) for n, c in cars_of(msg)]
    if cat == "Flag" and flag:
        reason = None
        if flag == "BLACK AND WHITE":
            r = REASON.search(msg)
            reason = r.group(1) if r else None
        sector = m.get("Sector")
        value = None if sector is None else float_of(sector)
        cars = cars_of(msg)
        if not cars:
            return [row("flag", None, None, str_of(flag), reason, value)]
        return [row("flag", n, c, str_of(flag), reason, value) for n, c in cars]
    if cat == "SafetyCar":
        return [row("safety_car", detail=msg)]
    if msg.startswith("OVERTAKE ENABLED") or msg.startswith("OVERTAKE DISABLED"):
        return [row("overtake_mode", detail=msg.split()[1].lower())]
    return [row("message")]


def items(v):
    if isinstance(v, list):
        return v
    if isinstance(v, dict):
        return list(v.values())
    return []


def main():
    for path in sys.argv[1:]:
        print("# " + path)
        with open(path, encoding="utf-8-sig") as f:
            for line in f:
                line = line.strip("\r\n")
                brace = line.find("{")
                if brace < 0:
                    continue
                data = json.loads(line[brace:])
                msgs = data.get("Messages") if isinstance(data, dict) else None
                for m in items(msgs):
                    if isinstance(m, dict):
                        for r in parse_rcm(m):
                            print(json.dumps(r, ensure_ascii=False, separators=(",", ":")))


if __name__ == "__main__":
    main()
