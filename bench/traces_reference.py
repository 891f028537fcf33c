"""CPython's decode of a recording, the reference for a traces build of it: every line read as
JSON, and the ".z" payloads base64-decoded, raw-inflated and read as JSON too. Nothing is kept
or written. Prints the lines decoded. bench/traces_e2e.sh times it as a whole process.

    python3 bench/traces_reference.py RECORDING.jsonl
"""
import base64
import json
import sys
import zlib

lines = 0
with open(sys.argv[1], "rb") as f:
    for line in f:
        if not line.strip():
            continue
        record = json.loads(line)
        data = record.get("data")
        if str(record.get("topic", "")).endswith(".z") and isinstance(data, str):
            data = json.loads(zlib.decompress(base64.b64decode(data), -15))
        lines += 1
print(lines)
