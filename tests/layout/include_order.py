#!/usr/bin/env python3
"""Keeps the engine's folders layered: a file may include its own folder, a folder of its own
layer, or one below, never one above; and only net/ includes libcurl, so every outside request
goes through its one client. Prints one line per include that breaks the order (file, line,
what it includes) and exits 1; exits 0 when there is none.

  include_order.py [ENGINE_DIR]   (default: engine/ beside tests/)
  include_order.py --self-test    (checks the checker on a small tree of its own)
"""
import os
import re
import sys
import tempfile

# Lowest first; folders on one line are one layer and may include each other.
LAYERS = [
    ("numerics", "base", "net"),
    ("feed",),
    ("tables",),
    ("track", "models"),
    ("graph",),
    ("packs",),
    ("views", "recap", "season", "app", "radio", "displays"),
    ("service",),
    ("cli",),
]
RANK = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
# Folders of the engine that hold no code.
NO_CODE = {"data"}
SOURCE = (".h", ".cpp", ".inc")
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"/]+)/')
# The HTTP client's library, and the one folder that may include it.
CURL = re.compile(r'\s*#\s*include\s*[<"](curl/[^>"]*)[>"]')
CURL_OWNER = "net"


def problems(engine):
    out = []
    for folder in sorted(os.listdir(engine)):
        path = os.path.join(engine, folder)
        if not os.path.isdir(path) or folder in NO_CODE:
            continue
        if folder not in RANK:
            out.append(f"engine/{folder}/ is not in the layer order (tests/layout/include_order.py)")
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith(SOURCE):
                    continue
                file = os.path.join(root, name)
                shown = "engine/" + os.path.relpath(file, engine)
                with open(file, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        c = CURL.match(line)
                        if c and folder != CURL_OWNER:
                            out.append(f"{shown}:{n}: includes {c.group(1)}, and only {CURL_OWNER}/ speaks HTTP")
                        m = INCLUDE.match(line)
                        if not m or m.group(1) not in RANK:
                            continue
                        if RANK[m.group(1)] > RANK[folder]:
                            target = line.split('"')[1]
                            out.append(f"{shown}:{n}: includes {target}, and {m.group(1)}/ stands above {folder}/")
    return out


def self_test():
    cases = [
        # (file, its text, whether it breaks the order)
        ("graph/a.cpp", '#include "packs/nodes.h"\n', True),
        ("track/a.h", '#include "graph/rows.h"\n', True),
        ("numerics/a.h", '  #  include "feed/pq.h"\n', True),
        ("track/b.cpp", '#include "models/fuel.h"\n#include "tables/laps.h"\n', False),
        ("models/b.cpp", '#include "track/track.h"\n#include "base/pool.h"\n', False),
        ("base/b.cpp", '#include "net/http.h"\n#include "numerics/error.h"\n#include <tbb/task.h>\n', False),
        ("cli/b.cpp", '#include "service/serve.h"\n#include "generated/x.h"\n', False),
        ("radio/b.cpp", '#include "displays/store.h"\n// #include "service/x.h" (prose)\n', False),
        ("feed/c.cpp", '#include "net/http.h"\n#include <curl/curl.h>\n', True),
        ("numerics/c.h", '# include "curl/easy.h"\n', True),
        ("net/c.cpp", '#include <curl/curl.h>\n', False),
        ("app/c.cpp", '// <curl/curl.h> stays in net/\n#include <curlpp/x.h>\n', False),
    ]
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for file, text, _ in cases:
            os.makedirs(os.path.join(tmp, os.path.dirname(file)), exist_ok=True)
            with open(os.path.join(tmp, file), "w", encoding="utf-8") as f:
                f.write(text)
        os.makedirs(os.path.join(tmp, "data"))
        found = problems(tmp)
        for file, _, breaks in cases:
            hit = any(p.startswith("engine/" + file + ":") for p in found)
            if hit != breaks:
                print(f"self-test: engine/{file}: expected {'a' if breaks else 'no'} report, got {found}")
                failed += 1
        os.makedirs(os.path.join(tmp, "extra"))
        if not any(p.startswith("engine/extra/ is not in the layer order") for p in problems(tmp)):
            print("self-test: a folder outside the order was not reported")
            failed += 1
    return failed


def main(argv):
    if argv[1:2] == ["--self-test"]:
        return 1 if self_test() else 0
    engine = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "engine")
    if self_test():
        return 1
    found = problems(engine)
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
