#!/usr/bin/python3
"""Builds a local copy of the live-timing static archive from the real sessions in the shared data.

Stream files and season indexes are links to the real files (byte for byte as served); session
indexes, keyframes, season indexes of other years and the status documents are written here,
from the real streams, by this script alone (standard library only). See README.md beside it.

    build_archive.py --data <shared data> --out <archive root>
    build_archive.py --self-test
"""

import argparse
import base64
import json
import os
import shutil
import sys
import zlib

SOURCES = ("fastf1-test-data/static", "pitwall-aidanfogarty/static", "mattiamarfoli-f1-livetiming/static")
BOM = "\ufeff"
BOM_BYTES = b"\xef\xbb\xbf"
ROOT_SESSION = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/"
STREAM_SUFFIX = ".jsonStream"


# ---- reading streams -------------------------------------------------------------------------

def time_text_length(line):
    """12 characters, or a day count and a dot before them ("1.02:03:04.567")."""
    colon = line.find(":")
    if colon >= 0 and "." in line[:colon]:
        return line.index(".") + 1 + 12
    return 12


def parse_stream(text):
    """Yields (time text, payload value) for every non-blank line of a .jsonStream text."""
    text = text.lstrip(BOM)
    # str.splitlines splits at exactly the archive's line terminators (LF, CRLF, CR, VT, FF,
    # FS, GS, RS, NEL, LS, PS).
    for line in text.splitlines():
        if not line.strip():
            continue
        n = time_text_length(line)
        yield line[:n], json.loads(line[n:])


def inflate_payload(value):
    """The message inside a .z payload: base64 of raw DEFLATE of the JSON text."""
    raw = base64.b64decode(value.strip(), validate=True)
    inflater = zlib.decompressobj(-15)
    return json.loads(inflater.decompress(raw).decode("utf-8"))


def deflate_payload(value):
    """The .z form of a value, as the archive writes keyframes of compressed topics."""
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = deflater.compress(compact(value).encode("utf-8")) + deflater.flush()
    return base64.b64encode(raw).decode("ascii")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---- the feed merge --------------------------------------------------------------------------

def key_text(key):
    if isinstance(key, str):
        return key
    if isinstance(key, bool):
        return "True" if key else "False"
    if key is None:
        return "None"
    return str(key)


def merge(base, delta):
    """Folds one delta into a topic's state: objects merge key by key after removing the keys of
    a "_deleted" list, an array state is addressed by index keys, anything else replaces."""
    if not isinstance(delta, dict):
        return delta
    if isinstance(base, dict):
        out = base
    elif isinstance(base, list):
        out = {str(i): merge(None, v) for i, v in enumerate(base)}
    else:
        out = {}
    deleted = delta.get("_deleted")
    if isinstance(deleted, list):
        for key in deleted:
            out.pop(key_text(key), None)
    for key, value in delta.items():
        if key == "_deleted":
            continue
        out[key] = merge(out[key], value) if key in out else merge(None, value)
    return out


def final_state(messages):
    state = None
    for _, value in messages:
        state = merge(state, value)
    return state


# ---- building --------------------------------------------------------------------------------

def write(path, text, bom):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write((BOM_BYTES if bom else b"") + text.encode("utf-8"))


def link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        sys.exit(f"build_archive: {path} comes from two sources")
    os.symlink(target, path)


def topic_of(name):
    return name[: -len(STREAM_SUFFIX)]


def session_keyframes(folder, topics):
    """Keyframe text (without BOM) per topic: the final state of its stream."""
    frames = {}
    for topic in topics:
        with open(os.path.join(folder, topic + STREAM_SUFFIX), "rb") as f:
            text = f.read().decode("utf-8")
        messages = list(parse_stream(text))
        if not messages:
            continue
        if topic.endswith(".z"):
            messages = [(t, inflate_payload(v) if isinstance(v, str) else v) for t, v in messages]
        state = final_state(messages)
        if topic == "SessionInfo" and isinstance(state.get("ArchiveStatus"), dict):
            # The archive writes this keyframe once the session is generated: the stream's
            # last word is "Generating", the keyframe's is "Complete".
            state["ArchiveStatus"]["Status"] = "Complete"
        frames[topic] = compact(deflate_payload(state) if topic.endswith(".z") else state)
    return frames


def feed_order(topics):
    # The archive lists SessionInfo first and the rest in no sorted order; keeping SessionInfo
    # first shows whether a reader keeps the index's order.
    rest = sorted(t for t in topics if t != "SessionInfo")
    return (["SessionInfo"] if "SessionInfo" in topics else []) + rest


def build_session(folder):
    """Writes the session index, keyframes and ArchiveStatus.json; returns the first SessionInfo."""
    names = sorted(n for n in os.listdir(folder) if n.endswith(STREAM_SUFFIX))
    topics = [topic_of(n) for n in names]
    with open(os.path.join(folder, names[0]), "rb") as f:
        bom = f.read(3) == BOM_BYTES  # generated files follow the session's own streams
    for topic, text in session_keyframes(folder, topics).items():
        write(os.path.join(folder, topic + ".json"), text, bom)
    feeds = {t: {"KeyFramePath": t + ".json", "StreamPath": t + STREAM_SUFFIX} for t in feed_order(topics)}
    write(os.path.join(folder, "Index.json"), compact({"Feeds": feeds}), bom)
    write(os.path.join(folder, "ArchiveStatus.json"), compact({"Status": "Complete"}), bom)
    info = os.path.join(folder, "SessionInfo" + STREAM_SUFFIX)
    if not os.path.exists(info):
        return None
    with open(info, "rb") as f:
        return next(parse_stream(f.read().decode("utf-8")))[1]


def season_index(year, infos):
    """A season index in the archive's shape, from the first SessionInfo of each session."""
    meetings = {}
    for info in sorted(infos, key=lambda i: i["StartDate"]):
        m = info["Meeting"]
        meeting = meetings.get(m["Key"])
        if meeting is None:
            meeting = {"Sessions": [], "Key": m["Key"]}
            for k in ("Code", "Number", "Location", "OfficialName", "Name", "Country", "Circuit"):
                if k in m:
                    meeting[k] = m[k]
            meetings[m["Key"]] = meeting
        session = {k: info[k] for k in ("Key", "Type", "Number", "Name", "StartDate", "EndDate",
                                        "GmtOffset", "Path") if k in info}
        meeting["Sessions"].append(session)
    return {"Year": year, "Meetings": list(meetings.values())}


# The synthetic session: its Heartbeat starts 5 h before the scheduled start, so a pull cuts the
# lead-in. Hand-worked: start 2000-07-02T14:00:00+01:00 = 13:00:00Z; the last heartbeat says
# offset 0 is 08:00:00Z; from = 13:00 - 08:00 - 3 h = 2 h = 7,200,000 ms; the first heartbeat at
# or after it is 02:05:00.000 = 7,500,000 ms, so the cut is (7200000, 7440000).
SYNTHETIC = "2000/2000-07-02_Synthetic_Grand_Prix/2000-07-02_Race/"
SYNTHETIC_INFO = {
    "Meeting": {"Key": 9001, "Name": "Synthetic Grand Prix", "OfficialName": "SYNTHETIC GRAND PRIX 2000",
                "Location": "Nowhere", "Number": 1,
                "Country": {"Key": 9001, "Code": "SYN", "Name": "Synthetica"},
                "Circuit": {"Key": 9001, "ShortName": "Nowhere"}},
    "SessionStatus": "Inactive", "ArchiveStatus": {"Status": "Generating"},
    "Key": 90001, "Type": "Race", "Name": "Race", "StartDate": "2000-07-02T14:00:00",
    "EndDate": "2000-07-02T16:00:00", "GmtOffset": "01:00:00", "Path": SYNTHETIC,
}
SYNTHETIC_STREAMS = {
    "SessionInfo": [("00:00:00.000", SYNTHETIC_INFO),
                    ("04:50:00.000", {"SessionStatus": "Started"}),
                    ("07:10:00.000", {"SessionStatus": "Finalised"})],
    "Heartbeat": [("00:00:00.000", {"Utc": "2000-07-02T08:00:00.0000000Z"}),
                  ("00:30:00.000", {"Utc": "2000-07-02T08:30:00.0000000Z"}),
                  ("01:30:00.000", {"Utc": "2000-07-02T09:30:00.0000000Z"}),
                  ("02:05:00.000", {"Utc": "2000-07-02T10:05:00.0000000Z"}),
                  ("03:00:00.000", {"Utc": "2000-07-02T11:00:00.0000000Z"}),
                  ("05:00:00.000", {"Utc": "2000-07-02T13:00:00.0000000Z"})],
    "TrackStatus": [("00:00:00.000", {"Status": "1", "Message": "AllClear"}),
                    ("01:00:00.000", {"Status": "2", "Message": "Yellow"}),
                    ("02:10:00.000", {"Status": "1", "Message": "AllClear"})],
}


def build_synthetic(out):
    folder = os.path.join(out, SYNTHETIC)
    for topic, lines in SYNTHETIC_STREAMS.items():
        text = "".join(t + compact(v) + "\r\n" for t, v in lines)
        write(os.path.join(folder, topic + STREAM_SUFFIX), text, bom=True)


# Real sessions served a second time under a 2026 path, for the backfill (metrics are built
# for 2026 on): every stream is the real file, byte for byte, except SessionInfo, whose "Path"
# names the new place. Dates stay as recorded, so the heartbeat and the start still agree.
RELABELLED = (
    ("2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/",
     "2026/2026-10-25_Mexico_City_Grand_Prix/2026-10-24_Qualifying/"),
    ("2024/2024-07-07_British_Grand_Prix/2024-07-05_Practice_1/",
     "2026/2026-07-05_British_Grand_Prix/2026-07-03_Practice_1/"),
)


def build_relabelled(tmp):
    for source, target in RELABELLED:
        src = os.path.join(tmp, source)
        dst = os.path.join(tmp, target)
        for name in sorted(os.listdir(src)):
            if not name.endswith(STREAM_SUFFIX):
                continue
            if topic_of(name) != "SessionInfo":
                link(os.path.realpath(os.path.join(src, name)), os.path.join(dst, name))
                continue
            with open(os.path.join(src, name), "rb") as f:
                raw = f.read()
            old = ('"Path":"' + source + '"').encode("utf-8")
            if old not in raw:
                raise SystemExit(f"{source}SessionInfo names no Path {source}")
            os.makedirs(dst, exist_ok=True)
            with open(os.path.join(dst, name), "wb") as f:
                f.write(raw.replace(old, ('"Path":"' + target + '"').encode("utf-8")))


def build(data, out):
    tmp = out.rstrip("/") + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    real_indexes = set()
    for source in SOURCES:
        base = os.path.join(os.path.abspath(data), source)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                rel = os.path.relpath(os.path.join(dirpath, name), base)
                depth = rel.count(os.sep)
                if depth == 3 and name.endswith(STREAM_SUFFIX):
                    link(os.path.join(dirpath, name), os.path.join(tmp, rel))
                elif depth == 1 and name == "Index.json":
                    link(os.path.join(dirpath, name), os.path.join(tmp, rel))
                    real_indexes.add(int(rel.split(os.sep)[0]))
    build_synthetic(tmp)
    build_relabelled(tmp)

    infos = {}
    for year in sorted(os.listdir(tmp)):
        for meeting in sorted(os.listdir(os.path.join(tmp, year))):
            mdir = os.path.join(tmp, year, meeting)
            if not os.path.isdir(mdir):
                continue
            for session in sorted(os.listdir(mdir)):
                info = build_session(os.path.join(mdir, session))
                if info is not None:
                    infos.setdefault(int(year), []).append(info)
    for year, year_infos in infos.items():
        if year not in real_indexes:
            # Copies the form of the real 2019 and 2023 indexes: BOM, compact, no final line end.
            write(os.path.join(tmp, str(year), "Index.json"), compact(season_index(year, year_infos)), True)

    with open(os.path.join(tmp, ROOT_SESSION, "SessionInfo.json"), "rb") as f:
        root_info = f.read()
    with open(os.path.join(tmp, "SessionInfo.json"), "wb") as f:
        f.write(root_info)
    write(os.path.join(tmp, "StreamingStatus.json"), compact({"Status": "Offline"}), True)

    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)


# ---- self-test: hand-worked merges and the .z round trip --------------------------------------

MERGE_CASES = [
    ("delete then add", {"a": 1, "b": 2, "c": 3}, {"_deleted": ["a"], "d": 4}, {"b": 2, "c": 3, "d": 4}),
    ("deleted key comes back last", {"a": 1, "b": 2}, {"_deleted": ["a"], "a": 5}, {"b": 2, "a": 5}),
    ("nested objects merge", {"x": {"p": 1, "q": 2}}, {"x": {"q": 9, "r": 3}}, {"x": {"p": 1, "q": 9, "r": 3}}),
    ("array by index", ["A", "B"], {"1": "C"}, {"0": "A", "1": "C"}),
    ("array grows by index", ["A", "B"], {"2": "D"}, {"0": "A", "1": "B", "2": "D"}),
    ("numbers name keys", {"0": "A", "1": "B"}, {"_deleted": [0]}, {"1": "B"}),
    ("scalar replaces object", {"a": {"p": 1}}, {"a": 7}, {"a": 7}),
    ("null replaces", {"a": {"p": 1}}, {"a": None}, {"a": None}),
    ("array replaces", {"a": {"p": 1}}, {"a": [1]}, {"a": [1]}),
    ("first delta loses deletes", None, {"k": {"_deleted": ["z"], "m": 1}}, {"k": {"m": 1}}),
    ("deletes inside arrays stay", None, {"k": [{"_deleted": ["z"]}]}, {"k": [{"_deleted": ["z"]}]}),
    ("non-object delta replaces", {"a": 1}, 5, 5),
]


def self_test():
    failures = 0
    for name, base, delta, want in MERGE_CASES:
        got = merge(json.loads(json.dumps(base)), delta)
        # Key order is part of the result.
        if json.dumps(got) != json.dumps(want):
            print(f"merge {name}: got {json.dumps(got)}, want {json.dumps(want)}")
            failures += 1
    value = {"Entries": [{"Utc": "2025-10-25T20:47:11.1162001Z", "Cars": {"1": {"Channels": {"0": 11000}}}}]}
    if inflate_payload(" " + deflate_payload(value) + "\n") != value:
        print("z payload round trip differs")
        failures += 1
    lines = list(parse_stream(BOM + BOM + "00:00:01.234{\"a\":1}\r\n\r\n1.02:03:04.567{\"b\":2}\u2028  \r00:00:02.000[]"))
    if lines != [("00:00:01.234", {"a": 1}), ("1.02:03:04.567", {"b": 2}), ("00:00:02.000", [])]:
        print(f"stream lines: {lines}")
        failures += 1
    print("ok" if failures == 0 else f"{failures} failures")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", help="the shared data folder (KVT_DATA_DIR)")
    parser.add_argument("--out", help="the archive root to (re)build")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if not args.data or not args.out:
        parser.error("--data and --out are required")
    build(args.data, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
