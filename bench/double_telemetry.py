#!/usr/bin/python3
"""Builds an archive root holding sessions of the tests' local archive with twice the telemetry.

Every stream of the session is a link to the archive's file, except CarData.z and Position.z:
those hold every original line byte for byte, then every message again with its stream time and
its feed time stamps ("Utc" of each car-data entry, "Timestamp" of each position fix) moved on
by one shift, the larger of the two streams' spans rounded up to a whole second, plus a second.
One shift for both keeps car data and positions in step, so the second half replays the first;
each car-data message keeps its offset (feed time minus stream time), so the clock base stays.
Index, keyframes and ArchiveStatus are then written by the archive builder itself.

    double_telemetry.py --archive <archive root> --out <new root> [SESSION]...
"""

import argparse
import os
import re
import shutil
import sys
from datetime import datetime, timedelta

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "archive"))
import build_archive as archive  # noqa: E402

SESSION = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/"
DOUBLED = ("CarData.z", "Position.z")
STAMP = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(.*)")


def offset_ms(text):
    """Stream time text ("01:02:03.456" or "1.02:03:04.567") in ms."""
    days, _, clock = text.partition(".") if text.count(".") == 2 else ("", "", text)
    h, m, s = clock.split(":")
    whole, _, frac = s.partition(".")
    return ((int(days or 0) * 24 + int(h)) * 60 + int(m)) * 60000 + int(whole) * 1000 + int(frac.ljust(3, "0")[:3])


def offset_text(ms):
    days, ms = divmod(ms, 86_400_000)
    h, ms = divmod(ms, 3_600_000)
    m, ms = divmod(ms, 60_000)
    s, ms = divmod(ms, 1000)
    clock = f"{h:02}:{m:02}:{s:02}.{ms:03}"
    return f"{days}.{clock}" if days else clock


def shifted_stamp(text, seconds):
    """An ISO time stamp moved on by whole seconds; its fraction digits stay as written."""
    match = STAMP.fullmatch(text)
    if not match:
        sys.exit(f"double_telemetry: unreadable time stamp {text!r}")
    at = datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S") + timedelta(seconds=seconds)
    return at.strftime("%Y-%m-%dT%H:%M:%S") + match.group(2)


def shift_message(topic, value, seconds):
    if topic == "CarData.z":
        for entry in value["Entries"]:
            entry["Utc"] = shifted_stamp(entry["Utc"], seconds)
    else:
        for fix in value.get("Position", []):
            fix["Timestamp"] = shifted_stamp(fix["Timestamp"], seconds)
    return value


def read_lines(path):
    """(file bytes, line end, [(time text, payload string)]) of a .z stream."""
    with open(path, "rb") as f:
        raw = f.read()
    end = "\r\n" if b"\r\n" in raw else "\n"
    lines = list(archive.parse_stream(raw.decode("utf-8")))
    if not lines or not all(isinstance(v, str) for _, v in lines):
        sys.exit(f"double_telemetry: {path}: expected compressed messages")
    return raw, end, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True, help="the tests' archive root (build_archive.py --out)")
    parser.add_argument("--out", required=True, help="the archive root to (re)build")
    parser.add_argument("sessions", nargs="*", default=[SESSION])
    args = parser.parse_args()
    tmp = args.out.rstrip("/") + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    for session in args.sessions:
        double(os.path.join(args.archive, session), os.path.join(tmp, session))
    shutil.rmtree(args.out, ignore_errors=True)
    os.rename(tmp, args.out)
    return 0


def double(src, dst):
    os.makedirs(dst)
    streams = {t: read_lines(os.path.join(src, t + archive.STREAM_SUFFIX)) for t in DOUBLED}
    span_ms = max(offset_ms(lines[-1][0]) - offset_ms(lines[0][0]) for _, _, lines in streams.values())
    seconds = -(-span_ms // 1000) + 1
    for name in sorted(os.listdir(src)):
        if name.endswith(archive.STREAM_SUFFIX) and archive.topic_of(name) not in DOUBLED:
            os.symlink(os.path.realpath(os.path.join(src, name)), os.path.join(dst, name))
    for topic, (raw, end, lines) in streams.items():
        copies = []
        for time_text, payload in lines:
            value = shift_message(topic, archive.inflate_payload(payload), seconds)
            copies.append(offset_text(offset_ms(time_text) + seconds * 1000)
                          + archive.compact(archive.deflate_payload(value)) + end)
        body = raw if raw.endswith(end.encode()) else raw + end.encode()
        with open(os.path.join(dst, topic + archive.STREAM_SUFFIX), "wb") as f:
            f.write(body + "".join(copies).encode("utf-8"))
        print(f"{dst}: {topic}: {len(lines)} + {len(lines)} messages, shift {seconds} s")
    archive.build_session(dst)


if __name__ == "__main__":
    sys.exit(main())
