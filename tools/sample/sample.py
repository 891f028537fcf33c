#!/usr/bin/python3
"""The bundled sample session: the real 2025 Mexico City Grand Prix Qualifying, timing in full.

    sample.py cut --data ../shared/data   cuts samples/mexico-2025-q/streams from the shared data
    sample.py tree --out DIR              writes the archive tree that kvt-archive-server serves
    sample.py token                       prints the token the main job hands the engine for it

The cut keeps every timing topic whole and the car and position data only for the minutes around
the pole lap (car 4's 1:15.586, set at the end of Q3): those two topics alone are 6 MB for the
whole session. Each stream is stored xz-compressed, its lines unchanged. The tree expands them and
adds what the archive serves beside the streams (session index, keyframes, status documents, the
2025 season index and the current SessionInfo.json), made by tests/archive/build_archive.py, the
same code that builds the test archive.
"""

import argparse
import base64
import hashlib
import json
import lzma
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "archive"))
import build_archive  # noqa: E402

SESSION = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/"
# Car 4's pole lap runs from about 01:12:35 to 01:13:50.972 stream time; the window also holds
# the other Q3 cars' last runs.
WINDOW = ("01:11:30.000", "01:14:30.000")
WINDOWED = {"CarData.z", "Position.z"}
STREAMS = os.path.join(REPO, "samples", "mexico-2025-q", "streams")
PACKED = ".xz"


def keep(topic, time_text):
    if topic not in WINDOWED:
        return True
    return WINDOW[0] <= time_text <= WINDOW[1]  # stream times under a day compare as text


def cut(data):
    source = os.path.join(data, "pitwall-aidanfogarty", "static", SESSION)
    shutil.rmtree(STREAMS, ignore_errors=True)
    os.makedirs(STREAMS)
    rows = []
    for name in sorted(os.listdir(source)):
        if not name.endswith(build_archive.STREAM_SUFFIX):
            continue
        topic = build_archive.topic_of(name)
        with open(os.path.join(source, name), "rb") as f:
            whole = f.read()
        lines = whole.split(b"\r\n")
        kept = [line for line in lines if line and keep(topic, line[:12].decode("ascii"))]
        if not kept:
            continue
        body = b"".join(line + b"\r\n" for line in kept)
        # Fixed settings and no file name or time inside: the same cut gives the same bytes.
        packed = lzma.compress(body, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=9 | lzma.PRESET_EXTREME)
        with open(os.path.join(STREAMS, name + PACKED), "wb") as f:
            f.write(packed)
        rows.append((name, len([line for line in lines if line]), len(kept), len(body), len(packed),
                     hashlib.sha256(whole).hexdigest()[:16], hashlib.sha256(body).hexdigest()[:16]))
    print("| stream | source lines | kept | bytes | stored (xz) | source sha256_16 | kept sha256_16 |")
    print("|---|---:|---:|---:|---:|---|---|")
    for r in rows:
        print("| `{}` | {} | {} | {} | {} | `{}` | `{}` |".format(*r))
    print(f"total stored: {sum(r[4] for r in rows)} bytes")


def tree(out):
    shutil.rmtree(out, ignore_errors=True)
    folder = os.path.join(out, SESSION)
    os.makedirs(folder)
    for name in sorted(os.listdir(STREAMS)):
        if not name.endswith(build_archive.STREAM_SUFFIX + PACKED):
            continue
        with open(os.path.join(STREAMS, name), "rb") as f:
            body = lzma.decompress(f.read(), format=lzma.FORMAT_XZ)
        with open(os.path.join(folder, name[: -len(PACKED)]), "wb") as f:
            f.write(body)
    info = build_archive.build_session(folder)
    build_archive.write(os.path.join(out, "2025", "Index.json"),
                        build_archive.compact(build_archive.season_index(2025, [info])), False)
    shutil.copyfile(os.path.join(folder, "SessionInfo.json"), os.path.join(out, "SessionInfo.json"))
    build_archive.write(os.path.join(out, "StreamingStatus.json"), build_archive.compact({"Status": "Offline"}), False)


def b64url(value):
    text = json.dumps(value, separators=(",", ":")).encode("utf-8")
    return base64.urlsafe_b64encode(text).rstrip(b"=").decode("ascii")


def token():
    """A token made for this run only, for the local archive, which never reads it.

    The archive commands take the token as the token store holds it: three JWT parts and an
    expiry beyond the renewal margin (a day). Its signature is checked only where a token is
    signed in or shown (login, status), against the account service's published keys, and this
    one is unsigned ("alg": "none"), so it stands in for no account: the real service refuses it,
    and the real path uses the stored or given token instead. No key or secret is involved.
    """
    now = int(time.time())
    header = {"alg": "none", "typ": "JWT"}
    claims = {"iss": "trelvane-sample", "sub": "the bundled sample archive on 127.0.0.1",
              "iat": now, "exp": now + 7 * 86400}
    print(f"{b64url(header)}.{b64url(claims)}.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    sub.add_parser("cut").add_argument("--data", required=True, help="the shared data folder")
    sub.add_parser("tree").add_argument("--out", required=True, help="the archive root to (re)build")
    sub.add_parser("token")
    args = parser.parse_args()
    if args.what == "cut":
        cut(args.data)
    elif args.what == "tree":
        tree(args.out)
    else:
        token()


if __name__ == "__main__":
    main()
